// The owner of a TCP peer, from fake socket tables and from the real ones.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zvplat/peer.h"

namespace fs = std::filesystem;

namespace {

// Tries the text as IPv4 first, then IPv6; text that is neither leaves the storage all zero with
// no family set. The port is stored in network byte order.
sockaddr_storage address(const char* ip, int port) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return ss;
}
const sockaddr* sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

// The header line the kernel prints above each socket table; the tables written below put their
// rows after it.
constexpr char kTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

}  // namespace

// Tables as a little-endian kernel prints them: the service listens on
// 127.0.0.1:60006 (EA66); peers come from ports 40000 to 40003 (9C40...).
TEST(TcpPeer, OwnerIsTheUidOfThePeersOwnSocketInEitherTable) {
  // Named by the process id, so two runs of the tests at once use different folders.
  fs::path dir = fs::temp_directory_path() / ("zvpeer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Row 0 is the listener (state 0A). Row 1 is the service's end of the connection from 40000,
  // owned by uid 0. Row 2 is the peer's end of it, owned by uid 1000. Row 3 is in state 06 with
  // inode 0.
  std::ofstream(dir / "tcp") << kTitles
      << "   0: 0100007F:EA66 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
      << "   1: 0100007F:EA66 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
      << "   2: 0100007F:9C40 0100007F:EA66 01 00000000:00000000 00:00000000 00000000  1000        0 102 1\n"
      << "   3: 0100007F:9C41 0100007F:EA66 06 00000000:00000000 03:00000F2B 00000000     0        0 0 3\n";
  std::ofstream(dir / "tcp6") << kTitles
      << "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:EA66 01 "
         "00000000:00000000 00:00000000 00000000  1001        0 103 1\n"
      << "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:EA66 01 "
         "00000000:00000000 00:00000000 00000000  1002        0 104 1\n";
  // found: some row matches the pair. owned: a uid is reported for it. The uid is checked only
  // when owned is set.
  struct Case {
    const char* ip;
    int port;
    bool found, owned;
    uid_t uid;
  } cases[] = {
      {"127.0.0.1", 40000, true, true, 1000},   // not the service's own end of it (uid 0)
      {"127.0.0.1", 40001, true, false, 0},     // time-wait: nobody owns it now
      {"127.0.0.1", 40002, true, true, 1001},   // an IPv6 socket speaking to the IPv4 listener
      {"::1", 40003, true, true, 1002},
      {"127.0.0.1", 40004, false, false, 0},
  };
  for (const auto& c : cases) {
    // Only "::1" uses an IPv6 local end. The IPv4-mapped peer at 40002 is looked up with plain
    // IPv4 addresses and must still be matched in tcp6.
    bool v6 = std::string(c.ip) == "::1";
    sockaddr_storage peer = address(c.ip, c.port), local = address(v6 ? "::1" : "127.0.0.1", 60006);
    // The third argument points the lookup at the fake tables instead of the kernel's.
    zvplat::TcpPeerOwner o = zvplat::LookupTcpPeer(sa(peer), sa(local), dir.string());
    EXPECT_TRUE(o.tablesRead);
    EXPECT_EQ(o.found, c.found) << c.ip << " " << c.port;
    EXPECT_EQ(o.owned, c.owned) << c.ip << " " << c.port;
    if (c.owned) {
      EXPECT_EQ(o.uid, c.uid) << c.ip << " " << c.port;
    }
  }
  fs::remove_all(dir);
  // With the folder removed, the lookup reports that it read no tables at all.
  sockaddr_storage peer = address("127.0.0.1", 40000), local = address("127.0.0.1", 60006);
  EXPECT_FALSE(zvplat::LookupTcpPeer(sa(peer), sa(local), dir.string()).tablesRead);
}

TEST(TcpPeer, RealConnectionIsOwnedByThisProcessesUser) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage any = address("127.0.0.1", 0);
  // Port 0 lets the kernel choose one; getsockname then reads which port was bound.
  ASSERT_EQ(::bind(listener, sa(any), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, sa(bound), sizeof(sockaddr_in)), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &pl);
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll);
  // Without a folder argument, the kernel's own tables are read.
  zvplat::TcpPeerOwner o = zvplat::LookupTcpPeer(sa(peer), sa(local));
  EXPECT_TRUE(o.found);
  EXPECT_TRUE(o.owned);
  EXPECT_EQ(o.uid, ::geteuid());
  // The other way round is the service's own end, not a peer of it.
  EXPECT_EQ(zvplat::LookupTcpPeer(sa(local), sa(peer)).found, true);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

TEST(TcpPeer, LoopbackAddressesAndAccountLists) {
  for (const char* ip : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(zvplat::isLoopback(sa(address(ip, 1)))) << ip;
  for (const char* ip : {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "128.0.0.1"})
    EXPECT_FALSE(zvplat::isLoopback(sa(address(ip, 1)))) << ip;
  std::string unknown;
  // Items are split on commas and spaces, and empty items are skipped. Names are resolved through
  // the account database, so "root" gives 0 a second time; duplicates are kept. Unknown names are
  // returned in the second argument.
  EXPECT_EQ(zvplat::uidsOf("0, root 65534,,no-such-account-zv", &unknown), (std::vector<uid_t>{0, 0, 65534}));
  EXPECT_EQ(unknown, "no-such-account-zv");
}
