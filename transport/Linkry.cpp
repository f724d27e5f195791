/*
 * Implements the DM* device operations over a shared table of slot records. Names are matched
 * against slot records, each connection gets a heap DMDeviceContext whose address serves as the
 * opaque handle and is tracked in a process-wide live set, and each call dispatches through the
 * KindOps copied into that context for its kind. Transmit, reset and ATR run between an implicit
 * begin and end unless the calling thread already holds a transaction; that flag is kept per
 * thread, not per device. Device events are found by comparing slot names read before and after
 * the table's change count moves.
 */
#include "Linkry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "LinkryContext.h"
#include "LinkryKinds.h"
#include "LinkryStatus.h"
#include "LinkrySys.h"
#include "ZVDev/LinkryCcid.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ZVDev/LinkryHid.h"
#include "ZVDev/LinkryUdisk.h"
#include "ZVIPC/ShmTable.h"
#include "ZVOSWin/LinkryDev.h"
#include "ZVOSWin/LinkryMon.h"
#include "zvlog.h"

namespace linkry {

namespace {

// 1 while this thread holds a transaction (on any device).
thread_local int t_inTransaction = 0;

// 1 while DMWaitForDevEvent waits, 2 after DMCancelWaitForDevEvent.
std::atomic<int> g_waitState{0};
// States of g_waitState: dmWaitForDevEvent sets kWaiting on entry, and both its wake predicate and
// its loop exit test for kCancelled.
constexpr int kWaiting = 1, kCancelled = 2;

// The contexts handed out and not yet freed: a handle is used only when live.
struct Handles {
  std::mutex mu;
  // Addresses of contexts from dmConnectDev that dmDisconnectDev has not yet deleted; any other
  // pointer is rejected before it is cast.
  std::set<const void*> live;
};
Handles& handles() {
  static Handles* h = new Handles;  // lives as long as the process
  return *h;
}

// A pointer not in live, including nullptr and an already disconnected handle, maps to nullptr,
// which each caller turns into kWinInvalidParameter.
DMDeviceContext* contextOf(void* handle) {
  Handles& h = handles();
  std::lock_guard<std::mutex> g(h.mu);
  return h.live.count(handle) ? static_cast<DMDeviceContext*>(handle) : nullptr;
}

// DEVICETYPE_PCSC and any kind other than UDISK and HID get the CCID operations.
const KindOps& opsOf(int kind) {
  switch (kind) {
    case DEVICETYPE_UDISK: return udiskOps();
    case DEVICETYPE_HID: return hidOps();
    default: return ccidOps();
  }
}

// Copies the name field of all kSlotCount records at once, so the wait loop compares whole
// snapshots; false when readTable reports an error, which the caller turns into ZVC_WAIT_ERR.
bool slotNames(char names[kSlotCount][kSlotNameLen]) {
  ShmContext t;
  if (readTable(t)) return false;
  for (int i = 0; i < kSlotCount; ++i) std::memcpy(names[i], t.records[i].slotName, kSlotNameLen);
  return true;
}

// The kind operation op between an implicit begin and end when this thread
// holds no transaction; op's result is returned.
template <typename Op>
uint32_t withTransaction(DMDeviceContext* ctx, Op op) {
  // A call on a thread already inside a transaction, begun explicitly or by an outer call, neither
  // begins nor ends one. If the implicit begin fails, op never runs and begin's code is returned;
  // an end failure is only logged, so op's result is what the caller sees.
  const bool opened = t_inTransaction == 0;
  if (opened)
    if (uint32_t rc = dmBeginTransaction(ctx)) return rc;
  uint32_t rc = op();
  if (opened)
    if (uint32_t end = dmEndTransaction(ctx)) ZVLOG(zvlog::W, end, "DMEndTransaction");
  return rc;
}

}  // namespace

// The hooks are installed only while shmContext() is still null, under a lock so two first callers
// do not set them at once; Init runs on every call.
uint32_t dmInit() {
  static std::mutex hooksGuard;
  if (!shmContext()) {  // before the start-up of this process
    std::lock_guard<std::mutex> g(hooksGuard);
    InitHooks h;
    h.fillRegistryNames = fillRegistryNames;
    h.refreshAll = RefreshReaders;
    h.startMonitor = CreateMonitorThread;
    setInitHooks(h);
  }
  return Init();
}

// The table is read only to count and log present slots. The output is always the fixed
// kFixedReaderNames list, each name with its NUL and then two more NULs, with kReaderListLen and
// kFixedNameCount as length and count, and kOk even when readTable fails.
uint32_t dmListReaders(char* names, int* namesLen, int* count) {
  if (uint32_t rc = dmInit()) return rc;
  ShmContext t;
  int present = 0, len = 0;
  if (readTable(t) == kOk)
    for (const auto& r : t.records)
      if (r.devicePath[0]) {
        ZVLOG(zvlog::D, 0, "szDeviceName %s", r.slotName);
        ++present;
        len += int(std::strlen(r.slotName)) + 1;
      }
  ZVLOG(zvlog::D, 0, "nNameLen=%d, nNum=%d", len, present);
  if (names) {
    char* p = names;
    for (const char* n : kFixedReaderNames) {
      size_t l = std::strlen(n) + 1;
      std::memcpy(p, n, l);
      p += l;
    }
    p[0] = p[1] = '\0';
  }
  if (namesLen) *namesLen = kReaderListLen;
  if (count) *count = kFixedNameCount;
  return kOk;
}

uint32_t dmGetDevState(const char* name, int* state) {
  if (uint32_t rc = dmInit()) return rc;
  int kind = kindOfName(name);
  int slot = kind < 0 ? -1 : slotOfName(name, kind);
  // An unknown name, a name with no slot and a null state all give kWinInvalidParameter; a slot
  // counts as present when its record holds a device path.
  if (slot < 0 || !state) return kWinInvalidParameter;
  DMShareDevRecord r;
  if (uint32_t rc = readRecord(kind, slot, r)) return rc;
  *state = r.devicePath[0] ? KX_STATE_PRESENT : KX_STATE_EMPTY;
  return kOk;
}

uint32_t dmConnectDev(const char* name, void** handle) {
  if (!name || !handle) return kWinInvalidParameter;
  if (uint32_t rc = dmInit()) return rc;
  // Held in a unique_ptr so each early return below frees it; ownership passes to the caller only
  // at the final release, after the handle is in live.
  std::unique_ptr<DMDeviceContext> ctx(new (std::nothrow) DMDeviceContext);
  if (!ctx) {
    ZVLOG(zvlog::E, ZVC_MALLOC_ERR, "malloc ERR");
    return ZVC_MALLOC_ERR;
  }
  int kind = kindOfName(name);
  if (kind < 0) kind = DEVICETYPE_UDISK;  // no slot of kind 0 has such a name
  ZVLOG(zvlog::I, 0, "%s", kKindLogName[kind]);
  int slot = -1;
  // Takes the first slot of the kind whose record has both a name and a device path and whose name
  // matches; a record that fails to read is skipped.
  for (int s = 0; s < MAX_DEVICE_NUM && slot < 0; ++s) {
    DMShareDevRecord r;
    if (readRecord(kind, s, r)) continue;
    ZVLOG(zvlog::D, 0, "devName:%s--cmp--%s", name, r.slotName);
    if (r.slotName[0] && r.devicePath[0] && sameText(name, r.slotName)) {
      slot = s;
      ctx->record = r;
    }
  }
  if (slot < 0) {
    ZVLOG(zvlog::E, ZVC_NO_DEVICE_ERR, "ZVC_NO_DEVICE_ERR");
    return ZVC_NO_DEVICE_ERR;
  }
  ctx->record.kind = kind;
  ctx->ops = opsOf(kind);
  DeviceMutexCell& cell = deviceMutexCell(kind, slot);
  if (uint32_t rc = openDeviceMutex(ctx->record.devicePath, cell)) return rc;
  ctx->mutexCell = &cell;
  if (uint32_t rc = ctx->ops.connect(name, ctx.get())) {
    ZVLOG(zvlog::E, rc, "hDMConnectDev ERR");
    return rc;
  }
  ZVLOG(zvlog::D, 0, "hDMConnectDev OK");
  ctx->hDevCopy = ctx->hDevHandle;
  std::snprintf(ctx->slotName, sizeof ctx->slotName, "%s", ctx->record.slotName);
  std::memcpy(ctx->devicePath, ctx->record.devicePath, sizeof ctx->devicePath);
  // devInfo points into this context's own devicePath copy, so it stays valid as long as the
  // context.
  ctx->devInfo = ctx->devicePath;
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> g(h.mu);
    // Registered only after every step succeeded, so a failed connect never leaves a handle that
    // contextOf would accept.
    h.live.insert(ctx.get());
  }
  *handle = ctx.release();
  return kOk;
}

