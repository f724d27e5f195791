// Certificates of the containers: reading and writing them on the key,
// PKCS#12 import of an RSA key pair with its certificate, a few fields of a
// certificate for display, and registration in the user's certificate store.
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvantCert.h"
#include "CorvantContainer.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosRsaFun.h"
#include "zvplat/codepage.h"

namespace {

using kx::ContainerImage;

// Upper bound on a certificate's length: KXWriteCert and the PKCS#12 import refuse longer ones,
// and readCert treats a recorded length above it as a damaged record.
constexpr uint32_t kMaxCert = 10240;
// Limit on the caller's input blobs for the PKCS#12 import and both certificate-information calls.
constexpr uint32_t kMaxBlob = 8192;
// Status codes returned below: no key pair of the asked spec in the container, a PKCS#12 file that
// does not decode, and no certificate matching one of its keys.
constexpr uint32_t kNoKeyPair = 0x88000052;
constexpr uint32_t kBadP12 = 0x88000065;
constexpr uint32_t kNoUsableCert = 0x88000064;
constexpr uint32_t kBadCertData = 0x8009310B;  // the certificate is no DER certificate
// Access argument given to MRC_CreateEF for certificate and container-record files.
constexpr uint32_t kCertRight = 0x0F1F;

// Lets a unique_ptr own an OpenSSL object and release it with that object's own free function.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// d2i_X509 advances p past what it parsed, so a DER certificate followed by extra bytes (say 880
// parsed of 900 given) is dropped and yields null: only input that is exactly one certificate is
// accepted.
X509Ptr parseCert(const uint8_t* der, uint32_t len) {
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
  if (x && p != der + len) x.reset();
  return x;
}

// 1 is AT_KEYEXCHANGE and 2 is AT_SIGNATURE, as keySpecOf below returns them.
bool goodSpec(uint32_t atSpec) { return atSpec == 1 || atSpec == 2; }

// Each spec has its own base file id, offset by the slot: the exchange certificate of slot 3 lives
// at kExchCertEF + 3.
uint32_t certEF(uint32_t atSpec, int slot) {
  return (atSpec == 1 ? kx::kExchCertEF : kx::kSignCertEF) + static_cast<uint32_t>(slot);
}

// Puts a certificate into its record: length, cache copy when it fits.
void recordCert(kx::ContainerRecord r, uint32_t atSpec, const uint8_t* cert, uint32_t len) {
  // The length is recorded even when the certificate is not cached, so readCert knows how much to
  // read from the card file.
  r.setCertLen(atSpec, len);
  const bool fits = len <= kx::ContainerRecord::certRoom(atSpec);
  // The area is zeroed first so no bytes of an earlier, longer certificate remain; flag 1 means
  // the area holds the whole certificate.
  std::memset(r.certArea(atSpec), 0, kx::ContainerRecord::certRoom(atSpec));
  if (fits) std::memcpy(r.certArea(atSpec), cert, len);
  *r.certFlag(atSpec) = fits ? 1 : 0;
}

// The part of KXWriteCert after the image is loaded and the slot found.
uint32_t storeCert(KXCardContext* hCard, ContainerImage& img, int slot, uint32_t atSpec, const uint8_t* cert,
                   uint32_t len) {
  void* const dev = hCard->hDev;
  kx::ContainerRecord r = img.record(slot);
  recordCert(r, atSpec, cert, len);
  // Marks the container as holding a key of this spec; KXReadCert refuses a spec whose bit is not
  // set.
  r.setKeyBits(r.keyBits() | (atSpec == 1 ? kx::kBitExchange : kx::kBitSignature));
  const uint32_t fid = certEF(atSpec, slot);
  (void)MRC_DelEF(dev, fid);
  // The old file was deleted just before, ignoring its status since it may not exist; the new one
  // is sized to exactly this certificate.
  uint32_t rc = MRC_CreateEF(dev, fid, 0, kCertRight, len);
  // In/out length for MRC_WriteEF.
  uint32_t n = len;
  if (rc == 0) rc = MRC_SelEF(dev, fid);
  if (rc == 0) rc = MRC_WriteEF(dev, 0, cert, &n);
  if (rc != 0) {
    // The old certificate is gone: the record must not claim one.
    r.setCertLen(atSpec, 0);
    *r.certFlag(atSpec) = 0;
    (void)kx::WriteBackContainers(hCard, img, slot);
    // The write-back status is dropped here so the card error that caused the failure is what the
    // caller sees.
    return rc;
  }
  // Success: the updated record (length, cache, key bit) is saved.
  return kx::WriteBackContainers(hCard, img, slot);
}

// Reads a certificate of a loaded container (from the cache when it holds it).
uint32_t readCert(KXCardContext* hCard, ContainerImage& img, int slot, uint32_t atSpec, std::vector<uint8_t>* out) {
  kx::ContainerRecord r = img.record(slot);
  const uint32_t len = r.certLen(atSpec);
  // No certificate stored by this code is longer than kMaxCert, so a larger recorded length means
  // the record is corrupt.
  if (len > kMaxCert) return kx::kDamaged;
  // The cache is used only when its flag is set and the recorded length fits the area.
  if (*r.certFlag(atSpec) == 1 && len <= kx::ContainerRecord::certRoom(atSpec)) {
    out->assign(r.certArea(atSpec), r.certArea(atSpec) + len);
    return 0;
  }
  out->assign(len, 0);
  uint32_t got = 0;
  uint32_t rc = MRC_SelEF(hCard->hDev, certEF(atSpec, slot));
  if (rc == 0) rc = MRC_ReadEF(hCard->hDev, 0, len, out->data(), &got);
  // Reading fewer bytes than recorded counts as a failure.
  if (rc == 0 && got < len) rc = kx::kShortRecord;
  if (rc != 0) {
    out->clear();
    return rc;
  }
  // A certificate too large for the area is returned without touching the record.
  if (len > kx::ContainerRecord::certRoom(atSpec)) return 0;  // kept out of the cache
  // Otherwise the certificate is put into the cache and the whole image is written back, so later
  // reads skip the card file; a failure there is returned although out already holds the
  // certificate.
  recordCert(r, atSpec, out->data(), len);
  return kx::KX_WriteCachedData_st(hCard, img.b.data(), static_cast<uint32_t>(kx::kImageLen));
}

// AT_SIGNATURE when the key usage has digitalSignature, AT_KEYEXCHANGE when
// it has not, the fallback without a key-usage extension.
uint32_t keySpecOf(X509* x, uint32_t fallback) {
  // Example: a certificate whose key usage lists only keyEncipherment gives 1; one without the
  // extension gives the fallback.
  if (!(X509_get_extension_flags(x) & EXFLAG_KUSAGE)) return fallback;
  return (X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE) ? 2u : 1u;
}

// ---- PKCS#12 --------------------------------------------------------------

// A library context of our own with the legacy provider, for files protected
// with RC2-40 or other old ciphers.
OSSL_LIB_CTX* p12Context() {
  // Built once on first call, as function-local static initialisation is; a null context stays
  // cached and KXImportP12Cert checks for it.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      // Loading a provider explicitly stops OpenSSL from loading the default one on its own, so it
      // is loaded along with legacy.
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

// Every certificate and key found across all safes of one decode, owned here.
struct P12Content {
  std::vector<X509Ptr> certs;
  std::vector<PkeyPtr> keys;
};

// Certificate bags give certificates, plain key bags give keys, shrouded key bags are decrypted
// with the password; any other bag kind, and any bag that fails to convert, is skipped silently.
void takeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, P12Content* out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag:
        if (X509* x = PKCS12_SAFEBAG_get1_cert(bag)) out->certs.emplace_back(x);
        break;
      case NID_keyBag:
        if (EVP_PKEY* k = EVP_PKCS82PKEY_ex(PKCS12_SAFEBAG_get0_p8inf(bag), p12Context(), nullptr))
          out->keys.emplace_back(k);
        break;
      case NID_pkcs8ShroudedKeyBag:
        if (PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey_ex(bag, pass, passLen, p12Context(), nullptr)) {
          if (EVP_PKEY* k = EVP_PKCS82PKEY_ex(p8, p12Context(), nullptr)) out->keys.emplace_back(k);
          // The decrypted PKCS#8 structure is freed once converted to a key.
          PKCS8_PRIV_KEY_INFO_free(p8);
        }
        break;
      default:
        break;
    }
  }
}

