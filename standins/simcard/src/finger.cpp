// Fingerprint family of a key with a sensor: 80 86 enrols into the EF named
// by the data (it must exist in the current DF), 80 87 verifies (the sensor
// is simulated as always matching; tests force other status words with a
// fault).
#include "simcard/family.h"

namespace simcard {

namespace {

Response enrol(CardState& card, const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
  const uint16_t fid = static_cast<uint16_t>((a.data[0] << 8) | a.data[1]);
  return Response::Sw(FindEF(card, fid) ? SW_OK : SW_FILE_NOT_FOUND);
}

Response verify(CardState&, const Apdu& a) {
  if (a.p1 > 1 || a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.empty() || a.data.size() % 2 != 0) return Response::Sw(SW_WRONG_LENGTH);
  return Response::Sw(SW_OK);
}

}  // namespace

const Family& FingerFamily() {
  static const Family f{"finger", {{0x80, 0xFF, 0x86, "FINGERPRINT ENROL", enrol}, {0x80, 0xFF, 0x87, "FINGERPRINT VERIFY", verify}}};
  return f;
}

}  // namespace simcard
