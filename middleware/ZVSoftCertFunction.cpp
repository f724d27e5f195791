#include "ZVSoftCertFunction.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "MidErrors.h"
#include "MidLog.h"
#include "ZVCertFunction.h"
#include "ZVLocalFileFunction.h"
#include "ZVSignFunction.h"
#include "zvencode.h"
#include "zvplat/codepage.h"
#include "zvplat/files.h"
#include "zvsecret.h"

using namespace mid;

namespace {

constexpr size_t kMaxPath = 255;
constexpr uint32_t kErrFileExists = 80;  // ERROR_FILE_EXISTS

// Codes of the software signer.
constexpr uint32_t kSm2NullInput = 4096;
constexpr uint32_t kSm2IdLength = 4097;
constexpr uint32_t kSm2NoDigest = 4099;
constexpr uint32_t kSm2NoContext = 4100;
constexpr uint32_t kSm2Arithmetic = 4101;

// Default user ID of the SM2 signature ("1234567812345678").
constexpr unsigned char kDefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                          '1', '2', '3', '4', '5', '6', '7', '8'};

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
void freeCas(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CasPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCas>>;

// A library context of our own with the default and the legacy providers,
// so files protected with RC2 or 3DES by other tools open without changing
// what the rest of the process gets from OpenSSL.
OSSL_LIB_CTX* P12Context() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "default");
      if (!OSSL_PROVIDER_load(c, "legacy")) MLOG(zvlog::E, 0, "legacy provider not available");
    }
    return c;
  }();
  return ctx;
}

// A name as callers give it, in GBK: null, empty, or holding "/", "\", ":"
// or ".." (looked for character by character, so the trail byte 0x5C of a
// GBK character is no backslash) is refused.
uint32_t CheckName(const char* name) {
  if (!name || !*name) return kErrInvalidInput;
  std::string_view n(name);
  if (zvplat::gbkFindAnyOf(n, "/\\:") != std::string_view::npos || zvplat::gbkFind(n, "..") != std::string_view::npos)
    return kErrInvalidInput;
  return kOk;
}

// Where a certificate file lies. The folder holds UTF-8 names; a file that
// an earlier version wrote under the name's GBK bytes is still found there.
struct CertPaths {
  std::string path;    // folder + UTF-8 name + suffix
  std::string legacy;  // folder + GBK bytes + suffix; empty when both are one
};

// The paths of a name; a name that is not GBK is refused, and so is a path
// of more than the limit (counted in the caller's code page).
uint32_t PathOf(const char* name, const char* suffix, CertPaths& paths) {
  uint32_t rv = CheckName(name);
  if (rv) return rv;
  std::string utf8;
  if (!zvplat::convertText(name, zvplat::CodePage::GBK, zvplat::CodePage::UTF8, utf8)) return kErrInvalidInput;
  const std::string dir = SoftCertDir();
  if (dir.empty()) return kErrInvalidInput;
  if (dir.size() + strlen(name) + strlen(suffix) > kMaxPath) return kErrInvalidInput;
  paths.path = dir + utf8 + suffix;
  paths.legacy = utf8 == name ? std::string() : dir + name + suffix;
  return kOk;
}

// Opens the PKCS#12 bytes with the password: key and certificate are
// required, the CA certificates are collected when cas is given.
uint32_t ParseP12(const std::vector<unsigned char>& bytes, const char* password, PKeyPtr& key, X509Ptr& cert,
                  CasPtr* cas) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return kErrOpenssl;
  // Decoding into an object made in our context keeps that context for
  // the decryption of the bags.
  PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, P12Context(), nullptr);
  if (!raw) return kErrOpenssl;
  P12Ptr p12(raw);
  if (!d2i_PKCS12_bio(bio.get(), &raw)) {
    // A failed decoding may or may not have freed the object: whatever is
    // left under raw is still ours.
    p12.release();
    PKCS12_free(raw);
    ERR_clear_error();
    return kErrPkcs12Parse;
  }
  p12.release();
  p12.reset(raw);
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12.get(), password, &k, &c, cas ? &ca : nullptr);
  key.reset(k);
  cert.reset(c);
  if (cas) cas->reset(ca);
  ERR_clear_error();
  if (!ok || !key || !cert) return kErrPkcs12Parse;
  return kOk;
}

