// Result codes of the middleware, by the names the library uses inside; the
// values are the contract published in Midvale.h.
#pragma once

#include <cstdint>

#include "include/Midvale.h"

namespace mid {

// Each code is an alias of its published ZVCTRL_ name rather than a literal, so values change only
// in Midvale.h.
constexpr uint32_t kOk = ZVCTRL_OK;
constexpr uint32_t kInvalidParameter = ZVCTRL_INVALID_PARAMETER;  // ERROR_INVALID_PARAMETER
// MidWall in MidExport.h also uses this as its kFailure code.
constexpr uint32_t kInterfaceError = ZVCTRL_INTERFACE_ERROR;      // failed step without a code of its own

constexpr uint32_t kErrEnumDev = ZVCTRL_ERR_ENUM_DEVICE;
constexpr uint32_t kErrConnectDev = ZVCTRL_ERR_CONNECT_DEVICE;
constexpr uint32_t kErrDevState = ZVCTRL_ERR_DEVICE_STATE;
constexpr uint32_t kErrDevInfo = ZVCTRL_ERR_DEVICE_INFO;
constexpr uint32_t kErrGenRandom = ZVCTRL_ERR_GEN_RANDOM;
constexpr uint32_t kErrDevAuth = ZVCTRL_ERR_DEVICE_AUTH;
constexpr uint32_t kErrInitEnv = ZVCTRL_ERR_INIT_ENV;  // no SKF binding
constexpr uint32_t kErrEnumApp = ZVCTRL_ERR_ENUM_APP;
constexpr uint32_t kErrOpenApp = ZVCTRL_ERR_OPEN_APP;
constexpr uint32_t kErrDeleteApp = ZVCTRL_ERR_DELETE_APP;
constexpr uint32_t kErrCreateApp = ZVCTRL_ERR_CREATE_APP;
constexpr uint32_t kErrCreateCon = ZVCTRL_ERR_CREATE_CONTAINER;
constexpr uint32_t kErrEnumCon = ZVCTRL_ERR_ENUM_CONTAINER;
constexpr uint32_t kErrOpenCon = ZVCTRL_ERR_OPEN_CONTAINER;
constexpr uint32_t kErrCreateFile = ZVCTRL_ERR_CREATE_FILE;
constexpr uint32_t kErrImportCert = ZVCTRL_ERR_IMPORT_CERT;
constexpr uint32_t kErrExportCert = ZVCTRL_ERR_EXPORT_CERT;
constexpr uint32_t kErrExportPubKey = ZVCTRL_ERR_EXPORT_PUBKEY;
constexpr uint32_t kErrVerifyPin = ZVCTRL_ERR_VERIFY_PIN;
constexpr uint32_t kErrNeedPin = ZVCTRL_ERR_NEED_PIN;
constexpr uint32_t kErrPinCancelled = ZVCTRL_ERR_PIN_CANCELLED;
constexpr uint32_t kErrPinLocked = ZVCTRL_ERR_PIN_LOCKED;
constexpr uint32_t kErrChangePin = ZVCTRL_ERR_CHANGE_PIN;
constexpr uint32_t kErrCertParse = ZVCTRL_ERR_CERT_PARSE;
constexpr uint32_t kErrCertItem = ZVCTRL_ERR_CERT_ITEM;  // no CN, no serial number
constexpr uint32_t kErrBio = ZVCTRL_ERR_BIO;
constexpr uint32_t kErrPkcs10 = ZVCTRL_ERR_PKCS10;
constexpr uint32_t kErrDerToPem = ZVCTRL_ERR_DER_TO_PEM;
constexpr uint32_t kErrPemToDer = ZVCTRL_ERR_PEM_TO_DER;
constexpr uint32_t kErrPkcs12Parse = ZVCTRL_ERR_PKCS12_PARSE;
constexpr uint32_t kErrPkcs12Create = ZVCTRL_ERR_PKCS12_CREATE;
constexpr uint32_t kErrOpenssl = ZVCTRL_ERR_OPENSSL;
constexpr uint32_t kErrSetSessionKey = ZVCTRL_ERR_SET_SESSION_KEY;
constexpr uint32_t kErrCipherInit = ZVCTRL_ERR_CIPHER_INIT;
constexpr uint32_t kErrCipherUpdate = ZVCTRL_ERR_CIPHER_UPDATE;
constexpr uint32_t kErrCipherFinal = ZVCTRL_ERR_CIPHER_FINAL;
constexpr uint32_t kErrImportSessionKey = ZVCTRL_ERR_IMPORT_SESSION_KEY;
constexpr uint32_t kErrEncrypt = ZVCTRL_ERR_ENCRYPT;
constexpr uint32_t kErrImportKey = ZVCTRL_ERR_IMPORT_KEY;
constexpr uint32_t kErrGenRsa = ZVCTRL_ERR_GEN_RSA;
constexpr uint32_t kErrGenSm2 = ZVCTRL_ERR_GEN_SM2;
constexpr uint32_t kErrSign = ZVCTRL_ERR_SIGN;
constexpr uint32_t kErrVerifySign = ZVCTRL_ERR_VERIFY_SIGN;
constexpr uint32_t kErrDigestInit = ZVCTRL_ERR_DIGEST_INIT;
constexpr uint32_t kErrDigestUpdate = ZVCTRL_ERR_DIGEST_UPDATE;
constexpr uint32_t kErrDigestFinal = ZVCTRL_ERR_DIGEST_FINAL;
constexpr uint32_t kErrExtEncrypt = ZVCTRL_ERR_EXT_ENCRYPT;
// kErrRemoteUnblock below shares this value, so a caller cannot tell a failed digest from a failed
// remote unblock by the code alone.
constexpr uint32_t kErrDigest = ZVCTRL_ERR_DIGEST;
// A failed remote unblock answers the code the digest step uses.
constexpr uint32_t kErrRemoteUnblock = ZVCTRL_ERR_DIGEST;
constexpr uint32_t kErrNoDialogLibrary = ZVCTRL_ERR_NO_DIALOG_LIBRARY;
constexpr uint32_t kErrHttp = ZVCTRL_ERR_HTTP;
constexpr uint32_t kErrFileChooser = ZVCTRL_ERR_FILE_CHOOSER;
constexpr uint32_t kErrFileChooserCancelled = ZVCTRL_ERR_FILE_CHOOSER_CANCELLED;
constexpr uint32_t kErrLocalFile = ZVCTRL_ERR_LOCAL_FILE;
constexpr uint32_t kErrUnknown = ZVCTRL_ERR_UNKNOWN;
// MidWall in MidExport.h answers this code when an allocation fails inside an export.
constexpr uint32_t kErrMemory = ZVCTRL_ERR_MEMORY;
constexpr uint32_t kErrBufferTooSmall = ZVCTRL_ERR_BUFFER_TOO_SMALL;
constexpr uint32_t kErrInvalidInput = ZVCTRL_ERR_INVALID_INPUT;

// The middleware's own codes, whose texts the message table holds.
constexpr uint32_t kFirstOwnCode = ZVCTRL_ERR_ENUM_DEVICE;
// The bounds are names, so they follow the published values; a code published after
// ZVCTRL_ERR_INVALID_INPUT stays outside the own codes until this alias is moved to it.
constexpr uint32_t kLastOwnCode = ZVCTRL_ERR_INVALID_INPUT;


// SKF codes tested by value.
constexpr uint32_t kSarFileExists = 0x0A00002F;
// Written as literals because these are results of the SKF layer, not the middleware's own codes,
// and are compared as returned.
constexpr uint32_t kSarNotLoggedIn = 0x0A00002D;

}  // namespace mid
