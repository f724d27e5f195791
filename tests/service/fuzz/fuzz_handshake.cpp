// An upgrade request head as a peer may send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wshandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t end = sockvane::HandshakeEnd(text, size);
  // HandshakeEnd gives 0 when it finds no end of the head, and then the whole input is parsed as
  // the head.
  std::string_view head(text, end ? end : size);
  sockvane::HandshakeRequest r = sockvane::ParseHandshake(head);
  static const sockvane::OriginPolicy policy("none http://localhost https://127.0.0.1:8443 null");
  policy.allows(r);
  // The reply must be 128 bytes whatever key was parsed, or the run traps.
  if (sockvane::BuildHandshakeReply(r.key).size() != 128) __builtin_trap();
  return 0;
}
