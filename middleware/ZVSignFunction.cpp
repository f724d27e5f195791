#include "ZVSignFunction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVCertFunction.h"
#include "ZVCtrlPubFunction.h"
#include "ZVPinFunction.h"

using namespace mid;

namespace {

// The default user ID of GM/T 0009.
const unsigned char kDefaultUserId[] = "1234567812345678";
constexpr ULONG kDefaultUserIdLen = 16;

// Codes of the digest steps, which differ between the operations.
struct DigestCodes {
  uint32_t exportKey;  // export of the signing public key
  uint32_t initZ;      // digest initialisation with Z
  uint32_t initPlain;  // digest initialisation without Z
};
constexpr DigestCodes kShortCodes{kErrDigestInit, kErrDigestInit, kErrDigestInit};
constexpr DigestCodes kBlobCodes{kErrDigestInit, kErrExportPubKey, kErrDigestInit};
constexpr DigestCodes kFlagCodes{kErrDigestInit, kErrExportPubKey, kErrDigestInit};

// SM3 of data on the key: with Z of the signing key and the default ID,
// plain, or (neither) without a hash handle, which the digest step refuses.
uint32_t digestOnKey(SkfSession& s, bool withZ, bool plain, const unsigned char* data, uint32_t len,
                     unsigned char digest[kDigestSize], const DigestCodes& codes) {
  SkfObjHandle hash;
  ULONG rv = 0;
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
  if (rv == 0 && n != kDigestSize) rv = SAR_FAIL;
  if (rv != 0) return StepFailed(rv, kErrDigest);
  MLOG(LOG_DEBUG, 0, "hashData[%s]", HexOf(digest, kDigestSize).c_str());
  return 0;
}

// The digest by the hash flags (87 for flags that name no digest).
uint32_t digestByFlags(SkfSession& s, uint32_t flags, const unsigned char* data, uint32_t len,
                       unsigned char digest[kDigestSize]) {
  if (flags & kHashOnKey) return digestOnKey(s, flags & kWithZ, flags & kPlainSm3, data, len, digest, kFlagCodes);
  if ((flags & kDigestGiven) && len == kDigestSize && data) {
    std::memcpy(digest, data, kDigestSize);
    MLOG(LOG_DEBUG, 0, "hashData (no Hash)[%s]", HexOf(digest, kDigestSize).c_str());
    return 0;
  }
  return kInvalidParameter;
}

// SKF_ECCSignData; "not logged in" gives 0x2F000031 (and clears the cached
// PIN when the operation keeps it).
uint32_t signDigest(SkfSession& s, const unsigned char digest[kDigestSize], ECCSIGNATUREBLOB& sig, bool keepsPin) {
  std::memset(&sig, 0, sizeof sig);
  ULONG rv = s.skf->SKF_ECCSignData(s.con.get(), digest, kDigestSize, &sig);
  if (rv == kSarNotLoggedIn) {
    MLOG(LOG_ERROR, rv, "SKF_ECCSignData SAR_USER_NOT_LOGGED_IN = 0x%08x", rv);
    if (keepsPin) ClearCachedPin();
    return kErrNeedPin;
  }
  return rv != 0 ? StepFailed(rv, kErrSign) : 0;
}

// Signing with the first container, SM3 with Z: pin null signs without a PIN.
uint32_t signFirstContainer(const char* pin, const unsigned char* data, uint32_t len, const DigestCodes& codes,
                            ECCSIGNATUREBLOB& sig, uint32_t* retry) {
  if (!data && len) return kInvalidParameter;
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  if (rv == 0 && pin) rv = VerifyAndCachePin(s, pin, retry);
  unsigned char digest[kDigestSize];
  if (rv == 0) rv = digestOnKey(s, true, false, data, len, digest, codes);
  if (rv == 0) rv = signDigest(s, digest, sig, pin != nullptr);
  return rv;
}

void shortForm(const ECCSIGNATUREBLOB& sig, unsigned char out[kShortSignatureSize]) {
  std::memcpy(out, sig.r + 32, 32);
  std::memcpy(out + 32, sig.s + 32, 32);
}

// The ECCCIPHERBLOB of a cipher form (at least 96 bytes).
std::vector<unsigned char> cipherBlobOf(const unsigned char* form, uint32_t len) {
  if (len < kCipherFormHeader) return {};
  ULONG cipherLen = len - kCipherFormHeader;
  ECCCIPHERBLOB head{};
  std::memcpy(head.XCoordinate + 32, form, 32);
  std::memcpy(head.YCoordinate + 32, form + 32, 32);
  std::memcpy(head.HASH, form + 64, 32);
  head.CipherLen = cipherLen;
  std::vector<unsigned char> buf(SKF_ECCCIPHERBLOB_HEADER_SIZE + static_cast<size_t>(cipherLen), 0);
  std::memcpy(buf.data(), &head, SKF_ECCCIPHERBLOB_HEADER_SIZE);
  std::memcpy(buf.data() + SKF_ECCCIPHERBLOB_HEADER_SIZE, form + kCipherFormHeader, cipherLen);
  return buf;
}

// SM2 encryption under the open container's public key (signFlag 0: the
// exchange key) into the cipher form; *outLen is out's capacity.
// Returns the raw SKF code, or 0x2F0000E2 / 87 of its own.
ULONG encryptToForm(SkfSession& s, const ECCPUBLICKEYBLOB& pub, const unsigned char* data, uint32_t len,
                    unsigned char* out, uint32_t* outLen) {
  std::vector<unsigned char> buf(SKF_ECCCIPHERBLOB_SIZE(len), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  ULONG rv = s.skf->SKF_ExtECCEncrypt(s.dev.get(), &pub, data, len, blob);
  if (rv != 0) return rv;
  ULONG cipherLen = blob->CipherLen;
  if (cipherLen > len) return SAR_FAIL;  // more than the library was given room for
  size_t need = kCipherFormHeader + cipherLen;
  if (!out || *outLen < need) {
    *outLen = static_cast<uint32_t>(need);
    return out ? kErrBufferTooSmall : 0;
  }
  std::memcpy(out, blob->XCoordinate + 32, 32);
  std::memcpy(out + 32, blob->YCoordinate + 32, 32);
  std::memcpy(out + 64, blob->HASH, 32);
  std::memcpy(out + kCipherFormHeader, buf.data() + SKF_ECCCIPHERBLOB_HEADER_SIZE, cipherLen);
  *outLen = static_cast<uint32_t>(need);
  return 0;
}

}  // namespace

uint32_t ZVSecMiddlewarePubFunc_SignData(const char* pin, const unsigned char* data, uint32_t len,
                                         unsigned char sig[kShortSignatureSize], uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignData");
  ECCSIGNATUREBLOB blob;
  uint32_t rv = signFirstContainer(pin ? pin : "", data, len, kShortCodes, blob, retry);
  if (rv == 0) shortForm(blob, sig);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SignDataCM(const char* pin, const unsigned char* data, uint32_t len,
                                           ECCSIGNATUREBLOB& sig, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataCM");
  return trace.done(signFirstContainer(pin ? pin : "", data, len, kBlobCodes, sig, retry));
}

uint32_t ZVSecMiddlewarePubFunc_ECCSignData(const unsigned char* data, uint32_t len,
                                            unsigned char sig[kShortSignatureSize]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ECCSignData");
  ECCSIGNATUREBLOB blob;
  uint32_t rv = signFirstContainer(nullptr, data, len, kShortCodes, blob, nullptr);
  if (rv == 0) shortForm(blob, sig);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SignDataByName(const char* device, const char* pin, uint32_t flags,
                                               const unsigned char* data, uint32_t len, ECCSIGNATUREBLOB& sig,
                                               uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataByName");
  if (!data && len) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  if (rv != 0) {
    SetLastError(rv);
    return trace.done(kErrOpenCon);
  }
  rv = VerifyAndCachePin(s, pin, retry);
  unsigned char digest[kDigestSize];
  if (rv == 0) rv = digestByFlags(s, flags, data, len, digest);
  if (rv == 0) rv = signDigest(s, digest, sig, true);
  MLOG(LOG_DEBUG, rv, "ZVSecMiddlewarePubFunc_SignDataByName Out rv = 0x%08x", rv);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SM3HashDataByKey(SkfSession& s, uint32_t flags, const unsigned char* data,
                                                 uint32_t len, unsigned char digest[kDigestSize]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SM3HashDataByKey");
  MLOG(LOG_DEBUG, 0, "ulType = %d, 0x%08x", static_cast<int>(flags), flags);
  MLOG(LOG_DEBUG, 0, "ulInLen = %d, 0x%08x", static_cast<int>(len), len);
  if (!data && len) return trace.done(kInvalidParameter);
  uint32_t rv = digestByFlags(s, flags, data, len, digest);
  if (rv == 0) MLOG_HEX(LOG_DEBUG, digest, kDigestSize, "HashData");
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SignDataByCon(SkfSession& s, const unsigned char digest[kDigestSize],
                                              ECCSIGNATUREBLOB& sig) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SignDataByCon");
  std::memset(&sig, 0, sizeof sig);
  ULONG rv = s.skf->SKF_ECCSignData(s.con.get(), digest, kDigestSize, &sig);
  return trace.done(rv != 0 ? StepFailed(rv, kErrSign) : 0);
}

uint32_t ZVSecMiddlewarePubFunc_VerifySignData(const unsigned char* data, uint32_t len,
                                               const unsigned char blob[sizeof(ECCSIGNATUREBLOB)]) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_VerifySignData");
  if (!data && len) return trace.done(kInvalidParameter);
  // Only the low halves of r and s count, as the key signs 32-byte values.
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0, sizeof sig);
  std::memcpy(sig.r + 32, blob + 32, 32);
  std::memcpy(sig.s + 32, blob + 96, 32);

  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  if (rv != 0) return trace.done(rv);
  ECCPUBLICKEYBLOB pub;
  ULONG srv = ExportEccBlob(s, 1, pub);
  if (srv != 0) return trace.done(StepFailed(srv, srv));
  unsigned char digest[kDigestSize];
  MLOG(LOG_DEBUG, 0, "data[%s], dataLen[%d]", HexOf(data, len < 64 ? len : 64).c_str(), static_cast<int>(len));
  rv = digestOnKey(s, true, false, data, len, digest, kShortCodes);
  if (rv != 0) return trace.done(rv);
  srv = s.skf->SKF_ECCVerify(s.dev.get(), &pub, digest, kDigestSize, &sig);
  if (srv == kSarNotLoggedIn) {
    ClearCachedPin();
    return trace.done(kErrNeedPin);
  }
  return trace.done(srv != 0 ? StepFailed(srv, kErrVerifySign) : 0);
}

uint32_t ZVSecMiddlewarePubFunc_EncDecDataSM2(uint32_t mode, const char* pin, const unsigned char* data,
                                              uint32_t len, unsigned char* out, uint32_t* outLen, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EncDecDataSM2");
  MLOG(LOG_DEBUG, 0, "type IN = 0x%08x", mode);
  if (!data || !out || !outLen) return trace.done(kInvalidParameter);
  if (mode != 1 && len < kCipherFormHeader) return trace.done(kErrInvalidInput);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  if (rv == 0) rv = VerifyAndCachePin(s, pin, retry);
  if (rv != 0) return trace.done(rv);
  ULONG srv;
  if (mode == 1) {
    ECCPUBLICKEYBLOB pub;
    srv = ExportEccBlob(s, 0, pub);
    if (srv != 0) return trace.done(StepFailed(srv, kErrExportPubKey));
    srv = encryptToForm(s, pub, data, len, out, outLen);
    if (srv == kErrBufferTooSmall) return trace.done(kErrBufferTooSmall);
    if (srv == 0) MLOG(LOG_DEBUG, 0, "objData OUT = %s", HexOf(out, *outLen < 128 ? *outLen : 128).c_str());
  } else {
    std::vector<unsigned char> blob = cipherBlobOf(data, len);
    ULONG n = *outLen;
    srv = s.skf->SKF_PrvKeyDecrypt(s.con.get(), SKF_KEYSPEC_EXCHANGE, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()),
                                   out, &n);
    if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
    // A short plain-text buffer is reported as by every export with a capacity.
    if (srv == SAR_BUFFER_TOO_SMALL) return trace.done(StepFailed(srv, kErrBufferTooSmall));
  }
  if (srv == kSarNotLoggedIn) return trace.done(kErrNeedPin);
  return trace.done(srv != 0 ? StepFailed(srv, kErrExtEncrypt) : 0);
}

uint32_t ZVSecMiddlewarePubFunc_SM2EncDecData(const char* device, uint32_t mode, const char* pin,
                                              const unsigned char* data, uint32_t len, unsigned char* out,
                                              uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SM2EncDecData");
  if (mode != 1 && mode != 2) return trace.done(0);
  if (!data || !outLen) return trace.done(kInvalidParameter);
  if (mode == 2 && len < kCipherFormHeader) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  if (rv != 0) return trace.done(rv);
  ULONG srv;
  if (mode == 1) {
    ECCPUBLICKEYBLOB pub;
    srv = ExportEccBlob(s, 0, pub);
    if (srv == 0) srv = encryptToForm(s, pub, data, len, out, outLen);
  } else {
    uint32_t retry = 0;
    srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, &retry);
    if (srv == 0) {
      std::vector<unsigned char> blob = cipherBlobOf(data, len);
      ULONG n = *outLen;
      srv = s.skf->SKF_ECCDecrypt(s.con.get(), reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &n);
      if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
    }
  }
  if (srv != 0 && srv != kErrBufferTooSmall) SetLastError(srv);
  return trace.done(srv);
}

