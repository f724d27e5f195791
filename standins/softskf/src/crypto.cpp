/*
 * Wraps OpenSSL for the key's algorithms. It covers SM2 keys built from raw 32-byte scalars and
 * 64-byte X||Y points, signing and encryption converted between OpenSSL's DER and fixed-width
 * fields, the SM2 Z value over SM3, reusable SM4 ECB/CBC contexts, RSA keys in DER and SKF blob
 * form, and the PIN hash. A small DER writer and reader in the anonymous namespace carries r||s
 * and the (x, y, hash, c2) cipher text across that boundary. The SM2 group and the two SM4 cipher
 * fetches are function statics, built on first use and shared by every later call. OpenSSL objects
 * are held by unique_ptr deleters, so each early return frees them.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

namespace softskf {
namespace crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Kept for the life of the library and freed when it is unloaded.
const EC_GROUP* sm2Group() {
  // A function-local static: it is built once on the first call, and the same group is returned
  // afterwards.
  static const std::unique_ptr<EC_GROUP, GroupFree> g(EC_GROUP_new_by_curve_name(NID_sm2));
  return g.get();
}

// Turns the pushed parameters into an EVP_PKEY of the named type, and selection chooses whether
// private parts are imported. Every failure gives a null PKey, and params and ctx are freed on all
// paths.
PKey fromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
    return nullptr;
  return PKey(key);
}

// Uncompressed point 04 || X || Y of the public key d*G.
bool pointOf(const BIGNUM* d, uint8_t out[65]) {
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(sm2Group()));
  // With only the scalar given and the other inputs null, EC_POINT_mul computes d*G.
  if (!p || !EC_POINT_mul(sm2Group(), p.get(), d, nullptr, nullptr, nullptr)) return false;
  // Succeeds only when exactly 65 bytes are written, which is the uncompressed size on this
  // 256-bit curve.
  return EC_POINT_point2oct(sm2Group(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out, 65, nullptr) == 65;
}

// Minimal DER writer and reader for the SM2 cipher text.
void derLen(Bytes& out, size_t n) {
  // Lengths below 128 use the short form. Longer ones use 0x80 | count followed by big-endian
  // bytes; for example, 300 = 0x012C gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

// Writes a fixed-width big-endian value as a DER INTEGER. Leading zeros are dropped, keeping one
// byte for a zero value, and a 0 is prefixed when the top bit is set so the value reads as
// positive. For example, 32 bytes starting 00 9F become 31 bytes behind a 00 prefix, with length
// 32.
void derInt(Bytes& out, const uint8_t* v, size_t n) {
  while (n > 1 && v[0] == 0) ++v, --n;
  bool lead = v[0] & 0x80;
  out.push_back(0x02);
  derLen(out, n + lead);
  if (lead) out.push_back(0);
  out.insert(out.end(), v, v + n);
}

void derOctets(Bytes& out, const uint8_t* v, size_t n) {
  out.push_back(0x04);
  derLen(out, n);
  out.insert(out.end(), v, v + n);
}

// Reads one element of the given tag; p and n advance past it.
bool derRead(const uint8_t*& p, size_t& n, uint8_t tag, const uint8_t*& val, size_t& len) {
  // Needs at least a tag and a length byte. Long-form lengths may use 1 to 4 bytes; a count of
  // zero (the indefinite form) is refused.
  if (n < 2 || p[0] != tag) return false;
  size_t pos = 2;
  len = p[1];
  if (len & 0x80) {
    size_t k = len & 0x7f;
    if (k == 0 || k > 4 || n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | p[2 + i];
    pos += k;
  }
  // Written as len > n - pos, which cannot wrap, because n >= pos is already known here.
  if (len > n - pos) return false;
  val = p + pos;
  p += pos + len;
  n -= pos + len;
  return true;
}

// Strips leading zeros from a DER integer body and right-aligns it in 32 bytes. More than 32
// significant bytes fails.
bool intTo32(const uint8_t* v, size_t n, uint8_t out[32]) {
  while (n > 0 && v[0] == 0) ++v, --n;
  if (n > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - n, v, n);
  return true;
}

}  // namespace

// A request for zero bytes succeeds without calling RAND_bytes.
bool random(uint8_t* out, size_t n) { return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1; }

// Accepts only a 32-byte big-endian scalar in 1..order-1. The public point is derived and pushed
// with it, so the key pair OpenSSL receives is consistent.
PKey sm2Private(const Secret& priv) {
  if (priv.size() != 32) return nullptr;
  Bn d(BN_bin2bn(priv.data(), 32, nullptr));
  uint8_t pub[65];
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(sm2Group())) >= 0 ||
      !pointOf(d.get(), pub))
    return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
    return nullptr;
  return fromData("SM2", bld.get(), EVP_PKEY_KEYPAIR);
}

// pub is X||Y. The 0x04 prefix makes it the uncompressed point encoding.
PKey sm2Public(const uint8_t pub[64]) {
  uint8_t pt[65];
  pt[0] = 0x04;
  std::memcpy(pt + 1, pub, 64);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt))
    return nullptr;
  return fromData("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// Does no range check on the scalar. sm2Generate calls sm2Private first for that.
bool sm2PublicOf(const Secret& priv, Bytes& pub) {
  if (priv.size() != 32) return false;
  Bn d(BN_bin2bn(priv.data(), 32, nullptr));
  uint8_t pt[65];
  if (!d || !pointOf(d.get(), pt)) return false;
  pub.assign(pt + 1, pt + 65);
  return true;
}

bool sm2Generate(Secret& priv, Bytes& pub) {
  // Retries up to 8 times when a random scalar falls outside 1..order-1. A failure of the random
  // source ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    priv.assign(32, 0);
    if (!random(priv.data(), priv.size())) return false;
    if (sm2Private(priv) && sm2PublicOf(priv, pub)) return true;
  }
  return false;
}

bool sm2SignDigest(EVP_PKEY* key, const uint8_t digest[32], uint8_t rs[64]) {
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // 80 bytes holds a SEQUENCE of two INTEGERs of up to 33 bytes each: 2 + 2*(2+33) = 72.
  uint8_t der[80];
  size_t len = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), der, &len, digest, 32) <= 0)
    return false;
  const uint8_t* p = der;
  size_t n = len;
  const uint8_t *seq, *r, *s;
  size_t seqLen, rLen, sLen;
  // Unpacks SEQUENCE { r, s } into r||s, with each value left-padded to 32 bytes.
  if (!derRead(p, n, 0x30, seq, seqLen)) return false;
  p = seq;
  n = seqLen;
  return derRead(p, n, 0x02, r, rLen) && derRead(p, n, 0x02, s, sLen) && intTo32(r, rLen, rs) &&
         intTo32(s, sLen, rs + 32);
}

// Rebuilds SEQUENCE { r, s } from r||s for OpenSSL. Only a return of exactly 1 counts as valid,
// because EVP_PKEY_verify can also return negative values on error.
bool sm2VerifyDigest(EVP_PKEY* key, const uint8_t digest[32], const uint8_t rs[64]) {
  Bytes body, der;
  derInt(body, rs, 32);
  derInt(body, rs + 32, 32);
  der.push_back(0x30);
  derLen(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, 32) == 1;
}

// The element order is x, y, hash, c2, which matches the SM2 cipher text structure that OpenSSL
// produces and that sm2CipherFromDer reads.
Bytes sm2CipherToDer(const Sm2Cipher& c) {
  Bytes body, der;
  derInt(body, c.x, 32);
  derInt(body, c.y, 32);
  derOctets(body, c.hash, 32);
  derOctets(body, c.c2.data(), c.c2.size());
  der.push_back(0x30);
  derLen(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

bool sm2CipherFromDer(const uint8_t* der, size_t n, Sm2Cipher& out) {
  const uint8_t *seq, *x, *y, *h, *c;
  size_t seqLen, xLen, yLen, hLen, cLen;
  // Trailing bytes after the outer SEQUENCE, or after c2 inside it, make the parse fail. The hash
  // must be exactly 32 bytes.
  if (!derRead(der, n, 0x30, seq, seqLen) || n != 0) return false;
  if (!derRead(seq, seqLen, 0x02, x, xLen) || !derRead(seq, seqLen, 0x02, y, yLen) ||
      !derRead(seq, seqLen, 0x04, h, hLen) || !derRead(seq, seqLen, 0x04, c, cLen) || seqLen != 0 ||
      hLen != 32 || !intTo32(x, xLen, out.x) || !intTo32(y, yLen, out.y))
    return false;
  std::memcpy(out.hash, h, 32);
  out.c2.assign(c, c + cLen);
  return true;
}

// Works in two passes: the first call only sizes the DER output, and the second fills it. An empty
// plaintext is refused.
bool sm2Encrypt(EVP_PKEY* key, const uint8_t* in, size_t n, Sm2Cipher& out) {
  if (n == 0) return false;
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) <= 0)
    return false;
  Bytes der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, in, n) <= 0) return false;
  return sm2CipherFromDer(der.data(), len, out);
}

bool sm2Decrypt(EVP_PKEY* key, const Sm2Cipher& in, Secret& out) {
  // An empty C2 is refused before any OpenSSL call.
  if (in.c2.empty()) return false;
  Bytes der = sm2CipherToDer(in);
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) <= 0)
    return false;
  // The buffer is sized from the first pass, then shrunk to the length actually written. On
  // failure it is cleared, so no partial plaintext is returned.
  out.assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) <= 0) {
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

bool sm2Z(const uint8_t pub[64], const uint8_t* id, size_t idLen, uint8_t z[32]) {
  // Caps the ID so its bit length fits the 16-bit ENTL field: 8191 bytes * 8 = 65528.
  if (idLen >= 8192) return false;
  const EC_GROUP* g = sm2Group();
  Bn a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!a || !b || !x || !y || !EC_GROUP_get_curve(g, nullptr, a.get(), b.get(), nullptr) ||
      !EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x.get(), y.get(), nullptr))
    return false;
  // Z = SM3(ENTL || ID || a || b || xG || yG || X || Y), with each curve value as 32 big-endian
  // bytes.
  uint8_t buf[4 * 32];
  BN_bn2binpad(a.get(), buf, 32);
  BN_bn2binpad(b.get(), buf + 32, 32);
  BN_bn2binpad(x.get(), buf + 64, 32);
  BN_bn2binpad(y.get(), buf + 96, 32);
  uint8_t entl[2] = {static_cast<uint8_t>((idLen * 8) >> 8), static_cast<uint8_t>(idLen * 8)};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int outLen = 0;
  bool ok = md && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) && EVP_DigestUpdate(md, entl, 2) &&
            EVP_DigestUpdate(md, id, idLen) && EVP_DigestUpdate(md, buf, sizeof buf) &&
            EVP_DigestUpdate(md, pub, 64) && EVP_DigestFinal_ex(md, z, &outLen) && outLen == 32;
  // Freed on every path, since the digest chain may stop at any step.
  EVP_MD_CTX_free(md);
  return ok;
}

namespace {
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

const EVP_CIPHER* sm4Cipher(bool cbc) {
  // Each cipher is fetched once and kept. A failed fetch leaves null, which set() treats as a
  // failure.
  static const Cipher ecb(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
  static const Cipher chained(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
  return cbc ? chained.get() : ecb.get();
}
}  // namespace

Sm4Key::~Sm4Key() { EVP_CIPHER_CTX_free(ctx_); }

// Reinitialises the single context for the mode, direction and key. Padding is turned off because
// cipher.cpp pads in its own code. In CBC the context starts from the zero chain, which is
// recorded in chain_.
bool Sm4Key::set(bool cbc, bool encrypt, const uint8_t key[16]) {
  const EVP_CIPHER* cipher = sm4Cipher(cbc);
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  const uint8_t zero[16] = {0};
  bool ok = ctx_ && cipher && EVP_CipherInit_ex(ctx_, cipher, nullptr, key, cbc ? zero : nullptr, encrypt ? 1 : 0) &&
            EVP_CIPHER_CTX_set_padding(ctx_, 0);
  if (!ok) {  // a failed context is not used again
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  cbc_ = cbc;
  encrypt_ = encrypt;
  std::memcpy(chain_, zero, 16);
  chainKnown_ = true;
  return true;
}

// Runs whole blocks only. In CBC, iv carries the chain in and out: afterwards it holds the last
// cipher text block, which for decryption is the last input block.
bool Sm4Key::run(uint8_t iv[16], const uint8_t* in, size_t n, uint8_t* out) {
  if (!ctx_ || n % 16 || (cbc_ && !iv)) return false;
  if (n == 0) return true;
  uint8_t next[16] = {0};
  if (cbc_ && !encrypt_) std::memcpy(next, in + n - 16, 16);  // taken first: in and out may be one buffer
  int len = 0;
  // Only a chaining value other than the context's is loaded: a null key
  // keeps the key schedule.
  bool load = cbc_ && (!chainKnown_ || std::memcmp(iv, chain_, 16) != 0);
  // Passing enc as -1 with a null cipher and key keeps the current direction and changes only the
  // IV.
  bool ok = (!load || EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1)) &&
            EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) && static_cast<size_t>(len) == n;
  if (ok && cbc_) {
    std::memcpy(iv, encrypt_ ? out + n - 16 : next, 16);
    std::memcpy(chain_, iv, 16);
  }
  chainKnown_ = ok;  // after a failure the next pass loads its own
  return ok;
}

// Uses a throw-away Sm4Key. An n of zero succeeds without setting up a key.
bool sm4Ecb(bool encrypt, const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out) {
  if (n % 16) return false;
  Sm4Key k;
  return n == 0 || (k.set(false, encrypt, key) && k.run(nullptr, in, n, out));
}

// bits is passed straight to EVP_PKEY_Q_keygen, and a failure gives a null PKey.
PKey rsaGenerate(unsigned bits) { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }

// Copies OpenSSL's DER buffer into a wiping Secret, then cleanses and frees the original. An
// encoding failure gives an empty Secret.
Secret rsaToDer(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  int len = i2d_PrivateKey(key, &p);
  if (len <= 0) return {};
  Secret out(p, p + len);
  OPENSSL_clear_free(p, static_cast<size_t>(len));
  return out;
}

// d2i_AutoPrivateKey detects the key type from the DER, and a parse failure gives null.
PKey rsaFromDer(const Secret& der) {
  const unsigned char* p = der.data();
  return PKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// The blob is zeroed first. n and e are written right-aligned at full field width, and BitLen is
// the modulus's bit count. BN_free accepts null, so both are freed on every path.
bool rsaPublicBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob) {
  BIGNUM *n = nullptr, *e = nullptr;
  std::memset(&blob, 0, sizeof blob);
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) && BN_num_bytes(n) <= MAX_RSA_MODULUS_LEN &&
            BN_num_bytes(e) <= MAX_RSA_EXPONENT_LEN;
  if (ok) {
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(BN_num_bits(n));
    BN_bn2binpad(n, blob.Modulus, MAX_RSA_MODULUS_LEN);
    BN_bn2binpad(e, blob.PublicExponent, MAX_RSA_EXPONENT_LEN);
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

PKey rsaFromPrivateBlob(const RSAPRIVATEKEYBLOB& blob) {
  // Each blob field is right-aligned in a fixed buffer. The modulus and private exponent take the
  // last BitLen/8 bytes, and the CRT values take the last half of that; for example, BitLen 2048
  // gives nb 256 and hb 128.
  size_t nb = blob.BitLen / 8;
  // Accepts whole-byte lengths from 512 bits up to the size of the modulus field.
  if (blob.BitLen % 8 || nb < 64 || nb > MAX_RSA_MODULUS_LEN) return nullptr;
  size_t hb = nb / 2;
  auto tail = [](const BYTE* field, size_t fieldLen, size_t len) {
    return Bn(BN_bin2bn(field + fieldLen - len, static_cast<int>(len), nullptr));
  };
  // The public exponent always takes all 4 bytes of its field.
  Bn n = tail(blob.Modulus, MAX_RSA_MODULUS_LEN, nb), e = tail(blob.PublicExponent, 4, 4),
     d = tail(blob.PrivateExponent, MAX_RSA_MODULUS_LEN, nb), p = tail(blob.Prime1, 128, hb),
     q = tail(blob.Prime2, 128, hb), dp = tail(blob.Prime1Exponent, 128, hb),
     dq = tail(blob.Prime2Exponent, 128, hb), qi = tail(blob.Coefficient, 128, hb);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !n || !e || !d || !p || !q || !dp || !dq || !qi ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
    return nullptr;
  PKey key = fromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return nullptr;
  // The pairwise check rejects a blob whose parts do not form a consistent key pair.
  PCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
  return key;
}

// Uses the same two-pass sizing as sm2Decrypt, with PKCS#1 v1.5 padding set before the first call.
bool rsaDecryptPkcs1(EVP_PKEY* key, const uint8_t* in, size_t n, Secret& out) {
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, n) <= 0)
    return false;
  out.assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, n) <= 0) {
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

// Derives the stored PIN hash with PBKDF2-SHA256 over the PIN's raw bytes, using kPinIterations
// rounds and a kPinHashSize output.
Secret pinHash(const std::string& pin, const Bytes& salt) {
  return pbkdf2Sha256(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), salt.data(), salt.size(),
                      kPinIterations, kPinHashSize);
}

}  // namespace crypto
}  // namespace softskf