// Reads the named file whole, under its UTF-8 name or else its GBK one;
// path receives the one read.
uint32_t ReadNamed(const char* name, std::string& path, std::vector<unsigned char>& bytes, CertPaths* found = nullptr) {
  uint32_t size = 0;
  CertPaths paths;
  uint32_t rv = PathOf(name, "", paths);
  if (rv) return rv;
  path = paths.path;
  rv = ZVSecMiddlewarePubFunc_ReadLocalFile(path, &bytes, &size);
  if (rv == ENOENT && !paths.legacy.empty() &&
      ZVSecMiddlewarePubFunc_ReadLocalFile(paths.legacy, &bytes, &size) == kOk) {
    path = paths.legacy;
    rv = kOk;
  }
  if (found) *found = paths;
  return rv;
}

uint32_t Sm3(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen, unsigned char out[32]) {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return kSm2NoDigest;
  unsigned int n = 0;
  if (!EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) || (aLen && !EVP_DigestUpdate(md.get(), a, aLen)) ||
      (bLen && !EVP_DigestUpdate(md.get(), b, bLen)) || !EVP_DigestFinal_ex(md.get(), out, &n))
    return kSm2NoDigest;
  return kOk;
}

}  // namespace

uint32_t SoftSm2Z(const unsigned char* id, size_t idLen, const unsigned char pub[65], unsigned char z[32]) {
  if (!id || !pub || !z) return kSm2NullInput;
  if (idLen * 8 < 1 || idLen * 8 > 65535) return kSm2IdLength;
  BnCtxPtr bn(BN_CTX_new());
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!bn || !group) return kSm2NoContext;
  BIGNUM* p = BN_CTX_get(bn.get());
  BIGNUM* a = BN_CTX_get(bn.get());
  BIGNUM* b = BN_CTX_get(bn.get());
  BIGNUM* gx = BN_CTX_get(bn.get());
  BIGNUM* gy = BN_CTX_get(bn.get());
  if (!gy) return kSm2NoContext;
  if (!EC_GROUP_get_curve(group.get(), p, a, b, bn.get()) ||
      !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx, gy, bn.get()))
    return kSm2Arithmetic;
  unsigned char in[2 + 4 * 32 + 64];
  const unsigned bits = static_cast<unsigned>(idLen * 8);
  in[0] = static_cast<unsigned char>(bits >> 8);
  in[1] = static_cast<unsigned char>(bits);
  const BIGNUM* parts[] = {a, b, gx, gy};
  for (size_t i = 0; i < 4; ++i)
    if (BN_bn2binpad(parts[i], in + 2 + 32 * i, 32) != 32) return kSm2Arithmetic;
  memcpy(in + 2 + 128, pub + 1, 64);
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return kSm2NoDigest;
  unsigned int n = 0;
  if (!EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) || !EVP_DigestUpdate(md.get(), in, 2) ||
      !EVP_DigestUpdate(md.get(), id, idLen) || !EVP_DigestUpdate(md.get(), in + 2, sizeof in - 2) ||
      !EVP_DigestFinal_ex(md.get(), z, &n))
    return kSm2NoDigest;
  return kOk;
}

uint32_t SoftSm2SignDigest(const unsigned char d[32], const unsigned char e[32], unsigned char r[32],
                           unsigned char s[32]) {
  BnCtxPtr bn(BN_CTX_secure_new());
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!bn || !group) return kSm2NoContext;
  PointPtr kg(EC_POINT_new(group.get()));
  if (!kg) return kSm2NoContext;
  BN_CTX_start(bn.get());
  BIGNUM* dn = BN_CTX_get(bn.get());
  BIGNUM* en = BN_CTX_get(bn.get());
  BIGNUM* k = BN_CTX_get(bn.get());
  BIGNUM* x1 = BN_CTX_get(bn.get());
  BIGNUM* rn = BN_CTX_get(bn.get());
  BIGNUM* sn = BN_CTX_get(bn.get());
  BIGNUM* t = BN_CTX_get(bn.get());
  BIGNUM* inv = BN_CTX_get(bn.get());
  uint32_t rv = kSm2Arithmetic;
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  if (!inv) {
    rv = kSm2NoContext;
  } else if (BN_bin2bn(d, 32, dn) && BN_bin2bn(e, 32, en) && BN_add(t, dn, BN_value_one()) &&
             BN_mod_inverse(inv, t, n, bn.get())) {
    BN_set_flags(dn, BN_FLG_CONSTTIME);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    for (int tries = 0; tries < 64; ++tries) {
      if (!BN_priv_rand_range(k, n)) break;
      if (BN_is_zero(k)) continue;
      if (!EC_POINT_mul(group.get(), kg.get(), k, nullptr, nullptr, bn.get()) ||
          !EC_POINT_get_affine_coordinates(group.get(), kg.get(), x1, nullptr, bn.get()) ||
          !BN_mod_add(rn, en, x1, n, bn.get()))
        break;
      if (BN_is_zero(rn)) continue;
      if (!BN_add(t, rn, k)) break;
      if (BN_cmp(t, n) == 0) continue;
      // s = (1 + d)^-1 (k - r d) mod n
      if (!BN_mod_mul(t, rn, dn, n, bn.get()) || !BN_mod_sub(t, k, t, n, bn.get()) ||
          !BN_mod_mul(sn, inv, t, n, bn.get()))
        break;
      if (BN_is_zero(sn)) continue;
      if (BN_bn2binpad(rn, r, 32) == 32 && BN_bn2binpad(sn, s, 32) == 32) rv = kOk;
      break;
    }
  }
  BN_CTX_end(bn.get());
  return rv;
}

