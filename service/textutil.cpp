/*
 * Converts text between GBK, which the middleware uses, and UTF-8, which the wire uses; it also
 * hex-encodes bytes and flattens double-NUL name lists in place.
 */
#include "textutil.h"

#include "zvencode.h"
#include "zvplat/codepage.h"

namespace sockvane {

using zvplat::CodePage;

bool Utf8ToAnsi(std::string_view text, std::string& out) {
  return zvplat::convertText(text, CodePage::UTF8, CodePage::GBK, out);
}

// Character by character where the whole does not go.
std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  if (zvplat::convertText(text, CodePage::GBK, CodePage::UTF8, out)) return out;
  // When the whole text fails to convert, each character is tried alone, using the length
  // gbkCharLength gives. ASCII bytes pass unchanged, and a character that fails becomes the UTF-8
  // bytes of U+FFFD.
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    size_t n = zvplat::gbkCharLength(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i];
    } else if (zvplat::convertText(text.substr(i, n), CodePage::GBK, CodePage::UTF8, piece)) {
      out += piece;
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string ToWireText(std::string_view text) {
  if (zvplat::isValidUtf8(text)) return std::string(text);
  return AnsiToUtf8(text);
}

// A null bytes pointer still yields count * 2 characters, all '0': count 3 gives "000000".
std::string HexEncode(const uint8_t* bytes, size_t count) { return bytes ? zvencode::hex(bytes, count) : std::string(count * 2, '0'); }

// Trace: "a\0bc\0\0" with capacity 7 becomes "a|bc\0\0". The NUL that ends the last name stays, so
// the joined text ends there.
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
