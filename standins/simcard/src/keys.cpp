// Key family: WRITE KEY, GET CHALLENGE, VERIFY (in clear, or enciphered under
// the challenge and the chip serial or under a SHA-1 session key), CHANGE
// REFERENCE DATA (in clear, or under the SHA-1 session key with a MAC), the
// unlock of the user PIN, and the GET DATA items verify mode, challenge size
// and tries left of a PIN.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "simcard/family.h"
#include "simcard/keys.h"
#include "simcard/wire.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "keys";
// Ids of the user PIN and of the key whose value unlock takes as its code.
constexpr uint8_t kUserPin = 0x2A, kResetKey = 0x6E;
constexpr size_t kPinLen = 6, kBlock = 8;
// Levels granted by a successful try; card.level is raised to them, never lowered here.
constexpr uint8_t kUserLevel = 0x1F, kSOLevel = 0x3F;

// Two-key triple DES in ECB over whole blocks.
bool des3(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out, bool encrypt) {
  // Padding is off, so n must be a whole number of 8-byte blocks, or the final step fails and
  // false is returned.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = c && EVP_CipherInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) == 1 &&
            EVP_CipherFinal_ex(c, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The mode-4 session key: the first 16 bytes of SHA-1(value || challenge).
void sessionKey(const std::vector<uint8_t>& value, const std::vector<uint8_t>& r, uint8_t key[16]) {
  // Callers pass a challenge of at least 8 bytes; only those 8 are hashed, and the 20-byte digest
  // is cut to 16 for K1 and K2.
  std::vector<uint8_t> in(value);
  in.insert(in.end(), r.begin(), r.begin() + kBlock);
  uint8_t h[SHA_DIGEST_LENGTH];
  SHA1(in.data(), in.size(), h);
  std::copy(h, h + 16, key);
  OPENSSL_cleanse(h, sizeof h);
  OPENSSL_cleanse(in.data(), in.size());
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// Counts a try of key k: success resets its counter and raises the level.
Response tryResult(CardState& card, CardKey& k, bool good) {
  // A success restores the full count and grants the SO level when head[2] is 03, as AddPin sets
  // for an SO PIN, otherwise the user level.
  if (good) {
    k.triesLeft = k.limit();
    const uint8_t grant = k.head[2] == 0x03 ? kSOLevel : kUserLevel;
    card.level = std::max(card.level, grant);
    return Response::Sw(SW_OK);
  }
  // A failure counts down, never below zero, and reports what is left: with 3 tries before a wrong
  // one, the answer is 63C2.
  if (k.triesLeft > 0) --k.triesLeft;
  return Response::Sw(static_cast<uint16_t>(0x63C0 | k.triesLeft));
}

// The challenge kept for one enciphered command (8 bytes used), taken away.
bool takeChallenge(KeyState& ks, std::vector<uint8_t>* r) {
  // A challenge shorter than 8 bytes counts as none; a taken one is cleared, so it serves at most
  // one enciphered command.
  if (ks.challenge.size() < kBlock) return false;
  *r = std::move(ks.challenge);
  ks.challenge.clear();
  return true;
}

Response writeKey(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  // The data needs at least six head bytes and one value byte; head[0] is the id, so writing an
  // existing id replaces that key.
  if (a.data.size() < 7) return Response::Sw(SW_WRONG_LENGTH);
  if (card.mfActive && !Allowed(card, kSOLevel)) return Response::Sw(SW_SECURITY);
  KeyState ks = LoadKeys(card);
  CardKey k;
  std::copy(a.data.begin(), a.data.begin() + 6, k.head.begin());
  k.value.assign(a.data.begin() + 6, a.data.end());
  // A PIN starts with its full tries, any other key with 0F.
  k.triesLeft = k.isPin() ? k.limit() : 0x0F;
  ks.keys[k.head[0]] = std::move(k);
  SaveKeys(card, ks);
  return Response::Sw(SW_OK);
}

Response getChallenge(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  // The new challenge replaces any unused one; if random generation fails, nothing is saved and
  // the previous challenge stays.
  if (!a.hasLe || (a.le != 8 && a.le != 16) || !a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  KeyState ks = LoadKeys(card);
  ks.challenge.assign(a.le, 0);
  if (RAND_bytes(ks.challenge.data(), static_cast<int>(a.le)) != 1) return Response::Sw(0x6F00);
  Response r{ks.challenge, SW_OK};
  SaveKeys(card, ks);
  return r;
}

// 00 20 00 id 06 PIN; 84 20 00 id 08 3DES(R || serial, PIN || 00 00 or 80 00);
// 84 20 02 id 08 3DES(SHA-1(PIN || R), R).
Response verify(CardState& card, const Apdu& a) {
  KeyState ks = LoadKeys(card);
  auto it = ks.keys.find(a.p2);
  // P2 names the PIN; an unknown id and a key that is not a PIN both answer SW_DATA_NOT_FOUND.
  if (it == ks.keys.end() || !it->second.isPin()) return Response::Sw(SW_DATA_NOT_FOUND);
  CardKey& k = it->second;
  bool good = false;
  if (a.cla == 0x00) {
    if (a.p1 != 0) return Response::Sw(SW_WRONG_P1P2);
    if (a.data.size() != kPinLen) return Response::Sw(SW_WRONG_LENGTH);
    // A blocked PIN is refused before comparing, so its counter does not move.
    if (k.triesLeft == 0) return Response::Sw(SW_BLOCKED);
    good = k.value.size() == kPinLen && sameBytes(a.data.data(), k.value.data(), kPinLen);
  } else {
    if (a.data.size() != kBlock) return Response::Sw(SW_WRONG_LENGTH);
    if (a.p1 != 0x00 && a.p1 != 0x02) return Response::Sw(SW_WRONG_P1P2);
    std::vector<uint8_t> r;
    // From here every exit saves, so a taken challenge is used up even when the PIN is blocked or
    // the try fails.
    if (!takeChallenge(ks, &r)) {
      SaveKeys(card, ks);
      return Response::Sw(SW_CONDITIONS);
    }
    if (k.triesLeft == 0) {
      SaveKeys(card, ks);
      return Response::Sw(SW_BLOCKED);
    }
    uint8_t key[16], block[kBlock];
    if (a.p1 == 0x00) {
      // K1 is the challenge and K2 the chip serial; the two trailer bytes are checked along with
      // the six PIN bytes.
      std::copy(r.begin(), r.begin() + kBlock, key);
      std::copy(card.serial.begin(), card.serial.end(), key + kBlock);
      good = des3(key, a.data.data(), kBlock, block, false) && k.value.size() == kPinLen &&
             sameBytes(block, k.value.data(), kPinLen) && (block[6] == 0x00 || block[6] == 0x80) && block[7] == 0;
    } else {
      // The card enciphers R itself and compares whole blocks; the data is never deciphered.
      sessionKey(k.value, r, key);
      good = des3(key, r.data(), kBlock, block, true) && sameBytes(block, a.data.data(), kBlock);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(block, sizeof block);
  }
  // k refers into ks, so this save stores the new counter together with the cleared challenge.
  Response out = tryResult(card, k, good);
  SaveKeys(card, ks);
  return out;
}

// Single DES under k (two-key triple DES with both halves k).
bool des1(const uint8_t k[8], const uint8_t in[kBlock], uint8_t out[kBlock], bool encrypt) {
  // With equal halves, E-D-E under k equals single DES.
  uint8_t key[16];
  std::copy(k, k + 8, key);
  std::copy(k, k + 8, key + 8);
  const bool ok = des3(key, in, kBlock, out, encrypt);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

// ISO/IEC 9797-1 MAC algorithm 3 (padding method 2, zero IV) under k1 || k2:
// the first 4 bytes.
bool retailMac(const uint8_t key[16], const uint8_t* data, size_t n, uint8_t mac[4]) {
  std::vector<uint8_t> in(data, data + n);
  // Padding always adds at least one byte: 16 data bytes become 24, and 3 become 8.
  in.push_back(0x80);
  while (in.size() % kBlock) in.push_back(0);
  uint8_t h[kBlock] = {}, t[kBlock];
  bool ok = true;
  // Single-DES CBC runs under K1 from a zero chain; the last result is then deciphered under K2
  // and enciphered under K1.
  for (size_t off = 0; off < in.size() && ok; off += kBlock) {
    for (size_t i = 0; i < kBlock; ++i) t[i] = static_cast<uint8_t>(h[i] ^ in[off + i]);
    ok = des1(key, t, h, true);
  }
  ok = ok && des1(key + 8, h, t, false) && des1(key, t, h, true);
  std::copy(h, h + 4, mac);
  return ok;
}

// 80 5E 02 id 14 C1 C2 M: S = SHA-1(old || R) (16 bytes), C1 = 3DES_S(R),
// C2 = 3DES_S(06 || new || 00), M = MAC over C1 || C2 under S.
bool enciphered(KeyState& ks, const CardKey& k, const std::vector<uint8_t>& data, std::vector<uint8_t>* next) {
  std::vector<uint8_t> r;
  // The challenge is taken only when the data has the 20 bytes C1 C2 M.
  if (data.size() != 2 * kBlock + 4 || !takeChallenge(ks, &r)) return false;
  uint8_t key[16], c1[kBlock], block[kBlock], mac[4];
  sessionKey(k.value, r, key);
  // Checks stop at the first failure, so C2 is deciphered only after C1 and the MAC both match.
  bool good = des3(key, r.data(), kBlock, c1, true) && sameBytes(c1, data.data(), kBlock) &&
              retailMac(key, data.data(), 2 * kBlock, mac) && sameBytes(mac, data.data() + 2 * kBlock, 4) &&
              des3(key, data.data() + kBlock, kBlock, block, false) && block[0] == kPinLen && block[7] == 0;
  if (good) next->assign(block + 1, block + 1 + kPinLen);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  return good;
}

// 80 5E 01 id 0D old FF new, or the enciphered form above.
Response changePin(CardState& card, const Apdu& a) {
  if (a.p1 != 0x01 && a.p1 != 0x02) return Response::Sw(SW_WRONG_P1P2);
  // The data must be 13 bytes with FF between the old and new PIN, checked before any state is
  // read.
  if (a.p1 == 0x01 && (a.data.size() != 2 * kPinLen + 1 || a.data[kPinLen] != 0xFF))
    return Response::Sw(SW_WRONG_LENGTH);
  KeyState ks = LoadKeys(card);
  auto it = ks.keys.find(a.p2);
  if (it == ks.keys.end() || !it->second.isPin()) return Response::Sw(SW_DATA_NOT_FOUND);
  CardKey& k = it->second;
  // This is checked before either form is tried, so a blocked PIN neither counts down nor consumes
  // a challenge.
  if (k.triesLeft == 0) return Response::Sw(SW_BLOCKED);
  std::vector<uint8_t> next;
  bool good = false;
  if (a.p1 == 0x01) {
    good = k.value.size() == kPinLen && sameBytes(a.data.data(), k.value.data(), kPinLen);
    if (good) next.assign(a.data.begin() + kPinLen + 1, a.data.end());
  } else {
    good = enciphered(ks, k, a.data, &next);
  }
  Response out = tryResult(card, k, good);
  // The new value is stored only on success, after tryResult has reset the count and raised the
  // level.
  if (good) k.value = next;
  OPENSSL_cleanse(next.data(), next.size());
  SaveKeys(card, ks);
  return out;
}

// 84 24 2A 02 code: the simulator takes the value of the SO-reset key as the
// code; it gives the user PIN its tries back.
Response unlock(CardState& card, const Apdu& a) {
  // Only the user PIN can be unlocked, and only with P2 02.
  if (a.p1 != kUserPin || a.p2 != 0x02) return Response::Sw(SW_WRONG_P1P2);
  KeyState ks = LoadKeys(card);
  auto pin = ks.keys.find(kUserPin), reset = ks.keys.find(kResetKey);
  if (pin == ks.keys.end() || reset == ks.keys.end()) return Response::Sw(SW_DATA_NOT_FOUND);
  const auto& code = reset->second.value;
  // The code and the reset value must match in length and bytes; a wrong code answers SW_SECURITY
  // and changes no counter.
  if (a.data.size() != code.size() || !sameBytes(a.data.data(), code.data(), code.size()))
    return Response::Sw(SW_SECURITY);
  pin->second.triesLeft = pin->second.limit();
  SaveKeys(card, ks);
  return Response::Sw(SW_OK);
}

Response keyData(CardState& card, const Apdu& a) {
  if (a.p1 != 0) return Response::Sw(SW_DATA_NOT_FOUND);
  KeyState ks = LoadKeys(card);
  if (a.p2 == 0x16) {
    // P2 16 answers the verify mode and is refused while that mode is 0; 1F answers 1 or 0 for
    // long challenges; any other P2 is a PIN id and answers its tries left.
    if (ks.verifyMode == 0) return Response::Sw(SW_WRONG_P1P2);
    return DataItem(a, {ks.verifyMode});
  }
  if (a.p2 == 0x1F) return DataItem(a, {static_cast<uint8_t>(ks.longChallenge ? 1 : 0)});
  auto it = ks.keys.find(a.p2);
  if (it != ks.keys.end() && it->second.isPin()) return DataItem(a, {it->second.triesLeft});
  return Response::Sw(SW_DATA_NOT_FOUND);
}

}  // namespace

// Reads what SaveKeys writes. No stored family gives defaults, any short read discards the whole
// state, and a later key with an id already read replaces the earlier one.
KeyState LoadKeys(const CardState& card) {
  KeyState ks;
  auto f = card.families.find(kFamily);
  if (f == card.families.end()) return ks;
  Reader r{f->second};
  ks.verifyMode = r.u8();
  ks.longChallenge = r.u8() != 0;
  ks.challenge = r.bytes();
  const uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    CardKey k;
    for (auto& b : k.head) b = r.u8();
    k.value = r.bytes();
    k.triesLeft = r.u8();
    if (r.ok) ks.keys[k.head[0]] = std::move(k);
  }
  return r.ok ? ks : KeyState{};
}

void SaveKeys(CardState& card, const KeyState& ks) {
  Writer w;
  w.u8(ks.verifyMode);
  w.u8(ks.longChallenge ? 1 : 0);
  w.bytes(ks.challenge);
  w.u32(static_cast<uint32_t>(ks.keys.size()));
  for (const auto& [id, k] : ks.keys) {
    for (uint8_t b : k.head) w.u8(b);
    w.bytes(k.value);
    w.u8(k.triesLeft);
  }
  card.families[kFamily] = std::move(w.out);
}

void AddPin(CardState& card, uint8_t id, const std::vector<uint8_t>& value, uint8_t limit, bool so) {
  KeyState ks = LoadKeys(card);
  CardKey k;
  // The limit fills both nibbles of head[3], so 5 gives 55; head[2] is 03 for an SO PIN and 01
  // otherwise, which tryResult reads.
  k.head = {id, 0x8A, static_cast<uint8_t>(so ? 0x03 : 0x01), static_cast<uint8_t>(limit * 0x11), 0x0F, 0x3F};
  k.value = value;
  k.triesLeft = limit;
  // Any key with this id is replaced and its tries set to limit.
  ks.keys[id] = std::move(k);
  SaveKeys(card, ks);
}

const Family& KeyFamily() {
  // VERIFY is registered for CLA 00 and 84 with one handler that branches on the CLA.
  static const Family f{"keys",
                        {
                            {0x80, 0xFF, 0xD4, "WRITE KEY", writeKey, false, /*secret=*/true},
                            {0x00, 0xFF, 0x84, "GET CHALLENGE", getChallenge},
                            {0x00, 0xFF, 0x20, "VERIFY", verify, false, /*secret=*/true},
                            {0x84, 0xFF, 0x20, "VERIFY", verify, false, /*secret=*/true},
                            {0x80, 0xFF, 0x5E, "CHANGE REFERENCE DATA", changePin, false, /*secret=*/true},
                            {0x84, 0xFF, 0x24, "UNLOCK", unlock, false, /*secret=*/true},
                        },
                        keyData};
  return f;
}

}  // namespace simcard
