/*
 * Splits a raw command into CLA INS P1 P2 and a body, then sorts the body into the ISO 7816-4
 * cases. A Response turns into its data followed by SW1 SW2.
 */
#include "simcard/apdu.h"

namespace simcard {

bool ParseApdu(const uint8_t* p, size_t n, Apdu* out) {
  *out = Apdu{};
  if (n < 4) return false;
  out->cla = p[0];
  out->ins = p[1];
  out->p1 = p[2];
  out->p2 = p[3];
  out->body.assign(p + 4, p + n);
  const size_t b = n - 4;
  const uint8_t* q = p + 4;
  if (b == 0) {
    out->wellFormed = true;
  } else if (b == 1) {
    out->hasLe = true;
    out->le = q[0] ? q[0] : 256;
    out->wellFormed = true;
  } else if (q[0] != 0) {
    const size_t lc = q[0];
    if (b == 1 + lc || b == 2 + lc) {
      out->data.assign(q + 1, q + 1 + lc);
      if (b == 2 + lc) {
        out->hasLe = true;
        out->le = q[1 + lc] ? q[1 + lc] : 256;
      }
      out->wellFormed = true;
    }
  } else if (b >= 3) {
    const size_t ext = (static_cast<size_t>(q[1]) << 8) | q[2];
    out->extended = true;
    if (b == 3) {
      out->hasLe = true;
      out->le = ext ? static_cast<uint32_t>(ext) : 65536;
      out->wellFormed = true;
    } else if (ext != 0 && (b == 3 + ext || b == 5 + ext)) {
      out->data.assign(q + 3, q + 3 + ext);
      if (b == 5 + ext) {
        const size_t le = (static_cast<size_t>(q[3 + ext]) << 8) | q[4 + ext];
        out->hasLe = true;
        out->le = le ? static_cast<uint32_t>(le) : 65536;
      }
      out->wellFormed = true;
    }
  }
  return true;
}

std::vector<uint8_t> Response::bytes() const {
  std::vector<uint8_t> out(data);
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw & 0xFF));
  return out;
}

}  // namespace simcard
