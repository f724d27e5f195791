/*
 * Maps the per-user slot table and a second shared object holding a writer's journal copy, and
 * opens the named update mutex and change event. Init runs the start-up once per process under a
 * named start-up mutex. It maps the objects, runs the refresh hook, marks the table initialised
 * and starts the monitor. updateTable snapshots the table into the journal, marks it dirty,
 * applies the change and clears both flags. lockTable puts the journal back when it obtains a
 * mutex whose owner died. Handles live in a never-freed ProcessState, and the mapped pointer and
 * start-up flag are atomics.
 */
#include "ZVIPC/ShmTable.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "LinkryStatus.h"
#include "ZVIPC/ZVIpc.h"
#include "zvlog.h"

namespace linkry {

namespace {

// Second shared object: the writer's copy of the table.
struct ShmSync {
  // Nonzero only while a writer's change is under way, from the snapshot until the change returns.
  uint32_t journalValid;
  uint32_t reserved;
  ShmContext journal;
};

struct ProcessState {
  ZVShareMem table;
  ZVShareMem sync;
  ZVMutex tableMutex;
  ZVEvent changeEvent;
  ZVMutex initMutex;
  InitHooks hooks;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState;  // lives as long as the process
  return *s;
}

// Null until InitShareMemory succeeds, and null again after resetProcessState.
std::atomic<ShmContext*> g_pstShmContext{nullptr};
// Set to 1 once Init has mapped the table, whether or not the refresh or the monitor succeeded.
std::atomic<int> g_bInit{0};

// Null before InitShareMemory has stored the second mapping.
ShmSync* syncArea() { return state().sync ? static_cast<ShmSync*>(state().sync->data()) : nullptr; }

std::string tableName() {
  char name[64];
  std::snprintf(name, sizeof name, "%s_x64", kShareMemName);
  return name;
}

std::string eventName() {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d", kShareEventName, kShareEventNumber);
  return name;
}

// Takes the update mutex; when its last holder died, puts the records back as
// they were before its change.
uint32_t lockTable(int ms) {
  ShmContext* t = g_pstShmContext.load();
  if (!t) return kWinInvalidHandle;
  bool abandoned = false;
  uint32_t rc = ZV_Mutex_TimedLock(state().tableMutex.get(), ms, &abandoned);
  if (rc) return rc;
  ShmSync* s = syncArea();
  // A set journalValid means the dead owner stopped inside change(), so the snapshot taken before
  // it is copied back. bIsDirty is cleared in either case, because the dead owner may have left it
  // set.
  if (abandoned) {
    if (s->journalValid) {
      ZVLOG(zvlog::W, 0, "slot table restored after an interrupted update");
      std::memcpy(t, &s->journal, sizeof *t);
      s->journalValid = 0;
    }
    __atomic_store_n(&t->bIsDirty, 0, __ATOMIC_RELEASE);
  }
  return kOk;
}

// The table is written by other processes: a copy's texts are cut at the end
// of their fields, so that readers may take them as C strings.
void terminateTexts(DMShareDevRecord& r) {
  r.slotName[kSlotNameLen - 1] = '\0';
  r.devicePath[kDevicePathLen - 1] = '\0';
  r.instanceId[kDevicePathLen - 1] = '\0';
}

}  // namespace

void setInitHooks(const InitHooks& hooks) { state().hooks = hooks; }

ShmContext* shmContext() { return g_pstShmContext.load(); }

// All four objects are opened into locals and moved into the process state only when every step
// succeeded, so a failure leaves the earlier state as it was.
uint32_t InitShareMemory() {
  ProcessState& st = state();
  std::string name = tableName();
  ZVLOG(zvlog::I, 0, "SHARE_MEM_NAME=%s", name.c_str());
  ZVShareMem table, sync;
  ZVMutex mutex;
  ZVEvent event;
  uint32_t rc = ZV_ShareMem_Create(name, sizeof(ShmContext), table);
  if (!rc) rc = ZV_ShareMem_Create(name + "_SYNC", sizeof(ShmSync), sync);
  if (!rc) rc = ZV_Mutex_Create(kShareMutexName, mutex);
  if (!rc) rc = ZV_Event_Create(eventName(), event);
  if (rc) return rc;  // what was opened closes here
  st.table = std::move(table);
  st.sync = std::move(sync);
  st.tableMutex = std::move(mutex);
  st.changeEvent = std::move(event);
  // The pointer is published last, so a non-null shmContext() always comes with the update mutex
  // and the event already stored.
  g_pstShmContext.store(static_cast<ShmContext*>(st.table->data()));
  return kOk;
}

uint32_t Init() {
  ProcessState& st = state();
  // Runs on every call, before the fast check, so these names are filled even when the process is
  // already initialised.
  if (st.hooks.fillRegistryNames) st.hooks.fillRegistryNames();
  if (g_bInit.load()) return kOk;
  static std::mutex openGuard;  // the handle itself is shared by the threads
  {
    // Serialises creation of the start-up mutex among this process's threads, which share the
    // single handle.
    std::lock_guard<std::mutex> g(openGuard);
    if (!st.initMutex)
      if (uint32_t rc = ZV_Mutex_Create(kInitMutexName, st.initMutex)) return rc;
  }
  uint32_t rc = ZVC_WAIT_TIMEOUT;
  // Up to 60 waits of 1000 ms each, about a minute in all, logging each time-out.
  for (int i = 1; i <= kInitWaitSteps && rc == ZVC_WAIT_TIMEOUT; ++i) {
    rc = ZV_Mutex_TimedLock(st.initMutex.get(), kInitWaitStepMs);
    if (rc == ZVC_WAIT_TIMEOUT) ZVLOG(zvlog::W, 0, "ZV_Mutex_TimedLock WAIT_TIMEOUT %d", i);
  }
  if (rc == ZVC_WAIT_TIMEOUT) ZVLOG(zvlog::E, rc, "i == %d", kInitWaitSteps);
  if (rc) return rc;

  // Checked again under the start-up mutex, since another caller may have finished the start-up
  // while this one waited.
  if (!g_bInit.load()) {
    rc = InitShareMemory();
    if (!rc) {
      // Without a refreshAll hook the refresh counts as done, but initialised is not set.
      uint32_t refresh = st.hooks.refreshAll ? st.hooks.refreshAll() : kOk;
      if (refresh) {
        ZVLOG(zvlog::E, refresh, "DMRefreshReaders ERR");
      } else if (st.hooks.refreshAll) {
        __atomic_store_n(&g_pstShmContext.load()->initialised, 1, __ATOMIC_RELEASE);
      }
      if (st.hooks.startMonitor)
        if (uint32_t m = st.hooks.startMonitor()) ZVLOG(zvlog::E, m, "monitor not started");
      // Only a mapping failure leaves g_bInit at 0, so a later Init call tries again.
      g_bInit.store(1);
    }
  } else {
    ZVLOG(zvlog::I, 0, "g_bInit OK");
  }
  if (ZV_Mutex_UnLock(st.initMutex.get())) ZVLOG(zvlog::W, 0, "init mutex not released");
  return rc;
}

uint32_t updateTable(const std::function<void(ShmContext&)>& change) {
  ShmContext* t = g_pstShmContext.load();
  if (!t) return kWinInvalidHandle;
  // Writers wait only 100 ms, while readers wait 2000 ms.
  uint32_t rc = lockTable(kWriterWaitMs);
  if (!rc) {
    ShmSync* s = syncArea();
    // The order matters: the snapshot is complete before journalValid is set, and dirty is cleared
    // before journalValid. A writer that dies at any point therefore leaves either no valid
    // journal or a full one.
    std::memcpy(&s->journal, t, sizeof *t);
    __atomic_store_n(&s->journalValid, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&t->bIsDirty, 1, __ATOMIC_RELEASE);
    change(*t);
    __atomic_store_n(&t->bIsDirty, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s->journalValid, 0, __ATOMIC_RELEASE);
    ZV_Mutex_UnLock(state().tableMutex.get());
  } else {
    ZVLOG(zvlog::W, rc, "slot table busy, update skipped");
  }
  // The event is set even when the mutex was not obtained, so waiters still re-read the table.
  signalTableChange();
  return rc;
}

uint32_t readTable(ShmContext& copy) {
  if (uint32_t rc = lockTable(kReaderWaitMs)) return rc;
  std::memcpy(&copy, g_pstShmContext.load(), sizeof copy);
  ZV_Mutex_UnLock(state().tableMutex.get());
  // The texts are terminated in the private copy after the mutex is released; the shared bytes are
  // left as written.
  for (DMShareDevRecord& r : copy.records) terminateTexts(r);
  return kOk;
}

uint32_t readRecord(int kind, int slot, DMShareDevRecord& copy) {
  if (kind < 0 || kind >= kKindCount || slot < 0 || slot >= MAX_DEVICE_NUM) return kWinInvalidParameter;
  if (uint32_t rc = lockTable(kReaderWaitMs)) return rc;
  // Records are kind-major: kind 2, slot 1 is index 9.
  std::memcpy(&copy, &g_pstShmContext.load()->records[recordIndex(kind, slot)], sizeof copy);
  ZV_Mutex_UnLock(state().tableMutex.get());
  terminateTexts(copy);
  return kOk;
}

uint32_t waitTableChange(int timeoutMs) {
  zvplat::NamedEvent* e = state().changeEvent.get();
  if (!e) return kWinInvalidHandle;
  // Results other than success and time-out, such as an abandoned wait, become ZVC_WAIT_ERR.
  switch (e->wait(timeoutMs)) {
    case zvplat::WaitResult::Ok: return kOk;
    case zvplat::WaitResult::Timeout: return ZVC_EVENT_TIMEOUT;
    default: return ZVC_WAIT_ERR;
  }
}

uint32_t signalTableChange() { return ZV_Event_Set(state().changeEvent.get()); }

// The atomics are cleared before the handles are closed, so shmContext() and the Init fast path
// stop handing out the objects being released. The table is unmapped last.
void resetProcessState() {
  g_bInit.store(0);
  g_pstShmContext.store(nullptr);
  ProcessState& st = state();
  st.changeEvent.reset();
  st.tableMutex.reset();
  st.initMutex.reset();
  st.sync.reset();
  st.table.reset();
  st.hooks = InitHooks{};
}

}  // namespace linkry
