// The opening handshake: the upgrade request's head, its Origin check and the
// 101 reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sockvane {

// Longest request head accepted before the connection is dropped.
constexpr size_t kMaxHandshake = 8192;

// Bytes up to and including the blank line that ends the request head, or 0
// while it is not complete.
size_t HandshakeEnd(const char* data, size_t n);

struct HandshakeRequest {
  std::string key;      // Sec-WebSocket-Key, empty when absent
  bool hasOrigin = false;
  std::string origin;
};

// Header fields of the head, matched without regard to case.
HandshakeRequest ParseHandshake(std::string_view head);

// base64(SHA-1(key + GUID)): 28 characters.
std::string AcceptValue(std::string_view key);
// The full 101 reply for the key.
std::string BuildHandshakeReply(std::string_view key);
// Sent instead of the 101 reply to a page whose origin is not allowed.
extern const char kForbiddenReply[];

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
