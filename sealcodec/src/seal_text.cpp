/*
 * Checks IA5 and UTF-8 octets and converts the seal name between GB18030 and UTF-8 through
 * zvplat::convertText. Each conversion checks the UTF-8 side: nameFromUtf8 checks before
 * converting, and nameToUtf8 checks its output.
 */
#include "seal_text.h"

#include <string_view>

#include "zvplat/codepage.h"

namespace sealdex {

bool isIa5(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

bool isWellFormedUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i++];
    size_t more;
    if (c < 0x80) more = 0;
    else if (c >= 0xC0 && c <= 0xDF) more = 1;
    else if (c >= 0xE0 && c <= 0xEF) more = 2;
    else if (c >= 0xF0 && c <= 0xF7) more = 3;
    else if (c >= 0xF8 && c <= 0xFB) more = 4;
    else if (c == 0xFC || c == 0xFD) more = 5;
    else return false;
    // A sequence cut off by the end is refused before its continuation octets are read. For
    // example, E4 B8 as the last two octets announces 2 more octets but has only 1.
    if (n - i < more) return false;
    for (size_t k = 0; k < more; ++k)
      if ((p[i++] & 0xC0) != 0x80) return false;
  }
  return true;
}

namespace {
std::string_view view(const uint8_t* p, size_t n) {
  // A zero length gives an empty view without touching p, so p may be null then.
  return n ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}
}  // namespace

bool nameToUtf8(const uint8_t* p, size_t n, std::string& out) {
  if (!zvplat::convertText(view(p, n), zvplat::CodePage::GB18030, zvplat::CodePage::UTF8, out)) return false;
  return isWellFormedUtf8(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

bool nameFromUtf8(const uint8_t* p, size_t n, std::string& out) {
  if (!isWellFormedUtf8(p, n)) return false;
  return zvplat::convertText(view(p, n), zvplat::CodePage::UTF8, zvplat::CodePage::GB18030, out);
}

}  // namespace sealdex
