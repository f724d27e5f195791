// Applications and containers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvskf/SkfHandles.h"

// ---- Applications and containers -------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_EnumApplication(char* out, size_t cap);
uint32_t ZVSecMiddlewarePubFunc_CreateApplication(const char* name, const char* adminPin, const char* userPin);
uint32_t ZVSecMiddlewarePubFunc_DeleteApplication(const char* name, const char* userPin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_CreateCon(const char* userPin, const char* container);
uint32_t ZVSecMiddlewarePubFunc_DeleteContainer(CDemlonSkf* skf, HAPPLICATION app, const char* container);
uint32_t ZVSecMiddlewarePubFunc_GetContainerName(const char* device, const char* app, char* out, size_t cap);
uint32_t ZVSecMiddlewarePubFunc_GetContainerNameList(char* out, size_t cap);

namespace op {
// Deletes a container of a named device and application once the user PIN
// is verified (the raw SKF code and *retry when it is not).
uint32_t DeleteContainer(const char* device, const char* app, const char* container, const char* pin,
                         uint32_t* retry);
}  // namespace op
