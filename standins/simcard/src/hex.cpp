/*
 * Converts bytes to uppercase hex text and parses hex text back into bytes.
 */
#include "simcard/hex.h"

namespace simcard {

std::string ToHex(const std::vector<uint8_t>& v, const char* sep) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    // The separator goes only between bytes: 1F A0 with ":" gives "1F:A0".
    if (i) s += sep;
    s += d[v[i] >> 4];
    s += d[v[i] & 15];
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // Other characters are skipped and a last unpaired digit is dropped: "1f a0 3" gives 1F A0.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace simcard
