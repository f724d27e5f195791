// The exported interface of the middleware: one line per export, each
// through the export frame (MidExport.h). The operations live in the files
// of their topic.
//
// Names of the inner operations, one rule:
// - op::<Name> is the work of export ZVCtrl_<Name> (same name) where it is
//   more than one call. It takes no trace of its own: its lines fall inside
//   the export's entry and exit lines. (Another operation needing the same
//   work may call it.)
// - ZVSecMiddlewarePubFunc_<Name> is every other inner operation: the ones an
//   export calls alone and the ones op:: bodies and other operations share.
//   One that traces its entry and exit does so under this same name, so a
//   name in the log is the name in the code.
// So ZVCtrl_X calls either one inner operation (most often
// ZVSecMiddlewarePubFunc_X) or op::X, which may build on
// ZVSecMiddlewarePubFunc_X. The state accessors (MidState.h) are not
// operations and keep their plain names.
#include "include/Midvale.h"

#include "MidExport.h"
#include "ZVCertFunction.h"
#include "ZVChallengeFunction.h"
#include "ZVCipherFunction.h"
#include "ZVContainerFunction.h"
#include "ZVDeviceFunction.h"
#include "ZVErrorMsg.h"
#include "ZVFileCryptFunction.h"
#include "ZVFileFunction.h"
#include "ZVLocalFileFunction.h"
#include "ZVPinFunction.h"
#include "ZVSealFunction.h"
#include "ZVSignFunction.h"
#include "ZVSoftCertFunction.h"
#include "ZVWebFunction.h"

using namespace mid;

// extern "C" keeps each ZVCtrl_ name unmangled, so C callers and dynamic symbol lookup find the
// export under exactly that name. MIDVALE_API comes from the public header and is added to every
// export below.
#define MIDVALE_EXPORT extern "C" MIDVALE_API

// ---- Keys and devices ------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_EnumDevice(char* deviceName) {
  // Enumerating devices is the same as naming the device at index 0, so only the first device's
  // name comes back. deviceName must hold ZVCTRL_DEVICE_NAME_SIZE bytes, because the caller gives
  // no capacity.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetDeviceName(0, deviceName, ZVCTRL_DEVICE_NAME_SIZE); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetDeviceName(int index, char* deviceName) {
  // index is passed on unchecked, so any range rule belongs to the inner operation. The buffer
  // capacity is the same fixed constant as in ZVCtrl_EnumDevice.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetDeviceName(index, deviceName, ZVCTRL_DEVICE_NAME_SIZE); });
}

// There are no parameters, so the lambda captures nothing. Whatever op::GetUserKeyNum returns is
// handed to Export as the result.
MIDVALE_EXPORT uint32_t ZVCtrl_GetUserKeyNum(void) { return Export([] { return op::GetUserKeyNum(); }); }

