/*
 * Reads items out of DER certificates with OpenSSL and drives SKF device calls to export
 * certificates and public keys from containers, generate RSA or SM2 signing key pairs, and import
 * certificates with encrypted key pairs. Each device operation opens a local SkfSession through
 * one of the open helpers, then calls the SKF function table in s.skf on the opened application or
 * container, so the session lasts only for that call. Certificate items pass through parseCert,
 * certItem and put, which copy into ItemOut buffers after a capacity check and report the needed
 * length. Key imports decode base64 inputs with decodeInput, pass RSA blobs as they are or build
 * an ENVELOPEDKEYBLOB for SM2, and wipe the private-key bytes afterwards. The op functions wrap
 * these calls, set the last error, base64-encode public keys and pass the PIN retry count to
 * LockedWhenNoTries.
 */
#include "ZVCertFunction.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVSkfSession.h"
#include "ZVPinFunction.h"
#include "zvencode.h"

using namespace mid;

namespace {

// Longest value kept from one name entry; longer values are cut to this many bytes.
constexpr size_t kMaxNameValue = 255;
// Upper bound on the joined subject text built by subjectText.
constexpr size_t kMaxSubjectText = 1023;
// Fixed buffer size for SKF_ExportPublicKey; the blob is trimmed to the length the device reports.
constexpr size_t kPubBlobSize = 512;
// Decoded sizes of the base64 inputs of the imports.
constexpr size_t kMaxKeyInput = 2048;
// The SM2 wrapped session key: X (32) || Y (32) || cipher (16) || hash (32).
constexpr size_t kWrappedSm2KeySize = 112;
// Size of the cbEncryptedPriKey field; shorter encrypted keys are right-aligned in it.
constexpr size_t kSm2PrivateField = 64;

// Deleter that lets unique_ptr release a parsed certificate with X509_free on every return path.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Wraps the bytes in a read-only memory BIO and parses one DER certificate into x; x is empty when
// parsing fails.
uint32_t parseCert(const unsigned char* cert, uint32_t len, X509Ptr& x) {
  // BIO_new_mem_buf takes an int length, so larger inputs are rejected before the cast.
  if (len > INT_MAX) return kErrBio;
  BIO* bio = BIO_new_mem_buf(cert, static_cast<int>(len));
  if (!bio) return kErrBio;
  x.reset(d2i_X509_bio(bio, nullptr));
  BIO_free(bio);
  return x ? 0 : kErrCertParse;
}

// Writes n bytes (and a NUL when nul is set) into o; with setLen the length
// is written as lenValue. A buffer too small gives 0x2F0000E2 and the
// needed length.
uint32_t put(const ItemOut& o, const void* data, size_t n, bool nul, bool setLen, size_t lenValue) {
  // With nul set, a 4-byte text needs 5 bytes: cap 4 gives kErrBufferTooSmall with *len = 5.
  size_t need = n + (nul ? 1 : 0);
  // The capacity is checked only when a buffer is given; a null buffer only receives the length,
  // which makes length queries possible.
  if (o.buf && need > o.cap) {
    if (o.len) *o.len = static_cast<uint32_t>(need);
    return kErrBufferTooSmall;
  }
  if (o.buf) {
    if (n) std::memcpy(o.buf, data, n);
    if (nul) static_cast<char*>(o.buf)[n] = '\0';
  }
  // Callers choose whether the length is reported: text items report size + 1, binary items their
  // byte count, and common name and validity report nothing.
  if (setLen && o.len) *o.len = static_cast<uint32_t>(lenValue);
  return 0;
}

// NUL-terminated copy whose reported length includes the NUL, so "O=x" reports 4.
uint32_t putText(const ItemOut& o, const std::string& text) {
  return put(o, text.data(), text.size(), true, true, text.size() + 1);
}

// The first entry of nid in the name, as stored, at most 255 bytes.
bool nameEntry(X509_NAME* name, int nid, std::string& value) {
  // A start position of -1 searches from the first entry, so only the first matching entry is
  // read.
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return false;
  const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  size_t n = static_cast<size_t>(ASN1_STRING_length(d));
  // Raw ASN.1 bytes are copied without any character-set conversion.
  value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), n < kMaxNameValue ? n : kMaxNameValue);
  return true;
}

