// SM1 (SCB2) and SSF33 family: session keys and their EEPROM slots (90 FC
// for SM1, 90 F2 for SSF33), keys enciphered under RSA, ECB (90 F6, 90 F4),
// SM1 CBC in chunks with the chain kept here (90 FA), and RSA key pairs
// exported (90 36) and imported (90 3A, 90 3C) under the SM1 session key.
//
// STAND-INS: SM1 and SSF33 are not public; every cipher value here is SM4
// under a key derived from the real key (ciphers.h), with the right block
// size (16) and lengths. Only framing, lengths and round trips are
// meaningful. Key id 0 is the session key, another id a key written with
// WRITE KEY. Keys wrapped under RSA use PKCS#1 type-2 padding.
#include <openssl/crypto.h>

#include <cstring>

#include "simcard/ciphers.h"
#include "simcard/family.h"
#include "simcard/keys.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "standin";
constexpr size_t kBlock = 16, kWrapped = 128;

uint8_t algOf(const Apdu& a) { return a.ins == 0xFC || a.ins == 0xF6 || a.ins == 0xFA ? kAlgSm1 : kAlgSsf33; }
std::string eepromSlot(uint8_t alg) { return alg == kAlgSm1 ? "sm1-eeprom" : "ssf33-eeprom"; }
uint16_t word(const Bytes& d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }

Bytes keyFor(const CardState& card, uint8_t alg, uint8_t id) {
  if (id == 0) return SessionKey(card, alg);
  KeyState ks = LoadKeys(card);
  auto k = ks.keys.find(id);
  if (k == ks.keys.end() || k->second.isPin()) return {};
  return k->second.value;
}

Response answer(Bytes&& v) { return Response{std::move(v), SW_OK}; }

