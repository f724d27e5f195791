// Framing, handshake and origin rules, and the server's reply frames over a
// real socket (in-process server with a sized-reply handler).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "socketSrv.h"
#include "support.h"
#include "wsframe.h"
#include "wshandshake.h"
#include "zvtest/child.h"

using namespace sockvane;
using svtest::clientFrame;

namespace {
// Views the string's bytes as uint8_t for the frame functions; the pointer is valid only while the
// string lives and is not changed.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

TEST(Frames, DecodeRefusesShortUnmaskedAndNonFinalFrames) {
  const std::string request = R"({"FunName":"GetVersionInfo"})";
  // Each case pairs a label, printed when an expectation fails, with a frame that DecodeFrame must
  // refuse.
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      // Valid in every other way: whole, final, text, a request of 28 bytes.
      {"unmasked", clientFrame(0x81, request, false)},
      {"unmasked, 2-byte length", clientFrame(0x81, request + std::string(200, ' '), false)},
      {"FIN clear", clientFrame(0x01, request)},
      {"shorter than 6 bytes", std::string("\x81\x80\x01\x02", 4)},
  };
  for (const auto& c : cases) {
    // Exactly the frame's bytes on the heap: nothing before or after it may be read.
    std::vector<uint8_t> frame(c.frame.begin(), c.frame.end());
    // A falsy result is a refusal; a decoded frame yields the text, as the control frame below
    // shows.
    EXPECT_FALSE(DecodeFrame(frame.data(), frame.size())) << c.what;
  }
  // A control case: the same request, masked, whole and final, decodes to exactly its text, so
  // each refusal above comes from the one flaw its case carries.
  std::string masked = clientFrame(0x81, request);
  EXPECT_EQ(DecodeFrame(bytes(masked), masked.size()), request);
}

TEST(Frames, DecodeUnmasksEveryLengthForm) {
  // The sizes sit on the length-form boundaries: 125 is the last 7-bit length, 126 the first
  // 16-bit one, 65535 the last 16-bit one and 65536 the first 64-bit one.
  for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 153599u}) {
    std::string payload(n, 'a');
    // Letters that change from byte to byte make any shift in unmasking show up as a mismatch.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string f = clientFrame(0x81, payload);
    FrameView v;
    ASSERT_EQ(ScanFrame(bytes(f), f.size(), v), FrameScan::Complete) << n;
    EXPECT_EQ(v.totalLen, f.size());
    // Header length is the base 2 bytes plus the 4-byte mask plus the extended length: 2+4 = 6,
    // 2+2+4 = 8 and 2+8+4 = 14.
    EXPECT_EQ(v.headerLen, n < 126 ? 6u : n <= 65535 ? 8u : 14u);
    auto text = DecodeFrame(bytes(f), f.size());
    ASSERT_TRUE(text) << n;
    EXPECT_EQ(*text, payload) << n;
  }
}

TEST(Frames, ScanWaitsForWholeFramesAndRefusesOversizedOnes) {
  std::string f = clientFrame(0x81, std::string(300, 'x'));
  FrameView v;
  // With 300 bytes of payload the header is 8 bytes and the frame 308, so each cut, up to 305,
  // ends inside the header or the payload and must give NeedMore.
  for (size_t cut : {0u, 1u, 3u, 7u, 100u, 305u}) EXPECT_EQ(ScanFrame(bytes(f), cut, v), FrameScan::NeedMore) << cut;
  std::string big = clientFrame(0x81, std::string(kMaxMessage + 1, 'x'));
  // 14 bytes hold the longest header form, so TooLarge is decided from the length field alone,
  // before any payload arrives.
  EXPECT_EQ(ScanFrame(bytes(big), 14, v), FrameScan::TooLarge);
  // A 64-bit length with high bits set is not read as its low 32 bits.
  std::string huge("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x05", 10);
  // The bytes give the 64-bit length 2^32 + 5; its low 32 bits would read as 5, which would fit,
  // so TooLarge shows that all 8 length bytes are weighed.
  EXPECT_EQ(ScanFrame(bytes(huge), huge.size(), v), FrameScan::TooLarge);
}