uint32_t dmDisconnectDev(void* handle) {
  // A null handle is a no-op success; an unknown one is rejected without touching its memory.
  if (!handle) return kOk;
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  if (uint32_t rc = ctx->ops.disconnect(ctx)) return rc;  // the context stays usable
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> g(h.mu);
    // Removed from live before the delete, so no later lookup returns the freed context.
    h.live.erase(ctx);
  }
  delete ctx;
  return kOk;
}

uint32_t dmTransmit(void* handle, const uint8_t* command, int commandLen, uint8_t* answer, int* answerLen,
                    int* cosState) {
  DMDeviceContext* ctx = contextOf(handle);
  // answer and answerLen are not checked here; they go to the kind's transmit as given.
  if (!ctx || !command || commandLen <= 0 || !cosState) return kWinInvalidParameter;
  // Only the header: the data carry PINs, keys and plaintext.
  uint8_t head[4] = {};
  // head starts zeroed, so a command shorter than four bytes logs its missing bytes as 00.
  std::memcpy(head, command, size_t(std::min(commandLen, 4)));
  ZVLOG(zvlog::I, 0, "CMD:%02X%02X%02X%02X len=%d", head[0], head[1], head[2], head[3], commandLen);
  return withTransaction(ctx, [&] {
    uint32_t rc = ctx->ops.transmit(ctx, command, commandLen, answer, answerLen, cosState);
    // The first attempt plus up to kBulkRetries more, each after kBulkRetryWaitMs, and only for
    // the two transfer errors: at most 6 attempts and 1 s of waiting, all inside the same
    // transaction.
    for (int retry = 0; retry < kBulkRetries && (rc == ZVC_LIBUSB_BULKTRANS_ERR || rc == ZVC_HID_WRITE_ERR); ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kBulkRetryWaitMs));
      ZVLOG(zvlog::W, rc, "ZVC_LIBUSB_BULKTRANS_ERR! goto retry!");
      rc = ctx->ops.transmit(ctx, command, commandLen, answer, answerLen, cosState);
    }
    if (!rc) ZVLOG(zvlog::D, 0, "pdwRetBufLen=%d pdwCosState=%d", answerLen ? *answerLen : -1, *cosState);
    return rc;
  });
}

