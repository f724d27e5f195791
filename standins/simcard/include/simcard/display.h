// The display and confirmation button of the simulated key: the text shown
// (sent whole or in pieces), the character memory the host fills with glyph
// records, and the signature the key gives once the user has confirmed what
// it shows. Nobody presses the simulated key's button: a test plans the
// user's answer beforehand.
#pragma once

#include <cstdint>
#include <vector>

#include "simcard/apdu.h"
#include "simcard/state.h"

namespace simcard {

enum class UserAnswer : uint8_t { None = 0, Confirm = 1, Refuse = 2 };

struct DisplayState {
  std::vector<uint8_t> text;        // shown and waiting for the user; empty: nothing to sign
  std::vector<uint8_t> pieces;      // a text still arriving in pieces
  bool assembling = false;
  std::vector<uint8_t> characters;  // character memory: 34-byte records at their offsets
  UserAnswer answer = UserAnswer::None;  // None: the user never answers
  uint32_t pollsFirst = 0;          // signature requests answered "not confirmed yet" before the answer
};

DisplayState LoadDisplay(const CardState& card);
void SaveDisplay(CardState& card, const DisplayState& d);

// Plans the user's answer to the texts shown from now on: the key answers
// "not confirmed yet" (90 01) to pollsFirst signature requests, then gives
// the answer (the signature, or 90 02 for a refusal).
void PlanUserAnswer(CardState& card, UserAnswer answer, uint32_t pollsFirst);

// The signature request shares its INS with the RSA private-key operation:
// 80 C6, P1 P2 the private-key file, Le alone. The key signs the shown
// text's first 20 bytes as a SHA-1 digest (PKCS#1 v1.5) once the user
// confirmed; the text is then used up.
bool IsSignatureRequest(const Apdu& a);
Response SignatureRequest(CardState& card, const Apdu& a);

}  // namespace simcard