// Decodes the file with one password (null: none); false when the MAC or a
// part does not decode.
bool decodeP12(const uint8_t* data, uint32_t len, const char* pass, P12Content* out) {
  const unsigned char* p = data;
  std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(len)));
  if (!p12) return false;
  const int passLen = pass ? static_cast<int>(std::strlen(pass)) : 0;
  // The MAC is checked only when the file has one; a mismatch, usually a wrong password, fails the
  // decode.
  if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), pass, passLen)) return false;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (!safes) return false;
  bool ok = true;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(p7->type);
    // Plain data safes unpack directly; encrypted safes are decrypted with the password through
    // our context, so legacy ciphers work.
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted && p7->d.encrypted && p7->d.encrypted->enc_data) {
      const PKCS7_ENC_CONTENT* enc = p7->d.encrypted->enc_data;
      bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
          PKCS12_item_decrypt_d2i_ex(enc->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLen,
                                     enc->enc_data, 1, p12Context(), nullptr));
    }
    // Any other content type, or a failed decryption, fails the whole decode; out may already hold
    // parts of earlier safes.
    if (!bags) {
      ok = false;
      break;
    }
    takeBags(bags, pass, passLen, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return ok;
}

// The big-endian components of an RSA key, each of its fixed length.
struct RsaParts {
  // Fixed-length big-endian components; the destructor wipes the private ones, while n and e are
  // public and left as they are.
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
  ~RsaParts() {
    for (auto* v : {&d, &p, &q, &dp, &dq, &qinv})
      if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  }
};