uint32_t ZVSecMiddlewarePubFunc_GetInfoFromP12(const std::vector<unsigned char>& p12, const char* password,
                                               uint32_t selector, char* out, uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetInfoFromP12");
  PKeyPtr key;
  X509Ptr cert;
  uint32_t rv = ParseP12(p12, password, key, cert, nullptr);
  if (rv) return trace.done(rv);
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return trace.done(kErrOpenssl);
  std::unique_ptr<unsigned char, void (*)(void*)> derHold(der, [](void* p) { OPENSSL_free(p); });
  if (selector != 0)
    return trace.done(op::GetCertInfoFromCert(der, static_cast<uint32_t>(derLen), selector, out, outLen));
  if (!outLen) return trace.done(kInvalidParameter);
  std::string text = zvencode::base64(der, static_cast<size_t>(derLen));
  if (!out || *outLen < text.size() + 1) {
    *outLen = static_cast<uint32_t>(text.size() + 1);
    return trace.done(kErrBufferTooSmall);
  }
  memcpy(out, text.c_str(), text.size() + 1);
  *outLen = static_cast<uint32_t>(text.size());
  return trace.done(kOk);
}

uint32_t ZVSecMiddlewarePubFunc_changePinP12(const std::string& path, const std::vector<unsigned char>& p12,
                                             const char* oldPassword, const char* newPassword) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_changePinP12");
  if (!oldPassword || !newPassword || !*newPassword) return trace.done(kErrInvalidInput);
  PKeyPtr key;
  X509Ptr cert;
  CasPtr cas;
  uint32_t rv = ParseP12(p12, oldPassword, key, cert, &cas);
  if (rv) return trace.done(rv);
  P12Ptr fresh(PKCS12_create_ex(newPassword, "New PKCS12", key.get(), cert.get(), cas.get(), 0, 0, 0, 0, 0,
                                P12Context(), nullptr));
  if (!fresh) {
    ERR_clear_error();
    return trace.done(kErrPkcs12Create);
  }
  std::vector<unsigned char> der;
  unsigned char* raw = nullptr;
  int len = i2d_PKCS12(fresh.get(), &raw);
  if (len <= 0) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    return trace.done(e ? static_cast<uint32_t>(e) : kErrPkcs12Create);
  }
  der.assign(raw, raw + len);
  OPENSSL_free(raw);
  // The new file is complete and synced before it replaces the old one in
  // one rename: the name holds the old file or the new one, and no other
  // copy of either is left, whenever the process ends.
  zvplat::FileReplacer file;
  int e = file.begin(path);
  if (!e) file.sweepFolder();
  if (!e) e = file.write(der.data(), der.size());
  if (!e) e = file.commit(true);
  return trace.done(static_cast<uint32_t>(e));
}

