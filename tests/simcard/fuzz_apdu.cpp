// Feeds a saved card state to the simulated key's loader and runs command
// APDUs on what it loaded, so that commands meet files, PINs and keys of any
// shape a state file can hold. Input: [state length, 2 bytes big-endian]
// [state bytes] then a series of [length byte][APDU bytes]. A state that does
// not load leaves a fresh key with a master file and one folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simcard/card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t stateLen = size >= 2 ? (size_t{data[0]} << 8 | data[1]) : 0;
  if (stateLen > size - 2) stateLen = 0;
  size_t pos = size >= 2 ? 2 + stateLen : size;

  simcard::CardState card;
  bool hidden = false;
  if (!card.load(std::vector<uint8_t>(data + 2, data + 2 + stateLen))) {
    card = simcard::CardState{};
    static const std::vector<std::vector<uint8_t>> setup = {
        {0x80, 0xE0, 0x00, 0x00, 0x10, 0x3F, 0x00, 0x38, 0x00, 0x0F, 0x0F, 'V', 'o', 'r', 's', 'a', 'n', 0, 0, 0, 0},
        {0x80, 0xE0, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x0F, 0x01, 0x00},
    };
    for (const auto& c : setup) simcard::Execute(card, c.data(), c.size(), &hidden);
    card.t0 = stateLen & 1;
  }
  while (pos < size) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    auto answer = simcard::Execute(card, data + pos, n, &hidden);
    if (answer.size() < 2) __builtin_trap();
    pos += n;
  }
  // What the commands left must save and load back to the same bytes.
  std::vector<uint8_t> saved = card.save();
  simcard::CardState again;
  if (!again.load(saved) || again.save() != saved) __builtin_trap();
  return 0;
}
