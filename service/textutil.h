// Small text routines of the service: code pages between the middleware (GBK)
// and the wire (UTF-8), hex, and the middleware's double-NUL name lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sockvane {

// UTF-8 to the ANSI code page (GBK), whole or not at all: false (out empty)
// when the text is not UTF-8 or holds a character GBK lacks. Names of files,
// folders, certificates and URLs cross to the middleware only this way, so no
// name ever stands for another.
bool Utf8ToAnsi(std::string_view text, std::string& out);
// GBK to UTF-8 for texts shown to the page; broken sequences become U+FFFD.
std::string AnsiToUtf8(std::string_view text);
// Text fit for the wire: unchanged when it is UTF-8 already, else read as GBK.
std::string ToWireText(std::string_view text);

// Two upper-case hex digits per byte, high nibble first.
std::string HexEncode(const uint8_t* bytes, size_t count);

// Rewrites a run of NUL-terminated names ended by an empty one, in place, into
// one text of the names joined by "|". Reads at most capacity bytes; returns list.
char* JoinMultiString(char* list, size_t capacity);

}  // namespace sockvane
