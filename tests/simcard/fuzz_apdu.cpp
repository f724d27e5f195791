// Feeds arbitrary command APDUs to the simulated key (and arbitrary bytes to
// its state loader). Input: a series of [length byte][APDU bytes].
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simcard/card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simcard::CardState loaded;
  loaded.load(std::vector<uint8_t>(data, data + size));

  simcard::CardState card;
  static const std::vector<std::vector<uint8_t>> setup = {
      {0x80, 0xE0, 0x00, 0x00, 0x10, 0x3F, 0x00, 0x38, 0x00, 0x0F, 0x0F, 'V', 'o', 'r', 's', 'a', 'n', 0, 0, 0, 0},
      {0x80, 0xE0, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x0F, 0x01, 0x00},
  };
  bool hidden = false;
  for (const auto& c : setup) simcard::Execute(card, c.data(), c.size(), &hidden);
  card.t0 = size > 0 && (data[0] & 1);
  size_t pos = 0;
  while (pos < size) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    auto answer = simcard::Execute(card, data + pos, n, &hidden);
    if (answer.size() < 2) __builtin_trap();
    pos += n;
  }
  return 0;
}