// Joins C, O, OU, CN and T in that fixed order and skips missing entries; with only C and CN
// present the text is "C=..., CN=..., " because the separator is dropped only after T.
std::string subjectText(X509_NAME* name) {
  static const struct {
    int nid;
    const char* label;
  } parts[] = {{NID_countryName, "C="}, {NID_organizationName, "O="}, {NID_organizationalUnitName, "OU="},
               {NID_commonName, "CN="}, {NID_title, "T="}};
  std::string text, v;
  for (const auto& p : parts) {
    if (!nameEntry(name, p.nid, v)) continue;
    text += p.label + v;
    if (p.nid != NID_title) text += ", ";
  }
  // The cut is by bytes and may fall inside a multi-byte value.
  if (text.size() > kMaxSubjectText) text.resize(kMaxSubjectText);
  return text;
}

// Returns the time exactly as stored (UTCTime or GeneralizedTime text) without reformatting; a
// null time gives an empty string.
std::string timeText(const ASN1_TIME* t) {
  return t ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                         static_cast<size_t>(ASN1_STRING_length(t)))
           : std::string();
}

// Whether the selector writes a NUL-terminated text into out.
bool writesText(uint32_t selector) {
  // Used only for logging, so that a buffer filled by a binary or out2-only item is never printed
  // as text.
  switch (selector) {
    case kItemCommonName:
    case kItemValidity:
    case kItemSubject:
    case kItemOrg:
    case kItemUnit:
    case kItemSerial: return true;
    default: return false;
  }
}

// Dispatches on the selector; selectors it does not handle return 0 and write nothing.
uint32_t certItem(X509* x, uint32_t selector, const ItemOut& out, const ItemOut& out2) {
  X509_NAME* name = X509_get_subject_name(x);
  std::string v;
  switch (selector) {
    case kItemPublicKey: {
      // For an SM2 key this is the uncompressed point (0x04, X, Y), whose last 64 bytes
      // buildEnvelope takes as X || Y.
      const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
      if (!key) return kErrCertParse;
      size_t n = static_cast<size_t>(ASN1_STRING_length(key));
      return put(out, ASN1_STRING_get0_data(key), n, false, true, n);
    }
    case kItemCommonName:
      // The common name is written NUL-terminated, but its length is not reported.
      if (!name || !nameEntry(name, NID_commonName, v)) return kErrCertItem;
      return put(out, v.data(), v.size(), true, false, 0);
    case kItemValidity: {
      std::string from = timeText(X509_get0_notBefore(x)), to = timeText(X509_get0_notAfter(x));
      uint32_t rv = put(out, from.data(), from.size(), true, false, 0);
      // notAfter goes to out2 only after notBefore fits in out; an empty out2 silently receives
      // nothing.
      return rv != 0 ? rv : put(out2, to.data(), to.size(), true, false, 0);
    }
    case kItemSignature: {
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, x);
      size_t n = sig ? static_cast<size_t>(ASN1_STRING_length(sig)) : 0;
      // The signature value goes to out2, not out; an absent signature writes zero bytes and
      // reports length 0.
      return put(out2, sig ? ASN1_STRING_get0_data(sig) : nullptr, n, false, true, n);
    }
    case kItemSigAlg:
      // Only logs the algorithm NID; the caller's buffers are left untouched and the call
      // succeeds.
      MLOG(zvlog::D, 0, "signature algorithm nid = %d", X509_get_signature_nid(x));
      return 0;
    case kItemSubject:
      if (!name) return kInterfaceError;
      return putText(out, subjectText(name));
    case kItemOrg:
    case kItemUnit: {
      if (!name) return kErrCertParse;
      bool org = selector == kItemOrg;
      // A missing entry still succeeds with an empty text, reported as length 1 for its NUL.
      std::string text = nameEntry(name, org ? NID_organizationName : NID_organizationalUnitName, v)
                             ? (org ? "O=" : "OU=") + v
                             : std::string();
      MLOG(zvlog::D, 0, org ? "organizationName[%s]" : "organizationalUnitName[%s]", v.c_str());
      return putText(out, text);
    }
    case kItemSerial: {
      const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
      // A zero-length serial is treated as unreadable rather than encoded as an empty text.
      if (!sn || ASN1_STRING_length(sn) <= 0) {
        MLOG(zvlog::E, kErrCertItem, "GetCertSerial Error");
        return kErrCertItem;
      }
      std::string text = zvencode::hex(ASN1_STRING_get0_data(sn), static_cast<size_t>(ASN1_STRING_length(sn)));
      MLOG(zvlog::D, 0, "serial number[%s]", text.c_str());
      return putText(out, text);
    }
    default:
      return 0;
  }
}

