/*
 * Signs and verifies data with the SM2 key through SKF sessions. Each signing path opens a
 * container, checks the PIN, takes an SM3 digest on the key (with Z of the exported public key and
 * the default ID, plain, or taken as given) and signs it with SKF_ECCSignData. The result is
 * encoded as base64, either in a short 64-byte form (the low halves of r and s) or as the whole
 * signature blob. Verification decodes such a text, rebuilds the blob from its low halves, takes
 * the Z digest and calls SKF_ECCVerify. An answer of "not logged in" clears the cached PIN where
 * the operation asks for it.
 */
#include "ZVSignFunction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVCertFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"
#include "include/Midvale.h"
#include "zvencode.h"

using namespace mid;

namespace {

// The default user ID of GM/T 0009.
const unsigned char kDefaultUserId[] = "1234567812345678";
// Sixteen, not sizeof, so the literal's terminating NUL is not hashed into Z.
constexpr ULONG kDefaultUserIdLen = 16;
// The largest decoded signature text.
constexpr size_t kSignatureInput = 256;

// Codes of the digest steps, which differ between the operations.
struct DigestCodes {
  uint32_t exportKey;  // export of the signing public key
  uint32_t initZ;      // digest initialisation with Z
  uint32_t initPlain;  // digest initialisation without Z
};
// Short codes serve SignData, ECCSignData and verification; blob codes serve SignDataCM; flag
// codes serve digestByFlags.
constexpr DigestCodes kShortCodes{kErrDigestInit, kErrDigestInit, kErrDigestInit};
constexpr DigestCodes kBlobCodes{kErrDigestInit, kErrExportPubKey, kErrDigestInit};
constexpr DigestCodes kFlagCodes{kErrDigestInit, kErrExportPubKey, kErrDigestInit};

// SM3 of data on the key: with Z of the signing key and the default ID,
// plain, or (neither) without a hash handle, which the digest step refuses.
uint32_t digestOnKey(SkfSession& s, bool withZ, bool plain, const unsigned char* data, uint32_t len,
                     unsigned char digest[kDigestSize], const DigestCodes& codes) {
  // Stays empty when neither withZ nor plain is set, so the digest step below fails with
  // SAR_INVALIDHANDLEERR and reports kErrDigest.
  SkfObjHandle hash;
  ULONG rv = 0;
  // withZ is tested first, so it wins when both flags are set.
  if (withZ) {
    ECCPUBLICKEYBLOB pub;
    rv = ExportEccBlob(s, 1, pub);
    if (rv != 0) return StepFailed(rv, codes.exportKey);
    rv = s.skf->SKF_DigestInit(s.dev.get(), SGD_SM3, &pub, kDefaultUserId, kDefaultUserIdLen, hash.put(s.skf));
    if (rv != 0) return StepFailed(rv, codes.initZ);
  } else if (plain) {
    rv = s.skf->SKF_DigestInit(s.dev.get(), SGD_SM3, nullptr, nullptr, 0, hash.put(s.skf));
    if (rv != 0) return StepFailed(rv, codes.initPlain);
  }
  ULONG n = kDigestSize;
  rv = hash ? s.skf->SKF_Digest(hash.get(), data, len, digest, &n) : SAR_INVALIDHANDLEERR;
  // A digest of any other length counts as a failure even if SKF_Digest returned 0.
  if (rv == 0 && n != kDigestSize) rv = SAR_FAIL;
  if (rv != 0) return StepFailed(rv, kErrDigest);
  MLOG(zvlog::D, 0, "hashData[%s]", HexOf(digest, kDigestSize).c_str());
  return 0;
}

// The digest by the hash flags (87 for flags that name no digest).
uint32_t digestByFlags(SkfSession& s, uint32_t flags, const unsigned char* data, uint32_t len,
                       unsigned char digest[kDigestSize]) {
  // Hashing on the key takes precedence over kDigestGiven when both bits are set.
  if (flags & kHashOnKey) return digestOnKey(s, flags & kWithZ, flags & kPlainSm3, data, len, digest, kFlagCodes);
  // A given digest is used only when it is exactly kDigestSize bytes and non-null; a 31-byte
  // input, or flags with neither bit, returns kInvalidParameter.
  if ((flags & kDigestGiven) && len == kDigestSize && data) {
    std::memcpy(digest, data, kDigestSize);
    MLOG(zvlog::D, 0, "hashData (no Hash)[%s]", HexOf(digest, kDigestSize).c_str());
    return 0;
  }
  return kInvalidParameter;
}

// What the answer "not logged in" of the signing step means to an operation.
enum class NotLoggedIn {
  kNeedPin,            // 0x2F000031
  kNeedPinClearCache,  // 0x2F000031, and the cached PIN is no longer right
  kSignFailed,         // 0x2F000064, as any other failure
};

// The signing step of every operation: SKF_ECCSignData over a digest with
// the open container. Failures become the last error and 0x2F000064, except
// "not logged in" as the operation says.
uint32_t signDigest(SkfSession& s, const unsigned char digest[kDigestSize], ECCSIGNATUREBLOB& sig,
                    NotLoggedIn notLoggedIn) {
  // Zeroed so that any bytes SKF_ECCSignData does not fill read as zero.
  std::memset(&sig, 0, sizeof sig);
  ULONG rv = s.skf->SKF_ECCSignData(s.con.get(), digest, kDigestSize, &sig);
  // With kSignFailed the answer falls through to StepFailed like any other error.
  if (rv == kSarNotLoggedIn && notLoggedIn != NotLoggedIn::kSignFailed) {
    MLOG(zvlog::E, rv, "SKF_ECCSignData SAR_USER_NOT_LOGGED_IN = 0x%08x", rv);
    if (notLoggedIn == NotLoggedIn::kNeedPinClearCache) ClearCachedPin();
    return kErrNeedPin;
  }
  return rv != 0 ? StepFailed(rv, kErrSign) : 0;
}

// Signing with the first container, SM3 with Z: pin null signs without a PIN.
uint32_t signFirstContainer(const char* pin, const unsigned char* data, uint32_t len, const DigestCodes& codes,
                            ECCSIGNATUREBLOB& sig, uint32_t* retry) {
  // Null data is allowed only with length 0, which digests the empty message.
  if (!data && len) return kInvalidParameter;
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  // Each later step runs only if all earlier ones returned 0; a null pin skips the PIN check.
  if (rv == 0 && pin) rv = VerifyAndCachePin(s, pin, retry);
  unsigned char digest[kDigestSize];
  if (rv == 0) rv = digestOnKey(s, true, false, data, len, digest, codes);
  // Where a PIN was just verified, "not logged in" means the cached one cannot be trusted, so the
  // cache is cleared; without a PIN the caller only needs to supply one.
  if (rv == 0) rv = signDigest(s, digest, sig, pin ? NotLoggedIn::kNeedPinClearCache : NotLoggedIn::kNeedPin);
  return rv;
}

// Writes 64 bytes: out[0..31] from r[32..63], then out[32..63] from s[32..63].
void shortForm(const ECCSIGNATUREBLOB& sig, unsigned char out[kShortSignatureSize]) {
  std::memcpy(out, sig.r + 32, 32);
  std::memcpy(out + 32, sig.s + 32, 32);
}

// A short signature as base64 into out, its length into *outLen.
void shortText(const unsigned char sig[kShortSignatureSize], char* out, uint32_t* outLen) {
  std::string text = zvencode::base64(sig, kShortSignatureSize);
  // CopyText caps what is written to ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE, while *outLen gets the full
  // length of the encoded text.
  CopyText(text, out, ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE);
  if (outLen) *outLen = static_cast<uint32_t>(text.size());
}

// A signature blob as base64, in lines or in one line.
void blobText(const ECCSIGNATUREBLOB& sig, bool lines, char* out) {
  // Encodes the blob's in-memory bytes as they lie, r followed by s.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sig);
  CopyText(lines ? zvencode::base64Lines(bytes, sizeof sig) : zvencode::base64(bytes, sizeof sig), out,
           ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE);
}

// A null text counts as empty, so null data signs or verifies the empty message.
size_t textLen(const char* text) { return text ? std::strlen(text) : 0; }

// A signature text that decodes to exactly one signature blob.
bool signatureBlob(const char* text, bool armour, std::vector<uint8_t>& blob) {
  if (!text || std::strlen(text) / 4 * 3 > kSignatureInput + 3) return false;
  // Armoured text goes through the PEM decoder, so headers and line breaks are accepted; plain
  // text must be bare base64.
  bool ok = armour ? zvencode::base64DecodePem(text, std::strlen(text), blob) : zvencode::base64Decode(text, blob);
  if (!ok) MLOG(zvlog::E, kInterfaceError, "Decode Base64 data Error, rv = 0x%08x", kInterfaceError);
  // A text that decodes to any size other than one signature blob is refused, without a log line.
  return ok && blob.size() == sizeof(ECCSIGNATUREBLOB);
}

}  // namespace

