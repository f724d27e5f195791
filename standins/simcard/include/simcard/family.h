// The simulated key's command table. Each family of commands (base, file
// system; later PINs, RSA, SM2, symmetric ciphers, SM9) is a list of
// commands with its handlers; Families() names every family the key answers.
// A family keeps state of its own in CardState::families under its name.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "simcard/apdu.h"
#include "simcard/state.h"

namespace simcard {

using Handler = Response (*)(CardState& card, const Apdu& apdu);

struct Command {
  uint8_t cla;
  uint8_t claMask;
  uint8_t ins;
  const char* name;
  Handler handler;
  bool ownFormat = false;  // the handler reads apdu.body itself (no 6700 for non-ISO forms)
  bool secret = false;     // the command's data never reach the APDU log
  // Data secret for this call only (checked before the handler runs), for
  // commands that carry secrets only on some files.
  bool (*secretWhen)(CardState& card, const Apdu& apdu) = nullptr;
};

struct Family {
  const char* name;
  std::vector<Command> commands;
  // Items of GET DATA (80 CA P1 P2) the family answers; SW_DATA_NOT_FOUND
  // for the others.
  Handler getData = nullptr;
};

const Family& BaseFamily();
const Family& FileFamily();
const Family& KeyFamily();
const Family& RsaFamily();
const Family& InfoFamily();
const Family& DevAuthFamily();
const Family& SymFamily();
const Family& Sm2Family();
const Family& StandInFamily();  // SM1, SCB2 and SSF33 stand-ins
const Family& Sm9Family();      // SM9 stand-in
const Family& FingerFamily();   // fingerprint sensor
const Family& DisplayFamily();  // display and confirmation button
const std::vector<const Family*>& Families();

// The command for cla/ins, or null; *insKnown tells whether some family
// knows the INS under another CLA.
const Command* FindCommand(uint8_t cla, uint8_t ins, bool* insKnown);

// The EF fid in the current DF, or null.
FileNode* FindEF(CardState& card, uint16_t fid);

// Whether the security level reached allows a right byte.
bool Allowed(const CardState& card, uint8_t right);

// Status words the key answers.
enum : uint16_t {
  SW_OK = 0x9000,
  SW_WAIT_CONFIRM = 0x9001,
  SW_END_OF_FILE = 0x6282,
  SW_WRONG_LENGTH = 0x6700,
  SW_SECURITY = 0x6982,
  SW_BLOCKED = 0x6983,
  SW_CONDITIONS = 0x6985,
  SW_NO_CURRENT_EF = 0x6986,
  SW_WRONG_DATA = 0x6A80,  // also: the file already exists
  SW_DATA_NOT_FOUND = 0x6A88,
  SW_NOT_FOUND_MF = 0x6A81,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_RECORD_NOT_FOUND = 0x6A83,
  SW_NO_SPACE = 0x6A84,
  SW_WRONG_P1P2 = 0x6A86,
  SW_WRONG_OFFSET = 0x6B00,
  SW_INS_UNKNOWN = 0x6D00,
  SW_CLA_UNKNOWN = 0x6E00,
};

// A GET DATA item: v, or 6Cxx when Le is shorter.
inline Response DataItem(const Apdu& a, std::vector<uint8_t> v) {
  if (a.le < v.size()) return Response::Sw(static_cast<uint16_t>(0x6C00 | v.size()));
  return Response{std::move(v), SW_OK};
}

}  // namespace simcard
