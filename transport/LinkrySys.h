// Small helpers shared by the channels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linkry {

// 1 when the ATR announces protocol T=1 in TD1, else 0. Bytes past len are
// never read; an ATR too short to hold TD1 gives 0.
int GetCardProtocol(const uint8_t* atr, size_t len);

}  // namespace linkry
