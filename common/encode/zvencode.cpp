/*
 * Turns bytes into base64 or upper-case hex text, and base64 text back into bytes. One decoding
 * loop serves three forms: the strict group form, the PEM form (after its armour is cut off and
 * non-alphabet characters dropped) and the lenient form. They differ only in how "=", short tails
 * and partial groups end the decoding. The classic C-style functions call the std::string and
 * std::vector forms, then copy the result into the caller's buffer. They return 0, -1 for null or
 * undecodable input, or -2 when the buffer is too small.
 */
#include "zvencode.h"

#include <cstring>

#include "zvplat/hex.h"

namespace zvencode {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value 0 to 63 of a character in the standard alphabet, -1 for anything else; the -1 is how
// non-alphabet characters get skipped.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Keeps "=" as well, so base64DecodePem's filtered text still carries its fill.
bool isBase64Char(char c) { return c == '=' || sextet(c) >= 0; }

enum class Mode { kGroups, kLenient };

// The one base64 decoding loop, over text[0, len). Characters outside the
// alphabet are skipped.
//   kGroups: groups of four ("=" counts as a character and ends the decoding
//     after its group); decoding also ends when fewer than four characters
//     follow a group; texts shorter than 4 give no bytes; false when the text
//     ends inside a group.
//   kLenient: "=" ends the text; a last partial group gives its whole bytes;
//     never false.
bool decodeSpan(const char* text, size_t len, Mode mode, std::vector<uint8_t>& out) {
  out.clear();
  if (mode == Mode::kGroups && len < 4) return true;
  // Three bytes per four characters, plus room for a partial tail.
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int n = 0, fill = 0;
  for (size_t pos = 0; pos < len;) {
    char c = text[pos++];
    if (c == '=') {
      if (mode == Mode::kLenient) break;
      ++fill;
      // "=" contributes six zero bits and counts toward the fill.
      acc <<= 6;
    } else {
      int v = sextet(c);
      if (v < 0) continue;
      acc = (acc << 6) | uint32_t(v);
    }
    if (++n < 4) continue;
    uint8_t b[3] = {uint8_t(acc >> 16), uint8_t(acc >> 8), uint8_t(acc)};
    // A group with fill gives 3 minus fill bytes. "QQ==" builds acc 0x410000 and, with fill 2,
    // gives one byte, 0x41; three or four "=" give none.
    out.insert(out.end(), b, b + (fill >= 3 ? 0 : 3 - fill));
    if (fill > 0) return true;
    acc = 0;
    n = 0;
    // Counts raw characters left, skipped ones included. For "QUJD\n" the newline is the only
    // character left, so decoding stops there and returns true.
    if (mode == Mode::kGroups && len - pos < 4) return true;
  }
  if (n == 0) return true;
  if (mode == Mode::kGroups) return false;  // the text ends inside a group
  // Pads the partial group with zero bits and keeps only its whole bytes. "QUI" has n 3, 18 bits,
  // so 2 bytes, 0x41 0x42; one lone character gives none.
  acc <<= 6 * (4 - n);
  uint8_t b[3] = {uint8_t(acc >> 16), uint8_t(acc >> 8), uint8_t(acc)};
  out.insert(out.end(), b, b + n * 6 / 8);
  return true;
}

}  // namespace

std::string base64(const uint8_t* data, size_t len) {
  std::string s;
  if (!data) return s;
  // Four characters per started three bytes: 4 bytes give 8 characters.
  s.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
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
  // Each line has at most 64 characters and its own CR LF; empty data writes no line.
  for (size_t off = 0; off < b.size(); off += 64) s.append(b, off, 64).append("\r\n");
  if (footer && *footer) s.append(footer).append("\r\n");
  return s;
}

bool base64Decode(const char* text, std::vector<uint8_t>& out) {
  out.clear();
  if (!text) return false;
  return decodeSpan(text, std::strlen(text), Mode::kGroups, out);
}

bool base64DecodePem(const char* text, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (!text) return false;
  if (len == 0) return true;
  const char* end = text + len;
  // Any "-" marks the text as armoured; the first one starts the header's opening five dashes.
  const char* dash = static_cast<const char*>(std::memchr(text, '-', len));
  const char* from = text;
  const char* to = end;
  if (dash) {
    // Pass the header line "-----LABEL-----".
    if (end - dash < 5) return false;
    const char* p = dash + 5;
    // The next "-" after those five starts the header's closing dashes. The body begins five
    // characters later and ends at the next "-", which starts the footer.
    const char* next = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
    if (!next || end - next < 5) return false;
    from = next + 5;
    const char* stop = static_cast<const char*>(std::memchr(from, '-', static_cast<size_t>(end - from)));
    if (!stop) return false;
    to = stop;
  }
  std::string kept;
  kept.reserve(static_cast<size_t>(to - from));
  // Only alphabet characters and "=" are kept, so line breaks are gone before decodeSpan's length
  // tests.
  for (const char* p = from; p < to; ++p)
    if (isBase64Char(*p)) kept += *p;
  return decodeSpan(kept.data(), kept.size(), Mode::kGroups, out);
}

std::vector<uint8_t> base64DecodeLenient(std::string_view text) {
  std::vector<uint8_t> out;
  decodeSpan(text.data(), text.size(), Mode::kLenient, out);
  return out;
}

std::string hex(const uint8_t* data, size_t len) { return zvplat::hex(data, len); }

}  // namespace zvencode

namespace {
int putText(const std::string& s, char* out, size_t cap) {
  // The capacity has to hold the terminating NUL: 8 characters need 9.
  if (!out || s.size() + 1 > cap) return -2;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}
int putBytes(const std::vector<uint8_t>& v, unsigned char* out, uint32_t* outLen, size_t cap) {
  // A null out is accepted only when there is nothing to copy.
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
  // Empty input succeeds without touching out or outLen.
  if (textLen == 0) return 0;
  std::vector<uint8_t> v;
  if (!zvencode::base64DecodePem(text, textLen, v)) return -1;
  return putBytes(v, out, outLen, outCap);
}

int HexEncodeBytes(const unsigned char* data, int len, char* out, size_t outCap) {
  // A length below 1 succeeds before data is checked. The output has no NUL, so 3 bytes need a
  // capacity of 6.
  if (len < 1) return 0;
  if (!data) return -1;
  std::string s = zvencode::hex(data, static_cast<size_t>(len));
  if (!out || s.size() > outCap) return -2;
  std::memcpy(out, s.data(), s.size());
  return 0;
}
