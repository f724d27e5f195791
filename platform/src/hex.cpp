/*
 * Appends each byte of data as two hex digits, high nibble first, in the chosen case; null data
 * appends nothing.
 */
#include "zvplat/hex.h"

namespace zvplat {

void appendHex(std::string& out, const void* data, size_t len, HexCase hexCase) {
  if (!data) return;
  const char* digits = hexCase == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  out.reserve(out.size() + len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
}

}  // namespace zvplat
