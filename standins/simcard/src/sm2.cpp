// SM2 family (class E0): key pairs into the key files of the current DF
// (private file: the 32-byte scalar; public file: 04 x y), the temporary key
// pair, encryption and decryption (04 x y, C2, C3), Z, signatures (r s) of a
// 32-byte value E and their check, key imports, session keys enciphered
// under SM2, key agreement, the seal key and SM3 in pieces.
//
// Signatures, encryption and decryption are OpenSSL 3's (its DER signatures
// and C1C3C2 ciphertexts turned into the key's forms). Key agreement is our
// own code on OpenSSL's curve arithmetic (OpenSSL 3.0 has none): GM/T 0003.3
// with cofactor 1 and no confirmation values, 128 bits of key from
// KDF(xU || yU || Z of the initiator || Z of the responder).
//
// The seal key import answers SM3 of the deciphered key as a check value
// (the key's own answer is not known here). Enciphered private keys (E0 0C,
// E0 0D) are the scalar in ECB under the session key last set by an SM2
// command (E0 0D: under the SM4 session key).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "simcard/ciphers.h"
#include "simcard/family.h"
#include "simcard/sm2.h"

namespace simcard {

namespace {

// Name under which this family's state bag is loaded and saved; every bag entry in this file
// ("temp-d", "temp-pub", "alg", "sm3", "sm3-open", "seal", "seal-mode") lives under it.
constexpr const char* kFamily = "sm2";
// kScalar is the length of a private scalar and of each coordinate, kPoint is 1 + 2 × 32 for the
// uncompressed form 04 x y, and kZ is the SM3 digest length, used for Z, E and C3.
constexpr size_t kScalar = 32, kPoint = 65, kZ = 32;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Reads big-endian bytes into a BIGNUM that is wiped on free; a null result from BN_bin2bn is
// tested by each caller.
Bn bn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr), BN_clear_free); }
// Secret values go into BIGNUMs allocated with BN_secure_new and wiped with BN_clear_free.
Bn bnNew() { return Bn(BN_secure_new(), BN_clear_free); }
// Each caller builds its own SM2 group; no group is shared between calls.
Group curve() { return Group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free); }

Bytes bnBytes(const BIGNUM* v, size_t n) {
  // Pads on the left with zeros to n bytes, so a 31-byte value becomes 00 followed by its 31 bytes
  // and every field keeps its fixed width.
  Bytes out(n);
  BN_bn2binpad(v, out.data(), static_cast<int>(n));
  return out;
}

Bytes pointBytes(const EC_GROUP* g, const EC_POINT* p, BN_CTX* ctx) {
  Bytes out(kPoint);
  // point2oct returns the number of bytes written, and only 65 is accepted; the point at infinity
  // encodes as the single byte 00 and so yields an empty result.
  if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != kPoint) return {};
  return out;
}

Point pointOf(const EC_GROUP* g, const Bytes& v, BN_CTX* ctx) {
  Point p(EC_POINT_new(g), EC_POINT_free);
  // Only the 65-byte uncompressed form with its leading 04 is accepted, and oct2point also rejects
  // coordinates that are not on the curve; any failure returns a null point, which AgreeKey tests.
  if (!p || v.size() != kPoint || v[0] != 0x04 || !EC_POINT_oct2point(g, p.get(), v.data(), v.size(), ctx))
    return Point(nullptr, EC_POINT_free);
  return p;
}

// d G for the scalar d (32 bytes), or empty.
Bytes publicOf(const Bytes& d) {
  Group g = curve();
  BnCtx ctx(BN_CTX_new(), BN_CTX_free);
  Bn k = bn(d.data(), d.size());
  if (!g || !ctx || !k) return {};
  Point p(EC_POINT_new(g.get()), EC_POINT_free);
  // With a generator scalar and no point term, EC_POINT_mul computes k·G.
  if (!p || !EC_POINT_mul(g.get(), p.get(), k.get(), nullptr, nullptr, ctx.get())) return {};
  return pointBytes(g.get(), p.get(), ctx.get());
}

// A new scalar in [1, n - 2] and its public point.
bool newPair(Bytes* d, Bytes* pub) {
  Group g = curve();
  Bn k = bnNew(), range = bnNew();
  // range = n − 2, and BN_priv_rand_range draws from [0, n − 3]; adding 1 gives [1, n − 2], the
  // range SM2 requires for a private key.
  if (!g || !k || !range || !BN_sub(range.get(), EC_GROUP_get0_order(g.get()), BN_value_one()) ||
      !BN_sub_word(range.get(), 1) || !BN_priv_rand_range(k.get(), range.get()) || !BN_add_word(k.get(), 1))
    return false;
  *d = bnBytes(k.get(), kScalar);
  *pub = publicOf(*d);
  // A failure in publicOf shows up only as an empty point.
  return !pub->empty();
}

