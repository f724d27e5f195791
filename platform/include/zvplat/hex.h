// The one hex writer of the tree: two digits per byte, no separators. The
// platform uses it for object names, the common layer for logs and texts.
#pragma once

#include <cstddef>
#include <string>

namespace zvplat {

enum class HexCase { kUpper, kLower };

// Appends 2*len digits for data[0, len) to out; a null data appends nothing.
void appendHex(std::string& out, const void* data, size_t len, HexCase hexCase = HexCase::kUpper);

inline std::string hex(const void* data, size_t len, HexCase hexCase = HexCase::kUpper) {
  std::string s;
  appendHex(s, data, len, hexCase);
  return s;
}

}  // namespace zvplat
