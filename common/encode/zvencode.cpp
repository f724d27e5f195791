#include "zvencode.h"

#include <cstring>

namespace zvencode {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBase64Char(char c) { return c == '=' || sextet(c) >= 0; }

// The decoding rules over text[0, len).
bool decodeSpan(const char* text, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (len < 4) return true;
  out.reserve(len / 4 * 3);
  size_t pos = 0;
  for (;;) {
    int vals[4];
    int fill = 0;
    int n = 0;
    while (n < 4) {
      if (pos >= len) return false;  // the text ends inside a group
      char c = text[pos++];
      if (!isBase64Char(c)) continue;
      if (c == '=') {
        ++fill;
        vals[n++] = 0;
      } else {
        vals[n++] = sextet(c);
      }
    }
    uint32_t v = (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12) | (uint32_t(vals[2]) << 6) | uint32_t(vals[3]);
    uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    int take = fill >= 3 ? 0 : 3 - fill;
    out.insert(out.end(), b, b + take);
    if (fill > 0) return true;
    if (len - pos < 4) return true;
  }
}

}  // namespace

std::string base64(const uint8_t* data, size_t len) {
  std::string s;
  if (!data) return s;
  s.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
  }
  if (len - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += "==";
  } else if (len - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += '=';
  }
  return s;
}

std::string base64Lines(const uint8_t* data, size_t len, const char* header, const char* footer) {
  std::string b = base64(data, len);
  std::string s;
  s.reserve(b.size() + b.size() / 64 * 2 + 64);
  if (header && *header) s.append(header).append("\r\n");
  for (size_t off = 0; off < b.size(); off += 64) s.append(b, off, 64).append("\r\n");
  if (footer && *footer) s.append(footer).append("\r\n");
  return s;
}

bool base64Decode(const char* text, std::vector<uint8_t>& out) {
  out.clear();
  if (!text) return false;
  return decodeSpan(text, std::strlen(text), out);
}

bool base64DecodePem(const char* text, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (!text) return false;
  if (len == 0) return true;
  const char* end = text + len;
  const char* dash = static_cast<const char*>(std::memchr(text, '-', len));
  const char* from = text;
  const char* to = end;
  if (dash) {
    // Pass the header line "-----LABEL-----".
    if (end - dash < 5) return false;
    const char* p = dash + 5;
    const char* next = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
    if (!next || end - next < 5) return false;
    from = next + 5;
    const char* stop = static_cast<const char*>(std::memchr(from, '-', static_cast<size_t>(end - from)));
    if (!stop) return false;
    to = stop;
  }
  std::string kept;
  kept.reserve(static_cast<size_t>(to - from));
  for (const char* p = from; p < to; ++p)
    if (isBase64Char(*p)) kept += *p;
  return decodeSpan(kept.data(), kept.size(), out);
}

std::string hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  if (!data) return s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

}  // namespace zvencode

namespace {
int putText(const std::string& s, char* out, size_t cap) {
  if (!out || s.size() + 1 > cap) return -2;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}
int putBytes(const std::vector<uint8_t>& v, unsigned char* out, uint32_t* outLen, size_t cap) {
  if (v.size() > cap || (!out && !v.empty())) return -2;
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
  if (outLen) *outLen = static_cast<uint32_t>(v.size());
  return 0;
}
}  // namespace

int Base64Encode(const unsigned char* data, int len, char* out, size_t outCap) {
  if (!data || len < 0) return -1;
  return putText(zvencode::base64(data, static_cast<size_t>(len)), out, outCap);
}

int Base64EncodeLines(const unsigned char* data, int len, char* out, uint32_t* outLen, size_t outCap,
                      const char* header, const char* footer) {
  if (!data || len < 0) return -1;
  std::string s = zvencode::base64Lines(data, static_cast<size_t>(len), header, footer);
  int rc = putText(s, out, outCap);
  if (rc == 0 && outLen) *outLen = static_cast<uint32_t>(s.size());
  return rc;
}

int Base64Decode(const char* text, unsigned char* out, uint32_t* outLen, size_t outCap) {
  std::vector<uint8_t> v;
  if (!zvencode::base64Decode(text, v)) return -1;
  return putBytes(v, out, outLen, outCap);
}

int Base64DecodePem(const char* text, uint32_t textLen, unsigned char* out, uint32_t* outLen, size_t outCap) {
  if (textLen == 0) return 0;
  std::vector<uint8_t> v;
  if (!zvencode::base64DecodePem(text, textLen, v)) return -1;
  return putBytes(v, out, outLen, outCap);
}

int HexEncodeBytes(const unsigned char* data, int len, char* out, size_t outCap) {
  if (len < 1) return 0;
  if (!data) return -1;
  std::string s = zvencode::hex(data, static_cast<size_t>(len));
  if (!out || s.size() > outCap) return -2;
  std::memcpy(out, s.data(), s.size());
  return 0;
}