// *len goes in as the capacity of out; it is updated only on success, so a failing export leaves
// the caller's value as it was.
uint32_t exportCert(SkfSession& s, uint32_t signFlag, unsigned char* out, uint32_t* len) {
  if (!len) return kInvalidParameter;
  ULONG n = *len;
  ULONG rv = s.skf->SKF_ExportCertificate(s.con.get(), signFlag ? TRUE : FALSE, out, &n);
  if (rv != 0) return StepFailed(rv, kErrExportCert);
  *len = n;
  return 0;
}

// Base64 (plain or armoured) of at most maxBytes: 0, badCode when it does
// not decode, 0x2F0000E5 when it is longer. Empty and null texts give no bytes.
uint32_t decodeInput(const char* text, size_t maxBytes, uint32_t badCode, std::vector<unsigned char>& out) {
  out.clear();
  if (!text || !*text) return 0;
  size_t len = std::strlen(text);
  // A cheap bound before decoding: 2740 characters give 2740 / 4 * 3 = 2055, above 2048 + 3, and
  // are rejected. The +3 allows for padding, and the exact size is checked after decoding.
  if (len / 4 * 3 > maxBytes + 3 || len > UINT32_MAX) return kErrInvalidInput;
  if (!zvencode::base64DecodePem(text, len, out)) {
    SetLastError(kInterfaceError);
    return badCode;
  }
  // Armoured text may decode to fewer bytes than estimated, so the decoded size is the final
  // check.
  return out.size() > maxBytes ? kErrInvalidInput : 0;
}

// A null pointer and an empty string both count as absent.
bool given(const char* text) { return text && *text; }

// The enveloped key pair: the wrapped SM4 key (X || Y || cipher || hash),
// the private key encrypted under it, and the public key (its last 64
// bytes are X || Y). Every length is checked before it is read.
uint32_t buildEnvelope(const std::vector<unsigned char>& wrapped, const std::vector<unsigned char>& encPriv,
                       const std::vector<unsigned char>& pub, std::vector<unsigned char>& env) {
  // For wrapped, 112 covers X, Y, the 16-byte cipher and the hash; pub must hold at least X || Y.
  if (wrapped.size() < kWrappedSm2KeySize || encPriv.empty() || encPriv.size() > kSm2PrivateField ||
      pub.size() < 64)
    return kErrInvalidInput;
  const ULONG cipherLen = 16;
  // The blob starts zeroed, so the unused upper 32 bytes of each 64-byte coordinate field and the
  // left padding of the private key stay zero.
  env.assign(SKF_ENVELOPEDKEYBLOB_SIZE(cipherLen), 0);
  auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  e->Version = 1;
  e->ulSymmAlgID = SGD_SM4_ECB;
  e->ulBits = 256;
  // Right-aligns the key: 32 encrypted bytes land at offsets 32..63 of the 64-byte field.
  std::memcpy(e->cbEncryptedPriKey + kSm2PrivateField - encPriv.size(), encPriv.data(), encPriv.size());
  e->PubKey.BitLen = 256;
  // X and Y go into the low 32 bytes of the 64-byte fields, as the SKF blobs expect for 256-bit
  // keys.
  std::memcpy(e->PubKey.XCoordinate + 32, pub.data() + pub.size() - 64, 32);
  std::memcpy(e->PubKey.YCoordinate + 32, pub.data() + pub.size() - 32, 32);
  ECCCIPHERBLOB* c = &e->ECCCipherBlob;
  std::memcpy(c->XCoordinate + 32, wrapped.data(), 32);
  std::memcpy(c->YCoordinate + 32, wrapped.data() + 32, 32);
  // In wrapped the hash follows the 16 cipher bytes, so it starts at 64 + 16 = 80.
  std::memcpy(c->HASH, wrapped.data() + 80, 32);
  c->CipherLen = cipherLen;
  // The cipher bytes follow the ECCCIPHERBLOB header inside the enlarged buffer, because the
  // blob's cipher field extends past the struct; the buffer was sized for cipherLen bytes there.
  std::memcpy(env.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + SKF_ECCCIPHERBLOB_HEADER_SIZE,
              wrapped.data() + 64, cipherLen);
  return 0;
}

// The RSA or SM2 key-pair import; the raw SKF result (or 0x2F0000E5).
uint32_t importKeyPair(SkfSession& s, uint32_t keyType, const std::vector<unsigned char>& wrapped,
                       const std::vector<unsigned char>& encPriv, const std::vector<unsigned char>& pub) {
  // Key types 1 and 2 are RSA; the wrapped key and encrypted private key go to the device
  // unchanged. Any other type is treated as SM2.
  if (keyType == 1 || keyType == 2)
    return s.skf->SKF_ImportRSAKeyPair(s.con.get(), SGD_SM1_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                       encPriv.data(), static_cast<ULONG>(encPriv.size()));
  std::vector<unsigned char> env;
  if (uint32_t rv = buildEnvelope(wrapped, encPriv, pub, env)) return rv;
  uint32_t rv = s.skf->SKF_ImportECCKeyPair(s.con.get(), reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data()));
  // The envelope holds the encrypted private key, so it is wiped after the call whatever the
  // result.
  OPENSSL_cleanse(env.data(), env.size());
  return rv;
}

