// Bytes after the handshake, cut into frames the way a connection does.
#include <cstddef>
#include <cstdint>

#include "wsframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    sockvane::FrameView f;
    if (sockvane::ScanFrame(data + pos, size - pos, f) != sockvane::FrameScan::Complete) break;
    if (f.totalLen > size - pos || f.headerLen + f.payloadLen != f.totalLen) __builtin_trap();
    auto text = sockvane::DecodeFrame(data + pos, f.totalLen);
    if (text && text->size() != f.payloadLen) __builtin_trap();
    pos += f.totalLen;
  }
  return 0;
}