// An OpenSSL key from the public point and, when given, the scalar.
Pkey makeKey(const Bytes& pub, const Bytes* d) {
  Pkey none(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> b(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The scalar is converted only when given; without it the key is built as a public key alone.
  Bn k = d ? bn(d->data(), d->size()) : Bn(nullptr, BN_clear_free);
  // The group name "SM2" selects OpenSSL's SM2 key type; pub must be the full 04 x y encoding.
  if (!b || (d && !k) || !OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) ||
      (d && !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get())))
    return none;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(b.get()), OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The selection follows d: a key pair when a scalar is present, otherwise only the public part.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return none;
  return Pkey(key, EVP_PKEY_free);
}

void derLength(Bytes& o, size_t n) {
  // Short form below 0x80, 81 nn up to 0xFF, 82 hh ll beyond; for example n = 200 gives 81 C8 and
  // n = 300 gives 82 01 2C.
  if (n >= 0x100) {
    o.insert(o.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else if (n >= 0x80) {
    o.insert(o.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    o.push_back(static_cast<uint8_t>(n));
  }
}

void derItem(Bytes& o, uint8_t tag, const uint8_t* p, size_t n) {
  o.push_back(tag);
  derLength(o, n);
  o.insert(o.end(), p, p + n);
}

// A 32-byte unsigned value as a DER INTEGER.
void derInteger(Bytes& o, const uint8_t* v) {
  // Leading zero bytes are dropped, but the last byte is always kept, so a zero value encodes as
  // 02 01 00.
  size_t skip = 0;
  while (skip < kScalar - 1 && v[skip] == 0) ++skip;
  Bytes body;
  // A 00 is prefixed when the top bit is set so that the INTEGER stays positive; a value starting
  // 9A gives 02 21 00 9A ….
  if (v[skip] & 0x80) body.push_back(0);
  body.insert(body.end(), v + skip, v + kScalar);
  derItem(o, 0x02, body.data(), body.size());
}

Bytes derSequence(const Bytes& body) {
  Bytes o;
  derItem(o, 0x30, body.data(), body.size());
  return o;
}

// The key's ciphertext 04 x y C2 C3 as OpenSSL's SEQUENCE {x, y, C3, C2}.
bool cipherToDer(const Bytes& c, Bytes* der) {
  // At least 65 + 32 + 1 = 98 bytes, so C2 holds at least one byte.
  if (c.size() < kPoint + kZ + 1 || c[0] != 0x04) return false;
  // C2 is whatever lies between the point and the trailing C3; a 113-byte ciphertext of a 16-byte
  // key gives c2 = 16.
  const size_t c2 = c.size() - kPoint - kZ;
  Bytes body;
  derInteger(body, c.data() + 1);
  derInteger(body, c.data() + 1 + kScalar);
  // C3 is last in the card's form but third in OpenSSL's sequence, so it is taken from the end and
  // written before C2.
  derItem(body, 0x04, c.data() + kPoint + c2, kZ);
  derItem(body, 0x04, c.data() + kPoint, c2);
  *der = derSequence(body);
  return true;
}

bool derToCipher(const Bytes& der, Bytes* c) {
  const unsigned char* p = der.data();
  using Seq = std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)>;
  Seq seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())),
          [](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); });
  // Exactly four elements are required, and their types are checked before the value union is
  // read.
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return false;
  const int want[4] = {V_ASN1_INTEGER, V_ASN1_INTEGER, V_ASN1_OCTET_STRING, V_ASN1_OCTET_STRING};
  for (int i = 0; i < 4; ++i)
    if (ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)) != want[i]) return false;
  c->assign(1, 0x04);
  for (int i = 0; i < 2; ++i) {
    Bn v(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq.get(), i)->value.integer, nullptr), BN_clear_free);
    // A coordinate over 32 bytes is rejected; a shorter one, whose leading zeros DER dropped, is
    // padded back to 32 bytes by bnBytes.
    if (!v || BN_num_bytes(v.get()) > static_cast<int>(kScalar)) return false;
    const Bytes b = bnBytes(v.get(), kScalar);
    c->insert(c->end(), b.begin(), b.end());
  }
  // Index 3 (C2) is taken before index 2 (C3), so the output reads 04 x y C2 C3.
  for (int i : {3, 2}) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq.get(), i)->value.octet_string;
    const uint8_t* d = ASN1_STRING_get0_data(s);
    c->insert(c->end(), d, d + ASN1_STRING_length(s));
  }
  return true;
}