uint32_t ZVSecMiddlewarePubFunc_pkcs12Sign(const std::vector<unsigned char>& p12, const char* password,
                                           const unsigned char* data, uint32_t dataLen, uint32_t flags, char* out) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_pkcs12Sign");
  if (!out || (!data && dataLen)) return trace.done(kInvalidParameter);
  PKeyPtr key;
  X509Ptr cert;
  uint32_t rv = ParseP12(p12, password, key, cert, nullptr);
  if (rv) return trace.done(rv);
  if (!EVP_PKEY_is_a(key.get(), "EC") && !EVP_PKEY_is_a(key.get(), "SM2"))
    return trace.done(kInterfaceError);
  BIGNUM* priv = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  zvsecret::SecretBuffer d(32);
  unsigned char pub[65] = {0x04};
  bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) && BN_bn2binpad(priv, d.bytes(), 32) == 32 &&
            BN_bn2binpad(x, pub + 1, 32) == 32 && BN_bn2binpad(y, pub + 33, 32) == 32;
  BN_clear_free(priv);
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  if (!ok) return trace.done(kInterfaceError);
  // The digest by the hash flags; no flags is SM3 with Z, as before flags
  // were read.
  unsigned char e[32];
  if (flags == 0 || flags == (kHashOnKey | kWithZ)) {
    unsigned char z[32];
    rv = SoftSm2Z(kDefaultId, sizeof kDefaultId, pub, z);
    if (!rv) rv = Sm3(z, sizeof z, data, dataLen, e);
  } else if (flags & kHashOnKey) {
    rv = (flags & kPlainSm3) ? Sm3(data, dataLen, nullptr, 0, e) : kErrDigest;
  } else if ((flags & kDigestGiven) && dataLen == sizeof e) {
    memcpy(e, data, sizeof e);
  } else {
    rv = kInvalidParameter;
  }
  unsigned char blob[128] = {0};
  if (!rv) rv = SoftSm2SignDigest(d.bytes(), e, blob + 32, blob + 96);
  if (rv) return trace.done(rv);
  std::string text = zvencode::base64(blob, sizeof blob);
  memcpy(out, text.c_str(), text.size() + 1);
  return trace.done(kOk);
}

namespace op {

uint32_t WritePkcs12(const char* name, const char* pkcs12, uint32_t rewrite) {
  CertPaths paths;
  uint32_t rv = PathOf(name, ".pfx", paths);
  if (rv) return rv;
  if (!pkcs12 || strlen(pkcs12) < 10) return kInvalidParameter;
  std::vector<unsigned char> bytes;
  if (!zvencode::base64DecodePem(pkcs12, strlen(pkcs12), bytes)) return kErrPemToDer;
  rv = ZVSecMiddlewarePubFunc_MakeDir(SoftCertDir());
  // A file kept under the GBK name is the same certificate: it counts as
  // existing, and a replacement leaves only the UTF-8 name.
  if (!rv && !rewrite && !paths.legacy.empty() && LocalFileExists(paths.legacy)) {
    MLOG(zvlog::E, kErrFileExists, "File Already Exists, rv = 0x%08x", kErrFileExists);
    rv = kErrFileExists;
  }
  if (!rv) rv = ZVSecMiddlewarePubFunc_WriteLocalFile(paths.path, bytes.data(), bytes.size(), rewrite);
  if (!rv && !paths.legacy.empty()) zvplat::removeFile(paths.legacy);
  return rv;
}

uint32_t GetInfoFromPkcs12File(const char* name, const char* password, uint32_t selector, char* out,
                               uint32_t* outLen) {
  std::string path;
  std::vector<unsigned char> bytes;
  uint32_t rv = ReadNamed(name, path, bytes);
  return rv ? rv : ZVSecMiddlewarePubFunc_GetInfoFromP12(bytes, password, selector, out, outLen);
}

uint32_t ChangePinPkcs12(const char* name, const char* oldPassword, const char* newPassword) {
  std::string path;
  std::vector<unsigned char> bytes;
  CertPaths paths;
  uint32_t rv = ReadNamed(name, path, bytes, &paths);
  if (!rv) rv = ZVSecMiddlewarePubFunc_changePinP12(path, bytes, oldPassword, newPassword);
  // A file rewritten under its GBK name moves to the UTF-8 one (unless a
  // file of that name appeared meanwhile).
  if (!rv && path == paths.legacy && zvplat::linkFile(paths.legacy, paths.path) == 0) zvplat::removeFile(paths.legacy);
  return rv;
}

uint32_t Pkcs12Sign(const char* name, const char* password, const unsigned char* data, uint32_t dataLen,
                    uint32_t flags, char* out) {
  std::string path;
  std::vector<unsigned char> bytes;
  uint32_t rv = ReadNamed(name, path, bytes);
  return rv ? rv : ZVSecMiddlewarePubFunc_pkcs12Sign(bytes, password, data, dataLen, flags, out);
}

}  // namespace op
