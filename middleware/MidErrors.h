// Result codes of the middleware.
#pragma once

#include <cstdint>

namespace mid {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
constexpr uint32_t kInterfaceError = 0xFFFFFFFF;  // failed step without a code of its own

constexpr uint32_t kErrEnumDev = 0x2F000001;
constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrDevState = 0x2F000003;
constexpr uint32_t kErrDevInfo = 0x2F000004;
constexpr uint32_t kErrGenRandom = 0x2F000005;
constexpr uint32_t kErrDevAuth = 0x2F000006;
constexpr uint32_t kErrInitEnv = 0x2F000007;  // no SKF binding
constexpr uint32_t kErrEnumApp = 0x2F000010;
constexpr uint32_t kErrOpenApp = 0x2F000011;
constexpr uint32_t kErrDeleteApp = 0x2F000012;
constexpr uint32_t kErrCreateApp = 0x2F000013;
constexpr uint32_t kErrCreateCon = 0x2F000021;
constexpr uint32_t kErrEnumCon = 0x2F000022;
constexpr uint32_t kErrOpenCon = 0x2F000023;
constexpr uint32_t kErrCreateFile = 0x2F000024;
constexpr uint32_t kErrImportCert = 0x2F000029;
constexpr uint32_t kErrExportCert = 0x2F00002A;
constexpr uint32_t kErrExportPubKey = 0x2F00002B;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrNeedPin = 0x2F000031;
constexpr uint32_t kErrPinCancelled = 0x2F000033;
constexpr uint32_t kErrPinLocked = 0x2F000034;
constexpr uint32_t kErrChangePin = 0x2F000035;
constexpr uint32_t kErrCertParse = 0x2F000040;
constexpr uint32_t kErrCertItem = 0x2F000041;  // no CN, no serial number
constexpr uint32_t kErrBio = 0x2F000042;
constexpr uint32_t kErrPkcs10 = 0x2F000043;
constexpr uint32_t kErrDerToPem = 0x2F000044;
constexpr uint32_t kErrPemToDer = 0x2F000045;
constexpr uint32_t kErrSetSessionKey = 0x2F000050;
constexpr uint32_t kErrCipherInit = 0x2F000051;
constexpr uint32_t kErrEncrypt = 0x2F000055;
constexpr uint32_t kErrImportKey = 0x2F000061;
constexpr uint32_t kErrGenRsa = 0x2F000062;
constexpr uint32_t kErrGenSm2 = 0x2F000063;
constexpr uint32_t kErrSign = 0x2F000064;
constexpr uint32_t kErrVerifySign = 0x2F000065;
constexpr uint32_t kErrDigestInit = 0x2F000066;
constexpr uint32_t kErrExtEncrypt = 0x2F000069;
constexpr uint32_t kErrDigest = 0x2F00006A;
constexpr uint32_t kErrNoDialogLibrary = 0x2F000082;
constexpr uint32_t kErrUnknown = 0x2F0000E0;
constexpr uint32_t kErrMemory = 0x2F0000E1;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

// Answer of the exports whose operations this build does not carry yet.
constexpr uint32_t kErrNotSupported = kErrUnknown;

// SKF codes tested by value.
constexpr uint32_t kSarFileExists = 0x0A00002F;
constexpr uint32_t kSarNotLoggedIn = 0x0A00002D;

}  // namespace mid
