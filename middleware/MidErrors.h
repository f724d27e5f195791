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
constexpr uint32_t kErrInitEnv = 0x2F000007;  // no SKF binding
constexpr uint32_t kErrEnumApp = 0x2F000010;
constexpr uint32_t kErrOpenApp = 0x2F000011;
constexpr uint32_t kErrDeleteApp = 0x2F000012;
constexpr uint32_t kErrCreateApp = 0x2F000013;
constexpr uint32_t kErrCreateCon = 0x2F000021;
constexpr uint32_t kErrEnumCon = 0x2F000022;
constexpr uint32_t kErrOpenCon = 0x2F000023;
constexpr uint32_t kErrCreateFile = 0x2F000024;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrNeedPin = 0x2F000031;
constexpr uint32_t kErrPinLocked = 0x2F000034;
constexpr uint32_t kErrUnknown = 0x2F0000E0;
constexpr uint32_t kErrMemory = 0x2F0000E1;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

// Answer of the exports whose operations this build does not carry yet.
constexpr uint32_t kErrNotSupported = kErrUnknown;

// SKF codes tested by value.
constexpr uint32_t kSarFileExists = 0x0A00002F;

}  // namespace mid