// Copies both whole 64-byte coordinate fields, giving 128 bytes with the leading padding of each.
void fullForm(const ECCPUBLICKEYBLOB& blob, std::vector<unsigned char>& key) {
  key.assign(blob.XCoordinate, blob.XCoordinate + sizeof blob.XCoordinate);
  key.insert(key.end(), blob.YCoordinate, blob.YCoordinate + sizeof blob.YCoordinate);
}

}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector,
                                                const ItemOut& out, const ItemOut& out2) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetInfoFromCert");
  X509Ptr x;
  uint32_t rv = parseCert(cert, certLen, x);
  if (rv == 0) rv = certItem(x.get(), selector, out, out2);
  return trace.done(rv);
}

namespace {
// Opens a container with open and exports one of its certificates.
template <class Open>
uint32_t userCert(const char* name, Open open, unsigned char* out, uint32_t* len, uint32_t signFlag) {
  OP_TRACE(trace, name);
  SkfSession s;
  uint32_t rv = open(s);
  if (rv == 0) rv = exportCert(s, signFlag, out, len);
  return trace.done(rv);
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetUserCert(unsigned char* out, uint32_t* len, uint32_t signFlag) {
  return userCert("ZVSecMiddlewarePubFunc_GetUserCert",
                  [](SkfSession& s) { return ZVSecMiddlewarePubFunc_OpenContainer(s); }, out, len, signFlag);
}

uint32_t ZVSecMiddlewarePubFunc_GetUserCertByConName(const char* container, unsigned char* out, uint32_t* len,
                                                     uint32_t signFlag) {
  return userCert("ZVSecMiddlewarePubFunc_GetUserCertByConName",
                  [container](SkfSession& s) { return ZVSecMiddlewarePubFunc_OpenSM2SetConName(container, s); }, out,
                  len, signFlag);
}

uint32_t ZVSecMiddlewarePubFunc_GetUserCertByName(const char* device, unsigned char* out, uint32_t* len,
                                                  uint32_t signFlag) {
  return userCert("ZVSecMiddlewarePubFunc_GetUserCertByName",
                  [device](SkfSession& s) { return ZVSecMiddlewarePubFunc_OpenSM2Container(device, s); }, out, len,
                  signFlag);
}

uint32_t ZVSecMiddlewarePubFunc_GetUserPubByConName(const char* container, uint32_t signFlag, unsigned char* out,
                                                    uint32_t* len) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetUserPubByConName");
  // A null len is rejected before any device is opened.
  if (!len) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2SetConName(container, s);
  if (rv != 0) return trace.done(rv);
  // *len is the capacity in and the blob length out; it changes only on success.
  ULONG n = *len;
  ULONG srv = s.skf->SKF_ExportPublicKey(s.con.get(), signFlag ? TRUE : FALSE, out, &n);
  if (srv != 0) return trace.done(StepFailed(srv, kErrExportCert));
  *len = n;
  return trace.done(0);
}

// The blob is resized to the reported length, capped at 512, so callers get exactly the exported
// bytes.
uint32_t ZVSecMiddlewarePubFunc_ExportPubKey(SkfSession& s, uint32_t signFlag, std::vector<unsigned char>& blob) {
  MLOG(zvlog::D, 0, "bSign =  %d", static_cast<int>(signFlag));
  blob.assign(kPubBlobSize, 0);
  ULONG n = kPubBlobSize;
  ULONG rv = s.skf->SKF_ExportPublicKey(s.con.get(), signFlag ? TRUE : FALSE, blob.data(), &n);
  if (rv == 0) blob.resize(n < kPubBlobSize ? n : kPubBlobSize);
  return rv;
}

// Fails with SAR_FAIL when the device returns fewer bytes than an ECCPUBLICKEYBLOB, so the memcpy
// never reads past the export.
uint32_t ExportEccBlob(SkfSession& s, uint32_t signFlag, ECCPUBLICKEYBLOB& blob) {
  std::vector<unsigned char> raw;
  ULONG rv = ZVSecMiddlewarePubFunc_ExportPubKey(s, signFlag, raw);
  if (rv == 0 && raw.size() < sizeof blob) rv = SAR_FAIL;
  if (rv == 0) std::memcpy(&blob, raw.data(), sizeof blob);
  return rv;
}

uint32_t ExportEccPublicKey(SkfSession& s, uint32_t signFlag, ECCPUBLICKEYBLOB& blob) {
  ULONG type = 0;
  // The container type is checked first, so RSA containers are refused before any export is
  // attempted.
  ULONG rv = s.skf->SKF_GetContainerType(s.con.get(), &type);
  if (rv != 0) return StepFailed(rv, kErrExportPubKey);
  if (type != CONTAINER_TYPE_ECC) {
    MLOG(zvlog::E, kErrExportPubKey, "container type %u holds no SM2 keys", type);
    return kErrExportPubKey;
  }
  // A failing export is the library's own answer.
  rv = ExportEccBlob(s, signFlag, blob);
  return rv != 0 ? StepFailed(rv, rv) : 0;
}

uint32_t ZVSecMiddlewarePubFunc_GetShortPubKey(const char* device, const char* app, const char* container,
                                               uint32_t signFlag, std::vector<unsigned char>& key) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetShortPubKey");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSpecContainer(device, app, container, s);
  if (rv != 0) return trace.done(rv);
  ECCPUBLICKEYBLOB blob;
  rv = ExportEccPublicKey(s, signFlag, blob);
  if (rv != 0) return trace.done(rv);
  // The short form takes bytes 32..63 of each coordinate field, where 256-bit SM2 coordinates sit:
  // 32 bytes of X followed by 32 of Y.
  key.assign(blob.XCoordinate + 32, blob.XCoordinate + 64);
  key.insert(key.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  return trace.done(0);
}

// A new SM2 signing key pair in the open container; its public key in the
// full form. The raw SKF code.
static ULONG GenSm2SignKey(SkfSession& s, std::vector<unsigned char>& key) {
  ECCPUBLICKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  ULONG srv = s.skf->SKF_GenECCKeyPair(s.con.get(), SGD_SM2_1, &blob);
  if (srv == 0) fullForm(blob, key);
  return srv;
}

// Connects, opens the first application, verifies the PIN, then uses the first existing container
// or creates one named "SM2" when there are none.
uint32_t ZVSecMiddlewarePubFunc_GenSM2SigKeyPair(std::vector<unsigned char>& key, const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenSM2SigKeyPair");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s, true);
  if (rv == 0) rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrOpenApp);
  if (rv != 0) return trace.done(rv);
  // retry receives the count from the PIN check for the caller's LockedWhenNoTries.
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  if (srv != 0) return trace.done(StepFailed(srv, kErrVerifyPin));
  std::vector<std::string> cons;
  srv = SkfListContainers(s.skf, s.app.get(), cons);
  if (srv != 0) return trace.done(StepFailed(srv, kErrEnumCon));
  if (cons.empty()) {
    srv = s.skf->SKF_CreateContainer(s.app.get(), "SM2", s.con.put(s.skf));
    if (srv != 0) return trace.done(StepFailed(srv, kErrEnumCon));
  } else {
    srv = s.skf->SKF_OpenContainer(s.app.get(), cons.front().c_str(), s.con.put(s.skf));
    if (srv != 0) return trace.done(StepFailed(srv, kErrOpenCon));
  }
  srv = GenSm2SignKey(s, key);
  return trace.done(srv != 0 ? StepFailed(srv, kErrGenSm2) : 0);
}