uint32_t dmBeginTransaction(void* handle) {
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  uint32_t rc = ctx->ops.begin(ctx);
  // The thread flag is set only when the kind's begin succeeds.
  if (!rc) t_inTransaction = 1;
  return rc;
}

uint32_t dmEndTransaction(void* handle) {
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  uint32_t rc = ctx->ops.end(ctx);
  // Cleared even when the kind's end fails, so the thread's next operation opens its own
  // transaction.
  t_inTransaction = 0;
  return rc;
}

uint32_t dmReset(void* handle, uint8_t* atr, int* atrLen) {
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  return withTransaction(ctx, [&] { return ctx->ops.reset(ctx, atr, atrLen); });
}

uint32_t dmGetAtr(void* handle, uint8_t* atr, int* atrLen) {
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  return withTransaction(ctx, [&] { return ctx->ops.getAtr(ctx, atr, atrLen); });
}

uint32_t dmGetSerialNum(void* handle, uint8_t* serial) {
  if (!serial) return kWinInvalidParameter;
  uint8_t atr[kAtrLen] = {};
  int len = kAtrLen;
  if (uint32_t rc = dmGetAtr(handle, atr, &len)) return rc;
  const bool t1 = GetCardProtocol(atr, size_t(len)) == 1;
  // T=1: the eight bytes before the check byte; T=0: the last eight.
  const int end = t1 ? len - 1 : len;
  // len comes back from the kind's getAtr, so it is checked against the 48-byte buffer. A T=1 ATR
  // of 20 bytes gives end 19 and the serial atr[11..18]; a T=0 ATR of 20 bytes gives atr[12..19];
  // a T=1 ATR of 8 bytes gives end 7 and fails.
  if (len > kAtrLen || end < kSerialLen) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "ATR of %d bytes holds no serial number", len);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  std::memcpy(serial, atr + end - kSerialLen, kSerialLen);
  ZVLOG(zvlog::I, 0, "CMD:%02X%02X%02X%02X%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3], serial[4],
        serial[5], serial[6], serial[7]);
  return kOk;
}

uint32_t dmRefreshReaders() {
  if (uint32_t rc = dmInit()) return rc;
  return RefreshReaders();
}

