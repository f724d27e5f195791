/*
 * Reads frame headers from a byte buffer, unmasks whole client frames and builds reply headers.
 * ScanFrame decides whether enough bytes have arrived and how long the frame is. DecodeFrame
 * relies on it before unmasking the payload.
 */
#include "wsframe.h"

namespace sockvane {

FrameScan ScanFrame(const uint8_t* data, size_t n, FrameView& f) {
  if (n < 2) return FrameScan::NeedMore;
  f = FrameView{};
  f.first = data[0];
  f.masked = data[1] & 0x80;
  uint8_t l7 = data[1] & 0x7F;
  size_t pos = 2;
  uint64_t len = l7;
  if (l7 == 126) {
    if (n < 4) return FrameScan::NeedMore;
    len = (uint64_t{data[2]} << 8) | data[3];
    pos = 4;
  } else if (l7 == 127) {
    if (n < 10) return FrameScan::NeedMore;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | data[i];
    pos = 10;
  }
  // Bit 0x08 of the opcode marks close, ping and pong, whose payload may not exceed 125 bytes.
  if ((f.first & 0x08) && len > kMaxControlPayload) return FrameScan::Malformed;
  if (len > kMaxMessage) return FrameScan::TooLarge;
  // Sizes are judged before the masking key arrives, so an oversized frame is refused from its
  // first 2 to 10 bytes. For example, a second byte of 0xFE means masked, with the length in bytes
  // 2-3 and an 8-byte header.
  if (f.masked) pos += 4;
  f.headerLen = pos;
  f.payloadLen = static_cast<size_t>(len);
  f.totalLen = pos + f.payloadLen;
  return n >= f.totalLen ? FrameScan::Complete : FrameScan::NeedMore;
}

std::optional<std::string> DecodeFrame(const uint8_t* data, size_t n) {
  FrameView f;
  // A masked frame has at least 2 header bytes and a 4-byte key, hence 6; the key is the last four
  // header bytes.
  if (n < 6 || ScanFrame(data, n, f) != FrameScan::Complete || !f.fin() || !f.masked) return std::nullopt;
  const uint8_t* key = data + f.headerLen - 4;
  const uint8_t* payload = data + f.headerLen;
  std::string text(f.payloadLen, '\0');
  for (size_t i = 0; i < f.payloadLen; ++i) text[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return text;
}

size_t EncodeFrameHeader(uint8_t first, size_t n, uint8_t out[10]) {
  out[0] = first;
  if (n < 126) {
    out[1] = static_cast<uint8_t>(n);
    return 2;
  }
  // 200 bytes give 126, 0x00, 0xC8: four header bytes.
  if (n <= 65535) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  uint64_t v = n;
  for (int i = 9; i >= 2; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return 10;
}

}  // namespace sockvane