// BN_bn2binpad left-pads with zeros to exactly len and returns -1 when the number is longer, which
// makes the part fail.
bool part(const EVP_PKEY* k, const char* name, size_t len, std::vector<uint8_t>* out) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) return false;
  out->assign(len, 0);
  const bool ok = BN_bn2binpad(bn, out->data(), static_cast<int>(len)) == static_cast<int>(len);
  BN_clear_free(bn);
  return ok;
}

// Only RSA keys of 1024 or 2048 bits are accepted.
bool rsaParts(const EVP_PKEY* k, RsaParts* r) {
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return false;
  const int bits = EVP_PKEY_get_bits(k);
  if (bits != 1024 && bits != 2048) return false;
  // m is the modulus length in bytes and h half of it: a 1024-bit key gives 128 and 64; e is
  // padded to 4 bytes, so 65537 becomes 00 01 00 01.
  const size_t m = static_cast<size_t>(bits) / 8, h = m / 2;
  return part(k, OSSL_PKEY_PARAM_RSA_N, m, &r->n) && part(k, OSSL_PKEY_PARAM_RSA_E, 4, &r->e) &&
         part(k, OSSL_PKEY_PARAM_RSA_D, m, &r->d) && part(k, OSSL_PKEY_PARAM_RSA_FACTOR1, h, &r->p) &&
         part(k, OSSL_PKEY_PARAM_RSA_FACTOR2, h, &r->q) && part(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, h, &r->dp) &&
         part(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, h, &r->dq) &&
         part(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h, &r->qinv);
}

// Finds or makes the container of an import; its slot or a status.
uint32_t importSlot(KXCardContext* hCard, ContainerImage& img, const std::string& name, int* slot) {
  *slot = kx::FindContainer(img, name.data(), name.size(), true);
  // An existing container of that name is reused as it is.
  if (*slot >= 0) return 0;
  // The loop stops at the first unused slot, so the lowest free slot is taken.
  for (int i = 0; i < kx::kSlots && *slot < 0; ++i)
    if (!img.used(i)) *slot = i;
  if (*slot < 0) return kx::kNoFreeSlot;
  // Fills the new record in the image and returns its length, which sizes its file.
  const uint32_t len = kx::NewContainerRecord(img, *slot, name.data(), name.size());
  const uint32_t fid = kx::kRecordEF + static_cast<uint32_t>(*slot);
  // A stale record file left in the slot is removed before the new one is created.
  KX_TRY(kx::DeleteEFIfPresent(hCard->hDev, fid));
  return MRC_CreateEF(hCard->hDev, fid, 0, kCertRight, len);
}

