/*
 * Reports whether an ATR's first interface byte TD1 selects protocol T=1, using T0's presence bits
 * to locate TD1.
 */
#include "LinkrySys.h"

namespace linkry {

int GetCardProtocol(const uint8_t* atr, size_t len) {
  if (!atr || len < 2) return 0;
  uint8_t t0 = atr[1];
  if (!(t0 & 0x80)) return 0;
  // TD1 follows TS, T0 and each of TA1, TB1 and TC1 that T0 flags, so T0=0xB0 puts TD1 at index 4.
  size_t td1 = 2 + size_t((t0 >> 4) & 1) + size_t((t0 >> 5) & 1) + size_t((t0 >> 6) & 1);
  if (td1 >= len) return 0;
  return (atr[td1] & 0x0F) == 1 ? 1 : 0;
}

}  // namespace linkry
