// The exported interface of the middleware. Every export runs under the
// process-wide export lock (MidState.h) and lets no exception out.
#include "include/Midvale.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>
#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVCtrlPubFunction.h"
#include "ZVCertFunction.h"
#include "ZVErrorMsg.h"
#include "ZVPinFunction.h"
#include "ZVSignFunction.h"
#include "zvencode.h"

using namespace mid;

namespace {

constexpr size_t kDeviceNameSize = 512;
constexpr size_t kSerialSize = 33;
constexpr size_t kKeyInfoSize = 256;
constexpr size_t kNameListSize = 512;
constexpr size_t kErrorMsgSize = 64;
constexpr size_t kSubjectSize = 1024;
constexpr size_t kTimeSize = 32;
constexpr size_t kCommonNameSize = 256;
constexpr size_t kSerialTextSize = 64;
constexpr size_t kShortKeyTextSize = 89;    // base64 of 64 bytes
constexpr size_t kPublicKeyTextSize = 420;  // base64 in lines of up to 260 bytes
constexpr size_t kShortSignatureTextSize = 89;  // base64 of 64 bytes
constexpr size_t kBlobSignatureTextSize = 180;  // base64 of 128 bytes, one line or in lines
constexpr size_t kSm2CipherBuffer = 3072;       // cipher form of ZVCtrl_ECCEncrypt
constexpr size_t kSm2CipherInput = 1024;        // decoded cipher text of ZVCtrl_ECCDncrypt
constexpr size_t kSignatureInput = 256;         // decoded signature texts
constexpr char kVersion[] = "1.0.24.7311";

// Exports whose operations this build does not carry yet answer this.
uint32_t notSupported(const char* name, uint32_t result = kErrNotSupported) {
  return RunExport([&] {
    OP_TRACE(trace, name);
    MLOG(LOG_ERROR, kErrNotSupported, "%s is not supported by this build", name);
    return trace.done(result);
  });
}

}  // namespace

#define MIDVALE_EXPORT extern "C" MIDVALE_API

