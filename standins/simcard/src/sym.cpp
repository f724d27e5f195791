// SM4 and triple-DES family: the SM4 session key (90 FD), SM4 in ECB (90 F7,
// short form) and with the four-byte length form: ECB with diversification
// (90 F7), CBC (90 FB) and the MAC (90 F5); the OFB key stream (90 FE); and
// 3DES in ECB and CBC (80 F8). SM4 and 3DES are computed for real.
//
// Keys: key id 0 is the SM4 session key, another id a key written with WRITE
// KEY (its first 16 bytes). Diversification data are the last 16 bytes of
// the data; the diversified key is SM4 of those bytes under the key. The
// MAC is the last block of SM4-CBC (zero IV) over the data padded with 80
// and zeros. CBC P1 01 carries a 16-byte chaining block first, 02 starts
// from zeros. The 3DES key is the key written with id 01.
#include <openssl/crypto.h>

#include <cstring>

#include "simcard/ciphers.h"
#include "simcard/family.h"
#include "simcard/keys.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "sym";
constexpr size_t kBlock = 16, kDivLen = 16;

// The 16-byte SM4 key for id (empty when there is none).
Bytes sm4Key(const CardState& card, uint8_t id) {
  if (id == 0) {
    Bag bag = LoadBag(card, kFamily);
    return bag["sm4"];
  }
  KeyState ks = LoadKeys(card);
  auto k = ks.keys.find(id);
  if (k == ks.keys.end() || k->second.isPin() || k->second.value.size() < kBlock) return {};
  return Bytes(k->second.value.begin(), k->second.value.begin() + kBlock);
}

// The data of the four-byte length form 00 L(4) data, or false.
bool ext4(const Apdu& a, Bytes* data) {
  const Bytes& b = a.body;
  if (b.size() < 5 || b[0] != 0) return false;
  const size_t n = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
  if (n == 0 || b.size() != 5 + n) return false;
  data->assign(b.begin() + 5, b.end());
  return true;
}

// Splits the diversification data off the end and turns key into the
// diversified key.
bool diversify(Bytes& data, Bytes& key) {
  if (data.size() < kDivLen) return false;
  Bytes div(data.end() - kDivLen, data.end());
  data.resize(data.size() - kDivLen);
  Bytes derived;
  if (!Sm4Ecb(key.data(), div, true, &derived)) return false;
  OPENSSL_cleanse(key.data(), key.size());
  key = std::move(derived);
  return true;
}

Response importKey(CardState& card, const Apdu& a) {
  if (a.p1 != 0x02 || a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != kBlock) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  bag["sm4"] = a.data;
  SaveBag(card, kFamily, bag);
  return Response::Sw(SW_OK);
}

Response cipherAnswer(bool ok, Bytes&& out) {
  if (!ok) return Response::Sw(SW_WRONG_LENGTH);
  return Response{std::move(out), SW_OK};
}