// A null pin becomes "", so the PIN check always runs here; only
// ZVSecMiddlewarePubFunc_ECCSignData signs without one.
uint32_t ZVSecMiddlewarePubFunc_SignData(const char* pin, const unsigned char* data, uint32_t len,
                                         unsigned char sig[kShortSignatureSize], uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignData");
  ECCSIGNATUREBLOB blob;
  uint32_t rv = signFirstContainer(pin ? pin : "", data, len, kShortCodes, blob, retry);
  if (rv == 0) shortForm(blob, sig);
  return trace.done(rv);
}

// Same path as SignData but keeps the whole blob and reports a failed public-key export under blob
// codes.
uint32_t ZVSecMiddlewarePubFunc_SignDataCM(const char* pin, const unsigned char* data, uint32_t len,
                                           ECCSIGNATUREBLOB& sig, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataCM");
  return trace.done(signFirstContainer(pin ? pin : "", data, len, kBlobCodes, sig, retry));
}

// Signs without a PIN check and with no retry count, relying on a login already held.
uint32_t ZVSecMiddlewarePubFunc_ECCSignData(const unsigned char* data, uint32_t len,
                                            unsigned char sig[kShortSignatureSize]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ECCSignData");
  ECCSIGNATUREBLOB blob;
  uint32_t rv = signFirstContainer(nullptr, data, len, kShortCodes, blob, nullptr);
  if (rv == 0) shortForm(blob, sig);
  return trace.done(rv);
}

