// The opening handshake: the upgrade request's head, its Origin check and the
// 101 reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sockvane {

// Longest request head accepted: a longer one, complete or not, gets 400.
constexpr size_t kMaxHandshake = 8192;

// Bytes up to and including the blank line that ends the request head, or 0
// while it is not complete.
size_t HandshakeEnd(const char* data, size_t n);

struct HandshakeRequest {
  std::string key;      // Sec-WebSocket-Key, empty when absent
  bool hasOrigin = false;
  std::string origin;
  // Why the head is not a WebSocket upgrade the server may answer (it then
  // gets 400); null when it is one. Set for any parse error, a NUL byte, a
  // folded or malformed header line, a method other than GET, a version
  // below HTTP/1.1, a second Origin, and a missing "Upgrade: websocket",
  // Sec-WebSocket-Key or "Sec-WebSocket-Version: 13".
  const char* refusal = nullptr;
};

// Reads the request head (up to and including its blank line). Header names
// are matched without regard to case.
HandshakeRequest ParseHandshake(std::string_view head);

// base64(SHA-1(key + GUID)): 28 characters.
std::string AcceptValue(std::string_view key);
// The full 101 reply for the key.
std::string BuildHandshakeReply(std::string_view key);
// Sent instead of the 101 reply: to a page whose origin is not allowed (or a
// peer of another local account), to a head that is not a WebSocket upgrade,
// and to a connection beyond the server's bound. The connection then closes.
extern const char kForbiddenReply[];
extern const char kBadRequestReply[];
extern const char kUnavailableReply[];

// Which web origins may connect. The list holds origins separated by blanks or
// commas: "scheme://host" allows that host on any port, "scheme://host:port"
// that port only, "null" the opaque origin, and "none" requests that carry no
// Origin header (programs other than browsers). Scheme and host ignore case.
class OriginPolicy {
 public:
  explicit OriginPolicy(std::string_view list);
  bool allows(const HandshakeRequest& r) const;

 private:
  struct Entry {
    std::string scheme, host;
    int port = -1;  // -1: any
    std::string exact;  // "null"
  };
  bool allowNone_ = false;
  std::vector<Entry> entries_;
};

}  // namespace sockvane