// 90 F7: the short form is ECB with key P2; the four-byte form is ECB with
// optional diversification (P1 40).
Response ecb(CardState& card, const Apdu& a) {
  const bool decrypt = a.p1 & 0x80;
  Bytes data;
  const bool ex = ext4(a, &data);
  if (!ex) {
    if (!a.wellFormed || a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
    data = a.data;
  }
  if ((a.p1 & 0x3F) != 0x01 || (!ex && (a.p1 & 0x40))) return Response::Sw(SW_WRONG_P1P2);
  Bytes key = sm4Key(card, a.p2);
  if (key.empty()) return Response::Sw(SW_DATA_NOT_FOUND);
  if ((a.p1 & 0x40) && !diversify(data, key)) return Response::Sw(SW_WRONG_LENGTH);
  Bytes out;
  const bool ok = Sm4Ecb(key.data(), data, !decrypt, &out);
  OPENSSL_cleanse(key.data(), key.size());
  return cipherAnswer(ok, std::move(out));
}

Response cbc(CardState& card, const Apdu& a) {
  Bytes data;
  if (!ext4(a, &data)) return Response::Sw(SW_WRONG_LENGTH);
  const uint8_t kind = a.p1 & 0x3F;
  if (kind != 0x01 && kind != 0x02) return Response::Sw(SW_WRONG_P1P2);
  uint8_t iv[kBlock] = {};
  if (kind == 0x01) {
    if (data.size() < kBlock) return Response::Sw(SW_WRONG_LENGTH);
    std::memcpy(iv, data.data(), kBlock);
    data.erase(data.begin(), data.begin() + kBlock);
  }
  Bytes key = sm4Key(card, a.p2);
  if (key.empty()) return Response::Sw(SW_DATA_NOT_FOUND);
  if ((a.p1 & 0x40) && !diversify(data, key)) return Response::Sw(SW_WRONG_LENGTH);
  Bytes out;
  const bool ok = Sm4Cbc(key.data(), iv, data, !(a.p1 & 0x80), &out);
  OPENSSL_cleanse(key.data(), key.size());
  return cipherAnswer(ok, std::move(out));
}

Response mac(CardState& card, const Apdu& a) {
  Bytes data;
  if (!ext4(a, &data)) return Response::Sw(SW_WRONG_LENGTH);
  if (a.p1 != 0x00 && a.p1 != 0x40) return Response::Sw(SW_WRONG_P1P2);
  Bytes key = sm4Key(card, a.p2);
  if (key.empty()) return Response::Sw(SW_DATA_NOT_FOUND);
  if (a.p1 == 0x40 && !diversify(data, key)) return Response::Sw(SW_WRONG_LENGTH);
  data.push_back(0x80);
  while (data.size() % kBlock) data.push_back(0);
  uint8_t iv[kBlock] = {};
  Bytes out;
  const bool ok = Sm4Cbc(key.data(), iv, data, true, &out);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Response::Sw(SW_WRONG_LENGTH);
  return Response{Bytes(iv, iv + kBlock), SW_OK};
}

// 90 FE 01 10 14 L(4) IV starts a stream at IV, 90 FE 02 10 04 L(4) goes on:
// L bytes of OFB key stream under the SM4 session key, from whole blocks.
Response ofb(CardState& card, const Apdu& a) {
  const bool start = a.p1 == 0x01;
  if ((a.p1 != 0x01 && a.p1 != 0x02) || a.p2 != 0x10) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != (start ? 4 + kBlock : 4)) return Response::Sw(SW_WRONG_LENGTH);
  const size_t n = (size_t{a.data[0]} << 24) | (size_t{a.data[1]} << 16) | (size_t{a.data[2]} << 8) | a.data[3];
  if (n == 0 || n > 256) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  const Bytes& key = bag["sm4"];
  if (key.size() != kBlock) return Response::Sw(SW_DATA_NOT_FOUND);
  Bytes reg = start ? Bytes(a.data.begin() + 4, a.data.end()) : bag["ofb"];
  if (reg.size() != kBlock) return Response::Sw(SW_CONDITIONS);
  Response r;
  while (r.data.size() < n) {
    Bytes next;
    if (!Sm4Ecb(key.data(), reg, true, &next)) return Response::Sw(SW_WRONG_DATA);
    reg = next;
    r.data.insert(r.data.end(), next.begin(), next.end());
  }
  r.data.resize(n);
  bag["ofb"] = reg;
  SaveBag(card, kFamily, bag);
  return r;
}

// 80 F8 00 81 08 IV loads the CBC IV; 80 F8 P1 P2 00 L(2) data: P1 bit 01
// decrypts, bit 80 chains from the IV (kept for the next command).
Response des3(CardState& card, const Apdu& a) {
  Bag bag = LoadBag(card, kFamily);
  if (a.p1 == 0x00 && a.p2 == 0x81) {
    if (a.data.size() != 8) return Response::Sw(SW_WRONG_LENGTH);
    bag["des-iv"] = a.data;
    SaveBag(card, kFamily, bag);
    return Response::Sw(SW_OK);
  }
  if ((a.p1 & 0x7E) != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.empty() || a.data.size() % 8 != 0) return Response::Sw(SW_WRONG_LENGTH);
  KeyState ks = LoadKeys(card);
  auto k = ks.keys.find(0x01);
  if (k == ks.keys.end() || k->second.isPin()) return Response::Sw(SW_DATA_NOT_FOUND);
  const bool chained = a.p1 & 0x80;
  Bytes& iv = bag["des-iv"];
  if (chained && iv.size() != 8) return Response::Sw(SW_CONDITIONS);
  Bytes out;
  if (!Des3(k->second.value, chained ? iv.data() : nullptr, a.data, !(a.p1 & 0x01), &out))
    return Response::Sw(SW_WRONG_DATA);
  SaveBag(card, kFamily, bag);
  return Response{std::move(out), SW_OK};
}

}  // namespace

const Family& SymFamily() {
  static const Family f{"sym",
                        {
                            {0x90, 0xFF, 0xFD, "SM4 IMPORT KEY", importKey, false, /*secret=*/true},
                            {0x90, 0xFF, 0xF7, "SM4 ECB", ecb, /*ownFormat=*/true, /*secret=*/true},
                            {0x90, 0xFF, 0xFB, "SM4 CBC", cbc, /*ownFormat=*/true, /*secret=*/true},
                            {0x90, 0xFF, 0xF5, "SM4 MAC", mac, /*ownFormat=*/true},
                            {0x90, 0xFF, 0xFE, "SM4 OFB", ofb, false, /*secret=*/true},
                            {0x80, 0xFF, 0xF8, "3DES", des3, false, /*secret=*/true},
                        }};
  return f;
}

}  // namespace simcard
