// Text conversion between the code pages the system meets: GBK (the ANSI code
// page of the libraries and the key), GB18030 (the seal's name), UTF-8 (the
// WebSocket wire and file names) and UTF-16LE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Texts in GBK are walked character by character: a lead byte (0x81 to 0xFE)
// and the trail byte after it (0x40 to 0xFE but 0x7F) are one character, so
// a trail byte such as 0x5C ("\") or 0x7C ("|") is never taken for the
// ASCII character of the same value. Searches and splits of GBK texts go
// through these.

// Bytes of the character at s[i] (i < s.size()): 2 for a lead and trail
// byte, else 1.
size_t gbkCharLength(std::string_view s, size_t i);
// Position of the first occurrence of needle in text that begins on a
// character boundary at or after from; npos when there is none.
size_t gbkFind(std::string_view text, std::string_view needle, size_t from = 0);
// Position of the first single-byte character of text that is one of chars
// (ASCII characters); npos when there is none.
size_t gbkFindAnyOf(std::string_view text, std::string_view chars);
// The pieces of text between the characters sep (an ASCII character); the
// piece after a final sep is left out when it is empty ("a|b|" gives a, b).
std::vector<std::string_view> gbkSplit(std::string_view text, char sep);

}  // namespace zvplat