// Signs with the device's SM2 container; the hash flags choose how the digest is taken.
uint32_t ZVSecMiddlewarePubFunc_SignDataByName(const char* device, const char* pin, uint32_t flags,
                                               const unsigned char* data, uint32_t len, ECCSIGNATUREBLOB& sig,
                                               uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataByName");
  if (!data && len) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  // A failed open is kept as the last error and returned as kErrOpenCon.
  if (rv != 0) {
    SetLastError(rv);
    return trace.done(kErrOpenCon);
  }
  rv = VerifyAndCachePin(s, pin, retry);
  unsigned char digest[kDigestSize];
  if (rv == 0) rv = digestByFlags(s, flags, data, len, digest);
  if (rv == 0) rv = signDigest(s, digest, sig, NotLoggedIn::kNeedPinClearCache);
  MLOG(zvlog::D, rv, "ZVSecMiddlewarePubFunc_SignDataByName Out rv = 0x%08x", rv);
  return trace.done(rv);
}

// Needs a session whose container is already open; no PIN is checked here.
uint32_t ZVSecMiddlewarePubFunc_SM3HashDataByKey(SkfSession& s, uint32_t flags, const unsigned char* data,
                                                 uint32_t len, unsigned char digest[kDigestSize]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SM3HashDataByKey");
  MLOG(zvlog::D, 0, "ulType = %d, 0x%08x", static_cast<int>(flags), flags);
  MLOG(zvlog::D, 0, "ulInLen = %d, 0x%08x", static_cast<int>(len), len);
  if (!data && len) return trace.done(kInvalidParameter);
  uint32_t rv = digestByFlags(s, flags, data, len, digest);
  if (rv == 0) MLOG_HEX(zvlog::D, digest, kDigestSize, "HashData");
  return trace.done(rv);
}

// "Not logged in" is reported as a signing failure and the cached PIN is left as is.
uint32_t ZVSecMiddlewarePubFunc_SignDataByCon(SkfSession& s, const unsigned char digest[kDigestSize],
                                              ECCSIGNATUREBLOB& sig) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataByCon");
  return trace.done(signDigest(s, digest, sig, NotLoggedIn::kSignFailed));
}

// blob has the whole blob layout; only bytes 32..63 (low r) and 96..127 (low s) are read.
uint32_t ZVSecMiddlewarePubFunc_VerifySignData(const unsigned char* data, uint32_t len,
                                               const unsigned char blob[sizeof(ECCSIGNATUREBLOB)]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_VerifySignData");
  if (!data && len) return trace.done(kInvalidParameter);
  // Only the low halves of r and s count, as the key signs 32-byte values.
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0, sizeof sig);
  // r occupies blob bytes 0..63 and s bytes 64..127, so their low halves start at 32 and 96.
  std::memcpy(sig.r + 32, blob + 32, 32);
  std::memcpy(sig.s + 32, blob + 96, 32);

  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  if (rv != 0) return trace.done(rv);
  ECCPUBLICKEYBLOB pub;
  ULONG srv = ExportEccBlob(s, 1, pub);
  if (srv != 0) return trace.done(StepFailed(srv, srv));
  unsigned char digest[kDigestSize];
  // Logs at most the first 64 bytes of the data.
  MLOG(zvlog::D, 0, "data[%s], dataLen[%d]", HexOf(data, len < 64 ? len : 64).c_str(), static_cast<int>(len));
  rv = digestOnKey(s, true, false, data, len, digest, kShortCodes);
  if (rv != 0) return trace.done(rv);
  srv = s.skf->SKF_ECCVerify(s.dev.get(), &pub, digest, kDigestSize, &sig);
  // A verify answering "not logged in" clears the cached PIN and asks for a new one.
  if (srv == kSarNotLoggedIn) {
    ClearCachedPin();
    return trace.done(kErrNeedPin);
  }
  return trace.done(srv != 0 ? StepFailed(srv, kErrVerifySign) : 0);
}


