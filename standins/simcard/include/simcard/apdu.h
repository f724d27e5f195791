// Command APDUs as the simulated key receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simcard {

struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::vector<uint8_t> body;  // everything after CLA INS P1 P2
  // ISO 7816-4 reading of the body (short or extended lengths):
  bool wellFormed = false;
  bool extended = false;
  std::vector<uint8_t> data;  // command data (Lc bytes)
  bool hasLe = false;
  uint32_t le = 0;  // expected answer length (256 or 65536 for a zero Le)
  uint16_t p1p2() const { return static_cast<uint16_t>((p1 << 8) | p2); }
};

// Splits the header from the body and reads the body's lengths. Returns
// false only when fewer than four bytes arrived; wellFormed tells whether the
// body fits one of the ISO forms (commands with a form of their own read body).
bool ParseApdu(const uint8_t* p, size_t n, Apdu* out);

// Answer: data then SW1 SW2.
struct Response {
  std::vector<uint8_t> data;
  uint16_t sw = 0x9000;
  static Response Sw(uint16_t sw) { return Response{{}, sw}; }
  std::vector<uint8_t> bytes() const;
};

}  // namespace simcard
