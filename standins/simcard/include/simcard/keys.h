// Keys of the simulated key: PINs with their retry counters and the other
// keys written with WRITE KEY, the last challenge, the verify mode.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "simcard/state.h"

namespace simcard {

struct CardKey {
  std::array<uint8_t, 6> head{};  // id, type (8A: PIN), kind (01 user, 03 SO), limit n*0x11, use, change
  std::vector<uint8_t> value;
  uint8_t triesLeft = 0;
  bool isPin() const { return head[1] == 0x8A; }
  uint8_t limit() const { return head[3] & 0x0F; }
};

struct KeyState {
  std::map<uint8_t, CardKey> keys;
  // Answer to GET DATA 00 16; 0: the key does not know the query (6A86).
  uint8_t verifyMode = 2;
  // GET DATA 00 1F answers 1 (16-byte challenges) instead of 0.
  bool longChallenge = false;
  std::vector<uint8_t> challenge;  // of the last GET CHALLENGE, for one enciphered command
};

KeyState LoadKeys(const CardState& card);
void SaveKeys(CardState& card, const KeyState& keys);

// A PIN key as the format writes it (tests and tools): header id 8A kind n*0x11 0F 3F.
void AddPin(CardState& card, uint8_t id, const std::vector<uint8_t>& value, uint8_t limit, bool so);

}  // namespace simcard