MIDVALE_EXPORT uint32_t ZVCtrl_IsPresent(void) { return Export([] { return op::IsPresent(); }); }

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeySerialNumber(char* serial) {
  // serial must have room for ZVCTRL_KEY_SERIAL_SIZE bytes, since that constant, not a
  // caller-given length, is the capacity passed on.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetKeySerialNumberr(serial, ZVCTRL_KEY_SERIAL_SIZE); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeySerialByName(const char* device, char* serial) {
  // Uses the same fixed serial capacity as ZVCtrl_GetKeySerialNumber, but the caller names the
  // device.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetKeySerialByName(device, serial, ZVCTRL_KEY_SERIAL_SIZE); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen) {
  // Unlike the fixed-size exports, the length of out travels in outLen rather than in a constant.
  // flags passes through unchanged.
  return Export([&] { return op::GetKeyInfo(device, flags, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetKeyType(const char* device, uint32_t* keyType) {
  return Export([&] { return ZVSecMiddlewarePubFunc_GetKeyType(device, keyType); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SetKeyType(const char* device, uint32_t keyType) {
  return Export([&] { return ZVSecMiddlewarePubFunc_SetKeyType(device, keyType); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved) {
  // reserved is passed on to the inner operation rather than dropped, unlike the reserved
  // arguments of most exports below.
  return Export([&] { return ZVSecMiddlewarePubFunc_SetKeyTypeByHighLevel(device, keyType, reserved); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetALLKeyTypeInfo(uint32_t* userKeyCount, uint32_t* adminKeyCount, char* firstUserKey,
                                                 char* firstAdminKey) {
  // The four output pointers are all handed to op::GetALLKeyTypeInfo. Neither name buffer comes
  // with a capacity, so its size is whatever that operation assumes.
  return Export([&] { return op::GetALLKeyTypeInfo(userKeyCount, adminKeyCount, firstUserKey, firstAdminKey); });
}

// ---- Applications and containers -------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_EnumApplication(char* appName) {
  // appName receives a list bounded by ZVCTRL_NAME_LIST_SIZE, the same capacity the container-name
  // exports use.
  return Export([&] { return ZVSecMiddlewarePubFunc_EnumApplication(appName, ZVCTRL_NAME_LIST_SIZE); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_CreateApplication(const char* appName, const char* adminPin, const char* userPin) {
  return Export([&] { return ZVSecMiddlewarePubFunc_CreateApplication(appName, adminPin, userPin); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteApplication(const char* appName, const char* userPin, uint32_t* retryCount) {
  // retryCount is handed over as given. Whether null is accepted is decided by the inner
  // operation.
  return Export([&] { return ZVSecMiddlewarePubFunc_DeleteApplication(appName, userPin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_CreateCon(const char* userPin, const char* containerName) {
  // Only the user PIN and container name are given; the device and application are not named here,
  // unlike ZVCtrl_DeleteContainer.
  return Export([&] { return ZVSecMiddlewarePubFunc_CreateCon(userPin, containerName); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteContainer(const char* device, const char* appName, const char* containerName,
                                               const char* userPin, uint32_t* retryCount) {
  return Export([&] { return op::DeleteContainer(device, appName, containerName, userPin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetContainerName(const char* device, const char* appName, char* names) {
  // device and appName select where to look, and names gets the list at the fixed
  // ZVCTRL_NAME_LIST_SIZE capacity.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetContainerName(device, appName, names, ZVCTRL_NAME_LIST_SIZE); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetContainerNameList(char* names) {
  // With no device or application arguments, where to list from is left to the inner operation.
  // The capacity is again ZVCTRL_NAME_LIST_SIZE.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetContainerNameList(names, ZVCTRL_NAME_LIST_SIZE); });
}

// ---- PINs, device authentication, format ------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_ZVVerifyUserPin(const char* pin, uint32_t* retryCount) {
  // Both PIN-verification exports share one inner operation. This one passes retryCount through
  // for the tries left.
  return Export([&] { return ZVSecMiddlewarePubFunc_VerifyPin(pin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerificationPin(const char* pin, uint32_t /*reserved*/) {
  // The reserved word is dropped and nullptr goes in for the retry count, so a caller of this
  // export gets no tries-left value. The inner operation has to accept a null retry pointer for
  // this call to work.
  return Export([&] { return ZVSecMiddlewarePubFunc_VerifyPin(pin, nullptr); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerifyPinByName(const char* device, const char* pin, uint32_t* retryCount) {
  // The caller names the device, and the PIN and retry output pass on unchanged.
  return Export([&] { return ZVSecMiddlewarePubFunc_VerifyPinByName(device, pin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ZVChangeUserPin(const char* oldPin, const char* newPin) {
  // nullptr goes in for the retry count, because this form has no retry output, unlike
  // ZVCtrl_ChangePinByName.
  return Export([&] { return ZVSecMiddlewarePubFunc_ChangePin(oldPin, newPin, nullptr); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ChangePinByName(const char* device, const char* oldPin, const char* newPin,
                                               uint32_t* retryCount) {
  return Export([&] { return ZVSecMiddlewarePubFunc_ChangePinByName(device, oldPin, newPin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ClearCachePin(void) {
  // Takes no arguments. The clearing of the cached PIN is left entirely to the inner operation.
  return Export([] { return ZVSecMiddlewarePubFunc_ClearCachePin(); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ZVGetUserPin(char* pin) {
  // pin is written without a capacity argument, so the caller's buffer must be as large as what
  // the inner operation writes.
  return Export([&] { return ZVSecMiddlewarePubFunc_DlgGetPin(pin); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_RemoteUnblockPin(const char* unblockCode, uint32_t* retryCount) {
  // The unblock code and the retry output pass straight through.
  return Export([&] { return ZVSecMiddlewarePubFunc_RemoteUnblockPin(unblockCode, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ClearSecureState(void) {
  // Takes no arguments. Which secure state is cleared is decided inside the inner operation.
  return Export([] { return ZVSecMiddlewarePubFunc_ClearSecureState(); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ClearAllSecureState(void) {
  return Export([] { return ZVSecMiddlewarePubFunc_ClearAllSecureState(); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DevAuth(const char* authKey) {
  // authKey comes from the caller here; this file does not read dev_auth_key from MidSettings.
  return Export([&] { return ZVSecMiddlewarePubFunc_DevAuth(authKey); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_FormatDevice(const char* device, const char* /*oldAppName*/, const char* appName,
                                            const char* /*oldAdminPin*/, const char* adminPin, const char* userPin,
                                            uint32_t /*reserved*/) {
  // Of the seven arguments, only device, appName, adminPin and userPin reach the inner operation.
  // The old application name, old admin PIN and reserved word are dropped and have no effect.
  return Export([&] { return ZVSecMiddlewarePubFunc_FormatDevice(device, appName, adminPin, userPin); });
}

// ---- Certificates and key pairs ---------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertData(uint32_t signFlag, unsigned char* cert, uint32_t* certLen) {
  // No device or container is named, so that choice is left to op::GetCertData. signFlag and
  // certLen are handed on as given.
  return Export([&] { return op::GetCertData(signFlag, cert, certLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDataByConName(const char* containerName, uint32_t signFlag, unsigned char* cert,
                                                    uint32_t* certLen) {
  // The argument order changes here: the inner operation takes signFlag last, after cert and
  // certLen.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetUserCertByConName(containerName, cert, certLen, signFlag); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDataByName(const char* device, uint32_t signFlag, unsigned char* cert,
                                                 uint32_t* certLen) {
  // The same reordering as ZVCtrl_GetCertDataByConName moves signFlag behind cert and certLen.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetUserCertByName(device, cert, certLen, signFlag); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetPubDataByConName(const char* containerName, uint32_t signFlag, unsigned char* blob,
                                                   uint32_t* blobLen) {
  // Here signFlag stays ahead of the output buffer, unlike in the two certificate exports above.
  return Export([&] { return ZVSecMiddlewarePubFunc_GetUserPubByConName(containerName, signFlag, blob, blobLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_getPubKeyFromContainer(const char* device, const char* appName,
                                                      const char* containerName, uint32_t signFlag, char* pubKey) {
  // pubKey has no length argument, so its size is set by op::getPubKeyFromContainer.
  return Export([&] { return op::getPubKeyFromContainer(device, appName, containerName, signFlag, pubKey); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDN(char* subject) {
  // subject comes with no capacity argument, so the caller's buffer must fit what op::GetCertDN
  // writes.
  return Export([&] { return op::GetCertDN(subject); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertDate(char* notBefore, char* notAfter) {
  // Neither date buffer has a capacity argument.
  return Export([&] { return op::GetCertDate(notBefore, notAfter); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCNFromCert(const unsigned char* cert, uint32_t certLen, char* cn) {
  // The caller supplies the certificate as bytes plus a length, so no key or device is involved.
  // cn has no capacity argument.
  return Export([&] { return op::GetCNFromCert(cert, certLen, cn); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetPubKeyFromCert(const unsigned char* cert, uint32_t certLen, unsigned char* pubKey,
                                                 uint32_t* pubKeyLen) {
  // pubKeyLen travels with the output buffer, unlike cn and serial in the neighbouring exports.
  return Export([&] { return op::GetPubKeyFromCert(cert, certLen, pubKey, pubKeyLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetSerailFromCert(const unsigned char* cert, uint32_t certLen, char* serial) {
  // serial has no capacity argument. The certificate comes in as bytes and a length.
  return Export([&] { return op::GetSerailFromCert(cert, certLen, serial); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetCertInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector,
                                                   char* out, uint32_t* outLen) {
  // selector passes through unchanged, and out is bounded by outLen.
  return Export([&] { return op::GetCertInfoFromCert(cert, certLen, selector, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenSM2SigKeyPair(const char* userPin, char* pubKey) {
  // No device, application or container arguments are given; only the PIN and the output reach
  // op::GenSM2SigKeyPair.
  return Export([&] { return op::GenSM2SigKeyPair(userPin, pubKey); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenSigKeyPairAndExportPubKey(const char* device, const char* appName,
                                                            const char* containerName, uint32_t keyType,
                                                            const char* userPin, char* pubKey) {
  // The six arguments pass in the export's own order, with keyType between containerName and
  // userPin.
  return Export(
      [&] { return op::GenSigKeyPairAndExportPubKey(device, appName, containerName, keyType, userPin, pubKey); });
}

// No request is produced: the output stays as passed.
MIDVALE_EXPORT uint32_t ZVCtrl_GenPkcs10CertRequest(char* /*request*/, const char* device, const char* appName,
                                                    const char* containerName, const char* userPin,
                                                    const char* /*cn*/, const char* /*o*/, const char* /*c*/,
                                                    const char* /*ou*/, const char* /*s*/, const char* /*l*/,
                                                    uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  // Only device, appName, containerName and userPin reach the inner operation. request, the six
  // subject fields and both reserved words are dropped.
  return Export([&] { return ZVSecMiddlewarePubFunc_GenPkcs10CertRequest(device, appName, containerName, userPin); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ImportX509Cert(const char* device, const char* appName, const char* containerName,
                                              const char* userPin, uint32_t keyType, const char* encCert,
                                              const char* signCert, const char* wrappedKey,
                                              const char* encryptedPrivateKey) {
  // All nine arguments pass in the export's own order. Any checks on the certificate and key
  // strings happen inside op::ImportX509Cert.
  return Export([&] {
    return op::ImportX509Cert(device, appName, containerName, userPin, keyType, encCert, signCert, wrappedKey,
                              encryptedPrivateKey);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ImportEncKey(const char* device, const char* appName, const char* containerName,
                                            uint32_t keyType, const char* publicKey, const char* wrappedKey,
                                            const char* encryptedPrivateKey) {
  // Like ZVCtrl_ImportX509Cert but with no certificates and no PIN; the public key goes in
  // alongside the wrapped key material.
  return Export([&] {
    return op::ImportEncKey(device, appName, containerName, keyType, publicKey, wrappedKey, encryptedPrivateKey);
  });
}

// ---- Signing and verification ----------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_ECCSignData(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                           char* signature, uint32_t* signatureLen, uint32_t* retryCount) {
  // signatureLen travels with signature, and retryCount is handed over as given.
  return Export([&] { return op::ECCSignData(userPin, data, dataLen, signature, signatureLen, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ECCSignDataEx(const unsigned char* data, uint32_t dataLen, char* signature,
                                             uint32_t* signatureLen) {
  // Takes no PIN argument and no retry output, unlike ZVCtrl_ECCSignData.
  return Export([&] { return op::ECCSignDataEx(data, dataLen, signature, signatureLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SignData_Pin(uint32_t /*reserved*/, const char* userPin, const char* data, char* signature) {
  // The reserved word is dropped, and data is passed as a C string with no length.
  return Export([&] { return op::SignData_Pin(userPin, data, signature); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SignDatByName_Pin(const char* device, uint32_t hashFlags, const char* userPin,
                                                 const char* data, char* signature, uint32_t* retryCount) {
  // hashFlags passes through unchanged, and data is a C string with no length.
  return Export([&] { return op::SignDatByName_Pin(device, hashFlags, userPin, data, signature, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SignDataPinByContainer(const char* device, const char* appName,
                                                      const char* containerName, const char* userPin,
                                                      uint32_t hashFlags, const unsigned char* data, uint32_t dataLen,
                                                      char* signature, uint32_t* retryCount) {
  return Export([&] {
    // Unlike the string-based sign exports, data carries an explicit dataLen here.
    return op::SignDataPinByContainer(device, appName, containerName, userPin, hashFlags, data, dataLen, signature,
                                      retryCount);
  });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerifyECCSignature(const unsigned char* data, uint32_t dataLen, const char* signature,
                                                  uint32_t /*reserved*/) {
  // The reserved word is dropped. Verification takes no PIN and has no retry output.
  return Export([&] { return op::VerifyECCSignature(data, dataLen, signature); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_VerifySignData(uint32_t /*reserved*/, const char* data, const char* signature) {
  // The reserved word is dropped, and data and signature are both C strings.
  return Export([&] { return op::VerifySignData(data, signature); });
}

// ---- Encryption and random bytes -------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_ECCEncrypt(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                          char* cipher, uint32_t* cipherLen, uint32_t* retryCount) {
  // cipherLen travels with cipher, and retryCount is handed over as given.
  return Export([&] { return op::ECCEncrypt(userPin, data, dataLen, cipher, cipherLen, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ECCDncrypt(const char* userPin, const char* cipher, uint32_t /*reserved*/, unsigned char* plain,
                                          uint32_t* plainLen, uint32_t* retryCount) {
  // The reserved word between cipher and plain is dropped, so the inner call gets five arguments
  // instead of six.
  return Export([&] { return op::ECCDncrypt(userPin, cipher, plain, plainLen, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SM2EncDecData(const char* device, uint32_t mode, const char* userPin,
                                             const unsigned char* data, uint32_t dataLen, unsigned char* out,
                                             uint32_t* outLen) {
  // mode and the PIN pass through unchanged, and outLen travels with out.
  return Export([&] { return ZVSecMiddlewarePubFunc_SM2EncDecData(device, mode, userPin, data, dataLen, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                             const unsigned char* key, uint32_t /*reserved*/, const unsigned char* data,
                                             uint32_t dataLen, unsigned char* out, uint32_t* outLen) {
  // The reserved word after key is dropped, so key reaches the inner operation without a length.
  return Export(
      [&] { return ZVSecMiddlewarePubFunc_SymEncDecData(device, mode, algId, key, data, dataLen, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GenRandom(unsigned char* out, uint32_t len) {
  // out and len go through as given.
  return Export([&] { return ZVSecMiddlewarePubFunc_GenRandom(out, len); });
}

// ---- Files on the key -------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_CreateFile(const char* device, const char* userPin, const char* fileName, uint32_t size,
                                          uint32_t* retryCount) {
  // size is handed to op::CreateFile unchanged.
  return Export([&] { return op::CreateFile(device, userPin, fileName, size, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteFile(const char* device, const char* userPin, const char* fileName,
                                          uint32_t* retryCount) {
  return Export([&] { return op::DeleteFile(device, userPin, fileName, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_WriteFile(const char* device, const char* userPin, const char* fileName,
                                         const unsigned char* data, uint32_t dataLen, uint32_t* retryCount) {
  // The data goes over as a pointer and length, and the PIN and retry output pass with it.
  return Export([&] { return op::WriteFile(device, userPin, fileName, data, dataLen, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ReadFile(const char* device, const char* fileName, unsigned char* out,
                                        uint32_t* outLen) {
  // Reading takes no PIN, unlike create, delete and write.
  return Export([&] { return op::ReadFile(device, fileName, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetFileInfo(const char* device, const char* fileName, FILEATTRIBUTE* attr) {
  // attr is filled by op::GetFileInfo. Its layout is the FILEATTRIBUTE type of the public header.
  return Export([&] { return op::GetFileInfo(device, fileName, attr); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_EnumFiles(const char* device, char* fileList) {
  // fileList has no capacity argument.
  return Export([&] { return op::EnumFiles(device, fileList); });
}

// ---- Seals -------------------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_WriteSeal(const char* device, const char* sealName, int version, const char* seal,
                                         const char* userPin, uint32_t* retryCount) {
  // version is a signed int and is passed on unchanged.
  return Export([&] { return op::WriteSeal(device, sealName, version, seal, userPin, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetSealList(const char* device, char* out, uint32_t* outLen) {
  // The seal list is bounded by outLen.
  return Export([&] { return op::GetSealList(device, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetSeal(const char* device, const char* sealName, char* out, uint32_t* outLen) {
  // out is bounded by outLen, and the seal is picked by sealName.
  return Export([&] { return op::GetSeal(device, sealName, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteSeal(const char* device, const char* sealName, const char* userPin,
                                          uint32_t* retryCount) {
  return Export([&] { return op::DeleteSeal(device, sealName, userPin, retryCount); });
}

// ---- Challenge pools ---------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_WriteTKFile(const char* device, const char* userPin, const char* pool, uint32_t poolLen,
                                           uint32_t* retryCount) {
  // The pool is a string with an explicit poolLen.
  return Export([&] { return op::WriteTKFile(device, userPin, pool, poolLen, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ReadTKFile(const char* device, const char* userPin, char* unit, uint32_t* taken,
                                          uint32_t* retryCount) {
  // unit receives one item, and taken is written by op::ReadTKFile.
  return Export([&] { return op::ReadTKFile(device, userPin, unit, taken, retryCount); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetTKRemainNum(const char* device, uint32_t* count) {
  // Needs no PIN; count receives the result.
  return Export([&] { return op::GetTKRemainNum(device, count); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DeleteTKFile(const char* device, const char* userPin, uint32_t* retryCount) {
  return Export([&] { return op::DeleteTKFile(device, userPin, retryCount); });
}

// ---- Errors and version ----------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen) {
  // The code to describe comes in as a parameter rather than from LastError, and message is
  // bounded by messageLen.
  return Export([&] { return op::GetErrorMsg(code, message, messageLen); });
}

// LastError's raw code becomes this export's return value, so the result is a code rather than a
// success status. Because it is written only on failures, it can come from an earlier export. The
// reserved pointer is ignored.
MIDVALE_EXPORT uint32_t ZVCtrl_GetLastErrMsg(void* /*reserved*/) { return Export([] { return LastError(); }, Frame::kSilent); }

MIDVALE_EXPORT uint32_t ZVCtrl_GetVersionInfo(char* version) {
  // version has no capacity argument, and Export gets Frame::kVersion instead of its default.
  return Export([&] { return op::GetVersionInfo(version); }, Frame::kVersion);
}

MIDVALE_EXPORT uint32_t ZVCtrl_WebExecute(uint32_t /*reserved1*/, uint32_t /*reserved2*/, uint32_t /*reserved3*/,
                                          uint32_t /*reserved4*/) {
  // Does nothing and returns kOk; all four arguments are ignored.
  return Export([] { return kOk; });
}

// ---- Software certificates -------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_WritePkcs12(const char* fileName, const char* pkcs12, uint32_t rewrite,
                                           uint32_t /*reserved*/) {
  // rewrite passes through, and the reserved word is dropped.
  return Export([&] { return op::WritePkcs12(fileName, pkcs12, rewrite); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetInfoFromPkcs12File(const char* fileName, const char* password, uint32_t selector,
                                                     char* out, uint32_t* outLen) {
  // selector and outLen pass through together with the password.
  return Export([&] { return op::GetInfoFromPkcs12File(fileName, password, selector, out, outLen); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ChangePinPkcs12(const char* fileName, const char* oldPassword, const char* newPassword,
                                               uint32_t /*reserved*/) {
  // The reserved word is dropped.
  return Export([&] { return op::ChangePinPkcs12(fileName, oldPassword, newPassword); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_Pkcs12Sign(const char* fileName, const char* password, const unsigned char* data,
                                          uint32_t dataLen, uint32_t flags, char* signature) {
  // flags passes through unchanged. signature has no capacity argument.
  return Export([&] { return op::Pkcs12Sign(fileName, password, data, dataLen, flags, signature); });
}

// ---- Local files and HTTP transfer ------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_WebPutFile(const char* localPath, const char* baseUrl, const char* remoteName) {
  // The local path, base URL and remote name are passed on as given.
  return Export([&] { return ZVSecMiddlewarePubFunc_WebPutFile(localPath, baseUrl, remoteName); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_WebGetFile(const char* localPath, const char* url, uint32_t /*reserved*/) {
  // The reserved word is dropped, leaving only the local path and the URL.
  return Export([&] { return ZVSecMiddlewarePubFunc_WebGetFile(localPath, url); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_GetLocalFilePath(char* path) {
  // path has no capacity argument.
  return Export([&] { return op::GetLocalFilePath(path); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_ReadLocalFile(const char* path, uint32_t format, char* out, uint32_t* outLen) {
  // format passes through unchanged, and out is bounded by outLen.
  return Export([&] { return op::ReadLocalFile(path, format, out, outLen); });
}

// ---- File encryption ------------------------------------------------------

MIDVALE_EXPORT uint32_t ZVCtrl_EncFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                       const char* target) {
  // device, algId and fileKey go on with the source and target paths.
  return Export([&] { return ZVSecMiddlewarePubFunc_EncFile(device, algId, fileKey, source, target); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DecFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                       const char* target) {
  return Export([&] { return ZVSecMiddlewarePubFunc_DecFile(device, algId, fileKey, source, target); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_EncSignFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                           const char* target, unsigned char* signature) {
  // signature is an output with no capacity argument.
  return Export([&] { return ZVSecMiddlewarePubFunc_EncSignFile(device, algId, fileKey, source, target, signature); });
}

MIDVALE_EXPORT uint32_t ZVCtrl_DecVerifyFile(const char* device, uint32_t algId, const char* fileKey,
                                             const char* source, const char* target, const unsigned char* signature,
                                             uint32_t /*reserved*/) {
  // The reserved word is dropped, and signature comes in as bytes with no length.
  return Export(
      [&] { return ZVSecMiddlewarePubFunc_DecVerifyFile(device, algId, fileKey, source, target, signature); });
}