uint32_t writeKeyPair(void* dev, int slot, uint32_t atSpec, const RsaParts& k) {
  const uint32_t s = static_cast<uint32_t>(slot);
  // Public and private key files are chosen by spec and offset by the slot, like the certificate
  // files.
  const uint32_t pub = (atSpec == 2 ? kx::kSignPubEF : kx::kExchPubEF) + s;
  const uint32_t pri = (atSpec == 2 ? kx::kSignPriEF : kx::kExchPriEF) + s;
  // A 128-byte modulus means a 1024-bit key; the file sizes below are picked from that.
  const bool small = k.n.size() == 128;
  KX_TRY(kx::DeleteEFIfPresent(dev, pub));
  KX_TRY(MRC_CreateEF(dev, pub, 10, 0x0F1F, small ? 146 : 260));
  // The exponent is always passed as the 4 padded bytes from rsaParts.
  KX_TRY(MRC_WriteRSAPubKey(dev, pub, k.n.data(), static_cast<uint32_t>(k.n.size()), k.e.data(), 4));
  KX_TRY(kx::DeleteEFIfPresent(dev, pri));
  KX_TRY(MRC_CreateEF(dev, pri, 11, 0x1F1F, small ? 343 : 640));
  const auto L = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); };
  return MRC_WriteRSAPriKey(dev, pri, k.n.data(), L(k.n), k.e.data(), L(k.e), k.d.data(), L(k.d), k.p.data(),
                            L(k.p), k.q.data(), L(k.q), k.dp.data(), L(k.dp), k.dq.data(), L(k.dq), k.qinv.data(),
                            L(k.qinv));
}

// ---- certificate information ---------------------------------------------

void putText(char* field, const std::string& utf8) {
  std::string ansi;
  // Text goes out in GBK; a failed conversion leaves the field empty.
  if (!zvplat::convertText(utf8, zvplat::CodePage::UTF8, zvplat::CodePage::GBK, ansi)) ansi.clear();
  // Truncated to kCertField - 1 bytes so the terminating zero always fits.
  const size_t n = std::min<size_t>(ansi.size(), kx::kCertField - 1);
  std::memcpy(field, ansi.data(), n);
  field[n] = 0;
}

std::string nameEntry(const X509_NAME* name, int nid) {
  // Only the first entry with this NID is used; absent entries and failed conversions give an
  // empty string.
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return "";
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// The simple display name: the common name, else the first of unit,
// organisation and e-mail the name has.
std::string displayName(const X509_NAME* name) {
  // The first of these that is present and non-empty wins.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string s = nameEntry(name, nid);
    if (!s.empty()) return s;
  }
  return "";
}

std::string localDate(const ASN1_TIME* t) {
  struct tm utc {};
  if (!t || !ASN1_TIME_to_tm(t, &utc)) return "";
  // The certificate time is UTC; timegm turns it into epoch seconds so localtime_r can give the
  // local calendar date.
  const time_t when = timegm(&utc);
  struct tm local {};
  if (!localtime_r(&when, &local)) return "";
  char b[32];
  // Year-month-day, with month and day not zero-padded.
  std::snprintf(b, sizeof b, "%d-%d-%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return b;
}

}  // namespace

namespace kx {

uint32_t ReadContainerCert(KXCardContext* hCard, ContainerImage& img, int slot, uint32_t atSpec,
                           std::vector<uint8_t>* out) {
  // Entry to readCert for callers that already hold a loaded image and slot.
  return readCert(hCard, img, slot, atSpec, out);
}

uint32_t CertKeySpec(const uint8_t* der, uint32_t len, uint32_t fallback, uint32_t* atSpec) {
  X509Ptr x = parseCert(der, len);
  // atSpec is written only when the certificate parses.
  if (!x) return kDamaged;
  *atSpec = keySpecOf(x.get(), fallback);
  return 0;
}

}  // namespace kx

