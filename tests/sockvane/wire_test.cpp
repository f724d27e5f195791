// Framing, handshake and origin rules, and the server's reply frames over a
// real socket (in-process server with a sized-reply handler).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socketSrv.h"
#include "support.h"
#include "wsframe.h"
#include "wshandshake.h"

using namespace sockvane;
using svtest::clientFrame;

namespace {
// Reinterprets the string's own characters as bytes without copying, so the pointer is valid only
// while that string lives unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

TEST(Frames, DecodeRefusesShortUnmaskedAndNonFinalFrames) {
  const std::string request = R"({"FunName":"GetVersionInfo"})";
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
    EXPECT_FALSE(DecodeFrame(frame.data(), frame.size())) << c.what;
  }
  std::string masked = clientFrame(0x81, request);
  // The masked form of the same request decodes back to it, so each refusal above comes from the
  // mask bit, the FIN bit or the length alone.
  EXPECT_EQ(DecodeFrame(bytes(masked), masked.size()), request);
}

TEST(Frames, DecodeUnmasksEveryLengthForm) {
  // The lengths sit on the header-form edges: up to 125 the 7-bit length gives 2 + 4 mask bytes =
  // 6; 126 to 65535 add a 16-bit length, 8; from 65536 a 64-bit length, 14.
  for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 153599u}) {
    std::string payload(n, 'a');
    // Cycling letters rather than one repeated byte makes a shifted or misaligned unmask show up
    // as a mismatch.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string f = clientFrame(0x81, payload);
    FrameView v;
    ASSERT_EQ(ScanFrame(bytes(f), f.size(), v), FrameScan::Complete) << n;
    EXPECT_EQ(v.totalLen, f.size());
    EXPECT_EQ(v.headerLen, n < 126 ? 6u : n <= 65535 ? 8u : 14u);
    auto text = DecodeFrame(bytes(f), f.size());
    ASSERT_TRUE(text) << n;
    EXPECT_EQ(*text, payload) << n;
  }
}

TEST(Frames, ScanWaitsForWholeFramesAndRefusesOversizedOnes) {
  std::string f = clientFrame(0x81, std::string(300, 'x'));
  FrameView v;
  // The 300-byte frame is 8 + 300 = 308 bytes: cut 1 ends before the length byte, 3 inside the
  // 16-bit length, 7 inside the mask key, 100 mid-payload and 305 three bytes short, and every cut
  // must wait.
  for (size_t cut : {0u, 1u, 3u, 7u, 100u, 305u}) EXPECT_EQ(ScanFrame(bytes(f), cut, v), FrameScan::NeedMore) << cut;
  std::string big = clientFrame(0x81, std::string(kMaxMessage + 1, 'x'));
  // Only the header's bytes are supplied, so the size must be refused before any payload arrives.
  EXPECT_EQ(ScanFrame(bytes(big), 14, v), FrameScan::TooLarge);
  // A 64-bit length with high bits set is not read as its low 32 bits.
  std::string huge("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x05", 10);
  EXPECT_EQ(ScanFrame(bytes(huge), huge.size(), v), FrameScan::TooLarge);
}

TEST(Handshake, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, HeaderNamesIgnoreCaseAndPiecesAreJoined) {
  std::string head =
      "GET / HTTP/1.1\r\nhost: x\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nORIGIN: http://LocalHost:80\r\n\r\n";
  // HandshakeEnd counts through the blank line that ends the head; without its final newline it
  // returns 0, meaning incomplete.
  EXPECT_EQ(HandshakeEnd(head.data(), head.size()), head.size());
  EXPECT_EQ(HandshakeEnd(head.data(), head.size() - 1), 0u);
  HandshakeRequest r = ParseHandshake(head);
  EXPECT_EQ(r.key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_TRUE(r.hasOrigin);
  // The origin is kept exactly as sent; any case folding happens only in the policy check.
  EXPECT_EQ(r.origin, "http://LocalHost:80");
  // A request without a key yields an empty key rather than a parse failure.
  HandshakeRequest none = ParseHandshake("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(none.key, "");
  EXPECT_FALSE(none.hasOrigin);
}

TEST(Origins, DefaultListAllowsLoopbackPagesAndClientsWithoutOrigin) {
  // The "none" entry admits requests with no Origin header; the other entries have no port, so any
  // valid port on that scheme and host matches.
  OriginPolicy p("none http://localhost https://localhost http://127.0.0.1 https://127.0.0.1 http://[::1] https://[::1]");
  // The host must match as a whole, so look-alike suffixes are refused; a literal "null", an empty
  // origin and port 99999 are refused too.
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
  // Commas and spaces both separate entries; an entry with a port matches only that port, and
  // without "none" a request lacking an Origin header is refused.
  OriginPolicy p("https://app.example.com:8443, http://intranet.example null");
  auto allows = [&](const char* o) {
    HandshakeRequest r;
    r.hasOrigin = o != nullptr;
    if (o) r.origin = o;
    return p.allows(r);
  };
  EXPECT_TRUE(allows("https://app.example.com:8443"));
  EXPECT_FALSE(allows("https://app.example.com"));
  EXPECT_TRUE(allows("http://intranet.example:81"));
  EXPECT_TRUE(allows("null"));
  EXPECT_FALSE(allows(nullptr));
  EXPECT_FALSE(allows("http://localhost"));
}

namespace {
// Answers a request "<n>" with n bytes of text.
int sizedReply(const char* text, size_t len, ReplyBuffer& reply) {
  // The request text is read as a decimal count; a null text counts as "0".
  size_t n = std::stoul(std::string(text ? text : "0", text ? len : 1));
  return reply.assign(std::string(n, 'r')) ? 0 : -1;
}

// An in-process server on a free port answering with sizedReply.
int startSized(WsServer& server, int maxConnections = 16) {
  ServerOptions o;
  // Port 0 lets the system choose a free port, which server.port() then reports.
  o.port = 0;
  o.maxConnections = maxConnections;
  o.allowedOrigins = "none http://localhost";
  o.handler = sizedReply;
  return server.start(o);
}
}  // namespace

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
    c.sendRaw(clientFrame(0x81, std::to_string(k.n)));
    svtest::Frame f;
    ASSERT_TRUE(c.readFrame(f)) << k.n;
    EXPECT_EQ(f.header, k.header) << k.n;
    EXPECT_EQ(f.payload, std::string(k.n, 'r'));
  }
  server.stop();
}

TEST(ServerFrames, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
  WsServer server;
  // With a bound of 2, the third connection is accepted by the system but gets no 101 reply within
  // 300 ms.
  ASSERT_EQ(startSized(server, 2), 0);
  auto a = std::make_unique<svtest::Client>();
  svtest::Client b, third;
  ASSERT_TRUE(a->open(server.port()));
  ASSERT_TRUE(b.open(server.port()));
  ASSERT_TRUE(third.connectTo(server.port()));  // waits in the listen queue
  third.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(third.readHead(300), "");
  a.reset();  // frees a slot
  // Once a slot frees, the queued handshake is answered within 3000 ms; rfind at position 0 checks
  // that the reply starts with the status line.
  EXPECT_EQ(third.readHead(3000).rfind("HTTP/1.1 101 ", 0), 0u);
  server.stop();
}