TEST(Handshake, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, HeaderNamesIgnoreCaseAndPiecesAreJoined) {
  std::string head =
      "GET / HTTP/1.1\r\nhost: x\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nORIGIN: http://LocalHost:80\r\n\r\n";
  // HandshakeEnd returns the offset just past the blank line that ends the head.
  EXPECT_EQ(HandshakeEnd(head.data(), head.size()), head.size());
  // Without the final '\n' the head is unfinished, and 0 means that more bytes are needed.
  EXPECT_EQ(HandshakeEnd(head.data(), head.size() - 1), 0u);
  HandshakeRequest r = ParseHandshake(head);
  EXPECT_EQ(r.key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_TRUE(r.hasOrigin);
  // The Origin value keeps its case as sent; only header names are matched without regard to case.
  EXPECT_EQ(r.origin, "http://LocalHost:80");
  // A head with neither a key nor an Origin parses to an empty key and hasOrigin false rather than
  // failing.
  HandshakeRequest none = ParseHandshake("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(none.key, "");
  EXPECT_FALSE(none.hasOrigin);
}

namespace {
// Only the upgrade header lines: each case adds its own request line and the blank line that ends
// the head.
const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";
// Heads that are no WebSocket upgrade the server may answer, each carrying a
// refused Origin the parse must not lose: every one gets 400.
struct BadHead {
  const char* what;
  std::string head;
};
std::vector<BadHead> badHeads() {
  const std::string evil = "Origin: http://evil.com\r\n";
  // The two NUL cases give their lengths (18 and 39) explicitly, since a string built from a
  // literal would stop at the NUL.
  return {
      {"plain GET of a picture", "GET /x.png HTTP/1.1\r\nHost: h1.localhost\r\n" + evil + "\r\n"},
      {"no Upgrade", "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"version 8", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
                    "Sec-WebSocket-Version: 8\r\n\r\n"},
      {"POST", "POST / HTTP/1.1\r\n" + kUpgrade + "\r\n"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + kUpgrade + "\r\n"},
      {"HTTP/9", "GET / HTTP/9\r\n" + kUpgrade + evil + "\r\n"},
      {"control byte in a name before Origin", "GET / HTTP/1.1\r\n" + kUpgrade + "\x01x: y\r\n" + evil + "\r\n"},
      {"blank before the colon", "GET / HTTP/1.1\r\n" + kUpgrade + "Origin : http://evil.com\r\n\r\n"},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n", 18) + kUpgrade + evil + "\r\n"},
      {"NUL in Origin", "GET / HTTP/1.1\r\n" + kUpgrade + std::string("Origin: http://localhost\0.evil.com\r\n\r\n", 39)},
      {"two Origins", "GET / HTTP/1.1\r\n" + kUpgrade + "Origin: http://localhost\r\n" + evil + "\r\n"},
      {"folded line", "GET / HTTP/1.1\r\n" + kUpgrade + "X-A: b\r\n " + evil + "\r\n"},
      {"Origin value of 2 KB",
       "GET / HTTP/1.1\r\n" + kUpgrade + "Origin: http://localhost/" + std::string(2048, 'o') + "\r\n\r\n"},
      {"Sec-WebSocket-Key value of 2 KB",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           std::string(2048, 'k') + "\r\nSec-WebSocket-Version: 13\r\n" + evil + "\r\n"},
      {"head over 8192 bytes",
       "GET / HTTP/1.1\r\n" + kUpgrade + "X-Pad: " + std::string(8200, 'p') + "\r\n" + evil + "\r\n"},
  };
}
}  // namespace

TEST(Handshake, OnlyWellFormedUpgradeRequestsAreAccepted) {
  // Lower-case names and an Upgrade list that merely contains WebSocket are accepted; the refused
  // Origin does not fail the parse, because origins are judged later by OriginPolicy.
  HandshakeRequest good = ParseHandshake("GET /chat HTTP/1.1\r\nHost: x\r\nupgrade: h2c, WebSocket\r\n"
                                         "connection: Upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "sec-websocket-version: 13\r\nOrigin: http://evil.com\r\n\r\n");
  // A null refusal means the head was accepted; any refusal is a non-null pointer.
  EXPECT_EQ(good.refusal, nullptr) << good.refusal;
  EXPECT_EQ(good.origin, "http://evil.com");
  for (const BadHead& b : badHeads()) {
    HandshakeRequest r = ParseHandshake(b.head);
    EXPECT_NE(r.refusal, nullptr) << b.what;
  }
}

TEST(Origins, EntriesWithTheSchemesDefaultPortAdmitOriginsWithoutAPort) {
  // Entries are separated by spaces; an entry that gives the default port of its scheme, 443 for
  // https and 80 for http, also admits the origin that names no port.
  OriginPolicy p("https://host:443 http://web:80 http://alt:8080");
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://host", true}, {"https://host:443", true}, {"http://host", false},  {"https://host:80", false},
      {"http://web", true},   {"http://web:80", true},    {"https://web", false},  {"http://alt", false},
      {"http://alt:8080", true},
  };
  for (const auto& c : cases) {
    HandshakeRequest r;
    r.hasOrigin = true;
    r.origin = c.origin;
    EXPECT_EQ(p.allows(r), c.allowed) << c.origin;
  }
}

TEST(Origins, DefaultListAllowsLoopbackPagesAndClientsWithoutOrigin) {
  // The entry none admits a request that has no Origin header; entries without a port admit their
  // host on any port, as :3000 and :8443 show.
  OriginPolicy p("none http://localhost https://localhost http://127.0.0.1 https://127.0.0.1 http://[::1] https://[::1]");
  struct Case {
    const char* origin;  // null: no Origin header
    bool allowed;
  } cases[] = {
      {nullptr, true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"HTTPS://LOCALHOST:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:9000", true},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"null", false},
      {"file://", false},
      {"", false},
      {"http://localhost:99999", false},
  };
  for (const auto& c : cases) {
    HandshakeRequest r;
    r.hasOrigin = c.origin != nullptr;
    if (c.origin) r.origin = c.origin;
    EXPECT_EQ(p.allows(r), c.allowed) << (c.origin ? c.origin : "(none)");
  }
}

TEST(Origins, DeployerEntriesWithPortsAndWithoutOriginLessClients) {
  // A comma with a space between entries is also accepted; without none in the list, a request
  // with no Origin is refused.
  OriginPolicy p("https://app.example.com:8443, http://intranet.example null");
  auto allows = [&](const char* o) {
    HandshakeRequest r;
    r.hasOrigin = o != nullptr;
    if (o) r.origin = o;
    return p.allows(r);
  };
  EXPECT_TRUE(allows("https://app.example.com:8443"));
  EXPECT_FALSE(allows("https://app.example.com"));
  // An entry without a port admits its host on any port, here 81.
  EXPECT_TRUE(allows("http://intranet.example:81"));
  // The scheme is part of the origin, whatever the port.
  EXPECT_FALSE(allows("http://app.example.com:8443"));
  EXPECT_FALSE(allows("https://intranet.example"));
  EXPECT_FALSE(allows("https://intranet.example:80"));
  // The entry null admits an Origin whose text is null, which the default list refuses.
  EXPECT_TRUE(allows("null"));
  EXPECT_FALSE(allows(nullptr));
  EXPECT_FALSE(allows("http://localhost"));
}

// A connection's reply buffer is wiped where replies were written, over the
// longest reply it held, and nowhere else.
TEST(ServerFrames, ReplyBufferWipeCoversEveryReplyItHeld) {
  std::vector<char> buf(64, 'u');
  // The ReplyBuffer writes into buf; the third member starts at 0, and the check at the end
  // expects length to be 0 again after wipe.
  ReplyBuffer rb{buf.data(), buf.size(), 0};
  ASSERT_TRUE(rb.assign("plaintext of a long decryption"));
  ASSERT_TRUE(rb.assign("short"));
  // clear forgets the current reply but not how far replies reached: wipe below still covers the
  // first, longer reply.
  rb.clear();
  // 64 bytes do not fit a 64-byte buffer, so a reply needs room beyond its length; nothing is
  // written, and the 'u' bytes past the longest reply stay untouched.
  EXPECT_FALSE(rb.assign(std::string(64, 'x')));  // does not fit: nothing written
  rb.wipe();
  // The reply has 30 characters and sizeof counts one more byte, 31, which the wipe must also
  // zero.
  const size_t longest = sizeof "plaintext of a long decryption";
  EXPECT_EQ(std::string(buf.data(), longest), std::string(longest, '\0'));
  EXPECT_EQ(std::string(buf.data() + longest, buf.size() - longest), std::string(buf.size() - longest, 'u'));
  EXPECT_EQ(rb.length, 0u);
}

namespace {
// Answers a request "<n>" with n bytes of text.
int sizedReply(const char* text, size_t len, ReplyBuffer& reply) {
  // A null text counts as "0"; otherwise the request's digits give n, and a reply too long for the
  // buffer returns -1.
  size_t n = std::stoul(std::string(text ? text : "0", text ? len : 1));
  return reply.assign(std::string(n, 'r')) ? 0 : -1;
}

// An in-process server on a free port answering with sizedReply.
int startSized(WsServer& server, int maxConnections = 16) {
  ServerOptions o;
  // Port 0 lets the system choose a free port, which the tests read back with server.port().
  o.port = 0;
  o.maxConnections = maxConnections;
  o.allowedOrigins = "none http://localhost";
  o.handler = sizedReply;
  return server.start(o);
}
}  // namespace

namespace {
// Writes part of a reply and throws ("oom": a failed allocation), except for "ok".
int throwingReply(const char* text, size_t len, ReplyBuffer& reply) {
  const std::string request(text ? text : "", text ? len : 0);
  // Only "ok" is answered normally; every other request first writes part of a reply and then
  // throws, so the test can check that the partial text is never sent.
  if (request == "ok") return reply.assign("fine") ? 0 : -1;
  if (!reply.assign("half an answer")) return -1;
  if (request == "oom") throw std::bad_alloc();
  throw std::runtime_error("broken");
}
}  // namespace

// A request that throws is answered with an empty text; the connection and
// the service go on.
TEST(ServerFrames, ARequestThatThrowsIsAnsweredEmptyAndTheConnectionGoesOn) {
  WsServer server;
  ServerOptions o;
  o.port = 0;
  o.allowedOrigins = "none http://localhost";
  o.handler = throwingReply;
  ASSERT_EQ(server.start(o), 0);
  svtest::Client c;
  ASSERT_TRUE(c.open(server.port()));
  // The two throwing requests come first, so the normal answer to "ok" shows that the same
  // connection was still served after them.
  for (const std::string request : {"oom", "other", "ok"}) {
    c.sendRaw(clientFrame(0x81, request));
    svtest::Frame f;
    ASSERT_TRUE(c.readFrame(f)) << request;
    EXPECT_EQ(f.payload, request == "ok" ? "fine" : "") << request;
  }
  server.stop();
}

TEST(ServerFrames, ReplyHeaderFormFollowsTheLength) {
  WsServer server;
  ASSERT_EQ(startSized(server), 0);
  svtest::Client c;
  ASSERT_TRUE(c.open(server.port()));
  struct Case {
    size_t n;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {153599, std::string("\x81\x7F\x00\x00\x00\x00\x00\x02\x57\xFF", 10)},
  };
  for (const auto& k : cases) {
    // The request is the decimal length alone, and sizedReply answers with that many 'r' bytes.
    c.sendRaw(clientFrame(0x81, std::to_string(k.n)));
    svtest::Frame f;
    ASSERT_TRUE(c.readFrame(f)) << k.n;
    EXPECT_EQ(f.header, k.header) << k.n;
    EXPECT_EQ(f.payload, std::string(k.n, 'r'));
  }
  server.stop();
}

TEST(ServerFrames, ConnectionsBeyondTheBoundGet503AtOnce) {
  WsServer server;
  ASSERT_EQ(startSized(server, 2), 0);
  // Held through a pointer so that reset can close this one connection partway through the test.
  auto a = std::make_unique<svtest::Client>();
  svtest::Client b;
  ASSERT_TRUE(a->open(server.port()));
  ASSERT_TRUE(b.open(server.port()));
  svtest::Client third;
  // connectTo opens the socket only; the handshake is sent by hand so that the status line can be
  // read.
  ASSERT_TRUE(third.connectTo(server.port()));
  third.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(third.readHead(3000).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_TRUE(third.closedByPeer());
  a.reset();  // frees a slot once the server has seen the close
  bool served = false;
  // The slot comes free only once the server has seen the close, so new clients are tried until
  // one is served or 5 s pass.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !served && std::chrono::steady_clock::now() < until;) {
    svtest::Client next;
    served = next.open(server.port());
  }
  EXPECT_TRUE(served) << "no slot came free within 5 s";
  server.stop();
}

namespace {
// The first line of the answer to bytes sent in one write, and whether the
// server then closed the connection.
std::pair<std::string, bool> answerTo(int port, const std::string& bytes) {
  svtest::Client c;
  // The no-connection text can never match a status line, so the test fails on it rather than
  // passing.
  if (!c.connectTo(port)) return {"<no connection>", false};
  c.sendRaw(bytes);
  std::string head = c.readHead(3000);
  // head.find gives npos when no CRLF came, and substr then keeps the whole head.
  return {head.substr(0, head.find("\r\n")), c.closedByPeer(3000)};
}
}  // namespace

TEST(ServerHandshake, BadHeadsGet400AndRefusedOriginsGet403ThenTheConnectionCloses) {
  WsServer server;
  ASSERT_EQ(startSized(server), 0);
  std::vector<BadHead> cases = badHeads();
  // The pad alone goes well past the 8192-byte head limit of the case list, so the request must
  // get 400 from its size before the Origin at its end can lead to 403.
  cases.push_back({"Origin after 100 KB of headers",
                   "GET / HTTP/1.1\r\n" + kUpgrade + "X-Pad: " + std::string(100 * 1024, 'p') +
                       "\r\nOrigin: http://evil.com\r\n\r\n"});
  for (const BadHead& b : cases) {
    auto [status, closed] = answerTo(server.port(), b.head);
    EXPECT_EQ(status, "HTTP/1.1 400 Bad Request") << b.what;
    EXPECT_TRUE(closed) << b.what;
  }
  auto [status, closed] = answerTo(server.port(), "GET / HTTP/1.1\r\n" + kUpgrade + "Origin: http://evil.com\r\n\r\n");
  EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(closed);
  EXPECT_EQ(answerTo(server.port(), "GET / HTTP/1.1\r\n" + kUpgrade + "Origin: http://localhost\r\n\r\n").first,
            "HTTP/1.1 101 Switching Protocols");
  server.stop();
}

TEST(ServerHandshake, UnfinishedHeadsAreDroppedAndDoNotBlockOthers) {
  WsServer server;
  ServerOptions o;
  // The four stalled clients fill all 4 slots, so a fifth can be served only after the 500 ms
  // handshake timeout drops them.
  o.maxConnections = 4;
  o.handshakeTimeoutMs = 500;
  o.allowedOrigins = "none http://localhost";
  o.handler = sizedReply;
  ASSERT_EQ(server.start(o), 0);
  std::vector<std::unique_ptr<svtest::Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<svtest::Client>());
    ASSERT_TRUE(stalled.back()->connectTo(server.port()));
    // No blank line ends the head, so HandshakeEnd never finds its end, and only the timeout can
    // free the slot.
    stalled.back()->sendRaw("GET / HTTP/1.1\r\nHost: x\r\n");  // and nothing more
  }
  for (auto& c : stalled) EXPECT_TRUE(c->closedByPeer(5000)) << "a stalled head was still held after 5 s";
  // Their slots are free again.
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !served && std::chrono::steady_clock::now() < until;) {
    svtest::Client next;
    served = next.open(server.port());
  }
  EXPECT_TRUE(served);
  server.stop();
}