extern "C" {

uint32_t KXReadCert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint8_t* pbCert,
                    uint32_t* pdwCertLen) {
  KX_BEGIN;
  if (!pdwCertLen || !szContainerName || !goodSpec(dwKeySpec)) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  const uint32_t bit = dwKeySpec == 1 ? kx::kBitExchange : kx::kBitSignature;
  // A container without a key of the asked spec has no certificate to give.
  if (!img.used(i) || !(img.record(i).keyBits() & bit)) KX_RETURN(kNoKeyPair);
  const uint32_t len = img.record(i).certLen(dwKeySpec);
  // A null buffer is a size query: only the recorded length is returned.
  if (!pbCert) {
    *pdwCertLen = len;
    KX_RETURN(0);
  }
  // A buffer that is too small gets the needed length and kShortBuffer.
  if (*pdwCertLen < len) {
    *pdwCertLen = len;
    KX_RETURN(kx::kShortBuffer);
  }
  std::vector<uint8_t> cert;
  const uint32_t rc = readCert(hCard, img, i, dwKeySpec, &cert);
  // Copied whenever readCert produced bytes, even with a nonzero status from saving the cache.
  if (!cert.empty()) {
    std::memcpy(pbCert, cert.data(), cert.size());
    *pdwCertLen = static_cast<uint32_t>(cert.size());
  }
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXWriteCert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, const uint8_t* pbCert,
                     uint32_t dwCertLen) {
  KX_BEGIN;
  // Zero-length, oversized, or a spec other than 1 or 2 is refused before the card is touched.
  if (!szContainerName || !pbCert || !goodSpec(dwKeySpec) || dwCertLen == 0 || dwCertLen > kMaxCert)
    KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, true, &img, &i));
  // storeCert resets the record when the card write fails, so the container never claims a lost
  // certificate.
  KX_RETURN(storeCert(hCard, img, i, dwKeySpec, pbCert, dwCertLen));
  KX_END;
}

uint32_t KXImportP12Cert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                         const uint8_t* pbP12Data, uint32_t dwP12DataLen, const char* szP12PWD) {
  KX_BEGIN;
  if (!pbP12Data || !szContainerName || dwP12DataLen < 1 || dwP12DataLen > kMaxBlob) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  if (!p12Context()) KX_RETURN(kx::kShortBuffer);

  // The password is in the ANSI code page; the file's is taken as UTF-8.
  P12Content content;
  bool decoded = false;
  if (szP12PWD && *szP12PWD) {
    std::string utf8;
    // The password is capped at 2052 bytes before conversion; a longer one, or a failed
    // conversion, leaves decoded false and ends in kBadP12.
    if (strnlen(szP12PWD, 2053) <= 2052 &&
        zvplat::convertText(szP12PWD, zvplat::CodePage::GBK, zvplat::CodePage::UTF8, utf8)) {
      decoded = decodeP12(pbP12Data, dwP12DataLen, utf8.c_str(), &content);
      // The converted copy is wiped as soon as it has been used.
      if (!utf8.empty()) OPENSSL_cleanse(&utf8[0], utf8.size());
    }
  } else {
    // Without a password the empty string is tried first, then no password, since PKCS#12 key
    // derivation treats the two differently.
    decoded = decodeP12(pbP12Data, dwP12DataLen, "", &content);
    if (!decoded) {
      // A failed attempt may have left certificates or keys behind; they are dropped before the
      // retry.
      content = P12Content();
      decoded = decodeP12(pbP12Data, dwP12DataLen, nullptr, &content);
    }
  }
  if (!decoded) KX_RETURN(kBadP12);

  // The first certificate that is not self-issued and whose key is there.
  X509* chosen = nullptr;
  EVP_PKEY* key = nullptr;
  for (const X509Ptr& c : content.certs) {
    // Self-issued certificates (subject equals issuer), such as CA roots, are skipped, so a
    // self-signed end certificate is never chosen.
    if (X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(c.get())) == 0) continue;
    for (const PkeyPtr& k : content.keys)
      if (!chosen && X509_check_private_key(c.get(), k.get()) == 1) {
        chosen = c.get();
        key = k.get();
      }
    if (chosen) break;
  }
  if (!chosen) KX_RETURN(kNoUsableCert);
  // Keys of a PKCS#12 file are exchange keys.
  const uint32_t p12Spec = 1;
  // Only spec 2 is refused; 1, 0 and any other value pass.
  if (goodSpec(dwKeySpec) && dwKeySpec != p12Spec) KX_BAD_ARG();
  RsaParts parts;
  // A key that is not RSA, or not 1024 or 2048 bits, is refused.
  if (!rsaParts(key, &parts)) KX_BAD_ARG();

  std::string name = szContainerName;
  if (name.size() > kx::kMaxContainerName) KX_BAD_ARG();
  // An empty name is replaced by a random lowercase UUID, 36 characters plus the terminating zero.
  if (name.empty()) {
    uuid_t u;
    char text[37];
    uuid_generate(u);
    uuid_unparse_lower(u, text);
    name = text;
  }
  ContainerImage img;
  KX_TRY(kx::LoadContainers(hCard, &img));
  int slot = -1;
  KX_TRY(importSlot(hCard, img, name, &slot));

  // The certificate's key usage decides the slot, so a certificate with digitalSignature lands in
  // the signature slot although PKCS#12 keys count as exchange keys.
  const uint32_t atSpec = keySpecOf(chosen, p12Spec);
  kx::ContainerRecord r = img.record(slot);
  r.data()[0] = 1;  // RSA
  r.setKeyBits(r.keyBits() | (atSpec == 2 ? kx::kBitSignature : kx::kBitExchange));
  // The record claims no certificate until storeCert writes one.
  r.setCertLen(atSpec, 0);
  *r.certFlag(atSpec) = 0;
  // If this container was the default, the default is set to 0xFFFFFFFF.
  if (img.defaultSlot() == static_cast<uint32_t>(slot)) img.setDefaultSlot(0xFFFFFFFF);
  // The key pair and record are written before the certificate; a later failure leaves the keys in
  // place without a certificate.
  KX_TRY(writeKeyPair(hCard->hDev, slot, atSpec, parts));
  KX_TRY(kx::WriteBackContainers(hCard, img, slot));

  unsigned char* der = nullptr;
  // The chosen certificate is encoded again as DER for the card.
  const int derLen = i2d_X509(chosen, &der);
  if (derLen <= 0) KX_RETURN(kNoUsableCert);
  std::vector<uint8_t> cert(der, der + derLen);
  OPENSSL_free(der);
  if (cert.size() > kMaxCert) KX_BAD_ARG();
  KX_RETURN(storeCert(hCard, img, slot, atSpec, cert.data(), static_cast<uint32_t>(cert.size())));
  KX_END;
}