bool encrypt(const Bytes& pub, const Bytes& plain, Bytes* c) {
  Pkey key = makeKey(pub, nullptr);
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  // OpenSSL's two-call pattern: the first call, with a null buffer, gives an upper bound on the
  // length, and the second writes the ciphertext and sets the real length.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
    return false;
  Bytes der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) != 1) return false;
  der.resize(len);
  return derToCipher(der, c);
}

bool decrypt(const Bytes& d, const Bytes& c, Bytes* plain) {
  Bytes der;
  // OpenSSL's key is built from both parts, so the public point is first recomputed from the
  // scalar.
  const Bytes pub = publicOf(d);
  Pkey key = pub.empty() ? Pkey(nullptr, EVP_PKEY_free) : makeKey(pub, &d);
  // The ciphertext's shape is checked while converting it, before any context is made.
  if (!key || !cipherToDer(c, &der)) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
    return false;
  // The first decrypt call gives only an upper bound, so the buffer is cut to the real plaintext
  // length afterwards.
  plain->assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &len, der.data(), der.size()) != 1) return false;
  plain->resize(len);
  return true;
}

// The key files of the current DF.
const Bytes* keyFile(CardState& card, uint16_t fid, size_t need) {
  FileNode* f = FindEF(card, fid);
  // A file shorter than needed counts as absent, so its callers answer file not found for it.
  return f && f->data.size() >= need ? &f->data : nullptr;
}

Bytes scalarOf(CardState& card, uint16_t fid) {
  const Bytes* f = keyFile(card, fid, kScalar);
  // Only the first 32 bytes are used; any further bytes in the file are ignored.
  return f ? Bytes(f->begin(), f->begin() + kScalar) : Bytes{};
}

Bytes pointIn(CardState& card, uint16_t fid) {
  const Bytes* f = keyFile(card, fid, kPoint);
  // Only the first 65 bytes are used; whether they start with 04 is left to makeKey or pointOf.
  return f ? Bytes(f->begin(), f->begin() + kPoint) : Bytes{};
}

// The private key file may be used at the security level its read right asks.
bool mayUse(CardState& card, uint16_t fid) {
  FileNode* f = FindEF(card, fid);
  // With no MF active, no right is checked; otherwise the high byte of the file's access word goes
  // to Allowed. A missing file gives false.
  return f && (!card.mfActive || Allowed(card, static_cast<uint8_t>(f->access >> 8)));
}

void writeKey(FileNode* f, const Bytes& v) {
  // The whole file is wiped first, so any bytes past the new key are left as zero; callers check
  // beforehand that the file is at least as long as v.
  OPENSSL_cleanse(f->data.data(), f->data.size());
  std::copy(v.begin(), v.end(), f->data.begin());
}

// Big-endian 16-bit value at offset at; the caller must make sure at + 1 is inside d.
uint16_t word(const Bytes& d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }

