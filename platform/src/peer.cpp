/*
 * Finds which local user owns the other end of a TCP connection by matching both addresses against
 * the kernel's connection tables under netDir. Each address is turned into the tables'
 * word-and-port form, each row's local and remote columns are parsed the same way and compared,
 * and the first matching row fills found, owned and uid. IPv4 pairs are sought in tcp first and
 * then, in IPv4-mapped form, in tcp6. The file also tests addresses for loopback and turns a list
 * of numbers or user names into uids.
 */
#include "zvplat/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zvplat/listitems.h"

namespace zvplat {

namespace {

// An address as the tables print it: the 32-bit words of the address in the
// machine's own order, each as 8 hex digits, then ':' and the port in hex.
struct TableAddress {
  uint32_t words[4] = {};
  int count = 0;  // 1 (tcp) or 4 (tcp6)
  unsigned port = 0;
};

// With mapped set, the address is built as ::ffff:a.b.c.d in four words, the form in which an IPv4
// connection on an IPv6 socket appears in tcp6. The bytes are copied unchanged, so each word holds
// what the table prints for it.
bool v4Words(const sockaddr* a, TableAddress& t, bool mapped) {
  if (a->sa_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(a);
  t.port = ntohs(in->sin_port);
  if (!mapped) {
    std::memcpy(&t.words[0], &in->sin_addr, 4);
    t.count = 1;
    return true;
  }
  unsigned char b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(b + 12, &in->sin_addr, 4);
  std::memcpy(t.words, b, 16);
  t.count = 4;
  return true;
}

bool v6Words(const sockaddr* a, TableAddress& t) {
  if (a->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  std::memcpy(t.words, &in6->sin6_addr, 16);
  t.count = 4;
  t.port = ntohs(in6->sin6_port);
  return true;
}

// count is 1 or 4. The colon must sit right after 8*count hex digits and be followed by exactly 4
// port digits. For example, "0100007F:1F90" with count 1 gives words[0]=0x0100007F and port
// 0x1F90=8080.
bool parseTableAddress(const std::string& text, TableAddress& t, int count) {
  size_t colon = text.find(':');
  if (colon != static_cast<size_t>(8 * count) || text.size() - colon - 1 != 4) return false;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    std::string word = text.substr(static_cast<size_t>(8 * i), 8);
    t.words[i] = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    // strtoul stops at the first non-hex character, and anything left over in the 8-digit word
    // rejects the row.
    if (*end) return false;
  }
  char* end = nullptr;
  t.port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, &end, 16));
  t.count = count;
  return *end == 0;
}

bool same(const TableAddress& a, const TableAddress& b) {
  if (a.count != b.count || a.port != b.port) return false;
  for (int i = 0; i < a.count; ++i)
    if (a.words[i] != b.words[i]) return false;
  return true;
}

// Searches one table for the socket local=want.own, remote=want.other.
bool searchTable(const std::string& path, const TableAddress& own, const TableAddress& other, TcpPeerOwner& out) {
  std::ifstream in(path);
  if (!in) return false;
  // Set as soon as the file opens, so the caller can tell an unreadable table from a connection
  // that is not listed.
  out.tablesRead = true;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A row with fewer than ten fields is skipped instead of ending the search.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    TableAddress l, r;
    // Rows are parsed with the wanted address's word count, so a row of the other family fails to
    // parse and is skipped.
    if (!parseTableAddress(local, l, own.count) || !parseTableAddress(remote, r, own.count)) continue;
    if (!same(l, own) || !same(r, other)) continue;
    out.found = true;
    // A socket without an inode (time-wait) belongs to nobody any more.
    out.owned = inode != "0";
    out.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    return true;
  }
  return false;
}

}  // namespace

// The peer's address is matched against the local column and ours against the remote one. The row
// sought is the peer's own socket, so its uid is the peer's owner. tcp6 is tried only when the tcp
// search finds nothing.
TcpPeerOwner LookupTcpPeer(const sockaddr* peer, const sockaddr* local, const std::string& netDir) {
  TcpPeerOwner out;
  if (!peer || !local) return out;
  TableAddress own, other;
  if (v4Words(peer, own, false) && v4Words(local, other, false)) {
    if (searchTable(netDir + "/tcp", own, other, out)) return out;
    if (v4Words(peer, own, true) && v4Words(local, other, true)) searchTable(netDir + "/tcp6", own, other, out);
  } else if (v6Words(peer, own) && v6Words(local, other)) {
    searchTable(netDir + "/tcp6", own, other, out);
  }
  return out;
}

bool isLoopback(const sockaddr* a) {
  if (!a) return false;
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Items made only of digits become uids directly, and other items are looked up as user names.
// Names that are not found are appended to *unknown with a space between them, after whatever it
// already held.
std::vector<uid_t> uidsOf(std::string_view list, std::string* unknown) {
  std::vector<uid_t> uids;
  for (std::string_view listed : listItems(list)) {
    std::string item(listed);
    char* end = nullptr;
    unsigned long n = std::strtoul(item.c_str(), &end, 10);
    // Requiring a leading digit keeps out forms that strtoul would still accept, such as a sign or
    // leading spaces.
    if (item[0] >= '0' && item[0] <= '9' && *end == 0) {
      uids.push_back(static_cast<uid_t>(n));
      continue;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    // This is a fixed-size buffer. A password entry that needs more space makes getpwnam_r fail,
    // and the name then goes to *unknown.
    char buf[4096];
    if (::getpwnam_r(item.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
      uids.push_back(found->pw_uid);
    } else if (unknown) {
      if (!unknown->empty()) *unknown += ' ';
      *unknown += item;
    }
  }
  return uids;
}

}  // namespace zvplat
