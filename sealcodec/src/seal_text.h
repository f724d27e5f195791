// Text rules of the seal's string members: IA5String octets, and the seal's
// name, GB18030 in memory and UTF-8 in DER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sealdex {

// Every octet below 0x80.
bool isIa5(const uint8_t* p, size_t n);

// The codec's well-formedness check of UTF-8: lead octets 00-7F, C0-DF, E0-EF,
// F0-F7, F8-FB, FC-FD announce 0 to 5 continuation octets in 80-BF; nothing
// cut off by the end. An empty text passes.
bool isWellFormedUtf8(const uint8_t* p, size_t n);

// GB18030 name to its UTF-8 form for DER, and back. False on any byte
// sequence the source code page does not hold, or a character the target
// cannot encode.
bool nameToUtf8(const uint8_t* p, size_t n, std::string& out);
bool nameFromUtf8(const uint8_t* p, size_t n, std::string& out);

}  // namespace sealdex