Response genKey(CardState& card, const Apdu& a) {
  if (a.p1 != 0) return Response::Sw(SW_WRONG_P1P2);
  // The temporary scalar goes only into the family bag, where key agreement reads it; the host
  // gets only the point.
  if (a.p2 == 0x01) {  // temporary pair: the private key stays here
    Bytes d, pub;
    if (!newPair(&d, &pub)) return Response::Sw(0x6F00);
    Bag bag = LoadBag(card, kFamily);
    bag["temp-d"] = d;
    bag["temp-pub"] = pub;
    SaveBag(card, kFamily, bag);
    return Response{pub, SW_OK};
  }
  if (a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  // Data is the private key file id followed by the public key file id, two bytes each.
  if (a.data.size() != 4) return Response::Sw(SW_WRONG_LENGTH);
  FileNode* pri = FindEF(card, word(a.data, 0));
  FileNode* pub = FindEF(card, word(a.data, 2));
  if (!pri || !pub) return Response::Sw(SW_FILE_NOT_FOUND);
  // The files must be able to hold a 32-byte scalar and a 65-byte point, since writeKey copies
  // without any bound of its own.
  if (pri->data.size() < kScalar || pub->data.size() < kPoint) return Response::Sw(SW_WRONG_DATA);
  // This is the low byte of the access word, not the high byte that mayUse checks before use.
  if (card.mfActive && !Allowed(card, static_cast<uint8_t>(pri->access & 0xFF))) return Response::Sw(SW_SECURITY);
  Bytes d, p;
  if (!newPair(&d, &p)) return Response::Sw(0x6F00);
  writeKey(pri, d);
  writeKey(pub, p);
  // The local copy of the scalar is wiped once both files are written.
  OPENSSL_cleanse(d.data(), d.size());
  return Response::Sw(SW_OK);
}

Response enc(CardState& card, const Apdu& a) {
  // P1P2 is the id of the public key file.
  const Bytes pub = pointIn(card, a.p1p2());
  if (pub.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  // Plaintext of 1 to 256 bytes; the answer is 97 bytes longer (04 x y, then C2, then the 32-byte
  // C3).
  if (a.data.empty() || a.data.size() > 256) return Response::Sw(SW_WRONG_LENGTH);
  Response r;
  if (!encrypt(pub, a.data, &r.data)) return Response::Sw(SW_WRONG_DATA);
  return r;
}

Response dec(CardState& card, const Apdu& a) {
  Bytes d = scalarOf(card, a.p1p2());
  if (d.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  // The right is checked only after the file was found, so a missing file answers file not found
  // rather than a security status.
  if (!mayUse(card, a.p1p2())) return Response::Sw(SW_SECURITY);
  Response r;
  const bool ok = decrypt(d, a.data, &r.data);
  // The scalar is wiped whether decryption worked or not.
  OPENSSL_cleanse(d.data(), d.size());
  // Every failure, a bad ciphertext shape or a failed check by OpenSSL alike, gives the same
  // status.
  if (!ok) return Response::Sw(SW_WRONG_DATA);
  return r;
}

Response calcZ(CardState& card, const Apdu& a) {
  const Bytes pub = pointIn(card, a.p1p2());
  if (pub.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  Bytes z;
  // The command data is the signer's ID, passed to ZValue unchanged.
  if (!ZValue(a.data, pub, &z)) return Response::Sw(SW_WRONG_DATA);
  return Response{z, SW_OK};
}

Response sign(CardState& card, const Apdu& a) {
  Bytes d = scalarOf(card, a.p1p2());
  if (d.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  if (!mayUse(card, a.p1p2())) return Response::Sw(SW_SECURITY);
  // E must be exactly 32 bytes; it is handed to EVP_PKEY_sign as the value to sign, so no Z is
  // computed or hashed on this path.
  if (a.data.size() != kZ) return Response::Sw(SW_WRONG_LENGTH);
  const Bytes pub = publicOf(d);
  Pkey key = pub.empty() ? Pkey(nullptr, EVP_PKEY_free) : makeKey(pub, &d);
  // The scalar is wiped as soon as the OpenSSL key holds it.
  OPENSSL_cleanse(d.data(), d.size());
  if (!key) return Response::Sw(SW_WRONG_DATA);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, a.data.data(), a.data.size()) != 1)
    return Response::Sw(SW_WRONG_DATA);
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, a.data.data(), a.data.size()) != 1) return Response::Sw(SW_WRONG_DATA);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return Response::Sw(SW_WRONG_DATA);
  // OpenSSL's DER signature is decoded, and r and s are each padded to 32 bytes, giving the
  // 64-byte answer r s.
  Response r{bnBytes(ECDSA_SIG_get0_r(sig.get()), kScalar), SW_OK};
  const Bytes s = bnBytes(ECDSA_SIG_get0_s(sig.get()), kScalar);
  r.data.insert(r.data.end(), s.begin(), s.end());
  return r;
}

// E (32 bytes) then r s.
Response verify(CardState& card, const Apdu& a) {
  const Bytes pub = pointIn(card, a.p1p2());
  if (pub.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  // 32 bytes of E plus 64 bytes of r and s, 96 in all.
  if (a.data.size() != kZ + 2 * kScalar) return Response::Sw(SW_WRONG_LENGTH);
  Bytes body;
  derInteger(body, a.data.data() + kZ);
  derInteger(body, a.data.data() + kZ + kScalar);
  // r and s are re-encoded as DER SEQUENCE {r, s}, the form OpenSSL checks.
  const Bytes der = derSequence(body);
  Pkey key = makeKey(pub, nullptr);
  if (!key) return Response::Sw(SW_WRONG_DATA);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  const bool good = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der.data(), der.size(), a.data.data(), kZ) == 1;
  // Anything other than a return of 1, errors included, counts as a failed check.
  return Response::Sw(good ? SW_OK : 0x6901);
}

// The public part (04 x y) or the private part (32 bytes) of the temporary pair.
Response importTemp(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  Bag bag = LoadBag(card, kFamily);
  // The half is chosen by its form: 65 bytes starting 04 set the public point, 32 bytes set the
  // scalar, and the other half stays as stored.
  if (a.data.size() == kPoint && a.data[0] == 0x04) {
    bag["temp-pub"] = a.data;
  } else if (a.data.size() == kScalar) {
    bag["temp-d"] = a.data;
  } else {
    return Response::Sw(SW_WRONG_LENGTH);
  }
  SaveBag(card, kFamily, bag);
  return Response::Sw(SW_OK);
}

// E0 0C 00 00: enciphered scalar (32), public key (04 x y, or x y), private
// and public key ids; E0 0C / 0D id: the enciphered scalar only.
Response importEnc(CardState& card, const Apdu& a) {
  Bag bag = LoadBag(card, kFamily);
  // INS 0D always uses the SM4 session key.
  const bool sm4 = a.ins == 0x0D;
  // Otherwise the algorithm recorded by the last setSession is used, and SM4 when none was
  // recorded.
  const uint8_t alg = sm4 || bag["alg"].empty() ? uint8_t{kAlgSm4} : bag["alg"][0];
  const Bytes key = SessionKey(card, alg);
  // The full form is INS 0C with P1P2 00 00; every other case carries only the enciphered scalar
  // and names the private file in P1P2.
  const bool whole = a.p1p2() == 0 && !sm4;
  // The full form needs at least 32 + 64 + 4 = 100 bytes (101 when the point carries 04); the
  // short form is exactly 32 bytes.
  if (whole ? a.data.size() < kScalar + 64 + 4 : a.data.size() != kScalar) return Response::Sw(SW_WRONG_LENGTH);
  // In the full form the two file ids are the last four bytes of the data, private first.
  FileNode* pri = FindEF(card, whole ? word(a.data, a.data.size() - 4) : a.p1p2());
  FileNode* pub = whole ? FindEF(card, word(a.data, a.data.size() - 2)) : nullptr;
  if (!pri || (whole && !pub)) return Response::Sw(SW_FILE_NOT_FOUND);
  if (pri->data.size() < kScalar || (pub && pub->data.size() < kPoint)) return Response::Sw(SW_WRONG_DATA);
  if (card.mfActive && !Allowed(card, static_cast<uint8_t>(pri->access & 0xFF))) return Response::Sw(SW_SECURITY);
  Bytes d;
  // The first 32 bytes are deciphered in ECB under the session key; a failure in AlgEcb answers
  // SW_CONDITIONS.
  if (!AlgEcb(alg, key, Bytes(a.data.begin(), a.data.begin() + kScalar), false, &d)) return Response::Sw(SW_CONDITIONS);
  Bytes point;
  if (whole) {
    point.assign(a.data.begin() + kScalar, a.data.end() - 4);
    // An x y without its 04 gets the prefix, so both the 64- and the 65-byte forms are compared as
    // 04 x y.
    if (point.size() == 64) point.insert(point.begin(), 0x04);
    // The point must equal d·G; on a mismatch neither file is written and the scalar is wiped.
    if (point.size() != kPoint || point != publicOf(d)) {
      OPENSSL_cleanse(d.data(), d.size());
      return Response::Sw(SW_WRONG_DATA);
    }
    writeKey(pub, point);
  }
  writeKey(pri, d);
  OPENSSL_cleanse(d.data(), d.size());
  return Response::Sw(SW_OK);
}

void setSession(CardState& card, uint8_t alg, const Bytes& key) {
  // The algorithm byte is stored beside the session key so that a later E0 0C deciphers under the
  // same algorithm.
  SetSessionKey(card, alg, key);
  Bag bag = LoadBag(card, kFamily);
  bag["alg"] = Bytes{alg};
  SaveBag(card, kFamily, bag);
}

// E0 09 P1 (01 SM1, 00 SSF33): a new session key under the given public key.
Response exportSession(CardState& card, const Apdu& a) {
  // P1 (00 or 01) is used directly as the algorithm byte of the new session key.
  if (a.p1 > 1 || a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != kPoint) return Response::Sw(SW_WRONG_LENGTH);
  const Bytes key = RandomBytes(16);
  Response r;
  if (!encrypt(a.data, key, &r.data)) return Response::Sw(SW_WRONG_DATA);
  // The session key is replaced only after encryption under the given point has worked.
  setSession(card, a.p1, key);
  return r;
}

// E0 0A id: 04, the rest of the ciphertext, the algorithm byte.
Response importSession(CardState& card, const Apdu& a) {
  Bytes d = scalarOf(card, a.p1p2());
  if (d.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  if (!mayUse(card, a.p1p2())) return Response::Sw(SW_SECURITY);
  // At least 65 + 32 + 1 bytes of ciphertext plus the algorithm byte, 99 in all.
  if (a.data.size() < kPoint + kZ + 2) return Response::Sw(SW_WRONG_LENGTH);
  // The last byte is the algorithm; it is cut off before decryption.
  const uint8_t alg = a.data.back();
  if (alg > kAlgSm4) return Response::Sw(SW_WRONG_DATA);
  Bytes key;
  const bool ok = decrypt(d, Bytes(a.data.begin(), a.data.end() - 1), &key);
  OPENSSL_cleanse(d.data(), d.size());
  // The plaintext must be exactly a 16-byte key.
  if (!ok || key.size() != 16) return Response::Sw(SW_WRONG_DATA);
  setSession(card, alg, key);
  return Response::Sw(SW_OK);
}

// E0 07 alg sender: own private key id, the other side's public and
// temporary public keys, own Z, the other side's Z.
Response exchange(CardState& card, const Apdu& a) {
  if (a.p1 > 1 || a.p2 > 1) return Response::Sw(SW_WRONG_P1P2);
  // The id (2 bytes), two points (130) and two Z values (64): 196 bytes.
  if (a.data.size() != 2 + 2 * kPoint + 2 * kZ) return Response::Sw(SW_WRONG_LENGTH);
  const uint16_t fid = word(a.data, 0);
  Bytes d = scalarOf(card, fid);
  if (d.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  if (!mayUse(card, fid)) return Response::Sw(SW_SECURITY);
  Bag bag = LoadBag(card, kFamily);
  // A temporary scalar must have been set before, by E0 02 with P2 01 or by E0 0B.
  if (bag["temp-d"].size() != kScalar) return Response::Sw(SW_CONDITIONS);
  const auto at = a.data.begin() + 2;
  const Bytes peer(at, at + kPoint), peerTemp(at + kPoint, at + 2 * kPoint);
  const Bytes ownZ(at + 2 * kPoint, at + 2 * kPoint + kZ), peerZ(at + 2 * kPoint + kZ, a.data.end());
  Bytes key;
  const bool sender = a.p2 == 1;
  // With P2 01 the card is the initiator and its own Z goes first; otherwise the peer's does. Both
  // sides thus feed the KDF in the same order and derive the same key.
  const bool ok = AgreeKey(d, bag["temp-d"], peer, peerTemp, sender ? ownZ : peerZ, sender ? peerZ : ownZ, 16, &key);
  OPENSSL_cleanse(d.data(), d.size());
  if (!ok) return Response::Sw(SW_WRONG_DATA);
  // P1 is recorded as the algorithm of the agreed key.
  setSession(card, a.p1, key);
  return Response::Sw(SW_OK);
}

// E0 08 type 00 00 L(4) data: 81 whole message; 01 first, 02 next, 03 last piece.
Response sm3(CardState& card, const Apdu& a) {
  // The raw body is parsed here: one 00 byte, then a 4-byte big-endian length, then the data.
  const Bytes& b = a.body;
  if (b.size() < 5 || b[0] != 0) return Response::Sw(SW_WRONG_LENGTH);
  const size_t n = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
  // The length must match the data exactly; for example 00 00 00 00 03 61 62 63 gives n = 3 and 8
  // bytes in all.
  if (n == 0 || b.size() != 5 + n) return Response::Sw(SW_WRONG_LENGTH);
  Bag bag = LoadBag(card, kFamily);
  Bytes& msg = bag["sm3"];
  // A piecewise hash is open only while "sm3-open" is in the bag.
  const bool pending = bag.count("sm3-open") != 0;
  switch (a.p1) {
    // P1 81 hashes one whole message and discards any pieces still pending.
    case 0x81: msg.clear(); break;
    // P1 01 starts a new piecewise message and marks it open.
    case 0x01: msg.clear(); bag["sm3-open"] = {}; break;
    case 0x02:
    case 0x03:
      // A next or last piece without an open message is refused and changes nothing.
      if (!pending) return Response::Sw(SW_CONDITIONS);
      break;
    default: return Response::Sw(SW_WRONG_P1P2);
  }
  msg.insert(msg.end(), b.begin() + 5, b.end());
  Response r;
  // Only a whole message or a last piece answers the digest and clears the state; earlier pieces
  // answer no data.
  if (a.p1 == 0x81 || a.p1 == 0x03) {
    r.data = Sm3(msg);
    bag.erase("sm3");
    bag.erase("sm3-open");
  }
  // The bag is saved on every accepted piece, so the message builds up across commands.
  SaveBag(card, kFamily, bag);
  return r;
}

// E0 0E id: the ciphertext and the mode byte.
Response sealKey(CardState& card, const Apdu& a) {
  Bytes d = scalarOf(card, a.p1p2());
  if (d.empty()) return Response::Sw(SW_FILE_NOT_FOUND);
  if (!mayUse(card, a.p1p2())) return Response::Sw(SW_SECURITY);
  // Same minimum as the session key import: a 98-byte ciphertext plus the mode byte.
  if (a.data.size() < kPoint + kZ + 2) return Response::Sw(SW_WRONG_LENGTH);
  Bytes key;
  // The last byte is the mode; it is kept, not deciphered.
  const bool ok = decrypt(d, Bytes(a.data.begin(), a.data.end() - 1), &key);
  OPENSSL_cleanse(d.data(), d.size());
  if (!ok) return Response::Sw(SW_WRONG_DATA);
  Bag bag = LoadBag(card, kFamily);
  bag["seal"] = key;
  bag["seal-mode"] = Bytes{a.data.back()};
  SaveBag(card, kFamily, bag);
  // The answer is SM3 of the deciphered key, never the key itself.
  return Response{Sm3(key), SW_OK};
}

// The x̄ of GM/T 0003.3: 2^127 + (x mod 2^127).
bool xBar(const EC_GROUP* g, const EC_POINT* p, BIGNUM* out, BN_CTX* ctx) {
  // The mask keeps the low 127 bits and setting bit 127 adds 2^127; for x = 2^130 + 5 the result
  // is 2^127 + 5.
  return EC_POINT_get_affine_coordinates(g, p, out, nullptr, ctx) && BN_mask_bits(out, 127) && BN_set_bit(out, 127);
}

}  // namespace

bool ZValue(const Bytes& id, const Bytes& pub, Bytes* z) {
  // The ID may be at most 0x1FFF bytes so that its bit count (up to 65528) fits in two bytes.
  if (id.size() > 0x1FFF || pub.size() != kPoint || pub[0] != 0x04) return false;
  Group g = curve();
  BnCtx ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = bnNew(), ca = bnNew(), cb = bnNew(), gx = bnNew(), gy = bnNew();
  if (!g || !ctx || !p || !ca || !cb || !gx || !gy ||
      !EC_GROUP_get_curve(g.get(), p.get(), ca.get(), cb.get(), ctx.get()) ||
      !EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(), ctx.get()))
    return false;
  const size_t bits = id.size() * 8;
  // The bit length of the ID comes first, big-endian; a 16-byte ID gives 128, written 00 80.
  Bytes in{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  in.insert(in.end(), id.begin(), id.end());
  // The curve coefficients a and b, then the generator's x and y, 32 bytes each.
  for (const BIGNUM* v : {ca.get(), cb.get(), gx.get(), gy.get()}) {
    const Bytes b = bnBytes(v, kScalar);
    in.insert(in.end(), b.begin(), b.end());
  }
  // The public point goes in without its 04, so Z = SM3(bit length ‖ ID ‖ a ‖ b ‖ xG ‖ yG ‖ x ‖
  // y).
  in.insert(in.end(), pub.begin() + 1, pub.end());
  *z = Sm3(in);
  return true;
}

bool AgreeKey(const Bytes& d, const Bytes& r, const Bytes& peer, const Bytes& peerTemp, const Bytes& zInitiator,
              const Bytes& zResponder, size_t keyLen, Bytes* key) {
  Group g = curve();
  BnCtx ctx(BN_CTX_secure_new(), BN_CTX_free);
  // Both scalars must be 32 bytes; the points are checked through pointOf below.
  if (!g || !ctx || d.size() != kScalar || r.size() != kScalar) return false;
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // The card's own temporary point is computed again as r·G; the stored "temp-pub" is not used.
  Point ownTemp(EC_POINT_new(g.get()), EC_POINT_free), u(EC_POINT_new(g.get()), EC_POINT_free);
  // A malformed peer point gives a null here, which makes the chain below fail.
  Point pb = pointOf(g.get(), peer, ctx.get()), rb = pointOf(g.get(), peerTemp, ctx.get());
  Bn bd = bn(d.data(), d.size()), br = bn(r.data(), r.size());
  Bn x1 = bnNew(), x2 = bnNew(), t = bnNew(), xu = bnNew(), yu = bnNew();
  // t = (d + x̄1 r) mod n; U = t (PB + x̄2 RB).
  bool ok = ownTemp && u && pb && rb && bd && br && x1 && x2 && t && xu && yu &&
            EC_POINT_mul(g.get(), ownTemp.get(), br.get(), nullptr, nullptr, ctx.get()) &&
            xBar(g.get(), ownTemp.get(), x1.get(), ctx.get()) && xBar(g.get(), rb.get(), x2.get(), ctx.get()) &&
            BN_mod_mul(t.get(), x1.get(), br.get(), n, ctx.get()) &&
            BN_mod_add(t.get(), t.get(), bd.get(), n, ctx.get()) &&
            EC_POINT_mul(g.get(), u.get(), nullptr, rb.get(), x2.get(), ctx.get()) &&
            EC_POINT_add(g.get(), u.get(), u.get(), pb.get(), ctx.get()) &&
            EC_POINT_mul(g.get(), u.get(), nullptr, u.get(), t.get(), ctx.get()) &&
            !EC_POINT_is_at_infinity(g.get(), u.get()) &&
            EC_POINT_get_affine_coordinates(g.get(), u.get(), xu.get(), yu.get(), ctx.get());
  // Any failed step, U at infinity included, returns before a key is written.
  if (!ok) return false;
  // K = KDF(xU || yU || ZA || ZB).
  Bytes seed = bnBytes(xu.get(), kScalar);
  // xU and yU are 32 bytes each, followed by the two Z values in initiator-then-responder order.
  const Bytes y = bnBytes(yu.get(), kScalar);
  seed.insert(seed.end(), y.begin(), y.end());
  seed.insert(seed.end(), zInitiator.begin(), zInitiator.end());
  seed.insert(seed.end(), zResponder.begin(), zResponder.end());
  *key = Kdf(seed, keyLen);
  // The seed holds the shared point, so it is wiped once the key is derived.
  OPENSSL_cleanse(seed.data(), seed.size());
  return true;
}

const Family& Sm2Family() {
  // A function-local static, built on the first call; each entry ties one instruction of class E0
  // to its handler.
  static const Family f{"sm2",
                        {
                            {0xE0, 0xFF, 0x00, "SM2 Z", calcZ},
                            {0xE0, 0xFF, 0x02, "SM2 GENERATE", genKey},
                            {0xE0, 0xFF, 0x03, "SM2 SIGN", sign},
                            {0xE0, 0xFF, 0x04, "SM2 VERIFY", verify},
                            {0xE0, 0xFF, 0x05, "SM2 ENCRYPT", enc},
                            {0xE0, 0xFF, 0x06, "SM2 DECRYPT", dec, false, /*secret=*/true},
                            {0xE0, 0xFF, 0x07, "SM2 KEY AGREEMENT", exchange},
                            {0xE0, 0xFF, 0x08, "SM3", sm3, /*ownFormat=*/true},
                            {0xE0, 0xFF, 0x09, "SM2 EXPORT SESSION KEY", exportSession},
                            {0xE0, 0xFF, 0x0A, "SM2 IMPORT SESSION KEY", importSession, false, /*secret=*/true},
                            {0xE0, 0xFF, 0x0B, "SM2 IMPORT TEMPORARY KEY", importTemp, false, /*secret=*/true},
                            {0xE0, 0xFF, 0x0C, "SM2 IMPORT KEY", importEnc, false, /*secret=*/true},
                            {0xE0, 0xFF, 0x0D, "SM2 IMPORT KEY UNDER SM4", importEnc, false, /*secret=*/true},
                            {0xE0, 0xFF, 0x0E, "SM2 SEAL KEY", sealKey, false, /*secret=*/true},
                        }};
  return f;
}

}  // namespace simcard
