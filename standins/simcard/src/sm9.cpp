// SM9 family (class F0): user key generation, signature and its check,
// encryption and decryption, key encapsulation and its opening.
//
// STAND-IN: no SM9 implementation exists on this machine, so nothing here is
// SM9. Keys and outputs have SM9's sizes and forms, built from SM3 only:
//   master secret: 32 random bytes, kept per private key file;
//   master public key: KDF(secret) - 128 bytes for signature keys (a G2
//     point), 64 for encryption keys (a G1 point); written into the public
//     key file, and read back from such a file by the commands that use it
//     (so a master public key the host wrote there works too);
//   user key of an ID: KDF(master public || ID) - 64 bytes (G1) for
//     signing, 128 (G2) for encryption, kept per user key file;
//   signature of E: h (32) || S (04 and 64), both from the user key and E,
//     checked by rebuilding the user key from the master public key and ID;
//   ciphertext: C1 (64 random bytes) || C3 (32) || C2, with the key stream
//     KDF(C1 || user key);
//   encapsulation: C (64 random bytes) || K (32) = KDF(C || user key).
// Only framing, lengths and round trips mean anything. User keys live in the
// family's state by key file id; the key files must exist in the current DF.
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "simcard/ciphers.h"
#include "simcard/family.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "sm9";
constexpr size_t kG1 = 64, kG2 = 128, kHash = 32, kSignLen = kHash + 1 + kG1, kC1 = kG1, kKemKey = 32;

std::string slot(uint16_t fid) { return "key-" + std::to_string(fid); }
uint16_t word(const Bytes& d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes tagged(const char* tag, const Bytes& v) { return cat(Bytes(tag, tag + std::char_traits<char>::length(tag)), v); }

Bytes userKey(const Bytes& masterPub, const Bytes& id, bool sign) {
  return Kdf(tagged("user", cat(masterPub, id)), sign ? kG1 : kG2);
}

Bytes signature(const Bytes& user, const Bytes& e) {
  Bytes h = Sm3(tagged("h", cat(user, e)));
  return cat(cat(h, Bytes{0x04}), Kdf(tagged("S", cat(h, user)), kG1));
}

// User keys by file id, the file existing in the current DF.
bool keyOf(CardState& card, const Bag& bag, uint16_t fid, Bytes* key) {
  auto k = bag.find(slot(fid));
  if (!FindEF(card, fid) || k == bag.end()) return false;
  *key = k->second;
  return true;
}

// A master public key of len bytes from the start of its file in the current
// DF; 6A82 without the file, 6A80 when the file is shorter.
uint16_t masterOf(CardState& card, uint16_t fid, size_t len, Bytes* key) {
  const FileNode* f = FindEF(card, fid);
  if (!f) return SW_FILE_NOT_FOUND;
  if (f->data.size() < len) return SW_WRONG_DATA;
  key->assign(f->data.begin(), f->data.begin() + static_cast<long>(len));
  return SW_OK;
}

// F0 12 P1 P2 (00 01 signature, 01 03 encryption): private, public and
// user key ids, then the ID. Answers the master public key.
Response genKey(CardState& card, const Apdu& a) {
  const bool sign = a.p1p2() == 0x0001;
  if (!sign && a.p1p2() != 0x0103) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() < 7) return Response::Sw(SW_WRONG_LENGTH);
  const uint16_t pri = word(a.data, 0), pub = word(a.data, 2), user = word(a.data, 4);
  if (!FindEF(card, pri) || !FindEF(card, pub) || !FindEF(card, user)) return Response::Sw(SW_FILE_NOT_FOUND);
  FileNode* pubFile = FindEF(card, pub);
  if (pubFile->data.size() < (sign ? kG2 : kG1)) return Response::Sw(SW_NO_SPACE);
  Bag bag = LoadBag(card, kFamily);
  Bytes& secret = bag[slot(pri)];
  if (secret.empty()) secret = RandomBytes(kHash);
  const Bytes master = sign ? Kdf(tagged("sign", secret), kG2) : Kdf(tagged("enc", secret), kG1);
  std::copy(master.begin(), master.end(), pubFile->data.begin());
  bag[slot(user)] = userKey(master, Bytes(a.data.begin() + 6, a.data.end()), sign);
  SaveBag(card, kFamily, bag);
  return Response{master, SW_OK};
}

// F0 13: master public key id, user key id, E.
Response sign(CardState& card, const Apdu& a) {
  if (a.data.size() < 5) return Response::Sw(SW_WRONG_LENGTH);
  Bytes user;
  if (!FindEF(card, word(a.data, 0)) || !keyOf(card, LoadBag(card, kFamily), word(a.data, 2), &user))
    return Response::Sw(SW_FILE_NOT_FOUND);
  if (user.size() != kG1) return Response::Sw(SW_WRONG_DATA);
  return Response{signature(user, Bytes(a.data.begin() + 4, a.data.end())), SW_OK};
}

