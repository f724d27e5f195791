/*
 * Encodes and decodes base64 and hex in buffers the caller supplies, sized with Base64LinesSize,
 * Base64DecodedMax or the encodedLength formula. Base64EncodeLines reuses Base64Encode on the tail
 * of its own buffer. Base64Decode maps characters through value, where 64 marks the "=" fill and
 * -1 marks a character to skip.
 */
#include "zvencode.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

// Four characters per started group of three bytes: 4 bytes give 8, 3 give 4, 0 give 0.
size_t encodedLength(uint32_t len) { return (static_cast<size_t>(len) + 2) / 3 * 4; }

}  // namespace

int Base64Encode(const unsigned char* in, uint32_t len, char* out) {
  if (!in || !out) return -1;
  size_t o = 0;
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t rest = len - i;
    // A short final group is read only as far as it reaches. With one byte left, the last two
    // characters are "="; with two left, only the last one is.
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (rest > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (rest > 2) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = rest > 2 ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return 0;
}

size_t Base64LinesSize(uint32_t len, const char* header, const char* footer) {
  size_t chars = encodedLength(len);
  // One CR LF per started 64-character line, plus the NUL: 100 bytes give 136 characters in 3
  // lines, so 136 + 6 + 1 = 143.
  size_t n = chars + (chars + 63) / 64 * 2 + 1;
  if (header && *header) n += std::strlen(header) + 2;
  if (footer && *footer) n += std::strlen(footer) + 2;
  return n;
}

int Base64EncodeLines(const unsigned char* in, uint32_t len, char* out, uint32_t* outLen, const char* header,
                      const char* footer) {
  if (!in || !out) return -1;
  size_t o = 0;
  auto line = [&](const char* text, size_t n) {
    std::memcpy(out + o, text, n);
    o += n;
    out[o++] = '\r';
    out[o++] = '\n';
  };
  if (header && *header) line(header, std::strlen(header));
  // The plain text is written at the end of the room and moved forward line by
  // line, so no second buffer is needed.
  size_t chars = encodedLength(len);
  size_t room = Base64LinesSize(len, header, footer);
  // plain starts at 2 bytes per line plus the header and footer lines from out. So the write
  // position o stays at or behind the read position plain + p, and memmove handles the overlap.
  char* plain = out + room - (chars + 1);
  Base64Encode(in, len, plain);
  for (size_t p = 0; p < chars; p += 64) {
    size_t n = chars - p < 64 ? chars - p : 64;
    std::memmove(out + o, plain + p, n);
    o += n;
    out[o++] = '\r';
    out[o++] = '\n';
  }
  if (footer && *footer) line(footer, std::strlen(footer));
  out[o] = '\0';
  if (outLen) *outLen = static_cast<uint32_t>(o);
  return 0;
}

size_t Base64DecodedMax(size_t textLen) { return textLen / 4 * 3; }

int Base64Decode(const char* text, unsigned char* out, uint32_t* outLen) {
  if (!text || !out) return -1;
  size_t len = std::strlen(text);
  uint32_t o = 0;
  if (len >= 4) {
    size_t i = 0;
    for (;;) {
      int group[4];
      int n = 0;
      while (n < 4 && i < len) {
        int v = value(static_cast<unsigned char>(text[i++]));
        if (v >= 0) group[n++] = v;
      }
      if (n == 0) break;
      if (n < 4) return -1;
      // Counts the "=" in the group: none yields 3 bytes, one yields 2, two yield 1, more yield
      // none.
      int fill = (group[0] == 64) + (group[1] == 64) + (group[2] == 64) + (group[3] == 64);
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v = (v << 6) | static_cast<uint32_t>(group[k] == 64 ? 0 : group[k]);
      int bytes = fill == 0 ? 3 : fill == 1 ? 2 : fill == 2 ? 1 : 0;
      if (bytes > 0) out[o++] = static_cast<unsigned char>(v >> 16);
      if (bytes > 1) out[o++] = static_cast<unsigned char>(v >> 8);
      if (bytes > 2) out[o++] = static_cast<unsigned char>(v);
      // Decoding stops after a group holding fill, or when fewer than four text characters remain
      // unread.
      if (fill > 0 || len - i < 4) break;
    }
  }
  if (outLen) *outLen = o;
  return 0;
}

int HexEncodeBytes(const unsigned char* in, int len, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < len; ++i) {
    // Byte 0x3A writes '3' and then 'A'.
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  return 0;
}
