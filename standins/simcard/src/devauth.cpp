// Device-authentication family: 90 82 00 E3 10 and the 16 bytes of the
// device-authentication key (key E3, written with WRITE KEY). A match grants
// the level of the SO PIN until the next reset.
#include <openssl/crypto.h>

#include <algorithm>

#include "simcard/family.h"
#include "simcard/keys.h"

namespace simcard {

namespace {

constexpr uint8_t kDevAuthKey = 0xE3;
constexpr size_t kKeyLen = 16;
constexpr uint8_t kGrantedLevel = 0x3F;

Response deviceAuth(CardState& card, const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != kDevAuthKey) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != kKeyLen) return Response::Sw(SW_WRONG_LENGTH);
  const KeyState ks = LoadKeys(card);
  auto it = ks.keys.find(kDevAuthKey);
  if (it == ks.keys.end()) return Response::Sw(SW_DATA_NOT_FOUND);
  const auto& v = it->second.value;
  if (v.size() != kKeyLen || CRYPTO_memcmp(v.data(), a.data.data(), kKeyLen) != 0) return Response::Sw(SW_SECURITY);
  card.level = std::max(card.level, kGrantedLevel);
  return Response::Sw(SW_OK);
}

}  // namespace

const Family& DevAuthFamily() {
  static const Family f{"devauth", {{0x90, 0xFF, 0x82, "DEVICE AUTHENTICATION", deviceAuth, false, /*secret=*/true}}};
  return f;
}

}  // namespace simcard
