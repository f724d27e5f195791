// The transport's named objects: mutexes, events and the shared table's
// memory, over the platform's per-user objects (mode 0600).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zvplat/ipc.h"

namespace linkry {

using ZVMutex = std::unique_ptr<zvplat::NamedMutex>;
using ZVEvent = std::unique_ptr<zvplat::NamedEvent>;
using ZVShareMem = std::unique_ptr<zvplat::SharedMemory>;

constexpr int kEventTimedWaitMs = 25000;

// Text appended to every object name (empty in use; tests give each run its
// own objects). Set before any object is opened.
void setObjectNameSuffix(const std::string& suffix);
std::string objectName(const std::string& name);

// Opens or creates. 0 or 0x2000000D.
uint32_t ZV_Mutex_Create(const std::string& name, ZVMutex& out);
// Waits up to ms (negative: no limit). A mutex whose owner died counts as
// taken; *abandoned tells. 0, 0x20000010 on time-out, 6 for no mutex,
// 0x20000004 otherwise.
uint32_t ZV_Mutex_TimedLock(zvplat::NamedMutex* m, int ms, bool* abandoned = nullptr);
// 0, 6 for no mutex, 0x2000000E when the caller does not hold it.
uint32_t ZV_Mutex_UnLock(zvplat::NamedMutex* m);
void ZV_Mutex_Destroy(ZVMutex& m);

// Auto-reset, created not signalled. 0 or 0x20000001.
uint32_t ZV_Event_Create(const std::string& name, ZVEvent& out);
uint32_t ZV_Event_Wait(zvplat::NamedEvent* e);       // no limit; 0 or 0x20000004
uint32_t ZV_Event_TimedWait(zvplat::NamedEvent* e);  // 25 s; 0, 0x20000013 or 0x20000004
uint32_t ZV_Event_Set(zvplat::NamedEvent* e);        // 0 or 0x2000000C
void ZV_Event_Destroy(ZVEvent& e);

// Opens or creates (zero-filled) shared memory of size bytes. 0 or 0x20000011.
uint32_t ZV_ShareMem_Create(const std::string& name, size_t size, ZVShareMem& out);
void ZV_ShareMem_Destroy(ZVShareMem& m);

}  // namespace linkry
