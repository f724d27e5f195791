// The challenge pool on the key: a text written once and handed out 16
// bytes at a time, each unit once, with a control file that counts the
// units taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvskf/SkfHandles.h"

// The control file holds one record of 48 bytes (little-endian u32s): units
// taken, the pool's length, the unit size (16), 0, and the pool file's name
// (32 bytes, NUL-padded).
constexpr const char kTkControlFile[] = "TK_MANAGE_MANAGE_FILE";
constexpr const char kTkPoolFile[] = "TK_MANAGE_FILE";
constexpr uint32_t kTkControlSize = 48;
constexpr uint32_t kTkUnitSize = 16;
// A full pool: 128 units of 16 bytes.
constexpr uint32_t kTkUnits = 128;

// Inner operations on an open application; the SKF codes are passed on.
uint32_t ZVSecMiddlewarePubFunc_writeTKFileKey(SkfSession& s, const char* pool, uint32_t poolLen);
// out holds ZVCTRL_TK_UNIT_SIZE bytes and receives the unit only once the
// advanced count is stored. A used-up pool gives 0x2F000027.
uint32_t ZVSecMiddlewarePubFunc_readTKFileKey(SkfSession& s, char* out, uint32_t* taken);
// Units left (0 without a pool, never below 0).
uint32_t ZVSecMiddlewarePubFunc_GetTKRemainNum(SkfSession& s, uint32_t* count);
uint32_t ZVSecMiddlewarePubFunc_deleteTKFileKey(SkfSession& s);

namespace op {
// Each opens the device's first application, verifies the user PIN (its SKF
// code and the tries left in *retry on failure), runs the inner operation
// and closes.
uint32_t WriteTKFile(const char* device, const char* pin, const char* pool, uint32_t poolLen, uint32_t* retry);
uint32_t ReadTKFile(const char* device, const char* pin, char* out, uint32_t* taken, uint32_t* retry);
uint32_t GetTKRemainNum(const char* device, uint32_t* count);
uint32_t DeleteTKFile(const char* device, const char* pin, uint32_t* retry);
}  // namespace op
