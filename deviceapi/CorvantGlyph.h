// Where the glyph of a character lies in the glyph data file: the 8x16
// glyphs of printable ASCII (16 bytes each) from offset 0, then the 16x16
// glyphs (32 bytes each) of U+3400-U+4DB5 and, right after them,
// U+4E00-U+9FA5. Other characters take the bytes at offset 0.
#pragma once

#include <cstdint>

namespace kx {

constexpr uint32_t kNarrowGlyphLen = 16, kWideGlyphLen = 32;

constexpr uint64_t NarrowGlyphAt(uint8_t c) {
  return c >= 0x20 && c <= 0x7E ? uint64_t{c - 0x20u} * kNarrowGlyphLen : 0;
}

constexpr uint64_t WideGlyphAt(uint16_t u) {
  if (u >= 0x3400 && u <= 0x4DB5) return uint64_t{u - 0x33D0u} * kWideGlyphLen;
  if (u >= 0x4E00 && u <= 0x9FA5) return uint64_t{u - 0x341Au} * kWideGlyphLen;
  return 0;
}

}  // namespace kx
