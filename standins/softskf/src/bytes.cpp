/*
 * Converts byte strings to and from the text forms used in the store: base64 through OpenSSL's
 * block encoder, and lower-case hex. b64 and unb64 are a pair, and both use "-" for empty, so an
 * empty buffer never becomes an empty text field. unb64 and unhex clear their Secret output first
 * and return false on malformed text.
 */
#include "bytes.h"

#include <openssl/evp.h>

namespace softskf {

std::string b64(const uint8_t* p, size_t n) {
  if (n == 0) return "-";
  // EVP_EncodeBlock writes 4 characters for each 3-byte group plus a terminating NUL. For example,
  // n = 5 needs 4*2+1 = 9 bytes, and the returned length of 8 drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

bool unb64(const std::string& text, Secret& out) {
  out.clear();
  if (text == "-") return true;
  // Only unbroken base64 in whole 4-character groups is accepted. An empty string is refused,
  // because empty is written as "-".
  if (text.empty() || text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as zero output bytes, so each trailing '=' is subtracted. For
  // example, a single group ending in "==" decodes to 3 bytes, less 2, which leaves 1.
  size_t pad = 0;
  if (text[text.size() - 1] == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(const std::string& text, Secret& out) {
  out.clear();
  // An odd length is refused up front, so text[i + 1] is always in range.
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace softskf