// The PIN is verified only when one is given; a new container named container (empty when null) is
// created, so an existing name makes SKF_CreateContainer fail.
uint32_t ZVSecMiddlewarePubFunc_GenSigKeyPairAndExportPubKey(const char* device, const char* app,
                                                             const char* container, uint32_t keyType,
                                                             std::vector<unsigned char>& key, const char* pin,
                                                             uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenSigKeyPairAndExportPubKey");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  if (rv == 0 && given(pin)) rv = VerifyAndCachePin(s, pin, retry);
  if (rv != 0) return trace.done(rv);
  ULONG srv = s.skf->SKF_CreateContainer(s.app.get(), container ? container : "", s.con.put(s.skf));
  if (srv != 0) return trace.done(StepFailed(srv, kErrCreateCon));
  if (keyType == 1 || keyType == 2) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    // Key type 1 gives a 1024-bit RSA key and type 2 a 2048-bit key.
    srv = s.skf->SKF_GenRSAKeyPair(s.con.get(), keyType == 1 ? 1024 : 2048, &blob);
    if (srv != 0) return trace.done(StepFailed(srv, kErrGenRsa));
    // The whole modulus array is copied, so a 1024-bit key keeps the array's unused bytes.
    key.assign(blob.Modulus, blob.Modulus + sizeof blob.Modulus);
    key.insert(key.end(), blob.PublicExponent, blob.PublicExponent + sizeof blob.PublicExponent);
    return trace.done(0);
  }
  srv = GenSm2SignKey(s, key);
  return trace.done(srv != 0 ? StepFailed(srv, kErrGenSm2) : 0);
}

