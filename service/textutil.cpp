#include "textutil.h"

#include "zvencode.h"
#include "zvplat/codepage.h"

namespace sockvane {

namespace {

using zvplat::CodePage;

size_t utf8CharLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

size_t gbkCharLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x81 || c == 0xFF || i + 1 >= s.size()) return 1;
  unsigned char t = static_cast<unsigned char>(s[i + 1]);
  return (t >= 0x40 && t != 0x7F && t != 0xFF) ? 2 : 1;
}

// Converts all of text, character by character where the whole does not go,
// putting replacement in place of what cannot be converted.
std::string convertLossy(std::string_view text, CodePage from, CodePage to, size_t (*charLen)(std::string_view, size_t),
                         std::string_view replacement) {
  std::string out;
  if (zvplat::convertText(text, from, to, out)) return out;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    size_t n = charLen(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i];
    } else if (zvplat::convertText(text.substr(i, n), from, to, piece)) {
      out += piece;
    } else {
      out += replacement;
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view text) {
  return convertLossy(text, CodePage::UTF8, CodePage::GBK, utf8CharLen, "?");
}

std::string AnsiToUtf8(std::string_view text) {
  return convertLossy(text, CodePage::GBK, CodePage::UTF8, gbkCharLen, "\xEF\xBF\xBD");
}

std::string ToWireText(std::string_view text) {
  if (zvplat::isValidUtf8(text)) return std::string(text);
  return AnsiToUtf8(text);
}

std::string HexEncode(const uint8_t* bytes, size_t count) { return bytes ? zvencode::hex(bytes, count) : std::string(count * 2, '0'); }

char* JoinMultiString(char* list, size_t capacity) {
  if (!list || capacity == 0) return list;
  size_t i = 0;
  while (i < capacity && list[i] != '\0') {
    while (i < capacity && list[i] != '\0') ++i;  // to the end of this name
    if (i + 1 < capacity && list[i + 1] != '\0') list[i] = '|';
    else break;
    ++i;
  }
  return list;
}

}  // namespace sockvane
