// A request text through the dispatcher (the middleware is not bound).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "funcDeal.h"
#include "zvplat/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<char> buf(153600);
  sockvane::ReplyBuffer reply{buf.data(), buf.size(), 0};
  sockvane::Transform(reinterpret_cast<const char*>(data), size, reply);
  if (reply.length >= reply.capacity || !zvplat::isValidUtf8(reply.view())) __builtin_trap();
  return 0;
}
