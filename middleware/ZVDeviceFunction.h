// Devices and key types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MidState.h"

// ---- Devices ---------------------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_GetDeviceName(int index, char* out, size_t cap);
uint32_t ZVSecMiddlewarePubFunc_GetUserKeyNum(uint32_t* count);
uint32_t ZVSecMiddlewarePubFunc_GetDevStatus(uint32_t* status);
// Serial numbers need 33 bytes.
uint32_t ZVSecMiddlewarePubFunc_GetKeySerialNumberr(char* out, size_t cap);
uint32_t ZVSecMiddlewarePubFunc_GetKeySerialByName(const char* device, char* out, size_t cap);
// flags 2: the application list (at most 256 bytes, NUL-separated) of the
// named device into out (null: only *outLen), *outLen its size.
uint32_t ZVSecMiddlewarePubFunc_GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen,
                                           size_t cap);
uint32_t ZVSecMiddlewarePubFunc_GetKeyType(const char* device, uint32_t* keyType);
uint32_t ZVSecMiddlewarePubFunc_SetKeyType(const char* device, uint32_t keyType);
uint32_t ZVSecMiddlewarePubFunc_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved);

// Name of the on-key file that marks an administrator key.
extern const char kAdminMarkerFile[];

// The steps of exports that are more than one inner operation.
namespace op {
// Census of user and administrator keys; first names need 64 bytes.
uint32_t GetALLKeyTypeInfo(uint32_t* userCount, uint32_t* adminCount, char* firstUser, char* firstAdmin);
// The number of present keys, or the failure's code.
mid::Outcome GetUserKeyNum();
// 1 when a key is present, else 0.
mid::Outcome IsPresent();
// flags bit 0: the serial number (and its length); else bit 1: the
// application list. A failing step gives 0x2F000004, other flags 0x2F0000E0.
uint32_t GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen);
}  // namespace op