// 90 FC / 90 F2 P1: 00 new key under the RSA key E N of the data (SM1),
// 02 import, 03 generate, 05 import under RSA, 06 clear, 07 generate into
// the EEPROM slot, 08 load the slot, 09 clear the slot, 0A export under RSA.
Response keys(CardState& card, const Apdu& a) {
  const uint8_t alg = algOf(a);
  if (a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  Bag bag = LoadBag(card, kFamily);
  Bytes wrapped;
  switch (a.p1) {
    case 0x00: {
      if (alg != kAlgSm1 || a.data.size() < kWrapped + 1) return Response::Sw(SW_WRONG_LENGTH);
      const size_t n = a.data.size() > 256 ? 256 : kWrapped;
      const Bytes e(a.data.begin(), a.data.end() - static_cast<long>(n)), mod(a.data.end() - static_cast<long>(n),
                                                                                a.data.end());
      const Bytes key = RandomBytes(kBlock);
      if (!RsaWrapWith(e, mod, key, &wrapped)) return Response::Sw(SW_WRONG_DATA);
      SetSessionKey(card, alg, key);
      return answer(std::move(wrapped));
    }
    case 0x02:
      if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
      SetSessionKey(card, alg, a.data);
      return Response::Sw(SW_OK);
    case 0x03: SetSessionKey(card, alg, RandomBytes(kBlock)); return Response::Sw(SW_OK);
    case 0x05: {
      if (a.data.size() != kWrapped + 2) return Response::Sw(SW_WRONG_LENGTH);
      Bytes key;
      if (!RsaUnwrap(card, word(a.data, kWrapped), Bytes(a.data.begin(), a.data.begin() + kWrapped), &key))
        return Response::Sw(SW_WRONG_DATA);
      SetSessionKey(card, alg, key);
      return Response::Sw(SW_OK);
    }
    case 0x06: SetSessionKey(card, alg, {}); return Response::Sw(SW_OK);
    case 0x07: bag[eepromSlot(alg)] = RandomBytes(kBlock); break;
    case 0x08:
      if (bag[eepromSlot(alg)].empty()) return Response::Sw(SW_CONDITIONS);
      SetSessionKey(card, alg, bag[eepromSlot(alg)]);
      return Response::Sw(SW_OK);
    case 0x09: bag.erase(eepromSlot(alg)); break;
    case 0x0A: {
      const Bytes key = SessionKey(card, alg);
      if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
      if (key.empty()) return Response::Sw(SW_CONDITIONS);
      if (!RsaWrap(card, word(a.data, 0), key, &wrapped)) return Response::Sw(SW_WRONG_DATA);
      return answer(std::move(wrapped));
    }
    default: return Response::Sw(SW_WRONG_P1P2);
  }
  SaveBag(card, kFamily, bag);
  return Response::Sw(SW_OK);
}

// 90 F6 / 90 F4: ECB; P1 01 or 00 encrypts, 81 or 80 decrypts; P2 the key id.
Response ecb(CardState& card, const Apdu& a) {
  const uint8_t alg = algOf(a);
  const uint8_t enc = alg == kAlgSm1 ? 0x01 : 0x00;
  if ((a.p1 & 0x7F) != enc) return Response::Sw(SW_WRONG_P1P2);
  const Bytes key = keyFor(card, alg, a.p2);
  if (key.empty()) return Response::Sw(SW_DATA_NOT_FOUND);
  Bytes out;
  if (!AlgEcb(alg, key, a.data, !(a.p1 & 0x80), &out)) return Response::Sw(SW_WRONG_LENGTH);
  return answer(std::move(out));
}

// 90 FA: P1 01/81 the IV and the first chunk, 02/82 the next chunk.
Response cbc(CardState& card, const Apdu& a) {
  const uint8_t kind = a.p1 & 0x7F;
  if ((kind != 0x01 && kind != 0x02) || a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  Bag bag = LoadBag(card, kFamily);
  Bytes data = a.data;
  Bytes& chain = bag["sm1-cbc"];
  if (kind == 0x01) {
    if (data.size() < kBlock) return Response::Sw(SW_WRONG_LENGTH);
    chain.assign(data.begin(), data.begin() + kBlock);
    data.erase(data.begin(), data.begin() + kBlock);
  } else if (chain.size() != kBlock) {
    return Response::Sw(SW_CONDITIONS);
  }
  const Bytes key = SessionKey(card, kAlgSm1);
  if (key.empty()) return Response::Sw(SW_DATA_NOT_FOUND);
  const Bytes k = StandInKey("SM1 stand-in", key);
  Bytes out;
  if (!Sm4Cbc(k.data(), chain.data(), data, !(a.p1 & 0x80), &out)) return Response::Sw(SW_WRONG_LENGTH);
  SaveBag(card, kFamily, bag);
  return answer(std::move(out));
}

// 90 36 00 00 05 00 pri pub: the pair enciphered, its length answered;
// 90 36 FF FF 03 offset(2) length(1): a piece of it.
Response exportPair(CardState& card, const Apdu& a) {
  Bag bag = LoadBag(card, kFamily);
  if (a.p1p2() == 0xFFFF) {
    const Bytes& blob = bag["export"];
    if (a.data.size() != 3) return Response::Sw(SW_WRONG_LENGTH);
    const size_t at = word(a.data, 0), n = a.data[2];
    if (n == 0 || at + n > blob.size()) return Response::Sw(SW_WRONG_OFFSET);
    return answer(Bytes(blob.begin() + static_cast<long>(at), blob.begin() + static_cast<long>(at + n)));
  }
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != 5) return Response::Sw(SW_WRONG_LENGTH);
  FileNode* pri = FindEF(card, word(a.data, 1));
  FileNode* pub = FindEF(card, word(a.data, 3));
  if (!pri || !pub) return Response::Sw(SW_FILE_NOT_FOUND);
  if (card.mfActive && !Allowed(card, static_cast<uint8_t>(pri->access >> 8))) return Response::Sw(SW_SECURITY);
  Bytes plain = pub->data;
  plain.insert(plain.end(), pri->data.begin(), pri->data.end());
  while (plain.size() % kBlock) plain.push_back(0);
  Bytes blob;
  const bool ok = AlgEcb(kAlgSm1, SessionKey(card, kAlgSm1), plain, true, &blob);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok || blob.size() > 0xFFFF) return Response::Sw(SW_CONDITIONS);
  const size_t n = blob.size();
  bag["export"] = std::move(blob);
  SaveBag(card, kFamily, bag);
  return answer(Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// 90 3A offset(P1 P2) Lc data: a piece of the enciphered pair.
Response importPiece(CardState& card, const Apdu& a) {
  if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  Bytes& blob = bag["import"];
  const size_t at = a.p1p2();
  if (at > blob.size()) return Response::Sw(SW_WRONG_OFFSET);
  blob.resize(std::max(blob.size(), at + a.data.size()));
  std::copy(a.data.begin(), a.data.end(), blob.begin() + static_cast<long>(at));
  SaveBag(card, kFamily, bag);
  return Response::Sw(SW_OK);
}

// 90 3C 00 00 04 pri pub: the pieces deciphered into the two key files.
Response importClose(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != 4) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  Bytes blob = bag["import"];
  bag.erase("import");
  SaveBag(card, kFamily, bag);
  FileNode* pri = FindEF(card, word(a.data, 0));
  FileNode* pub = FindEF(card, word(a.data, 2));
  if (!pri || !pub) return Response::Sw(SW_FILE_NOT_FOUND);
  if (card.mfActive && !Allowed(card, static_cast<uint8_t>(pri->access & 0xFF))) return Response::Sw(SW_SECURITY);
  Bytes plain;
  if (!AlgEcb(kAlgSm1, SessionKey(card, kAlgSm1), blob, false, &plain) ||
      plain.size() < pub->data.size() + pri->data.size())
    return Response::Sw(SW_WRONG_DATA);
  std::copy(plain.begin(), plain.begin() + static_cast<long>(pub->data.size()), pub->data.begin());
  std::copy(plain.begin() + static_cast<long>(pub->data.size()),
            plain.begin() + static_cast<long>(pub->data.size() + pri->data.size()), pri->data.begin());
  OPENSSL_cleanse(plain.data(), plain.size());
  return Response::Sw(SW_OK);
}

}  // namespace

const Family& StandInFamily() {
  static const Family f{"standin",
                        {
                            {0x90, 0xFF, 0xFC, "SM1 KEY", keys, false, /*secret=*/true},
                            {0x90, 0xFF, 0xF2, "SSF33 KEY", keys, false, /*secret=*/true},
                            {0x90, 0xFF, 0xF6, "SM1 ECB", ecb, false, /*secret=*/true},
                            {0x90, 0xFF, 0xF4, "SSF33 ECB", ecb, false, /*secret=*/true},
                            {0x90, 0xFF, 0xFA, "SM1 CBC", cbc, false, /*secret=*/true},
                            {0x90, 0xFF, 0x36, "SM1 EXPORT RSA", exportPair, false, /*secret=*/true},
                            {0x90, 0xFF, 0x3A, "SM1 IMPORT RSA", importPiece, false, /*secret=*/true},
                            {0x90, 0xFF, 0x3C, "SM1 IMPORT RSA END", importClose},
                        }};
  return f;
}

}  // namespace simcard