uint32_t dmWaitForDevEvent(char* name, int* nameLen, int* event) {
  g_waitState = kWaiting;
  if (uint32_t rc = dmInit()) return rc;
  char before[kSlotCount][kSlotNameLen], now[kSlotCount][kSlotNameLen];
  // The change count is the baseline for waitForChange and is re-read after each wake, while
  // before keeps the names from entry, so a change that is later undone is not reported.
  uint64_t seen = changeCount();
  if (!slotNames(before)) return ZVC_WAIT_ERR;
  for (int i = 0; i < kSlotCount; ++i) ZVLOG(zvlog::D, 0, "before Linkry_Event_Wait %d:%d:%s", i / 4, i % 4, before[i]);
  for (;;) {
    waitForChange(seen, [] { return g_waitState == kCancelled; });
    seen = changeCount();
    if (!slotNames(now)) return ZVC_WAIT_ERR;
    for (int i = 0; i < kSlotCount; ++i) {
      // The first slot whose name differs is reported: an empty old name means insert, and
      // anything else is a removal of the old name, including a slot whose name changed to
      // another.
      if (std::strncmp(before[i], now[i], kSlotNameLen) == 0) continue;
      const bool insert = before[i][0] == '\0';
      const char* reported = insert ? now[i] : before[i];
      ZVLOG(zvlog::I, 0, "%s, szDevName=%s", insert ? "NWE_DEVICE_INSERT" : "NWE_DEVICE_REMOVE", reported);
      if (event) *event = insert ? NWE_DEVICE_INSERT : NWE_DEVICE_REMOVE;
      // nameLen counts at most kSlotNameLen - 1 characters, and name receives kSlotNameLen bytes
      // with the last forced to NUL, so the caller's buffer must hold kSlotNameLen bytes.
      if (nameLen) *nameLen = int(strnlen(reported, kSlotNameLen - 1));
      if (name) {
        std::memcpy(name, reported, kSlotNameLen - 1);
        name[kSlotNameLen - 1] = '\0';
      }
      return kOk;
    }
    ZVLOG(zvlog::D, 0, "NOT Found");
    // On cancel with no difference the call returns kOk and leaves event, name and nameLen
    // untouched.
    if (g_waitState == kCancelled) return kOk;
  }
}

uint32_t dmCancelWaitForDevEvent() {
  // Stored before waking, so a woken waiter's predicate already sees kCancelled.
  g_waitState = kCancelled;
  wakeChangeWaiters();
  return kOk;
}

uint32_t dmSetDevChgFunc(const char* name, DevChgCallback onInsert, DevChgCallback onRemove, void* param,
                         uint64_t* handle) {
  if (!name) {
    ZVLOG(zvlog::E, kWinInvalidParameter, "%s() line: %d, szReaderName is null", __func__, __LINE__);
    return kWinInvalidParameter;
  }
  if (!name[0]) {
    ZVLOG(zvlog::E, kWinInvalidParameter, "%s() line: %d, szReaderName is 0", __func__, __LINE__);
    return kWinInvalidParameter;
  }
  int index = -1;
  if (!registerChangeFunc(name, onInsert, onRemove, param, &index)) {
    ZVLOG(zvlog::E, ZVC_NOT_SUPPORTED, "%s() line: %d, GetDevContext failed!", __func__, __LINE__);
    return ZVC_NOT_SUPPORTED;
  }
  // The index must also fall below kRegistrationsPerName before it goes into the handle below.
  if (index >= kRegistrationsPerName) {
    ZVLOG(zvlog::E, ZVC_NOT_SUPPORTED, "no free registration for %s", name);
    return ZVC_NOT_SUPPORTED;
  }
  if (handle) {
    // The kind of the slot holding the name, else the kind its prefix names.
    int kind = kindOfName(name);
    ShmContext t;
    if (shmContext() && readTable(t) == kOk)
      for (int i = 0; i < kSlotCount; ++i)
        if (t.records[i].slotName[0] && sameText(t.records[i].slotName, name)) {
          kind = i / MAX_DEVICE_NUM;
          break;
        }
    *handle = uint64_t(kind) * 100 + uint64_t(index);
  }
  return kOk;
}

uint32_t dmGetMaxTransmitLen(void* handle, int* maxSend, int* maxRecv) {
  DMDeviceContext* ctx = contextOf(handle);
  if (!ctx) return kWinInvalidParameter;
  // Only HID contexts answer; every other kind gets ZVC_NOT_SUPPORTED.
  if (ctx->record.kind != DEVICETYPE_HID) {
    ZVLOG(zvlog::E, ZVC_NOT_SUPPORTED, "DMGetMaxTransmitLen() not support!");
    return ZVC_NOT_SUPPORTED;
  }
  ZVLOG(zvlog::D, 0, "NEW HID");
  hidMaxTransmitLen(ctx, maxSend, maxRecv);
  return kOk;
}

uint32_t dmTransDeviceName2KeyName(const char* devicePath, char* name, int* nameLen) {
  if (!devicePath) return kWinInvalidParameter;
  if (uint32_t rc = dmInit()) return rc;
  ShmContext t;
  if (uint32_t rc = readTable(t)) return rc;
  for (const auto& r : t.records) {
    // The first record whose device path matches wins; its slot name is copied up to kSlotNameLen
    // - 1 bytes and NUL-terminated, and ZVC_NO_DEVICE_PATH means no record matched.
    if (!r.devicePath[0] || !sameText(r.devicePath, devicePath)) continue;
    size_t len = strnlen(r.slotName, kSlotNameLen - 1);
    if (name) {
      std::memcpy(name, r.slotName, len);
      name[len] = '\0';
    }
    if (nameLen) *nameLen = int(len);
    return kOk;
  }
  return ZVC_NO_DEVICE_PATH;
}

}  // namespace linkry
