// Which local account a TCP peer belongs to, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6: the owner uid of each socket).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zvplat {

struct TcpPeerOwner {
  bool tablesRead = false;  // at least one table could be read
  bool found = false;  // the peer's socket is in the tables: it is on this machine
  bool owned = false;  // it still has an owner (a socket in time-wait has none)
  uid_t uid = 0;
};

// Looks up the socket whose own address is peer and whose remote address is
// local (the two ends of an accepted connection, as getpeername and
// getsockname give them). IPv4 ends are also looked up in their IPv6-mapped
// form. netDir is the folder of the "tcp" and "tcp6" tables.
TcpPeerOwner LookupTcpPeer(const sockaddr* peer, const sockaddr* local, const std::string& netDir = "/proc/net");

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopback(const sockaddr* addr);

// uids of a list of account names or numbers separated by blanks or commas;
// unknown names are left out and given in *unknown.
std::vector<uid_t> uidsOf(std::string_view list, std::string* unknown = nullptr);

}  // namespace zvplat