uint32_t KXGetCertInfo(const uint8_t* pbCert, uint32_t dwCertLen, KXCertInfo* pInfo) {
  KX_BEGIN;
  if (!pbCert || !pInfo || dwCertLen < 1 || dwCertLen > kMaxBlob) KX_BAD_ARG();
  X509Ptr x = parseCert(pbCert, dwCertLen);
  if (!x) KX_RETURN(kx::kDamaged);
  const X509_NAME* s = X509_get_subject_name(x.get());
  // Each field is filled, so absent name parts come out as empty strings.
  putText(pInfo->szCountry, nameEntry(s, NID_countryName));
  putText(pInfo->szOrgUnit, nameEntry(s, NID_organizationalUnitName));
  putText(pInfo->szOrganization, nameEntry(s, NID_organizationName));
  putText(pInfo->szSubjectName, displayName(s));
  putText(pInfo->szLocality, nameEntry(s, NID_localityName));
  putText(pInfo->szState, nameEntry(s, NID_stateOrProvinceName));
  putText(pInfo->szValidFrom, localDate(X509_get0_notBefore(x.get())));
  putText(pInfo->szValidTo, localDate(X509_get0_notAfter(x.get())));
  putText(pInfo->szIssuerName, displayName(X509_get_issuer_name(x.get())));
  putText(pInfo->szEmail, nameEntry(s, NID_pkcs9_emailAddress));
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetCertExtInfo(KXCardContext* hCard, const uint8_t* pbCert, uint32_t dwCertLen, const char* szOID,
                          uint8_t* pbValue, uint32_t* pdwValueLen) {
  KX_BEGIN;
  // hCard is only checked for null; the call never uses the card.
  if (!hCard || !pbCert || !szOID || !pdwValueLen || dwCertLen < 1 || dwCertLen > kMaxBlob) KX_BAD_ARG();
  std::vector<uint8_t> copy(pbCert, pbCert + dwCertLen);
  X509Ptr x = parseCert(copy.data(), dwCertLen);
  if (!x) KX_RETURN(kBadCertData);
  // With flag 1, OBJ_txt2obj accepts only a dotted numeric OID, not a name.
  std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> oid(OBJ_txt2obj(szOID, 1));
  const int at = oid ? X509_get_ext_by_OBJ(x.get(), oid.get(), -1) : -1;
  // An unknown extension or an unparseable OID returns success without touching the outputs.
  if (at < 0) KX_RETURN(0);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x.get(), at));
  // The raw bytes inside the extension's OCTET STRING go out through GiveBytes with the caller's
  // buffer and length.
  KX_RETURN(kx::GiveBytes(pbValue, pdwValueLen, ASN1_STRING_get0_data(v), static_cast<uint32_t>(ASN1_STRING_length(v))));
  KX_END;
}

}  // extern "C"
