// The process's view of the shared slot table and its named objects, and the
// once-per-process start-up (Init).
//
// Objects: the table "DMCOMMAND_SHARE_MEM_V2_x64" (the bytes of ShmContext,
// nothing else), the update mutex "DMCOMMAND_SHARE_MEM_MUTEX_V2", the
// auto-reset change event "DMCOMMAND_SHARE_EVENT60006", the start-up mutex
// "DMCOMMAND_INIT_MEM", and beside the table a second shared object
// "DMCOMMAND_SHARE_MEM_V2_x64_SYNC" that holds the copy of the table a writer
// makes before it changes records. A writer that dies holding the update
// mutex leaves it abandoned; the next holder puts that copy back, so nobody
// ever sees half-written records.
//
// Writers and readers both take the update mutex, for a bounded time: readers
// copy what they need while holding it and so never see a torn record.
#pragma once

#include <cstdint>
#include <functional>

#include "ZVIPC/ShmContext.h"

namespace linkry {

constexpr const char* kShareMemName = "DMCOMMAND_SHARE_MEM_V2";
constexpr const char* kShareMutexName = "DMCOMMAND_SHARE_MEM_MUTEX_V2";
constexpr const char* kShareEventName = "DMCOMMAND_SHARE_EVENT";
constexpr int kShareEventNumber = 60006;
constexpr const char* kInitMutexName = "DMCOMMAND_INIT_MEM";

constexpr int kInitWaitStepMs = 1000;
constexpr int kInitWaitSteps = 60;
constexpr int kWriterWaitMs = 100;
constexpr int kReaderWaitMs = 2000;

// What the device enumeration and the monitor add to the start-up.
struct InitHooks {
  void (*fillRegistryNames)() = nullptr;  // on every Init call
  uint32_t (*refreshAll)() = nullptr;     // first refresh of all kinds
  uint32_t (*startMonitor)() = nullptr;   // monitor threads
};
void setInitHooks(const InitHooks& hooks);

// Maps the table and opens the update mutex and the change event. 0 or the
// failing step's status.
uint32_t InitShareMemory();
// Makes sure this process has the table, its objects and the monitor.
uint32_t Init();

// The mapped table (null before InitShareMemory succeeded).
ShmContext* shmContext();

// Changes records as a writer: waits 100 ms for the update mutex, marks the
// table dirty, calls change, clears the mark, releases, then signals the
// change event (also when the mutex was not had, whose time-out is returned).
uint32_t updateTable(const std::function<void(ShmContext&)>& change);
// Copies the whole table, or one record, holding the update mutex. The texts
// of a copy always end within their fields (the last byte is set to zero).
uint32_t readTable(ShmContext& copy);
uint32_t readRecord(int kind, int slot, DMShareDevRecord& copy);
// Waits for the change event: no limit when timeoutMs is negative.
uint32_t waitTableChange(int timeoutMs);
uint32_t signalTableChange();

// Forgets this process's objects and start-up (tests only).
void resetProcessState();

}  // namespace linkry
