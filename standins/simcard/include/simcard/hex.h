// Hex text of byte strings, for the APDU log and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

// Upper-case hex, bytes separated by sep (none by default).
std::string ToHex(const std::vector<uint8_t>& v, const char* sep = "");
// Reads pairs of hex digits; anything that is not a hex digit is skipped.
std::vector<uint8_t> FromHex(const std::string& s);

}  // namespace simcard