uint32_t ZVSecMiddlewarePubFunc_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                              const unsigned char* key, const unsigned char* data, uint32_t len,
                                              unsigned char* out, uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SymEncDecData");
  MLOG(LOG_DEBUG, 0, "ulAlgId = 0x%08x", algId);
  if (!key || (!data && len) || !outLen) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  if (rv != 0) return trace.done(rv);
  if (mode != 1 && mode != 2) return trace.done(0);
  SkfObjHandle hKey;
  ULONG srv = s.skf->SKF_SetSymmKey(s.dev.get(), key, algId, hKey.put(s.skf));
  BLOCKCIPHERPARAM param;
  std::memset(&param, 0, sizeof param);
  param.PaddingType = SKF_PADDING_PKCS5;
  ULONG n = *outLen;
  if (srv == 0 && mode == 1) {
    srv = s.skf->SKF_EncryptInit(hKey.get(), param);
    if (srv == 0) srv = s.skf->SKF_Encrypt(hKey.get(), data, len, out, &n);
  } else if (srv == 0) {
    srv = s.skf->SKF_DecryptInit(hKey.get(), param);
    if (srv == 0) srv = s.skf->SKF_Decrypt(hKey.get(), data, len, out, &n);
  }
  // A short output buffer learns the length the library needs.
  if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
  if (srv != 0) SetLastError(srv);
  return trace.done(srv);
}

uint32_t ZVSecMiddlewarePubFunc_GenRandom(unsigned char* out, uint32_t len) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenRandom");
  MLOG(LOG_DEBUG, 0, "ZVSecMiddlewarePubFunc_GenRandom ulRandomLen  = 0x%08x", len);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf, true);
  std::string device;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(s.skf, device);
  if (rv == 0) rv = SkfConnectDevice(s, device.c_str());
  if (rv == 0) {
    ULONG srv = s.skf->SKF_GenRandom(s.dev.get(), out, len);
    if (srv != 0) {
      rv = StepFailed(srv, kErrGenRandom);
    } else {
      MLOG(LOG_DEBUG, 0, "strlen(szNameList) %d", static_cast<int>(device.size()));
      MLOG(LOG_DEBUG, 0, "DeviceName[%s]", device.c_str());
      KeepUnblockConnection(std::move(s.dev), device);
    }
  }
  MLOG(LOG_DEBUG, rv, "GetKeyRandom LEVEL!");
  return trace.done(rv);
}
