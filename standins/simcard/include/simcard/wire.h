// Big-endian writer and bounded reader of the simulated key's saved state
// (the key's own state file and the saved state of each command family).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

// Appends big-endian integers and length-prefixed strings. bytes() writes a four-byte size and
// then the bytes, so AA BB becomes 00 00 00 02 AA BB.
struct Writer {
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v & 0xFF)); }
  void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v & 0xFFFF)); }
  void bytes(const std::vector<uint8_t>& v) {
    u32(static_cast<uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  void str(const std::string& s) { bytes(std::vector<uint8_t>(s.begin(), s.end())); }
};

// Reads what Writer wrote. Once a read runs past the end, ok stays false and every later read
// returns zero or empty, so a caller can read a whole record and check ok once at the end.
struct Reader {
  const std::vector<uint8_t>& in;
  size_t pos = 0;
  bool ok = true;
  // Compares the remaining length against n, so pos + n is never computed and cannot overflow.
  bool need(size_t n) {
    if (!ok || in.size() - pos < n) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? in[pos++] : 0; }
  uint16_t u16() {
    uint16_t h = u8();
    return static_cast<uint16_t>((h << 8) | u8());
  }
  uint32_t u32() {
    uint32_t h = u16();
    return (h << 16) | u16();
  }
  std::vector<uint8_t> bytes() {
    uint32_t n = u32();
    if (!need(n)) return {};
    std::vector<uint8_t> v(in.data() + pos, in.data() + pos + n);
    pos += n;
    return v;
  }
  std::string str() {
    auto v = bytes();
    return std::string(v.begin(), v.end());
  }
};

}  // namespace simcard
