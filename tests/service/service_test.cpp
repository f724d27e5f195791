// The real Sockvane program on a free port, spoken to over real sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support.h"
#include "wshandshake.h"
#include "zvtest/child.h"

using svtest::Client;
using svtest::clientFrame;
using svtest::Frame;
using svtest::Service;

namespace {

const char kVersion[] = R"({"FunName":"GetVersionInfo"})";
// Replies are printed with a newline and a tab before each member, as the signing test shows in
// full, so this prefix matches only a reply to GetVersionInfo.
const char kVersionStart[] = "{\n\t\"FunName\":\t\"GetVersionInfo\",";

// rfind from position 0 is a starts-with test.
bool isVersionReply(const std::string& s) { return s.rfind(kVersionStart, 0) == 0; }

// One service for the protocol tests of this file.
class Running : public ::testing::Test {
 protected:
  // Started once with the service's default settings; the origin tests below show which pages
  // those let in.
  static void SetUpTestSuite() {
    svc_ = new Service;
    ASSERT_TRUE(svc_->start()) << svc_->why();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(svc_->stop(), 0);  // SIGTERM ends it with 0
    delete svc_;
  }
  static Service* svc_;
};
Service* Running::svc_ = nullptr;

}  // namespace

TEST_F(Running, RfcSampleKeyGetsTheExact101Reply) {
  // Header names are matched without regard to case, and the expected head is compared byte for
  // byte, including Upgrade:websocket without a space.
  for (const char* header : {"Sec-WebSocket-Key", "sec-websocket-key"}) {
    Client c;
    ASSERT_TRUE(c.connectTo(svc_->port));
    c.sendRaw(std::string("GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\n") +
              header + ": dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://localhost\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(c.readHead(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade:websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
        << header;
  }
}

// Three sends 50 ms apart split the head inside the key and between \r and \n. The last send
// carries the final \n together with a frame, so the bytes after the blank line must be kept as
// the start of the frame stream. The head has no Origin header and is still served.
TEST_F(Running, HandshakeSplitOverReceivesAndFramesRightBehindIt) {
  Client c;
  ASSERT_TRUE(c.connectTo(svc_->port));
  c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbX");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.sendRaw("BsZSBub25jZQ==\r\n\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.sendRaw("\n" + clientFrame(0x81, kVersion));  // the first frame in the same receive
  EXPECT_NE(c.readHead().find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  Frame f;
  ASSERT_TRUE(c.readFrame(f));
  EXPECT_TRUE(isVersionReply(f.payload));
}

TEST_F(Running, RequestsOfEveryLengthFormAreServed) {
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  std::string base = kVersion;
  // 125, 126, 65535 and 65536 sit at the borders of the three payload length forms; 153599 is one
  // byte under the frame that CloseFrameAndOversizedFrameEndTheConnection sends.
  for (size_t n : {125u, 126u, 65535u, 65536u, 153599u}) {
    // Spaces go in before the closing brace, so the request stays valid JSON of exactly n bytes.
    std::string req = base.substr(0, base.size() - 1) + std::string(n - base.size(), ' ') + "}";
    ASSERT_EQ(req.size(), n);
    EXPECT_TRUE(isVersionReply(c.request(req))) << n;
  }
}

// Connection threads run on a small stack: requests nested as deep as the
// parser allows, and deeper, are answered without overflowing it.
TEST_F(Running, DeeplyNestedRequestsAreAnsweredOnTheConnectionsStack) {
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  std::string base = kVersion;
  // Depths just around 1000 and far beyond. Any reply will do, and the final version request shows
  // that the connection and the service survived.
  for (size_t depth : {998u, 999u, 1000u, 5000u, 60000u}) {
    std::string req = base.substr(0, base.size() - 1) + ",\"x\":" + std::string(depth, '[') +
                      std::string(depth, ']') + "}";
    EXPECT_NE(c.request(req), "<none>") << depth;
  }
  EXPECT_TRUE(isVersionReply(c.request(kVersion)));
}

TEST_F(Running, FramesThatCannotBeDecodedGetTheEmptyReplyAndTheConnectionStays) {
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  // Each of these is answered with a text frame that has a 2-byte header and an empty payload.
  const std::string cases[] = {
      clientFrame(0x81, kVersion, false),   // unmasked
      clientFrame(0x01, kVersion),          // FIN clear
      std::string("\x81\x00", 2),           // shorter than 6 bytes
      clientFrame(0x81, "not json"),
      clientFrame(0x81, R"({"FunName":"GetVersionInfo"})" + std::string(1, '\0')),
      clientFrame(0x81, R"({"FunName":"WS_getseal"})"),  // no such command
  };
  for (const auto& frame : cases) {
    c.sendRaw(frame);
    Frame f;
    ASSERT_TRUE(c.readFrame(f));
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.headerLen, 2u);
    EXPECT_EQ(f.payload, "");
  }
  EXPECT_TRUE(isVersionReply(c.request(kVersion)));
}

TEST_F(Running, BackToBackAndSplitFramesAreAnsweredInOrder) {
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  // Three frames in one send: version, unknown, version.
  c.sendRaw(clientFrame(0x81, kVersion) + clientFrame(0x81, R"({"FunName":"x"})") + clientFrame(0x81, kVersion));
  Frame a, b, d;
  ASSERT_TRUE(c.readFrame(a) && c.readFrame(b) && c.readFrame(d));
  EXPECT_TRUE(isVersionReply(a.payload));
  EXPECT_EQ(b.payload, "");
  EXPECT_TRUE(isVersionReply(d.payload));
  // One frame byte by byte.
  std::string frame = clientFrame(0x81, kVersion);
  // With 1 ms between bytes, the service must piece the frame together across many receives.
  for (char ch : frame) {
    c.sendRaw(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Frame e;
  ASSERT_TRUE(c.readFrame(e));
  EXPECT_TRUE(isVersionReply(e.payload));
}

TEST_F(Running, PingIsAnsweredWithPongAndKeepsRepliesInStep) {
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  // The ping's payload comes back in a pong, sent before the reply to the text frame behind it.
  // The unsolicited pong gets no answer, so the next frame read is the version reply.
  c.sendRaw(clientFrame(0x89, "hello") + clientFrame(0x8A, "unsolicited") + clientFrame(0x81, kVersion));
  Frame pong, reply;
  ASSERT_TRUE(c.readFrame(pong));
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(pong.payload, "hello");
  ASSERT_TRUE(c.readFrame(reply));
  EXPECT_TRUE(isVersionReply(reply.payload));
}

TEST_F(Running, ControlFrameOver125BytesFailsTheConnection) {
  Client fits;  // 125 bytes is the most a control frame may carry
  ASSERT_TRUE(fits.open(svc_->port));
  fits.sendRaw(clientFrame(0x89, std::string(125, 'p')));
  Frame pong;
  ASSERT_TRUE(fits.readFrame(pong));
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(pong.payload.size(), 125u);

  // A ping, a pong and a ping with FIN clear, each carrying 126 bytes; the version frame sent
  // behind them gets no reply, only the close.
  for (uint8_t first : {uint8_t{0x89}, uint8_t{0x8A}, uint8_t{0x09}}) {
    Client c;
    ASSERT_TRUE(c.open(svc_->port));
    c.sendRaw(clientFrame(first, std::string(126, 'p')) + clientFrame(0x81, kVersion));
    Frame f;
    ASSERT_TRUE(c.readFrame(f)) << int{first};
    EXPECT_EQ(f.first, 0x88) << int{first};  // close with 1002 (protocol error), no pong, no reply
    EXPECT_EQ(f.payload, std::string("\x03\xEA")) << int{first};
    EXPECT_TRUE(c.closedByPeer()) << int{first};
  }
}

TEST_F(Running, CloseFrameAndOversizedFrameEndTheConnection) {
  Client closer;
  ASSERT_TRUE(closer.open(svc_->port));
  closer.sendRaw(clientFrame(0x88, ""));
  EXPECT_TRUE(closer.closedByPeer());

  Client big;
  ASSERT_TRUE(big.open(svc_->port));
  // Only the first 20 bytes go out. For a 153600-byte payload the header takes 14 bytes (2, then
  // an 8-byte length, then the 4-byte mask), so the announced size alone must end the connection,
  // without the service waiting for the payload.
  big.sendRaw(clientFrame(0x81, std::string(153600, ' ')).substr(0, 20));
  EXPECT_TRUE(big.closedByPeer());

  Client endless;  // a request head without its blank line
  ASSERT_TRUE(endless.connectTo(svc_->port));
  // After 9000 bytes with still no blank line, the service closes the connection instead of
  // waiting for the head to end.
  endless.sendRaw("GET / HTTP/1.1\r\n" + std::string(9000, 'a'));
  EXPECT_TRUE(endless.closedByPeer());
}

TEST_F(Running, ConcurrentHandshakesEachGetTheirOwnAcceptValue) {
  // Each of 16 threads uses its own key and counts only when its head carries the accept value
  // sockvane::AcceptValue computes for that key, followed by a version reply. A thread that cannot
  // connect returns without counting, so it shows as a total below 16.
  constexpr int kClients = 16;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      std::string key = "key-number-" + std::to_string(i) + "-AAAAAAAA==";
      Client c;
      if (!c.connectTo(svc_->port)) return;
      c.sendHandshake(key);
      std::string head = c.readHead();
      if (head.find("Sec-WebSocket-Accept: " + sockvane::AcceptValue(key) + "\r\n") != std::string::npos &&
          isVersionReply(c.request(kVersion)))
        ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kClients);
}

TEST_F(Running, PagesOfOtherOriginsAreRefused) {
  // A prefix test on the host would let localhost.evil.example through. It gets 403 like an https
  // page of another host, and each connection is closed.
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example:80"}) {
    Client c;
    ASSERT_TRUE(c.connectTo(svc_->port));
    c.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", origin);
    EXPECT_EQ(c.readHead().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << origin;
    EXPECT_TRUE(c.closedByPeer());
  }
  Client local;
  ASSERT_TRUE(local.connectTo(svc_->port));
  // A loopback address with a port is accepted under the default settings.
  local.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "http://127.0.0.1:5173");
  EXPECT_EQ(local.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
}

TEST_F(Running, SecondInstanceForTheSamePortEndsAtOnceWithZero) {
  // The copy runs to its end: it must log ERROR_ALREADY_EXISTS into the shared log and exit with
  // 0.
  Service second(*svc_);  // same port, lock folder and log folder
  EXPECT_EQ(second.runToExit(), 0);
  std::string log = svc_->log();
  EXPECT_NE(log.find("ERROR_ALREADY_EXISTS"), std::string::npos);
  size_t first = log.find("LoadLibrary g_szSecMidddle");
  EXPECT_EQ(log.find("LoadLibrary g_szSecMidddle", first + 1), std::string::npos);  // only the first loaded it
}

TEST(ServiceStart, FailuresEndTheProgramWith255) {
  // middleware names the library the program loads, settings are the lines given to the service,
  // portTaken binds s.port beforehand, and logged lists lines the log must contain.
  const struct {
    const char* what;
    const char* middleware;  // null: the double
    std::vector<std::string> settings;
    bool portTaken;
    std::vector<std::string> logged;
  } cases[] = {
      {"a required name missing", "libzvdouble_noreq.so", {}, false,
       {"CHECK_POINTER; [ZVCtrl_SymEncDecData] IS NULL", "Function_Init ERR!"}},
      {"no middleware", "libMissing.so", {}, false, {"LoadLibrary Failed, ErrorCode = 0x0000007e"}},
      {"port not a number", nullptr, {"104=port"}, false, {}},
      {"port taken by another program", nullptr, {}, true, {"bind error", "startServer ERR!"}},
  };
  for (const auto& c : cases) {
    Service s;
    if (c.middleware) s.middleware = c.middleware;
    s.settings = c.settings;
    int fd = -1;
    // This test binds and listens on the port before the program starts, so the program's own bind
    // fails; the socket is closed only after the case.
    if (c.portTaken) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(s.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.what;
      ASSERT_EQ(::listen(fd, 1), 0) << c.what;
    }
    EXPECT_EQ(s.runToExit(), 255) << c.what;
    const std::string log = s.log();
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line;
    if (fd >= 0) ::close(fd);
  }
}

TEST(ServiceStart, MissingOptionalNameStillServesAndDeployerOriginsApply) {
  Service s;
  s.middleware = "libzvdouble_noopt.so";
  s.settings = {"allowed_origins=https://app.example.com"};
  ASSERT_TRUE(s.start()) << s.why();
  Client app;
  ASSERT_TRUE(app.connectTo(s.port));
  app.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "https://app.example.com:443");
  EXPECT_EQ(app.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_TRUE(isVersionReply(app.request(kVersion)));
  // Without the logout of every key, a change of the key's connection logs
  // out the first key's first application.
  Client next;
  ASSERT_TRUE(next.connectTo(s.port));
  next.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "https://app.example.com");
  EXPECT_EQ(next.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
  const std::string key = R"({"FunName":"WS_getKeySerial"})";
  ASSERT_NE(app.request(key), "<none>");
  ::unlink(s.recordPath.c_str());
  ASSERT_NE(next.request(key), "<none>");
  const std::string calls = svtest::readFile(s.recordPath);
  EXPECT_NE(calls.find("ZVCtrl_ClearSecureState\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("ZVCtrl_ClearCachePin\n"), std::string::npos) << calls;
  // The same host without TLS and a page of the loopback are other origins.
  for (const char* origin : {"http://app.example.com", "http://localhost"}) {
    Client other;
    ASSERT_TRUE(other.connectTo(s.port));
    other.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", origin);
    EXPECT_EQ(other.readHead().rfind("HTTP/1.1 403 ", 0), 0u) << origin;
  }
  EXPECT_EQ(s.stop(), 0);
}

// The port found free is taken by another program before the service binds
// it: the start goes on with a fresh port, and the program that answers there
// is the one started. A start that cannot succeed says why.
TEST(ServiceStart, APortTakenMeanwhileGetsAFreshTryAndAFailureItsReason) {
  Service s;
  // The port is read before holdPort takes it, so the difference checked below proves that start()
  // moved to another port.
  const int taken = s.port;
  const int holder = svtest::holdPort(taken);
  ASSERT_GE(holder, 0) << "port " << taken << " could not be held";
  EXPECT_TRUE(s.start()) << s.why();
  EXPECT_NE(s.port, taken);
  Client c;
  EXPECT_TRUE(c.open(s.port));
  EXPECT_TRUE(isVersionReply(c.request(kVersion)));
  ::close(holder);
  EXPECT_EQ(s.stop(), 0);

  // With the middleware missing, the start fails: no pid is kept, and why() reports both the exit
  // status and the program's own log line.
  Service broken;
  broken.middleware = "libMissing.so";
  EXPECT_FALSE(broken.start());
  EXPECT_EQ(broken.pid(), -1);
  EXPECT_NE(broken.why().find("exit status 255"), std::string::npos) << broken.why();
  EXPECT_NE(broken.why().find("Function_Init ERR!"), std::string::npos) << broken.why();
}

namespace {
// False once pid is gone or only waits to be reaped by its new parent.
bool stillRuns(pid_t pid) {
  // The state letter is read as the second character after the last ')', since the command name
  // inside the parentheses may itself hold ')' or spaces: in 1234 (sockvane) S the ')' is at index
  // 14, and index 16 holds S. Z and X count as gone, and a text with no ')' gives false.
  const std::string stat = svtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}
}  // namespace

// A test process that dies, killed or by its own abort, takes the service it
// started with it.
TEST(ServiceStart, NoServiceOutlivesTheTestThatStartedIt) {
  for (const bool aborts : {false, true}) {
    SCOPED_TRACE(aborts ? "the test aborts" : "the test is killed");
    int fds[2];
    // O_CLOEXEC keeps the pipe's ends out of any program the child starts by exec.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    struct Started {
      pid_t pid;
      // A fixed array, so the whole record crosses the pipe in one raw write and one read.
      char dir[256];
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No core file from the abort.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      Service s;
      Started st{s.start() ? s.pid() : -1, {}};
      std::snprintf(st.dir, sizeof st.dir, "%s", s.dir.c_str());
      // A short write ends the child with 3, which the parent sees as no report and an exit
      // without a signal.
      if (::write(fds[1], &st, sizeof st) != static_cast<ssize_t>(sizeof st)) ::_exit(3);
      if (aborts) std::abort();
      for (;;) ::pause();
    }
    ::close(fds[1]);
    Started st{-1, {}};
    // Waits up to 60 s for the child's service to start and report.
    const bool told = zvtest::awaitReadable(fds[0], 60000) && ::read(fds[0], &st, sizeof st) == sizeof st;
    ::close(fds[0]);
    if (!aborts) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_TRUE(zvtest::waitChild(child, &status, 60000));
    // Either way the child ends by a signal: SIGKILL or its own abort.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(told && st.pid > 0) << "the child's service did not start";
    bool gone = false;
    // Polls every 10 ms for up to 10 s; gone keeps the result of the last check.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !(gone = !stillRuns(st.pid)) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "service " << st.pid << " still runs 10 s after the test that started it ended";
    if (!gone) ::kill(st.pid, SIGKILL);
    // A terminator is forced so that the comparison and the string built from dir stay within the
    // array.
    st.dir[sizeof st.dir - 1] = 0;
    // Only a folder with the 19-character prefix /tmp/sockvane-test- is removed.
    if (std::strncmp(st.dir, "/tmp/sockvane-test-", 19) == 0) {
      const std::string rm = std::string("rm -rf '") + st.dir + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
    }
  }
}

TEST_F(Running, SigningReachesTheMiddlewareAndTheReplyIsTheFormattedObject) {
  // The double fails the signing with 0x2F000030 and reports 2 through its first u32 output. These
  // come back as Status 788529200, the same code in decimal, and RetryNum 2, and the record shows
  // the flags true and true as 131073.
  svtest::writeFile(svc_->script, "ZVCtrl_SignDatByName_Pin rv=0x2F000030 u32.0=2\n");
  Client c;
  ASSERT_TRUE(c.open(svc_->port));
  EXPECT_EQ(c.request(R"({"FunName":"WS_SignData","DeviceName":"K","UserPin":"1","Data":"abc","bHash":true,)"
                      R"("bPaddingZ":true})"),
            "{\n\t\"FunName\":\t\"WS_SignData\",\n\t\"ResultMsg\":\t\"\",\n\t\"Status\":\t788529200,\n"
            "\t\"RetryNum\":\t2\n}");
  EXPECT_NE(svtest::readFile(svc_->recordPath).find("ZVCtrl_SignDatByName_Pin K 131073 1 abc out &0"),
            std::string::npos);
  // The script is reset because the service is shared with the other tests.
  svtest::writeFile(svc_->script, "");
}

// The secure state of every key and the cached PIN are cleared (the double's
// record counts the calls) only where a login could serve another page:
// before a key command whose connection is not the one that used the key
// last. Light commands clear nothing and do not count as a use of the key,
// and a slow key command does not hold them.
TEST_F(Running, KeyStateIsClearedOnlyWhenTheKeyChangesConnection) {
  Client a, b;
  ASSERT_TRUE(a.open(svc_->port));
  ASSERT_TRUE(b.open(svc_->port));
  // Counts both clean-up lines over the whole record since it was last deleted, and expects them
  // in pairs.
  auto cleared = [&] {
    std::string calls = svtest::readFile(svc_->recordPath);
    int states = 0, pins = 0;
    for (size_t at = calls.find("ZVCtrl_ClearAllSecureState\n"); at != std::string::npos;
         at = calls.find("ZVCtrl_ClearAllSecureState\n", at + 1))
      ++states;
    for (size_t at = calls.find("ZVCtrl_ClearCachePin\n"); at != std::string::npos;
         at = calls.find("ZVCtrl_ClearCachePin\n", at + 1))
      ++pins;
    EXPECT_EQ(states, pins);
    return states;
  };
  const std::string key = R"({"FunName":"WS_getKeySerial"})";
  const std::string light[] = {kVersion, R"({"FunName":"GetLastErrMsg"})", R"({"FunName":"WS_getPkcs12FileNum"})",
                               R"({"FunName":"GetCNFromCert","CertInfo":"x","CertInfoLen":1})"};
  // From here on, a is the connection that used the key last; the record is deleted so that only
  // later clears count.
  ASSERT_NE(a.request(key), "<none>");  // a uses the key last
  ::unlink(svc_->recordPath.c_str());
  for (int round = 0; round < 2; ++round)
    for (const std::string& l : light) {
      ASSERT_NE(b.request(l), "<none>") << l;
      ASSERT_NE(a.request(l), "<none>") << l;
    }
  EXPECT_EQ(cleared(), 0) << "light commands taking turns";

  struct Step {
    Client* by;
    // Refers to the strings key and light, which outlive the loop.
    const std::string& request;
    int clears;  // in all, after the step
  } steps[] = {{&b, key, 1}, {&a, light[1], 1}, {&b, key, 1}, {&a, key, 2},
               {&b, light[0], 2}, {&a, key, 2}, {&b, key, 3}};
  for (const Step& s : steps) {
    ASSERT_NE(s.by->request(s.request), "<none>") << s.request;
    EXPECT_EQ(cleared(), s.clears) << "after " << (s.by == &a ? "a " : "b ") << s.request;
  }

  // a's key command stays in the middleware while the hold file exists.
  const std::string hold = svc_->dir + "/hold";
  svtest::writeFile(hold, "");
  svtest::writeFile(svc_->script, "ZVCtrl_GetUserKeyNum hold=" + hold + "\n");
  a.sendRaw(clientFrame(0x81, key));
  auto sent = std::chrono::steady_clock::now();
  // Waits up to 5 s for a's command to reach the double, so that b's request below is sent while
  // a's is held.
  while (svtest::readFile(svc_->recordPath).find("ZVCtrl_GetUserKeyNum") == std::string::npos &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(svtest::readFile(svc_->recordPath).find("ZVCtrl_GetUserKeyNum"), std::string::npos)
      << "a's key command did not reach the middleware within 5 s";
  ::unlink(svc_->recordPath.c_str());
  EXPECT_TRUE(isVersionReply(b.request(kVersion))) << "held by a's key command";
  Frame f;
  // A wait of 0 checks that no reply to a has arrived yet.
  EXPECT_FALSE(a.readFrame(f, 0)) << "a's key command was not held";
  ::unlink(hold.c_str());
  // Once the hold file is gone, a's reply must arrive within 5 s.
  EXPECT_TRUE(a.readFrame(f, 5000));
  svtest::writeFile(svc_->script, "");
}