// Only opens the application and checks the PIN; container is ignored, and even after a correct
// PIN the result is kErrPkcs10.
uint32_t ZVSecMiddlewarePubFunc_GenPkcs10CertRequest(const char* device, const char* app, const char* container,
                                                     const char* pin) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenPkcs10CertRequest");
  (void)container;
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  if (rv != 0) return trace.done(rv);
  uint32_t retry = 0;
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, &retry);
  if (srv != 0) {
    rv = StepFailed(srv, kErrVerifyPin);
  } else {
    // No request can be produced here: the container is left as it is.
    rv = kErrPkcs10;
  }
  MLOG(zvlog::D, rv, "GenPkcs10CertRequest OUT, dwRet = 0x%08x", rv);
  return trace.done(rv);
}

// Imports the key pair only when both wrappedKey and encryptedPrivateKey are given, then the
// encryption and signing certificates that are given.
uint32_t ZVSecMiddlewarePubFunc_ImportCertAndKey(const char* device, const char* app, const char* container,
                                                 uint32_t keyType, const char* encCert, const char* signCert,
                                                 const char* wrappedKey, const char* encryptedPrivateKey,
                                                 const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ImportCertAndKey");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer1(device, app, container, s);
  if (rv == 0 && given(pin)) rv = VerifyAndCachePin(s, pin, retry);
  if (rv != 0) return trace.done(rv);

  std::vector<unsigned char> wrapped, encPriv, cert;
  if (given(wrappedKey) && given(encryptedPrivateKey)) {
    rv = decodeInput(wrappedKey, kMaxKeyInput, kInterfaceError, wrapped);
    if (rv == 0) rv = decodeInput(encryptedPrivateKey, kMaxKeyInput, kInterfaceError, encPriv);
    // For SM2 the public key for the envelope is read from the decoded encryption certificate.
    if (rv == 0) rv = decodeInput(encCert, kMaxCertSize, kInterfaceError, cert);
    // Sized to the largest certificate so the public-key bytes always fit, then trimmed to pubLen.
    std::vector<unsigned char> pub(kMaxCertSize);
    uint32_t pubLen = 0;
    if (rv == 0 && keyType != 1 && keyType != 2) {
      rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert.data(), static_cast<uint32_t>(cert.size()), kItemPublicKey,
                                                  ItemOut{pub.data(), pub.size(), &pubLen});
      pub.resize(pubLen);
    }
    if (rv == 0) {
      rv = importKeyPair(s, keyType, wrapped, encPriv, pub);
      // Device failures become the last error; kErrInvalidInput from buildEnvelope does not.
      if (rv != 0 && rv != kErrInvalidInput) SetLastError(rv);
    }
    // Runs on success and failure alike, so the decoded private key never outlives this block.
    OPENSSL_cleanse(encPriv.data(), encPriv.size());
    if (rv != 0) return trace.done(rv);
  }
  const struct {
    const char* text;
    BOOL signFlag;
  } certs[] = {{encCert, FALSE}, {signCert, TRUE}};
  // The encryption certificate is imported before the signing one; a failure on the second returns
  // after the first has already been stored.
  for (const auto& c : certs) {
    if (!given(c.text)) continue;
    // cert is reused; decodeInput clears it first.
    rv = decodeInput(c.text, kMaxCertSize, kInterfaceError, cert);
    if (rv != 0) return trace.done(rv);
    rv = s.skf->SKF_ImportCertificate(s.con.get(), c.signFlag, cert.data(), static_cast<ULONG>(cert.size()));
    if (rv != 0) return trace.done(StepFailed(rv, rv));
  }
  return trace.done(0);
}