TEST(ServerHandshake, BurstBeyondTheBoundIsAnsweredAtOnce) {
  WsServer server;
  ASSERT_EQ(startSized(server, 16), 0);
  constexpr int kClients = 300;
  // Each client lands in exactly one counter; other counts failed connects and any answer that is
  // neither 101 nor 503.
  std::atomic<int> upgraded{0}, unavailable{0}, other{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&] {
      svtest::Client c;
      if (!c.connectTo(server.port())) {
        ++other;
        return;
      }
      c.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==");
      std::string head = c.readHead(10000);
      if (head.rfind("HTTP/1.1 101 ", 0) == 0) {
        // A served client holds its connection for a while, then leaves.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++upgraded;
      } else if (head.rfind("HTTP/1.1 503 ", 0) == 0) {
        ++unavailable;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : ts) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(other.load(), 0) << upgraded << " upgraded, " << unavailable << " told 503";
  EXPECT_GE(upgraded.load(), 16);
  // Every client is either upgraded or told 503, and none is left without an answer.
  EXPECT_EQ(upgraded + unavailable, kClients);
  EXPECT_LT(seconds, 30.0) << "the burst took " << seconds << " s";
  server.stop();
}

namespace {
// The status line a client running as uid gets to an upgrade request ("" when
// none came): the client is a forked child that takes that uid first.
std::string statusAsUid(uid_t uid, int port) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n";
  int pipeFds[2];
  // The child reports its answer through this pipe, since it cannot share memory with the test.
  if (::pipe(pipeFds) != 0) return "<no pipe>";
  pid_t pid = ::fork();
  // Child branch; pid is 0 only in the forked child.
  if (pid == 0) {
    ::close(pipeFds[0]);
    // The buffer is zero-filled, so strlen stops after the received bytes, or at 0 when none came;
    // recv reads at most 255 bytes to keep the final zero.
    char answer[256] = {};
    // Groups and gid are dropped before the uid, because once setuid gives up root the other two
    // calls would fail; uid is also used as the gid.
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        // The wait is bounded at 5 s, so a server that never answers leaves the answer empty.
        if (::poll(&p, 1, 5000) > 0) (void)!::recv(fd, answer, sizeof answer - 1, 0);
      }
    }
    (void)!::write(pipeFds[1], answer, std::strlen(answer));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[256];
  pollfd p{pipeFds[0], POLLIN, 0};
  // The loop ends on a 10 s silence, on end of file, or on a read error.
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // When the child does not exit in 10 s, "<client hung>" is returned, a text that no status line
  // can match.
  if (!zvtest::waitChild(pid, &status, 10000)) return "<client hung>";
  return got.substr(0, got.find("\r\n"));
}
}  // namespace

TEST(ServerPeers, ProgramsOfOtherLocalAccountsAreRefusedUnlessAllowed) {
  // setgroups, setgid and setuid to another account succeed only for root.
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another uid needs root";
  constexpr uid_t kNobody = 65534;
  // The same peer is run against two servers: one without the uid in allowedUids, which must
  // refuse it with 403, and one that lists it and must upgrade it.
  for (bool allowed : {false, true}) {
    WsServer server;
    ServerOptions o;
    o.allowedOrigins = "none http://localhost";
    o.handler = sizedReply;
    if (allowed) o.allowedUids = {kNobody};
    ASSERT_EQ(server.start(o), 0);
    EXPECT_EQ(statusAsUid(kNobody, server.port()),
              allowed ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden");
    svtest::Client own;  // the service's own account is always served
    EXPECT_TRUE(own.open(server.port()));
    server.stop();
  }
}
