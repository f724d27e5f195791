// RSA in software on the caller's key records (OpenSSL arithmetic; a key is
// built from the record for each call and freed before it returns), and the
// OpenSSL routines the device API passes on under KX_ names so that callers
// can handle DER keys and big numbers without linking OpenSSL themselves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CorvantCore.h"

// KX_BN_set_word and KX_BN_get_word expose BN_ULONG, so callers see it as a 64-bit word.
static_assert(sizeof(BN_ULONG) == sizeof(uint64_t), "BN_ULONG is the 64-bit word of the exported routines");
// Fails the build if the record layout the callers share changes size.
static_assert(sizeof(zvcsp_rsa_st) == 1928, "the key-pair record");

namespace {

// Error codes of this file: data too long for the mode or key, and any failed RSA step.
constexpr uint32_t kTooLong = 0x88000021;
constexpr uint32_t kRsaFailure = 0x88000020;
// Padding modes: kZero left-fills with zeros and uses raw RSA, kPkcs1 is PKCS#1 v1.5, and kNone is
// raw RSA on exactly one modulus of data.
constexpr uint32_t kZero = 0, kPkcs1 = 1, kNone = 3;
// 256 is the modulus size in bytes of the largest allowed key.
constexpr uint32_t kMaxIn = 256;
// Scratch room for the private-key DER; a key whose encoding is longer makes KX_i2d_RSAPrivateKey
// return -1.
constexpr size_t kI2dRoom = 20480;

struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// A buffer wiped when it goes.
struct Secret {
  std::vector<uint8_t> b;
  explicit Secret(size_t n) : b(n, 0) {}
  // The bytes are wiped on every return path, including early error returns.
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

bool goodBits(uint32_t bits) { return bits == 1024 || bits == 2048; }
bool goodPad(uint32_t m) { return m == kZero || m == kPkcs1 || m == kNone; }
// kZero and kNone both map to RSA_NO_PADDING; zero mode does its own filling in forward and
// backward.
int sslPad(uint32_t m) { return m == kPkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING; }

// The last len bytes of a field, as a number.
BIGNUM* tail(const uint8_t* field, size_t fieldLen, size_t len) {
  // Values are right-aligned in fixed fields. For example, a 1024-bit modulus in the 256-byte
  // field is bytes 128 to 255.
  return BN_bin2bn(field + fieldLen - len, static_cast<int>(len), nullptr);
}

// The modulus is the last bits/8 bytes of a 256-byte field, and the exponent is 4 big-endian
// bytes.
RsaPtr publicKey(uint32_t bits, const uint8_t* modulus, const uint8_t* exponent) {
  RsaPtr r(RSA_new());
  BIGNUM* n = tail(modulus, 256, bits / 8);
  BIGNUM* e = BN_bin2bn(exponent, 4, nullptr);
  // RSA_set0_key takes n and e only when it succeeds; otherwise they are freed here, and RsaPtr
  // frees r.
  if (!r || !n || !e || RSA_set0_key(r.get(), n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    return nullptr;
  }
  return r;
}

RsaPtr privateKey(const zv_RSA_pri_st& k) {
  RsaPtr r = publicKey(k.dwbits, k.byModulus, k.bypublicExponent);
  if (!r) return nullptr;
  // The CRT values are half the modulus length: 128 bytes for 2048 bits, 64 for 1024, each at the
  // end of a 128-byte field.
  const size_t half = k.dwbits / 16;
  BIGNUM* d = tail(k.byexponent, 256, k.dwbits / 8);
  BIGNUM* p = tail(k.byprime[0], 128, half);
  BIGNUM* q = tail(k.byprime[1], 128, half);
  BIGNUM* dp = tail(k.byprimeExponent[0], 128, half);
  BIGNUM* dq = tail(k.byprimeExponent[1], 128, half);
  BIGNUM* qi = tail(k.bycoefficient, 128, half);
  // Each set0 call owns its numbers only on success, so each group not yet handed over is cleared
  // and freed at the step where the chain breaks. Returning nullptr lets RsaPtr free what r
  // already owns.
  const bool ok = d && p && q && dp && dq && qi && RSA_set0_key(r.get(), nullptr, nullptr, d) == 1;
  if (!ok) BN_clear_free(d);
  const bool ok2 = ok && RSA_set0_factors(r.get(), p, q) == 1;
  if (!ok2) {
    BN_clear_free(p);
    BN_clear_free(q);
  }
  const bool ok3 = ok2 && RSA_set0_crt_params(r.get(), dp, dq, qi) == 1;
  if (!ok3) {
    BN_clear_free(dp);
    BN_clear_free(dq);
    BN_clear_free(qi);
    return nullptr;
  }
  return r;
}

// The output rule, before the operation: null asks for n, less than n is 8.
// Returns true when the call ends here with *rc.
bool askedOrShort(const uint8_t* out, uint32_t* outLen, uint32_t n, uint32_t* rc) {
  // A null buffer gives rc 0 and the needed length. A buffer that is too small gives kShortBuffer.
  // For example, a 2048-bit key with *outLen 100 sets *outLen to 256.
  if (out && *outLen >= n) return false;
  *rc = out ? kx::kShortBuffer : 0;
  *outLen = n;
  return true;
}

// The data length a padding allows for a modulus of n bytes.
bool fits(uint32_t mode, uint32_t len, uint32_t n) {
  // PKCS#1 needs 11 bytes of padding, so a 128-byte modulus takes at most 117 bytes of data; kNone
  // needs exactly n, and kZero up to n. n is 128 or 256, so n - 11 cannot wrap.
  return mode == kPkcs1 ? len <= n - 11 : mode == kNone ? len == n : len <= n;
}

// Leading zero bytes dropped (the zero padding); false when nothing is left.
bool stripZeros(std::vector<uint8_t>& v, size_t* len) {
  // For example, [0,0,5,7] becomes [5,7] with *len 2. Data that began with zero bytes comes back
  // without them.
  size_t z = 0;
  while (z < *len && v[z] == 0) ++z;
  if (z == *len) return false;
  std::memmove(v.data(), v.data() + z, *len - z);
  *len -= z;
  return true;
}

// Encryption with the public key or signature with the private one: the
// data padded (or left-filled with zeros) to n bytes.
uint32_t forward(RSA* r, bool priv, uint32_t mode, const uint8_t* in, uint32_t len, uint32_t n, uint8_t* out,
                 uint32_t* outLen) {
  // Too much data for the mode gives kTooLong before any RSA call.
  if (!fits(mode, len, n)) return kTooLong;
  Secret block(n);
  const uint8_t* src = in;
  uint32_t srcLen = len;
  // Zero mode right-aligns the data in an n-byte block. For example, 20 bytes go at offset 108 of
  // a 128-byte block, which is then processed raw.
  if (mode == kZero) {
    std::memcpy(block.b.data() + n - len, in, len);
    src = block.b.data();
    srcLen = n;
  }
  Secret result(n);
  const int got = priv ? RSA_private_encrypt(static_cast<int>(srcLen), src, result.b.data(), r, sslPad(mode))
                       : RSA_public_encrypt(static_cast<int>(srcLen), src, result.b.data(), r, sslPad(mode));
  if (got <= 0 || static_cast<uint32_t>(got) > n) return kRsaFailure;
  // A result shorter than n is left-padded with zeros, so the output is always exactly n bytes;
  // callers ensure out has that room through askedOrShort.
  std::memset(out, 0, n);
  std::memcpy(out + n - static_cast<uint32_t>(got), result.b.data(), static_cast<size_t>(got));
  *outLen = n;
  return 0;
}

// Verification with the public key or decryption with the private one.
uint32_t backward(RSA* r, bool priv, uint32_t mode, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
  Secret result(n);
  // The input must be exactly n bytes, which every caller checks first.
  const int got = priv ? RSA_private_decrypt(static_cast<int>(n), in, result.b.data(), r, sslPad(mode))
                       : RSA_public_decrypt(static_cast<int>(n), in, result.b.data(), r, sslPad(mode));
  if (got <= 0 || static_cast<uint32_t>(got) > n) return kRsaFailure;
  size_t len = static_cast<size_t>(got);
  // In zero mode the leading zeros of the recovered block are dropped, and a block of all zeros is
  // a failure.
  if (mode == kZero && !stripZeros(result.b, &len)) return kRsaFailure;
  std::memcpy(out, result.b.data(), len);
  *outLen = static_cast<uint32_t>(len);
  return 0;
}

void putTail(const BIGNUM* v, uint8_t* field, size_t fieldLen, size_t len) {
  // Right-aligns v with zero fill on its left; bytes of the field before the last len are left as
  // they were.
  BN_bn2binpad(v, field + fieldLen - len, static_cast<int>(len));
}

uint32_t generate(zvcsp_rsa_st* rec, uint32_t bits) {
  // The exponent written into the record further down is fixed at 65537, the default this OpenSSL
  // keygen uses.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) return kRsaFailure;
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  BIGNUM* v[7] = {};
  bool ok = true;
  // Fetching stops at the first failure; numbers never fetched stay null, which BN_clear_free
  // accepts.
  for (size_t i = 0; i < 7; ++i) ok = ok && EVP_PKEY_get_bn_param(key, names[i], &v[i]) == 1;
  const size_t full = bits / 8, half = bits / 16;
  // The modulus must fill all bits/8 bytes and each prime bits/16 bytes (256 and 128 for 2048
  // bits), so the fixed-length fields are fully used; any other key is rejected as kRsaFailure.
  ok = ok && static_cast<size_t>(BN_num_bytes(v[0])) == full && static_cast<size_t>(BN_num_bytes(v[2])) == half &&
       static_cast<size_t>(BN_num_bytes(v[3])) == half;
  if (ok) {
    zv_RSA_pub_st& pub = rec->pub;
    zv_RSA_pri_st& pri = rec->pri;
    pub.dwbits = pri.dwbits = bits;
    putTail(v[0], pub.byModulus, 256, full);
    putTail(v[0], pri.byModulus, 256, full);
    const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(pub.bypublicExponent, e, 4);
    std::memcpy(pri.bypublicExponent, e, 4);
    putTail(v[1], pri.byexponent, 256, full);
    putTail(v[2], pri.byprime[0], 128, half);
    putTail(v[3], pri.byprime[1], 128, half);
    putTail(v[4], pri.byprimeExponent[0], 128, half);
    putTail(v[5], pri.byprimeExponent[1], 128, half);
    putTail(v[6], pri.bycoefficient, 128, half);
  }
  // All seven numbers are cleared and freed whether or not the record was filled.
  for (BIGNUM* b : v) BN_clear_free(b);
  EVP_PKEY_free(key);
  return ok ? 0 : kRsaFailure;
}

}  // namespace

extern "C" {

KX_API uint32_t KXGenRSASoft(zvcsp_rsa_st* pRsa, uint32_t dwKeyBitLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwKeyBitLen [in] = %u", dwKeyBitLen);
  if (!pRsa) KX_BAD_ARG();
  // The record is wiped before the bit length is checked, so it is zeroed on a bad length too, and
  // again if generation fails.
  OPENSSL_cleanse(pRsa, sizeof *pRsa);
  if (!goodBits(dwKeyBitLen)) KX_BAD_ARG();
  const uint32_t rc = generate(pRsa, dwKeyBitLen);
  if (rc) OPENSSL_cleanse(pRsa, sizeof *pRsa);
  KX_RETURN(rc);
  KX_END;
}

KX_API uint32_t KXRSAEncryptSoft(const zv_RSA_pub_st* pPub, uint32_t dwPadMode, const uint8_t* pbInData,
                                 uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwPadMode [in] = %u, dwInDataLen [in] = %u", dwPadMode, dwInDataLen);
  if (!pPub || !pbInData || !pdwOutDataLen || !goodBits(pPub->dwbits) || !goodPad(dwPadMode)) KX_BAD_ARG();
  // Data of 1 to 256 bytes passes here; forward then applies the limit of the chosen padding.
  if (dwInDataLen == 0 || dwInDataLen > kMaxIn) KX_BAD_ARG();
  const uint32_t n = pPub->dwbits / 8;
  uint32_t rc = 0;
  // The size query is answered before any key is built.
  if (askedOrShort(pbOutData, pdwOutDataLen, n, &rc)) KX_RETURN(rc);
  RsaPtr r = publicKey(pPub->dwbits, pPub->byModulus, pPub->bypublicExponent);
  if (!r) KX_RETURN(kRsaFailure);
  KX_RETURN(forward(r.get(), false, dwPadMode, pbInData, dwInDataLen, n, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXRSAVerifySoft(const zv_RSA_pub_st* pPub, uint32_t dwPadMode, const uint8_t* pbSignature,
                                uint32_t dwSignatureLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwPadMode [in] = %u, dwSignatureLen [in] = %u", dwPadMode, dwSignatureLen);
  if (!pPub || !pbSignature || !pdwOutDataLen || !goodBits(pPub->dwbits) || !goodPad(dwPadMode)) KX_BAD_ARG();
  // A length other than 128 or 256 is a bad argument, while one that differs from the key size
  // gives kTooLong. For example, a 256-byte signature against a 1024-bit key gives kTooLong.
  if (dwSignatureLen != 128 && dwSignatureLen != 256) KX_BAD_ARG();
  const uint32_t n = pPub->dwbits / 8;
  if (dwSignatureLen != n) KX_RETURN(kTooLong);
  uint32_t rc = 0;
  // The buffer must hold n bytes even though the recovered data may be shorter; *pdwOutDataLen
  // then receives the actual length.
  if (askedOrShort(pbOutData, pdwOutDataLen, n, &rc)) KX_RETURN(rc);
  RsaPtr r = publicKey(pPub->dwbits, pPub->byModulus, pPub->bypublicExponent);
  if (!r) KX_RETURN(kRsaFailure);
  KX_RETURN(backward(r.get(), false, dwPadMode, pbSignature, n, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXRSADecryptSoft(const zv_RSA_pri_st* pPri, uint32_t dwPadMode, const uint8_t* pbInData,
                                 uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwPadMode [in] = %u, dwInDataLen [in] = %u", dwPadMode, dwInDataLen);
  if (!pPri || !pbInData || !pdwOutDataLen || !goodBits(pPri->dwbits) || !goodPad(dwPadMode)) KX_BAD_ARG();
  if (dwInDataLen != 128 && dwInDataLen != 256) KX_BAD_ARG();
  const uint32_t n = pPri->dwbits / 8;
  if (dwInDataLen != n) KX_RETURN(kTooLong);
  uint32_t rc = 0;
  if (askedOrShort(pbOutData, pdwOutDataLen, n, &rc)) KX_RETURN(rc);
  RsaPtr r = privateKey(*pPri);
  if (!r) KX_RETURN(kRsaFailure);
  // Same checks as verification, but with the private key built from all CRT fields.
  KX_RETURN(backward(r.get(), true, dwPadMode, pbInData, n, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXRSASignSoft(const zv_RSA_pri_st* pPri, uint32_t dwPadMode, const uint8_t* pbInData,
                              uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwPadMode [in] = %u, dwInDataLen [in] = %u", dwPadMode, dwInDataLen);
  if (!pPri || !pbInData || !pdwOutDataLen || !goodBits(pPri->dwbits) || !goodPad(dwPadMode)) KX_BAD_ARG();
  if (dwInDataLen == 0 || dwInDataLen > kMaxIn) KX_BAD_ARG();
  const uint32_t n = pPri->dwbits / 8;
  uint32_t rc = 0;
  if (askedOrShort(pbOutData, pdwOutDataLen, n, &rc)) KX_RETURN(rc);
  RsaPtr r = privateKey(*pPri);
  if (!r) KX_RETURN(kRsaFailure);
  // The private-key operation is applied to the padded or zero-filled block.
  KX_RETURN(forward(r.get(), true, dwPadMode, pbInData, dwInDataLen, n, pbOutData, pdwOutDataLen));
  KX_END;
}

// The OpenSSL routines under their KX_ names.
KX_API RSA* KX_d2i_RSAPublicKey(RSA** a, const unsigned char** pp, long len) { return d2i_RSAPublicKey(a, pp, len); }
// Thin pass-throughs; arguments, ownership and return values are OpenSSL's own.
KX_API int KX_i2d_RSAPublicKey(const RSA* a, unsigned char** pp) { return i2d_RSAPublicKey(a, pp); }
KX_API RSA* KX_d2i_RSAPrivateKey(RSA** a, const unsigned char** pp, long len) { return d2i_RSAPrivateKey(a, pp, len); }

// The DER of a private key into pbOut when it has room; its length always.
KX_API int KX_i2d_RSAPrivateKey(RSA* key, uint8_t* pbOut, uint32_t* pdwOutLen) {
  // -1 means a null argument, an encoding failure, or DER longer than the scratch room; *pdwOutLen
  // is left unchanged in those cases.
  if (!key || !pdwOutLen) return -1;
  std::vector<uint8_t> der(kI2dRoom);
  // The first call with a null pointer only measures the encoding length.
  const int n = i2d_RSAPrivateKey(key, nullptr);
  int len = -1;
  if (n > 0 && static_cast<size_t>(n) <= der.size()) {
    unsigned char* p = der.data();
    len = i2d_RSAPrivateKey(key, &p);
  }
  if (len > 0) {
    // With a null or short buffer nothing is copied, but the length is still stored and returned,
    // so a positive return does not mean pbOut was filled.
    if (pbOut && *pdwOutLen >= static_cast<uint32_t>(len)) std::memcpy(pbOut, der.data(), static_cast<size_t>(len));
    *pdwOutLen = static_cast<uint32_t>(len);
  }
  // The scratch held private-key DER and is wiped before it is freed.
  OPENSSL_cleanse(der.data(), der.size());
  return len;
}

KX_API X509_SIG* KX_d2i_X509_SIG(X509_SIG** a, const unsigned char** pp, long len) { return d2i_X509_SIG(a, pp, len); }
KX_API void KX_X509_SIG_free(X509_SIG* a) { X509_SIG_free(a); }
KX_API int KX_OBJ_obj2nid(const ASN1_OBJECT* o) { return OBJ_obj2nid(o); }
KX_API RSA* KX_RSA_new(void) { return RSA_new(); }
KX_API void KX_RSA_free(RSA* r) { RSA_free(r); }
KX_API int KX_RSA_size(const RSA* r) { return RSA_size(r); }
KX_API BIGNUM* KX_BN_new(void) { return BN_new(); }
KX_API BIGNUM* KX_BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) { return BN_bin2bn(s, len, ret); }
KX_API int KX_BN_bn2bin(const BIGNUM* a, unsigned char* to) { return BN_bn2bin(a, to); }
KX_API int KX_BN_num_bits(const BIGNUM* a) { return BN_num_bits(a); }
// Rounds bits up to bytes: 9 bits give 2 bytes, and zero gives 0.
KX_API int KX_BN_num_bytes(const BIGNUM* a) { return (BN_num_bits(a) + 7) / 8; }
KX_API int KX_BN_set_word(BIGNUM* a, BN_ULONG w) { return BN_set_word(a, w); }
KX_API BN_ULONG KX_BN_get_word(const BIGNUM* a) { return BN_get_word(a); }

}  // extern "C"