// Unlike ImportCertAndKey, the public key comes from publicKey rather than from a certificate, and
// no certificate is imported.
uint32_t ZVSecMiddlewarePubFunc_ImportEncKey(const char* device, const char* app, const char* container,
                                             uint32_t keyType, const char* publicKey, const char* wrappedKey,
                                             const char* encryptedPrivateKey, const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ImportEncKey");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer1(device, app, container, s);
  if (rv == 0 && given(pin)) rv = VerifyAndCachePin(s, pin, retry);
  std::vector<unsigned char> pub, wrapped, encPriv;
  if (rv == 0) rv = decodeInput(publicKey, kMaxKeyInput, kErrPemToDer, pub);
  // With either key text missing the call ends here with the result so far, which is 0 after a
  // good PIN and public key.
  if (rv != 0 || !given(wrappedKey) || !given(encryptedPrivateKey)) return trace.done(rv);
  rv = decodeInput(wrappedKey, kMaxKeyInput, kErrPemToDer, wrapped);
  if (rv == 0) rv = decodeInput(encryptedPrivateKey, kMaxKeyInput, kErrPemToDer, encPriv);
  if (rv == 0) {
    rv = importKeyPair(s, keyType, wrapped, encPriv, pub);
    // Device failures are reported as kErrImportKey, not as the raw SKF code.
    if (rv != 0 && rv != kErrInvalidInput) rv = StepFailed(rv, kErrImportKey);
  }
  OPENSSL_cleanse(encPriv.data(), encPriv.size());
  return trace.done(rv);
}

namespace op {

// The last error is set even on success, to 0.
uint32_t GetCertData(uint32_t signFlag, unsigned char* cert, uint32_t* certLen) {
  uint32_t rv = ZVSecMiddlewarePubFunc_GetUserCert(cert, certLen, signFlag);
  SetLastError(rv);
  return rv;
}

// Fails with kErrDerToPem when the 64-byte short key does not encode into
// ZVCTRL_SHORT_KEY_TEXT_SIZE.
uint32_t getPubKeyFromContainer(const char* device, const char* app, const char* container, uint32_t signFlag,
                                char* pubKey) {
  std::vector<unsigned char> key;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetShortPubKey(device, app, container, signFlag, key);
  if (rv == 0 && Base64Encode(key.data(), static_cast<int>(key.size()), pubKey, ZVCTRL_SHORT_KEY_TEXT_SIZE) != 0)
    rv = kErrDerToPem;
  return rv;
}

namespace {
// The subject text or validity of the encryption certificate of the first container.
uint32_t encryptionCertItem(uint32_t selector, const ItemOut& out, const ItemOut& out2 = ItemOut()) {
  // signFlag 0 selects the encryption certificate of the container opened by
  // ZVSecMiddlewarePubFunc_GetUserCert.
  std::vector<unsigned char> cert(kMaxCertSize);
  uint32_t len = kMaxCertSize;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetUserCert(cert.data(), &len, 0);
  if (rv != 0) {
    SetLastError(rv);
    return rv;
  }
  return ZVSecMiddlewarePubFunc_GetInfoFromCert(cert.data(), len, selector, out, out2);
}

// The public key as base64 in lines into out.
uint32_t publicKeyText(uint32_t rv, const std::vector<unsigned char>& key, char* out) {
  // Passes an earlier failure straight through, so callers can chain the key generation and its
  // encoding in one expression.
  if (rv != 0) return rv;
  uint32_t len = 0;
  if (Base64EncodeLines(key.data(), static_cast<int>(key.size()), out, &len, ZVCTRL_PUBLIC_KEY_TEXT_SIZE, "", "") != 0)
    return kErrDerToPem;
  MLOG(zvlog::D, 0, "strPublicKey = %s", out);
  return 0;
}
}  // namespace

// A subject longer than ZVCTRL_SUBJECT_SIZE including its NUL gives kErrBufferTooSmall.
uint32_t GetCertDN(char* subject) {
  uint32_t len = ZVCTRL_SUBJECT_SIZE;
  return encryptionCertItem(kItemSubject, ItemOut{subject, ZVCTRL_SUBJECT_SIZE, &len});
}

// The second value of the Outcome is 1 on success and 0 on failure.
mid::Outcome GetCertDate(char* notBefore, char* notAfter) {
  uint32_t rv = encryptionCertItem(kItemValidity, ItemOut{notBefore, ZVCTRL_CERT_TIME_SIZE, nullptr},
                                   ItemOut{notAfter, ZVCTRL_CERT_TIME_SIZE, nullptr});
  if (rv != 0) SetLastError(rv);
  return {rv, rv == 0 ? 1u : 0u};
}

// No length pointer is passed, so a too-small buffer gives the error without the needed length.
uint32_t GetCNFromCert(const unsigned char* cert, uint32_t certLen, char* cn) {
  uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemCommonName,
                                                       ItemOut{cn, ZVCTRL_COMMON_NAME_SIZE, nullptr});
  SetLastError(rv);
  return rv;
}