namespace op {

uint32_t ECCSignData(const char* pin, const unsigned char* data, uint32_t len, char* signature,
                     uint32_t* signatureLen, uint32_t* retry) {
  // Checked first so a missing buffer cannot use up a PIN try.
  if (!signature) return kInvalidParameter;  // before any PIN is spent
  MLOG(zvlog::D, 0, "ZVCtrl_ECCSignData Enter OK");
  unsigned char sig[kShortSignatureSize];
  uint32_t rv = ZVSecMiddlewarePubFunc_SignData(pin, data, len, sig, retry);
  if (rv == 0)
    shortText(sig, signature, signatureLen);
  else
    SetLastError(rv);
  MLOG(zvlog::D, rv, "SignData Out rv = 0x%08x", rv);
  return rv;
}

// Signs without a PIN, and on failure sets no last error, unlike ECCSignData.
uint32_t ECCSignDataEx(const unsigned char* data, uint32_t len, char* signature, uint32_t* signatureLen) {
  if (!signature) return kInvalidParameter;
  unsigned char sig[kShortSignatureSize];
  uint32_t rv = ZVSecMiddlewarePubFunc_ECCSignData(data, len, sig);
  if (rv == 0) shortText(sig, signature, signatureLen);
  return rv;
}

// data is a C string hashed without its NUL; the retry count stays local and is discarded.
uint32_t SignData_Pin(const char* pin, const char* data, char* signature) {
  if (!signature) return kInvalidParameter;  // before any PIN is spent
  ECCSIGNATUREBLOB sig;
  uint32_t retry = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_SignDataCM(pin, reinterpret_cast<const unsigned char*>(data),
                                                  static_cast<uint32_t>(textLen(data)), sig, &retry);
  if (rv == 0) blobText(sig, true, signature);
  return rv;
}

// The retry count is passed through to the caller; the signature blob is written as base64 in
// lines.
uint32_t SignDatByName_Pin(const char* device, uint32_t hashFlags, const char* pin, const char* data,
                           char* signature, uint32_t* retry) {
  if (!signature) return kInvalidParameter;  // before any PIN is spent
  MLOG(zvlog::D, 0, "SignDatByName_Pin type = 0x%08x", hashFlags);
  ECCSIGNATUREBLOB sig;
  uint32_t rv = ZVSecMiddlewarePubFunc_SignDataByName(device, pin, hashFlags, reinterpret_cast<const unsigned char*>(data),
                                                      static_cast<uint32_t>(textLen(data)), sig, retry);
  if (rv == 0)
    blobText(sig, true, signature);
  else
    SetLastError(rv);
  return rv;
}

// Signs with a named application and container, checking the PIN with
// ZVSecMiddlewarePubFunc_CheckUserPin and writing the blob as single-line base64.
uint32_t SignDataPinByContainer(const char* device, const char* app, const char* container, const char* pin,
                                uint32_t hashFlags, const unsigned char* data, uint32_t len, char* signature,
                                uint32_t* retry) {
  if (!signature) return kInvalidParameter;  // before any PIN is spent
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSpecContainer(device, app, container, s);
  if (rv == 0) {
    rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
    if (rv != 0) SetLastError(rv);
  }
  unsigned char digest[kDigestSize];
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_SM3HashDataByKey(s, hashFlags, data, len, digest);
  ECCSIGNATUREBLOB sig;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_SignDataByCon(s, digest, sig);
  if (rv == 0) blobText(sig, false, signature);
  return rv;
}

// Expects unarmoured base64; every failure, decode or verify, is reported as kErrVerifySign.
uint32_t VerifyECCSignature(const unsigned char* data, uint32_t len, const char* signature) {
  std::vector<uint8_t> blob;
  if (!signatureBlob(signature, false, blob)) return kErrVerifySign;
  uint32_t rv = ZVSecMiddlewarePubFunc_VerifySignData(data, len, blob.data());
  MLOG(zvlog::D, rv, "VerifySignData, rv = 0x%08x", rv);
  return rv == 0 ? 0 : kErrVerifySign;
}

// Returns the code and a verdict of 1 only when verification returned 0; a text that does not
// decode gives kErrVerifySign and 0.
mid::Outcome VerifySignData(const char* data, const char* signature) {
  std::vector<uint8_t> blob;
  if (!signatureBlob(signature, true, blob)) return {kErrVerifySign, 0};
  uint32_t rv = ZVSecMiddlewarePubFunc_VerifySignData(reinterpret_cast<const unsigned char*>(data),
                                                      static_cast<uint32_t>(textLen(data)), blob.data());
  return {rv, rv == 0 ? 1u : 0u};
}

}  // namespace op
