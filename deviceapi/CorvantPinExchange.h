// The PIN exchanges the device API sends itself: SELECT MF, GET CHALLENGE,
// the verify mode and chip identity, VERIFY and CHANGE of PIN values (in
// clear or enciphered as the key's verify mode says), the change-PIN flags,
// the retry limits of EF 6F08 and key writing.
#pragma once

#include <cstdint>

#include "CorvantCore.h"

namespace kx {

constexpr uint8_t kUserPinId = 0x2A;
constexpr uint8_t kSOPinId = 0x6D;
constexpr uint8_t kResetKeyId = 0x6E;
constexpr uint8_t kDevAuthId = 0xE3;
constexpr uint32_t kFlagUser = 0x1, kFlagSO = 0x10000;
constexpr uint32_t kLimitsEF = 0x6F08, kLimitsLen = 64;
constexpr uint32_t kUserLimitByte = 2, kSOLimitByte = 3;

uint32_t SelectMF(void* hDev);
uint32_t VerifyValue(void* hDev, uint8_t keyId, const uint8_t value[kPinValueLen], uint32_t* retry);
uint32_t ChangeValue(void* hDev, uint8_t keyId, const uint8_t oldValue[kPinValueLen],
                     const uint8_t newValue[kPinValueLen], uint32_t* retry);
// A PIN key: header id 8A kind limit*0x11 0F 3F (kind 01 user, 03 SO).
uint32_t WritePinKey(void* hDev, uint8_t keyId, uint8_t limit, const uint8_t value[kPinValueLen]);
uint32_t WriteKey(void* hDev, const uint8_t head[6], const uint8_t* value, uint32_t len);
// The retry limit at byte index of EF 6F08 (1 to 15, else 0x8800003A).
uint32_t ReadRetryLimit(void* hDev, uint32_t index, uint32_t* limit);
// Change-PIN flags (bit 0 user PIN changed, bit 16 SO PIN changed); reading
// creates EF 8F00 of DF 6F00 when it is missing.
uint32_t ReadChangeFlags(void* hDev, uint32_t* flags);
uint32_t WriteChangeFlags(void* hDev, uint32_t flags);
// Resets the SO PIN to the built-in SO PIN with the hidden SO-reset key.
uint32_t ResetSOPin(KXCardContext* hCard);

}  // namespace kx
