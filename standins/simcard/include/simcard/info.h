// What the simulated key tells about itself beyond the base GET DATA items,
// its clock and the glyphs its display was sent.
#pragma once

#include <cstdint>
#include <vector>

#include "simcard/state.h"

namespace simcard {

struct Glyph {
  uint8_t mode = 0, id = 0;
  std::vector<uint8_t> bits;
};

struct InfoState {
  uint8_t symFirst = 0x1F;   // GET DATA 00 1D (and 01 0E): algorithm bits
  uint8_t symSecond = 0x30;  // GET DATA 00 06
  std::vector<uint8_t> clock;  // six BCD bytes YY MM DD hh mm ss; empty: the host's UTC time
  std::vector<Glyph> glyphs;     // dot-matrix glyphs downloaded
};

InfoState LoadInfo(const CardState& card);
void SaveInfo(CardState& card, const InfoState& info);

}  // namespace simcard