// ---- Keys and devices ------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_EnumDevice(char* deviceName) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_EnumDevice");
    return trace.done(ZVSecMiddlewarePubFunc_GetDeviceName(0, deviceName, kDeviceNameSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetDeviceName(int index, char* deviceName) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetDeviceName");
    return trace.done(ZVSecMiddlewarePubFunc_GetDeviceName(index, deviceName, kDeviceNameSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetUserKeyNum(void) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetUserKeyNum");
    uint32_t count = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_GetUserKeyNum(&count);
    trace.done(rv);
    return rv != 0 ? rv : count;
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_IsPresent(void) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_IsPresent");
    uint32_t status = 2;
    uint32_t rv = ZVSecMiddlewarePubFunc_GetDevStatus(&status);
    trace.done(rv);
    return (rv == 0 && status == 1) ? 1u : 0u;
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeySerialNumber(char* serial) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetKeySerialNumber");
    return trace.done(ZVSecMiddlewarePubFunc_GetKeySerialNumberr(serial, kSerialSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeySerialByName(const char* device, char* serial) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetKeySerialByName");
    return trace.done(ZVSecMiddlewarePubFunc_GetKeySerialByName(device, serial, kSerialSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetKeyInfo");
    uint32_t rv;
    if (flags & 1) {
      char serial[kSerialSize] = {};
      rv = ZVSecMiddlewarePubFunc_GetKeySerialByName(device, serial, sizeof serial);
      if (rv == 0) {
        if (out) CopyText(serial, out, kKeyInfoSize);
        if (outLen) *outLen = static_cast<uint32_t>(std::strlen(serial));
      }
    } else if (flags & 2) {
      rv = ZVSecMiddlewarePubFunc_GetKeyInfo(device, flags, out, outLen, kKeyInfoSize);
    } else {
      MLOG(LOG_ERROR, kErrUnknown, "UKnown Parameter");
      return trace.done(kErrUnknown);
    }
    if (rv != 0) {
      rv = kErrDevInfo;
      MLOG_SETCODE(rv);
    }
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeyType(const char* device, uint32_t* keyType) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetKeyType");
    return trace.done(ZVSecMiddlewarePubFunc_GetKeyType(device, keyType));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SetKeyType(const char* device, uint32_t keyType) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SetKeyType");
    return trace.done(ZVSecMiddlewarePubFunc_SetKeyType(device, keyType));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SetKeyTypeByHighLevel");
    return trace.done(ZVSecMiddlewarePubFunc_SetKeyTypeByHighLevel(device, keyType, reserved));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetALLKeyTypeInfo(uint32_t* userKeyCount, uint32_t* adminKeyCount, char* firstUserKey,
                                                 char* firstAdminKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetALLKeyTypeInfo");
    return trace.done(GetAllKeyInfo(userKeyCount, adminKeyCount, firstUserKey, firstAdminKey));
  });
}

// ---- Applications and containers -------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_EnumApplication(char* appName) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_EnumApplication");
    return trace.done(ZVSecMiddlewarePubFunc_EnumApplication(appName, kNameListSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_CreateApplication(const char* appName, const char* adminPin, const char* userPin) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_CreateApplication");
    return trace.done(ZVSecMiddlewarePubFunc_CreateApplication(appName, adminPin, userPin));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteApplication(const char* appName, const char* userPin, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_DeleteApplication");
    return trace.done(ZVSecMiddlewarePubFunc_DeleteApplication(appName, userPin, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_CreateCon(const char* userPin, const char* containerName) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_CreateCon");
    return trace.done(ZVSecMiddlewarePubFunc_CreateCon(userPin, containerName));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteContainer(const char* device, const char* appName, const char* containerName,
                                               const char* userPin, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_DeleteContainer");
    MLOG(LOG_DEBUG, 0, "szDeviceName = %s", device ? device : "");
    MLOG(LOG_DEBUG, 0, "AppName = %s", appName ? appName : "");
    MLOG(LOG_DEBUG, 0, "ConName = %s", containerName ? containerName : "");
    SkfSession s;
    uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, appName, s);
    if (rv != 0) return trace.done(rv);
    rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), userPin, retryCount);
    if (rv != 0) {
      // Nothing is deleted without the user's PIN.
      SetLastError(rv);
      return trace.done(rv);
    }
    return trace.done(ZVSecMiddlewarePubFunc_DeleteContainer(s.skf, s.app.get(), containerName));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetContainerName(const char* device, const char* appName, char* names) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetContainerName");
    return trace.done(ZVSecMiddlewarePubFunc_GetContainerName(device, appName, names, kNameListSize));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetContainerNameList(char* names) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetContainerNameList");
    return trace.done(ZVSecMiddlewarePubFunc_GetContainerNameList(names, kNameListSize));
  });
}

// ---- PINs, device authentication, format ------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_ZVVerifyUserPin(const char* pin, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ZVVerifyUserPin");
    return trace.done(ZVSecMiddlewarePubFunc_VerifyPin(pin, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerificationPin(const char* pin, uint32_t reserved) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_VerificationPin");
    uint32_t retry = 0;
    return trace.done(ZVSecMiddlewarePubFunc_VerifyPin(pin, &retry));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerifyPinByName(const char* device, const char* pin, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_VerifyPinByName");
    return trace.done(ZVSecMiddlewarePubFunc_VerifyPinByName(device, pin, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ZVChangeUserPin(const char* oldPin, const char* newPin) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ZVChangeUserPin");
    uint32_t retry = 0;
    return trace.done(ZVSecMiddlewarePubFunc_ChangePin(oldPin, newPin, &retry));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ChangePinByName(const char* device, const char* oldPin, const char* newPin,
                                               uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ChangePinByName");
    return trace.done(ZVSecMiddlewarePubFunc_ChangePinByName(device, oldPin, newPin, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ClearCachePin(void) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ClearCachePin");
    return trace.done(ZVSecMiddlewarePubFunc_ClearCachePin());
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ZVGetUserPin(char* pin) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ZVGetUserPin");
    return trace.done(ZVSecMiddlewarePubFunc_DlgGetPin(pin));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_RemoteUnblockPin(const char* unblockCode, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_RemoteUnblockPin");
    return trace.done(ZVSecMiddlewarePubFunc_RemoteUnblockPin(unblockCode, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ClearSecureState(void) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ClearSecureState");
    return trace.done(ZVSecMiddlewarePubFunc_ClearSecureState());
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DevAuth(const char* authKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_DevAuth");
    return trace.done(ZVSecMiddlewarePubFunc_DevAuth(authKey));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_FormatDevice(const char* device, const char* oldAppName, const char* appName,
                                            const char* oldAdminPin, const char* adminPin, const char* userPin,
                                            uint32_t reserved) {
  (void)oldAppName;
  (void)oldAdminPin;
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_FormatDevice");
    return trace.done(ZVSecMiddlewarePubFunc_FormatDevice(device, appName, adminPin, userPin));
  });
}

// ---- Certificates and key pairs ---------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertData(uint32_t signFlag, unsigned char* cert, uint32_t* certLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertData");
    uint32_t rv = ZVSecMiddlewarePubFunc_GetUserCert(cert, certLen, signFlag);
    SetLastError(rv);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDataByConName(const char* containerName, uint32_t signFlag, unsigned char* cert,
                                                    uint32_t* certLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertDataByConName");
    return trace.done(ZVSecMiddlewarePubFunc_GetUserCertByConName(containerName, cert, certLen, signFlag));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDataByName(const char* device, uint32_t signFlag, unsigned char* cert,
                                                 uint32_t* certLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertDataByName");
    return trace.done(ZVSecMiddlewarePubFunc_GetUserCertByName(device, cert, certLen, signFlag));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetPubDataByConName(const char* containerName, uint32_t signFlag, unsigned char* blob,
                                                   uint32_t* blobLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetPubDataByConName");
    return trace.done(ZVSecMiddlewarePubFunc_GetUserPubByConName(containerName, signFlag, blob, blobLen));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_getPubKeyFromContainer(const char* device, const char* appName,
                                                      const char* containerName, uint32_t signFlag, char* pubKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_getPubKeyFromContainer");
    std::vector<unsigned char> key;
    uint32_t rv = ZVSecMiddlewarePubFunc_GetShortPubKey(device, appName, containerName, signFlag, key);
    if (rv == 0 && Base64Encode(key.data(), static_cast<int>(key.size()), pubKey, kShortKeyTextSize) != 0)
      rv = kErrDerToPem;
    return trace.done(rv);
  });
}

namespace {
// The subject text or validity of the encryption certificate of the first container.
uint32_t encryptionCertItem(uint32_t selector, const ItemOut& out, const ItemOut& out2 = ItemOut()) {
  std::vector<unsigned char> cert(kMaxCertSize);
  uint32_t len = kMaxCertSize;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetUserCert(cert.data(), &len, 0);
  if (rv != 0) {
    SetLastError(rv);
    return rv;
  }
  return ZVSecMiddlewarePubFunc_GetInfoFromCert(cert.data(), len, selector, out, out2);
}
}  // namespace

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDN(char* subject) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertDN");
    uint32_t len = kSubjectSize;
    return trace.done(encryptionCertItem(kItemSubject, ItemOut{subject, kSubjectSize, &len}));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDate(char* notBefore, char* notAfter) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertDate");
    uint32_t rv = encryptionCertItem(kItemValidity, ItemOut{notBefore, kTimeSize, nullptr},
                                     ItemOut{notAfter, kTimeSize, nullptr});
    if (rv != 0) SetLastError(rv);
    trace.done(rv);
    return rv == 0 ? 1u : 0u;
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCNFromCert(const unsigned char* cert, uint32_t certLen, char* cn) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCNFromCert");
    uint32_t rv =
        ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemCommonName, ItemOut{cn, kCommonNameSize, nullptr});
    SetLastError(rv);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetPubKeyFromCert(const unsigned char* cert, uint32_t certLen, unsigned char* pubKey,
                                                 uint32_t* pubKeyLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetPubKeyFromCert");
    if (!pubKeyLen) return trace.done(kInvalidParameter);
    uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemPublicKey,
                                                         ItemOut{pubKey, *pubKeyLen, pubKeyLen});
    MLOG(LOG_DEBUG, 0, "*pulPubKeyLen = %d,.0x%08x", static_cast<int>(*pubKeyLen), *pubKeyLen);
    SetLastError(rv);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetSerailFromCert(const unsigned char* cert, uint32_t certLen, char* serial) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetSerailFromCert");
    char text[kSerialTextSize] = {};
    uint32_t len = 0;
    uint32_t rv =
        ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, kItemSerial, ItemOut{text, sizeof text, &len});
    if (rv == 0 && serial) std::memcpy(serial, text, len);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector,
                                                   char* out, uint32_t* outLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetCertInfoFromCert");
    MLOG(LOG_DEBUG, 0, "ulType = %d", static_cast<int>(selector));
    if (out && !outLen) return trace.done(kInvalidParameter);
    // The length goes in as the capacity of out.
    const uint32_t cap = outLen ? *outLen : 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, selector, ItemOut{out, cap, outLen});
    MLOG(LOG_DEBUG, rv, "GetInfoFromCert [out] rv = 0x%08x", rv);
    if (outLen) MLOG(LOG_DEBUG, 0, "*pulCertInfoLen [out] *pulCertInfoLen = 0x%08x", *outLen);
    // Only the selectors that write a text into out are logged, and never
    // beyond the buffer: the others leave the caller's bytes as they were.
    if (rv == 0 && out && WritesText(selector))
      MLOG(LOG_DEBUG, 0, "strCertInfo = %.*s", static_cast<int>(strnlen(out, cap)), out);
    SetLastError(rv);
    return trace.done(rv);
  });
}

namespace {
// The public key as base64 in lines into out (420 bytes suffice).
uint32_t publicKeyText(uint32_t rv, const std::vector<unsigned char>& key, char* out) {
  if (rv != 0) return rv;
  uint32_t len = 0;
  if (Base64EncodeLines(key.data(), static_cast<int>(key.size()), out, &len, kPublicKeyTextSize, "", "") != 0)
    return kErrDerToPem;
  MLOG(LOG_DEBUG, 0, "strPublicKey = %s", out);
  return 0;
}
}  // namespace

MIDVALE_EXPORT uint32_t ZVCtrl_GenSM2SigKeyPair(const char* userPin, char* pubKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GenSM2SigKeyPair");
    std::vector<unsigned char> key;
    uint32_t retry = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_GenSM2SigKeyPair(key, userPin, &retry);
    if (rv == 0) MLOG(LOG_DEBUG, 0, "derPubKey = %s", HexOf(key.data(), key.size()).c_str());
    return trace.done(LockedWhenNoTries(publicKeyText(rv, key, pubKey), retry));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenSigKeyPairAndExportPubKey(const char* device, const char* appName,
                                                            const char* containerName, uint32_t keyType,
                                                            const char* userPin, char* pubKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GenSigKeyPairAndExportPubKey");
    std::vector<unsigned char> key;
    uint32_t retry = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_GenSigKeyPairAndExportPubKey(device, appName, containerName, keyType, key,
                                                                      userPin, &retry);
    return trace.done(LockedWhenNoTries(publicKeyText(rv, key, pubKey), retry));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenPkcs10CertRequest(char* request, const char* device, const char* appName,
                                                    const char* containerName, const char* userPin, const char*,
                                                    const char*, const char*, const char*, const char*, const char*,
                                                    uint32_t, uint32_t) {
  (void)request;  // no request is produced: the output stays as passed
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GenPkcs10CertRequest");
    return trace.done(ZVSecMiddlewarePubFunc_GenPkcs10CertRequest(device, appName, containerName, userPin));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ImportX509Cert(const char* device, const char* appName, const char* containerName,
                                              const char* userPin, uint32_t keyType, const char* encCert,
                                              const char* signCert, const char* wrappedKey,
                                              const char* encryptedPrivateKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ImportX509Cert");
    uint32_t retry = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_ImportCertAndKey(device, appName, containerName, keyType, encCert, signCert,
                                                          wrappedKey, encryptedPrivateKey, userPin, &retry);
    return trace.done(LockedWhenNoTries(rv, retry));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ImportEncKey(const char* device, const char* appName, const char* containerName,
                                            uint32_t keyType, const char* publicKey, const char* wrappedKey,
                                            const char* encryptedPrivateKey) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ImportEncKey");
    char pin[64] = {};
    CopyCachedPin(pin, sizeof pin);
    uint32_t retry = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_ImportEncKey(device, appName, containerName, keyType, publicKey, wrappedKey,
                                                      encryptedPrivateKey, pin, &retry);
    OPENSSL_cleanse(pin, sizeof pin);
    return trace.done(LockedWhenNoTries(rv, retry));
  });
}

// ---- Signing, verification, encryption -------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_ECCSignData(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                           char* signature, uint32_t* signatureLen, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ECCSignData");
    if (!signature) return trace.done(kInvalidParameter);  // before any PIN is spent
    MLOG(LOG_DEBUG, 0, "ZVCtrl_ECCSignData Enter OK");
    unsigned char sig[kShortSignatureSize];
    uint32_t rv = ZVSecMiddlewarePubFunc_SignData(userPin, data, dataLen, sig, retryCount);
    if (rv == 0) {
      std::string text = zvencode::base64(sig, sizeof sig);
      CopyText(text, signature, kShortSignatureTextSize);
      if (signatureLen) *signatureLen = static_cast<uint32_t>(text.size());
    } else {
      SetLastError(rv);
    }
    MLOG(LOG_DEBUG, rv, "SignData Out rv = 0x%08x", rv);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ECCSignDataEx(const unsigned char* data, uint32_t dataLen, char* signature,
                                             uint32_t* signatureLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ECCSignDataEx");
    if (!signature) return trace.done(kInvalidParameter);
    unsigned char sig[kShortSignatureSize];
    uint32_t rv = ZVSecMiddlewarePubFunc_ECCSignData(data, dataLen, sig);
    if (rv == 0) {
      std::string text = zvencode::base64(sig, sizeof sig);
      CopyText(text, signature, kShortSignatureTextSize);
      if (signatureLen) *signatureLen = static_cast<uint32_t>(text.size());
    }
    return trace.done(rv);
  });
}

namespace {
// A signature blob as base64 in lines (180 bytes suffice).
void blobText(const ECCSIGNATUREBLOB& sig, char* out) {
  CopyText(zvencode::base64Lines(reinterpret_cast<const uint8_t*>(&sig), sizeof sig), out, kBlobSignatureTextSize);
}
size_t textLen(const char* text) { return text ? std::strlen(text) : 0; }
}  // namespace

MIDVALE_EXPORT uint32_t ZVCtrl_SignData_Pin(uint32_t reserved, const char* userPin, const char* data, char* signature) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SignData_Pin");
    if (!signature) return trace.done(kInvalidParameter);  // before any PIN is spent
    ECCSIGNATUREBLOB sig;
    uint32_t retry = 0;
    uint32_t rv = ZVSecMiddlewarePubFunc_SignDataCM(userPin, reinterpret_cast<const unsigned char*>(data),
                                                    static_cast<uint32_t>(textLen(data)), sig, &retry);
    if (rv == 0) blobText(sig, signature);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SignDatByName_Pin(const char* device, uint32_t hashFlags, const char* userPin,
                                                 const char* data, char* signature, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SignDatByName_Pin");
    if (!signature) return trace.done(kInvalidParameter);  // before any PIN is spent
    MLOG(LOG_DEBUG, 0, "SignDatByName_Pin type = 0x%08x", hashFlags);
    ECCSIGNATUREBLOB sig;
    uint32_t rv = ZVSecMiddlewarePubFunc_SignDataByName(device, userPin, hashFlags,
                                                        reinterpret_cast<const unsigned char*>(data),
                                                        static_cast<uint32_t>(textLen(data)), sig, retryCount);
    if (rv == 0)
      blobText(sig, signature);
    else
      SetLastError(rv);
    return trace.done(rv);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SignDataPinByContainer(const char* device, const char* appName,
                                                      const char* containerName, const char* userPin,
                                                      uint32_t hashFlags, const unsigned char* data, uint32_t dataLen,
                                                      char* signature, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SignDataPinByContainer");
    if (!signature) return trace.done(kInvalidParameter);  // before any PIN is spent
    SkfSession s;
    uint32_t rv = ZVSecMiddlewarePubFunc_OpenSpecContainer(device, appName, containerName, s);
    if (rv == 0) {
      rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), userPin, retryCount);
      if (rv != 0) SetLastError(rv);
    }
    unsigned char digest[kDigestSize];
    if (rv == 0) rv = ZVSecMiddlewarePubFunc_SM3HashDataByKey(s, hashFlags, data, dataLen, digest);
    ECCSIGNATUREBLOB sig;
    if (rv == 0) rv = ZVSecMiddlewarePubFunc_SignDataByCon(s, digest, sig);
    if (rv == 0)
      CopyText(zvencode::base64(reinterpret_cast<const uint8_t*>(&sig), sizeof sig), signature,
               kBlobSignatureTextSize);
    return trace.done(rv);
  });
}

namespace {
// A signature text that decodes to exactly one signature blob.
bool signatureBlob(const char* text, bool armour, std::vector<uint8_t>& blob) {
  if (!text || std::strlen(text) / 4 * 3 > kSignatureInput + 3) return false;
  bool ok = armour ? zvencode::base64DecodePem(text, std::strlen(text), blob) : zvencode::base64Decode(text, blob);
  if (!ok) MLOG(LOG_ERROR, kInterfaceError, "Decode Base64 data Error, rv = 0x%08x", kInterfaceError);
  return ok && blob.size() == sizeof(ECCSIGNATUREBLOB);
}
}  // namespace

MIDVALE_EXPORT uint32_t ZVCtrl_VerifyECCSignature(const unsigned char* data, uint32_t dataLen, const char* signature,
                                                  uint32_t reserved) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_VerifyECCSignature");
    std::vector<uint8_t> blob;
    if (!signatureBlob(signature, false, blob)) return trace.done(kErrVerifySign);
    uint32_t rv = ZVSecMiddlewarePubFunc_VerifySignData(data, dataLen, blob.data());
    MLOG(LOG_DEBUG, rv, "VerifySignData, rv = 0x%08x", rv);
    return trace.done(rv == 0 ? 0 : kErrVerifySign);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerifySignData(uint32_t reserved, const char* data, const char* signature) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_VerifySignData");
    std::vector<uint8_t> blob;
    if (!signatureBlob(signature, true, blob)) return 0u;
    uint32_t rv = ZVSecMiddlewarePubFunc_VerifySignData(reinterpret_cast<const unsigned char*>(data),
                                                        static_cast<uint32_t>(textLen(data)), blob.data());
    trace.done(rv);
    return rv == 0 ? 1u : 0u;
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ECCEncrypt(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                          char* cipher, uint32_t* cipherLen, uint32_t* retryCount) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ECCEncrypt");
    if (!cipher) return trace.done(kInvalidParameter);
    if (dataLen > kSm2CipherBuffer - kCipherFormHeader) return trace.done(kErrInvalidInput);
    std::vector<unsigned char> form(kSm2CipherBuffer);
    uint32_t formLen = kSm2CipherBuffer;
    uint32_t rv = ZVSecMiddlewarePubFunc_EncDecDataSM2(1, userPin, data, dataLen, form.data(), &formLen, retryCount);
    if (rv != 0) {
      SetLastError(rv);
      return trace.done(rv);
    }
    std::string text = zvencode::base64Lines(form.data(), formLen);
    std::memcpy(cipher, text.c_str(), text.size() + 1);
    if (cipherLen) *cipherLen = static_cast<uint32_t>(text.size());
    return trace.done(0);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ECCDncrypt(const char* userPin, const char* cipher, uint32_t reserved,
                                          unsigned char* plain, uint32_t* plainLen, uint32_t* retryCount) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_ECCDncrypt");
    std::vector<uint8_t> form;
    if (!cipher || !zvencode::base64DecodePem(cipher, std::strlen(cipher), form)) {
      SetLastError(kInterfaceError);
      return trace.done(kInterfaceError);
    }
    // One rule for every cipher text that cannot be a cipher form, empty ones too.
    if (form.size() < kCipherFormHeader || form.size() > kSm2CipherInput) return trace.done(kErrInvalidInput);
    // The failing step has set the last error to its raw code.
    return trace.done(ZVSecMiddlewarePubFunc_EncDecDataSM2(0, userPin, form.data(), static_cast<uint32_t>(form.size()),
                                                           plain, plainLen, retryCount));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SM2EncDecData(const char* device, uint32_t mode, const char* userPin,
                                             const unsigned char* data, uint32_t dataLen, unsigned char* out,
                                             uint32_t* outLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SM2EncDecData");
    return trace.done(ZVSecMiddlewarePubFunc_SM2EncDecData(device, mode, userPin, data, dataLen, out, outLen));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                             const unsigned char* key, uint32_t reserved, const unsigned char* data,
                                             uint32_t dataLen, unsigned char* out, uint32_t* outLen) {
  (void)reserved;
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_SymEncDecData");
    return trace.done(ZVSecMiddlewarePubFunc_SymEncDecData(device, mode, algId, key, data, dataLen, out, outLen));
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenRandom(unsigned char* out, uint32_t len) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GenRandom");
    return trace.done(ZVSecMiddlewarePubFunc_GenRandom(out, len));
  });
}

// ---- Errors and version ----------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen) {
  return RunExport([&] {
    OP_TRACE(trace, "ZVCtrl_GetErrorMsg");
    GetErrorMsgText(code, message, messageLen, kErrorMsgSize);
    if (message) MLOG(LOG_DEBUG, 0, "pErrorMsg = %.63s", message);
    return trace.done(0);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetLastErrMsg(void* reserved) {
  (void)reserved;
  return RunExport([] { return LastError(); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetVersionInfo(char* version) {
  return RunExport([&] {
    MLOG(LOG_INFO, 0, "#####################%s IN#####################", "ZVCtrl_GetVersionInfo");
    if (version) std::memcpy(version, kVersion, sizeof kVersion);
    MLOG(LOG_INFO, 0, "#####################%s OT#####################", "ZVCtrl_GetVersionInfo");
    return 0u;
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_WebExecute(uint32_t, uint32_t, uint32_t, uint32_t) {
  return RunExport([] {
    OP_TRACE(trace, "ZVCtrl_WebExecute");
    return trace.done(0);
  });
}

// ---- Operations not carried by this build yet -------------------------------

#define MIDVALE_NOT_YET(name, params) \
  MIDVALE_EXPORT uint32_t name params { return notSupported(#name); }

MIDVALE_NOT_YET(ZVCtrl_CreateFile, (const char*, const char*, const char*, uint32_t, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_DeleteFile, (const char*, const char*, const char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_WriteFile, (const char*, const char*, const char*, const unsigned char*, uint32_t, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_ReadFile, (const char*, const char*, unsigned char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_GetFileInfo, (const char*, const char*, struct Struct_FILEATTRIBUTE*))
MIDVALE_NOT_YET(ZVCtrl_EnumFiles, (const char*, char*))
MIDVALE_NOT_YET(ZVCtrl_WriteSeal, (const char*, const char*, int, const char*, const char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_GetSealList, (const char*, char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_GetSeal, (const char*, const char*, char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_DeleteSeal, (const char*, const char*, const char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_WriteTKFile, (const char*, const char*, const char*, uint32_t, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_ReadTKFile, (const char*, const char*, char*, uint32_t*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_GetTKRemainNum, (const char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_DeleteTKFile, (const char*, const char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_WritePkcs12, (const char*, const char*, uint32_t, uint32_t))
MIDVALE_NOT_YET(ZVCtrl_GetInfoFromPkcs12File, (const char*, const char*, uint32_t, char*, uint32_t*))
MIDVALE_NOT_YET(ZVCtrl_ChangePinPkcs12, (const char*, const char*, const char*, uint32_t))
MIDVALE_NOT_YET(ZVCtrl_Pkcs12Sign, (const char*, const char*, const unsigned char*, uint32_t, uint32_t, char*))
MIDVALE_NOT_YET(ZVCtrl_EncFile, (const char*, uint32_t, const char*, const char*, const char*))
MIDVALE_NOT_YET(ZVCtrl_DecFile, (const char*, uint32_t, const char*, const char*, const char*))
MIDVALE_NOT_YET(ZVCtrl_EncSignFile, (const char*, uint32_t, const char*, const char*, const char*, unsigned char*))
MIDVALE_NOT_YET(ZVCtrl_DecVerifyFile,
                (const char*, uint32_t, const char*, const char*, const char*, const unsigned char*, uint32_t))
MIDVALE_NOT_YET(ZVCtrl_WebPutFile, (const char*, const char*, const char*))
MIDVALE_NOT_YET(ZVCtrl_WebGetFile, (const char*, const char*, uint32_t))
MIDVALE_NOT_YET(ZVCtrl_GetLocalFilePath, (char*))
MIDVALE_NOT_YET(ZVCtrl_ReadLocalFile, (const char*, uint32_t, char*, uint32_t*))

// Exports whose result is 1 for success report failure with 0.

