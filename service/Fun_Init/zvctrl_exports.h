// The middleware functions the service binds by name, with their C signatures.
//
// ZV_MIDDLEWARE_EXPORTS(X) expands X(name, (parameters), (arguments)) once per
// function, in the order the binding resolves them. Every function returns a
// uint32_t: a status code, or the count / truth value its description gives.
#pragma once

#include <cstdint>

// FILEATTRIBUTE, the file record of the key interface. The parameter types
// here are the middleware's own (Midvale.h), so that every call goes through
// a pointer of the function's real type.
#include "skf.h"

// Each entry has three parts: the name, the parenthesised parameter list, and the parenthesised
// argument list. The parameter list serves as the function-pointer type and as the mw::
// declaration. The argument list forwards those parameters verbatim, so the two lists must agree
// in count and order. The position of an entry decides its slot index in the binding. Adding or
// removing an entry therefore also requires changing kBoundNames in Fun_Init.h, or the build
// fails. Making a new entry mandatory additionally means adding it to kRequired and raising
// kRequiredNames.
#define ZV_MIDDLEWARE_EXPORTS(X)                                                                                     \
  X(ZVCtrl_GetVersionInfo, (char* version), (version))                                                               \
  X(ZVCtrl_GetLastErrMsg, (void* reserved), (reserved))                                                              \
  X(ZVCtrl_GetErrorMsg, (uint32_t code, char* msg, uint32_t* msgLen), (code, msg, msgLen))                           \
  X(ZVCtrl_GetUserKeyNum, (), ())                                                                                    \
  X(ZVCtrl_EnumDevice, (char* devices), (devices))                                                                   \
  X(ZVCtrl_IsPresent, (), ())                                                                                        \
  X(ZVCtrl_GetDeviceName, (int index, char* device), (index, device))                                                \
  X(ZVCtrl_ZVChangeUserPin, (const char* oldPin, const char* newPin), (oldPin, newPin))                              \
  X(ZVCtrl_FormatDevice,                                                                                             \
    (const char* device, const char* oldApp, const char* newApp, const char* oldAdminPin, const char* newAdminPin,   \
     const char* userPin, uint32_t reserved),                                                                        \
    (device, oldApp, newApp, oldAdminPin, newAdminPin, userPin, reserved))                                           \
  X(ZVCtrl_VerificationPin, (const char* pin, uint32_t reserved), (pin, reserved))                                   \
  X(ZVCtrl_GetCertDate, (char* start, char* end), (start, end))                                                      \
  X(ZVCtrl_GetCNFromCert, (const unsigned char* cert, uint32_t certLen, char* cn), (cert, certLen, cn))              \
  X(ZVCtrl_GetCertInfoFromCert,                                                                                      \
    (const unsigned char* cert, uint32_t certLen, uint32_t selector, char* info, uint32_t* infoLen),                 \
    (cert, certLen, selector, info, infoLen))                                                                        \
  X(ZVCtrl_GetCertData, (uint32_t sign, unsigned char* cert, uint32_t* certLen), (sign, cert, certLen))              \
  X(ZVCtrl_GetCertDN, (char* dn), (dn))                                                                              \
  X(ZVCtrl_GetKeySerialNumber, (char* serial), (serial))                                                             \
  X(ZVCtrl_GetKeySerialByName, (const char* device, char* serial), (device, serial))                                 \
  X(ZVCtrl_GetKeyInfo, (const char* device, uint32_t flags, char* info, uint32_t* infoLen),                          \
    (device, flags, info, infoLen))                                                                                  \
  X(ZVCtrl_GenRandom, (unsigned char* random, uint32_t len), (random, len))                                          \
  X(ZVCtrl_RemoteUnblockPin, (const char* unblockCode, uint32_t* retries), (unblockCode, retries))                   \
  X(ZVCtrl_SignData_Pin, (uint32_t reserved, const char* pin, const char* data, char* signature),                    \
    (reserved, pin, data, signature))                                                                                \
  X(ZVCtrl_VerifySignData, (uint32_t reserved, const char* data, const char* signature), (reserved, data, signature)) \
  X(ZVCtrl_GenSigKeyPairAndExportPubKey,                                                                             \
    (const char* device, const char* app, const char* con, uint32_t keyType, const char* pin, char* pubKey),         \
    (device, app, con, keyType, pin, pubKey))                                                                        \
  X(ZVCtrl_ImportEncKey,                                                                                             \
    (const char* device, const char* app, const char* con, uint32_t keyType, const char* pubKey,                     \
     const char* wrappedKey, const char* encPriKey),                                                                 \
    (device, app, con, keyType, pubKey, wrappedKey, encPriKey))                                                      \
  X(ZVCtrl_ImportX509Cert,                                                                                           \
    (const char* device, const char* app, const char* con, const char* pin, uint32_t keyType, const char* encCert,   \
     const char* signCert, const char* wrappedKey, const char* encPriKey),                                           \
    (device, app, con, pin, keyType, encCert, signCert, wrappedKey, encPriKey))                                      \
  X(ZVCtrl_GetContainerName, (const char* device, const char* app, char* containers), (device, app, containers))     \
  X(ZVCtrl_GetContainerNameList, (char* containers), (containers))                                                   \
  X(ZVCtrl_GetSealList, (const char* device, char* seals, uint32_t* sealsLen), (device, seals, sealsLen))            \
  X(ZVCtrl_GetSeal, (const char* device, const char* seal, char* info, uint32_t* infoLen),                           \
    (device, seal, info, infoLen))                                                                                   \
  X(ZVCtrl_WriteSeal,                                                                                                \
    (const char* device, const char* seal, int version, const char* sealData, const char* pin, uint32_t* retries),   \
    (device, seal, version, sealData, pin, retries))                                                                 \
  X(ZVCtrl_DeleteSeal, (const char* device, const char* seal, const char* pin, uint32_t* retries),                   \
    (device, seal, pin, retries))                                                                                    \
  X(ZVCtrl_GetKeyType, (const char* device, uint32_t* keyType), (device, keyType))                                   \
  X(ZVCtrl_SetKeyType, (const char* device, uint32_t keyType), (device, keyType))                                    \
  X(ZVCtrl_SetKeyTypeByHighLevel, (const char* device, uint32_t keyType, uint32_t reserved),                         \
    (device, keyType, reserved))                                                                                     \
  X(ZVCtrl_GetTimeFromCert, (const unsigned char* cert, uint32_t certLen, char* start, char* end),                   \
    (cert, certLen, start, end))                                                                                     \
  X(ZVCtrl_VerifyPinByName, (const char* device, const char* pin, uint32_t* retries), (device, pin, retries))        \
  X(ZVCtrl_ChangePinByName, (const char* device, const char* oldPin, const char* newPin, uint32_t* retries),         \
    (device, oldPin, newPin, retries))                                                                               \
  X(ZVCtrl_SignDatByName_Pin,                                                                                        \
    (const char* device, uint32_t flags, const char* pin, const char* data, char* signature, uint32_t* retries),     \
    (device, flags, pin, data, signature, retries))                                                                  \
  X(ZVCtrl_GetCertDataByName, (const char* device, uint32_t sign, unsigned char* cert, uint32_t* certLen),           \
    (device, sign, cert, certLen))                                                                                   \
  X(ZVCtrl_GetCertDataByConName, (const char* con, uint32_t sign, unsigned char* cert, uint32_t* certLen),           \
    (con, sign, cert, certLen))                                                                                      \
  X(ZVCtrl_GetPubDataByConName, (const char* con, uint32_t sign, unsigned char* blob, uint32_t* blobLen),            \
    (con, sign, blob, blobLen))                                                                                      \
  X(ZVCtrl_ClearCachePin, (), ())                                                                                    \
  X(ZVCtrl_ClearSecureState, (), ())                                                                                 \
  X(ZVCtrl_ClearAllSecureState, (), ())                                                                              \
  X(ZVCtrl_ECCSignData,                                                                                              \
    (const char* pin, const unsigned char* data, uint32_t dataLen, char* signature, uint32_t* signatureLen,          \
     uint32_t* retries),                                                                                             \
    (pin, data, dataLen, signature, signatureLen, retries))                                                          \
  X(ZVCtrl_ECCVerify, (const unsigned char* data, uint32_t dataLen, const char* signature),                          \
    (data, dataLen, signature))                                                                                      \
  X(ZVCtrl_ECCEncrypt,                                                                                               \
    (const char* pin, const unsigned char* data, uint32_t dataLen, char* cipher, uint32_t* cipherLen,                \
     uint32_t* retries),                                                                                             \
    (pin, data, dataLen, cipher, cipherLen, retries))                                                                \
  X(ZVCtrl_ECCDncrypt,                                                                                               \
    (const char* pin, const char* cipher, uint32_t reserved, unsigned char* plain, uint32_t* plainLen,               \
     uint32_t* retries),                                                                                             \
    (pin, cipher, reserved, plain, plainLen, retries))                                                               \
  X(ZVCtrl_CreateFile,                                                                                               \
    (const char* device, const char* pin, const char* file, uint32_t size, uint32_t* retries),                       \
    (device, pin, file, size, retries))                                                                              \
  X(ZVCtrl_EnumFiles, (const char* device, char* files), (device, files))                                            \
  X(ZVCtrl_DeleteFile, (const char* device, const char* pin, const char* file, uint32_t* retries),                   \
    (device, pin, file, retries))                                                                                    \
  X(ZVCtrl_GetFileInfo, (const char* device, const char* file, FILEATTRIBUTE* info), (device, file, info))           \
  X(ZVCtrl_WriteFile,                                                                                                \
    (const char* device, const char* pin, const char* file, const unsigned char* data, uint32_t dataLen,             \
     uint32_t* retries),                                                                                             \
    (device, pin, file, data, dataLen, retries))                                                                     \
  X(ZVCtrl_ReadFile, (const char* device, const char* file, unsigned char* data, uint32_t* dataLen),                 \
    (device, file, data, dataLen))                                                                                   \
  X(ZVCtrl_EnumApplication, (char* apps), (apps))                                                                    \
  X(ZVCtrl_CreateApplication, (const char* app, const char* adminPin, const char* userPin), (app, adminPin, userPin)) \
  X(ZVCtrl_DeleteApplication, (const char* app, const char* pin, uint32_t* retries), (app, pin, retries))            \
  X(ZVCtrl_DeleteContainer,                                                                                          \
    (const char* device, const char* app, const char* con, const char* pin, uint32_t* retries),                      \
    (device, app, con, pin, retries))                                                                                \
  X(ZVCtrl_getPubKeyFromContainer,                                                                                   \
    (const char* device, const char* app, const char* con, uint32_t sign, char* pubKey),                             \
    (device, app, con, sign, pubKey))                                                                                \
  X(ZVCtrl_SignDataPinByContainer,                                                                                   \
    (const char* device, const char* app, const char* con, const char* pin, uint32_t flags,                          \
     const unsigned char* data, uint32_t dataLen, char* signature, uint32_t* retries),                               \
    (device, app, con, pin, flags, data, dataLen, signature, retries))                                               \
  X(ZVCtrl_WriteTKFile,                                                                                              \
    (const char* device, const char* pin, const char* pool, uint32_t poolLen, uint32_t* retries),                    \
    (device, pin, pool, poolLen, retries))                                                                           \
  X(ZVCtrl_DeleteTKFile, (const char* device, const char* pin, uint32_t* retries), (device, pin, retries))           \
  X(ZVCtrl_ReadTKFile, (const char* device, const char* pin, char* unit, uint32_t* taken, uint32_t* retries),        \
    (device, pin, unit, taken, retries))                                                                             \
  X(ZVCtrl_GetTKRemainNum, (const char* device, uint32_t* count), (device, count))                                   \
  X(ZVCtrl_GenPkcs10CertRequest,                                                                                     \
    (char* request, const char* device, const char* app, const char* con, const char* pin, const char* cn,           \
     const char* o, const char* c, const char* ou, const char* s, const char* l, uint32_t reserved1,                 \
     uint32_t reserved2),                                                                                            \
    (request, device, app, con, pin, cn, o, c, ou, s, l, reserved1, reserved2))                                      \
  X(ZVCtrl_DevAuth, (const char* authKey), (authKey))                                                                \
  X(ZVCtrl_CreateCon, (const char* pin, const char* con), (pin, con))                                                \
  X(ZVCtrl_GetInfoFromPkcs12File,                                                                                    \
    (const char* file, const char* password, uint32_t selector, char* info, uint32_t* infoLen),                      \
    (file, password, selector, info, infoLen))                                                                       \
  X(ZVCtrl_Pkcs12Sign,                                                                                               \
    (const char* file, const char* password, const unsigned char* data, uint32_t dataLen, uint32_t flags,            \
     char* signature),                                                                                               \
    (file, password, data, dataLen, flags, signature))                                                               \
  X(ZVCtrl_WritePkcs12, (const char* file, const char* pkcs12, uint32_t rewrite, uint32_t reserved),                 \
    (file, pkcs12, rewrite, reserved))                                                                               \
  X(ZVCtrl_ChangePinPkcs12, (const char* file, const char* oldPassword, const char* newPassword, uint32_t reserved), \
    (file, oldPassword, newPassword, reserved))                                                                      \
  X(ZVCtrl_ReadLocalFile, (const char* path, uint32_t format, char* content, uint32_t* contentLen),                  \
    (path, format, content, contentLen))                                                                             \
  X(ZVCtrl_GenSM2SigKeyPair, (const char* pin, char* pubKey), (pin, pubKey))                                         \
  X(ZVCtrl_GetLocalFilePath, (char* path), (path))                                                                   \
  X(ZVCtrl_WebPutFile, (const char* localFile, const char* baseUrl, const char* remoteName),                         \
    (localFile, baseUrl, remoteName))                                                                                \
  X(ZVCtrl_WebGetFile, (const char* localFile, const char* url, uint32_t reserved), (localFile, url, reserved))      \
  X(ZVCtrl_WebDeleteFile, (const char* baseUrl, const char* remoteName), (baseUrl, remoteName))                      \
  X(ZVCtrl_EncFile,                                                                                                  \
    (const char* device, uint32_t algId, const char* sessionKey, const char* source, const char* target),            \
    (device, algId, sessionKey, source, target))                                                                     \
  X(ZVCtrl_DecFile,                                                                                                  \
    (const char* device, uint32_t algId, const char* sessionKey, const char* source, const char* target),            \
    (device, algId, sessionKey, source, target))                                                                     \
  X(ZVCtrl_SM2EncDecData,                                                                                            \
    (const char* device, uint32_t mode, const char* pin, const unsigned char* data, uint32_t dataLen,                \
     unsigned char* out, uint32_t* outLen),                                                                          \
    (device, mode, pin, data, dataLen, out, outLen))                                                                 \
  X(ZVCtrl_SymEncDecData,                                                                                            \
    (const char* device, uint32_t mode, uint32_t algId, const unsigned char* key, uint32_t reserved,                 \
     const unsigned char* data, uint32_t dataLen, unsigned char* out, uint32_t* outLen),                             \
    (device, mode, algId, key, reserved, data, dataLen, out, outLen))