// *pubKeyLen is the capacity of pubKey in and the key length out, or the needed length when it
// does not fit.
uint32_t GetPubKeyFromCert(const unsigned char* cert, uint32_t certLen, unsigned char* pubKey, uint32_t* pubKeyLen) {
  if (!pubKeyLen) return kInvalidParameter;
  uint32_t rv =
      ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemPublicKey, ItemOut{pubKey, *pubKeyLen, pubKeyLen});
  MLOG(zvlog::D, 0, "*pulPubKeyLen = %d,.0x%08x", static_cast<int>(*pubKeyLen), *pubKeyLen);
  SetLastError(rv);
  return rv;
}

// len includes the NUL, so the terminator is copied too: serial bytes 0x12 0x34 give "1234" and 5
// bytes. serial must hold ZVCTRL_CERT_SERIAL_SIZE bytes.
uint32_t GetSerailFromCert(const unsigned char* cert, uint32_t certLen, char* serial) {
  char text[ZVCTRL_CERT_SERIAL_SIZE] = {};
  uint32_t len = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemSerial, ItemOut{text, sizeof text, &len});
  if (rv == 0 && serial) std::memcpy(serial, text, len);
  return rv;
}

// With out null and outLen given, nothing is written, and selectors that report a length act as a
// length query. Only out is passed, so items bound for out2 (the signature, notAfter) are not
// written.
uint32_t GetCertInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector, char* out,
                             uint32_t* outLen) {
  MLOG(zvlog::D, 0, "ulType = %d", static_cast<int>(selector));
  if (out && !outLen) return kInvalidParameter;
  // The length goes in as the capacity of out.
  const uint32_t cap = outLen ? *outLen : 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, selector, ItemOut{out, cap, outLen});
  MLOG(zvlog::D, rv, "GetInfoFromCert [out] rv = 0x%08x", rv);
  if (outLen) MLOG(zvlog::D, 0, "*pulCertInfoLen [out] *pulCertInfoLen = 0x%08x", *outLen);
  // Only the selectors that write a text into out are logged, and never
  // beyond the buffer: the others leave the caller's bytes as they were.
  if (rv == 0 && out && writesText(selector))
    MLOG(zvlog::D, 0, "strCertInfo = %.*s", static_cast<int>(strnlen(out, cap)), out);
  SetLastError(rv);
  return rv;
}

// retry comes from the PIN check and decides, with the result, what LockedWhenNoTries returns.
uint32_t GenSM2SigKeyPair(const char* pin, char* pubKey) {
  std::vector<unsigned char> key;
  uint32_t retry = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_GenSM2SigKeyPair(key, pin, &retry);
  if (rv == 0) MLOG(zvlog::D, 0, "derPubKey = %s", HexOf(key.data(), key.size()).c_str());
  // The public key is the 128-byte full form, encoded in lines into pubKey.
  return LockedWhenNoTries(publicKeyText(rv, key, pubKey), retry);
}

uint32_t GenSigKeyPairAndExportPubKey(const char* device, const char* app, const char* container, uint32_t keyType,
                                      const char* pin, char* pubKey) {
  std::vector<unsigned char> key;
  uint32_t retry = 0;
  uint32_t rv =
      ZVSecMiddlewarePubFunc_GenSigKeyPairAndExportPubKey(device, app, container, keyType, key, pin, &retry);
  return LockedWhenNoTries(publicKeyText(rv, key, pubKey), retry);
}

uint32_t ImportX509Cert(const char* device, const char* app, const char* container, const char* pin,
                        uint32_t keyType, const char* encCert, const char* signCert, const char* wrappedKey,
                        const char* encryptedPrivateKey) {
  uint32_t retry = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_ImportCertAndKey(device, app, container, keyType, encCert, signCert,
                                                        wrappedKey, encryptedPrivateKey, pin, &retry);
  // retry stays 0 when no PIN is given, since the PIN is then never checked.
  return LockedWhenNoTries(rv, retry);
}

uint32_t ImportEncKey(const char* device, const char* app, const char* container, uint32_t keyType,
                      const char* publicKey, const char* wrappedKey, const char* encryptedPrivateKey) {
  // The buffer starts zeroed, so when nothing is copied into it the PIN is empty and verification
  // is skipped.
  char pin[64] = {};
  CopyCachedPin(pin, sizeof pin);
  uint32_t retry = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_ImportEncKey(device, app, container, keyType, publicKey, wrappedKey,
                                                    encryptedPrivateKey, pin, &retry);
  // The PIN copy is wiped before returning, whatever the result.
  OPENSSL_cleanse(pin, sizeof pin);
  return LockedWhenNoTries(rv, retry);
}

}  // namespace op
