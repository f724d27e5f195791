// Text conversion between the code pages the system meets: GBK (the ANSI code
// page of the libraries and the key), GB18030 (the seal's name), UTF-8 (the
// WebSocket wire and file names) and UTF-16LE.
#pragma once

#include <string>
#include <string_view>

namespace zvplat {

enum class CodePage { GBK, GB18030, UTF8, UTF16LE };

// Converts all of in; on any invalid or unconvertible sequence returns false
// and leaves out empty (never half-converted).
bool convertText(std::string_view in, CodePage from, CodePage to, std::string& out);

// As convertText, into caller memory and with no copy of its own: meant for
// secrets held in locked memory. Writes the text and a terminating zero
// (at most cap bytes) and its length without the zero to *outLen. On any
// failure, also a too small buffer, returns false with out wiped.
bool convertTextInto(std::string_view in, CodePage from, CodePage to, char* out, size_t cap, size_t* outLen);

inline std::string gbkToUtf8(std::string_view s) {
  std::string o;
  convertText(s, CodePage::GBK, CodePage::UTF8, o);
  return o;
}
inline std::string utf8ToGbk(std::string_view s) {
  std::string o;
  convertText(s, CodePage::UTF8, CodePage::GBK, o);
  return o;
}

// True when s is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

}  // namespace zvplat