// F0 14 00 01: master public key id, E length, E, ID length, the signer's
// ID, the signature.
Response verify(CardState& card, const Apdu& a) {
  const Bytes& d = a.data;
  if (d.size() < 6) return Response::Sw(SW_WRONG_LENGTH);
  const size_t eLen = word(d, 2);
  if (d.size() < 6 + eLen) return Response::Sw(SW_WRONG_LENGTH);
  const size_t idLen = word(d, 4 + eLen);
  if (d.size() < 6 + eLen + idLen + 1) return Response::Sw(SW_WRONG_LENGTH);
  Bytes master;
  if (uint16_t sw = masterOf(card, word(d, 0), kG2, &master); sw != SW_OK) return Response::Sw(sw);
  const Bytes e(d.begin() + 4, d.begin() + static_cast<long>(4 + eLen));
  const Bytes id(d.begin() + static_cast<long>(6 + eLen), d.begin() + static_cast<long>(6 + eLen + idLen));
  const Bytes sig(d.begin() + static_cast<long>(6 + eLen + idLen), d.end());
  const Bytes want = signature(userKey(master, id, true), e);
  const bool good = sig.size() == kSignLen && CRYPTO_memcmp(sig.data(), want.data(), kSignLen) == 0;
  return Response::Sw(good ? SW_OK : 0x6901);
}

// Key id, ID length, ID, data.
bool splitIdentity(const Apdu& a, uint16_t* fid, Bytes* id, Bytes* data) {
  if (a.data.size() < 5) return false;
  const size_t idLen = word(a.data, 2);
  if (a.data.size() < 4 + idLen + 1) return false;
  *fid = word(a.data, 0);
  id->assign(a.data.begin() + 4, a.data.begin() + static_cast<long>(4 + idLen));
  data->assign(a.data.begin() + static_cast<long>(4 + idLen), a.data.end());
  return true;
}

Response enc(CardState& card, const Apdu& a) {
  uint16_t fid = 0;
  Bytes id, m, master;
  if (!splitIdentity(a, &fid, &id, &m)) return Response::Sw(SW_WRONG_LENGTH);
  if (uint16_t sw = masterOf(card, fid, kG1, &master); sw != SW_OK) return Response::Sw(sw);
  const Bytes c1 = RandomBytes(kC1);
  Bytes k = Kdf(cat(c1, userKey(master, id, false)), m.size() + kHash);
  Bytes c2(m.size());
  for (size_t i = 0; i < m.size(); ++i) c2[i] = m[i] ^ k[i];
  const Bytes c3 = Sm3(cat(c2, Bytes(k.begin() + static_cast<long>(m.size()), k.end())));
  OPENSSL_cleanse(k.data(), k.size());
  return Response{cat(cat(c1, c3), c2), SW_OK};
}

Response dec(CardState& card, const Apdu& a) {
  uint16_t fid = 0;
  Bytes id, c, user;
  if (!splitIdentity(a, &fid, &id, &c)) return Response::Sw(SW_WRONG_LENGTH);
  if (!keyOf(card, LoadBag(card, kFamily), fid, &user)) return Response::Sw(SW_FILE_NOT_FOUND);
  if (c.size() <= kC1 + kHash) return Response::Sw(SW_WRONG_LENGTH);
  const size_t n = c.size() - kC1 - kHash;
  Bytes k = Kdf(cat(Bytes(c.begin(), c.begin() + kC1), user), n + kHash);
  const Bytes c2(c.begin() + kC1 + kHash, c.end());
  const Bytes c3 = Sm3(cat(c2, Bytes(k.begin() + static_cast<long>(n), k.end())));
  Response r;
  if (CRYPTO_memcmp(c3.data(), c.data() + kC1, kHash) != 0) {
    r.sw = SW_WRONG_DATA;
  } else {
    r.data.resize(n);
    for (size_t i = 0; i < n; ++i) r.data[i] = c2[i] ^ k[i];
  }
  OPENSSL_cleanse(k.data(), k.size());
  return r;
}

// F0 17 00 03: master public key id, the receiver's ID.
Response pack(CardState& card, const Apdu& a) {
  if (a.data.size() < 3) return Response::Sw(SW_WRONG_LENGTH);
  Bytes master;
  if (uint16_t sw = masterOf(card, word(a.data, 0), kG1, &master); sw != SW_OK) return Response::Sw(sw);
  const Bytes c = RandomBytes(kC1);
  return Response{cat(c, Kdf(cat(c, userKey(master, Bytes(a.data.begin() + 2, a.data.end()), false)), kKemKey)),
                  SW_OK};
}

// F0 18: user key id, ID length, ID, C: the key K stays here.
Response unpack(CardState& card, const Apdu& a) {
  uint16_t fid = 0;
  Bytes id, c, user;
  if (!splitIdentity(a, &fid, &id, &c)) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  if (!keyOf(card, bag, fid, &user)) return Response::Sw(SW_FILE_NOT_FOUND);
  if (c.size() != kC1) return Response::Sw(SW_WRONG_LENGTH);
  bag["unpacked"] = Kdf(cat(c, user), kKemKey);
  SaveBag(card, kFamily, bag);
  return Response::Sw(SW_OK);
}

}  // namespace

const Family& Sm9Family() {
  static const Family f{"sm9",
                        {
                            {0xF0, 0xFF, 0x12, "SM9 GENERATE", genKey},
                            {0xF0, 0xFF, 0x13, "SM9 SIGN", sign},
                            {0xF0, 0xFF, 0x14, "SM9 VERIFY", verify},
                            {0xF0, 0xFF, 0x17, "SM9 ENCAPSULATE", pack, false, /*secret=*/true},
                            {0xF0, 0xFF, 0x18, "SM9 DECAPSULATE", unpack},
                            {0xF0, 0xFF, 0x1A, "SM9 ENCRYPT", enc},
                            {0xF0, 0xFF, 0x1B, "SM9 DECRYPT", dec, false, /*secret=*/true},
                        }};
  return f;
}

}  // namespace simcard
