/*
 * Wraps the platform's named mutexes, events and shared memory. Each name gets the process-wide
 * suffix appended, and platform wait results become the transport's status codes, with failures
 * logged. The open calls hand ownership to the caller's unique_ptr, and the destroy calls just
 * reset it.
 */
#include "ZVIPC/ZVIpc.h"

#include "LinkryStatus.h"
#include "zvlog.h"

namespace linkry {

namespace {
// Empty unless setObjectNameSuffix changed it, so names are used as given.
std::string g_suffix;
}

void setObjectNameSuffix(const std::string& suffix) { g_suffix = suffix; }

std::string objectName(const std::string& name) { return name + g_suffix; }

uint32_t ZV_Mutex_Create(const std::string& name, ZVMutex& out) {
  out = zvplat::NamedMutex::open(objectName(name));
  if (!out) {
    ZVLOG(zvlog::E, ZVC_CREATE_MUTEX_ERR, "CreateMutex ERR %s: %s", name.c_str(), zvplat::ipcFailure().c_str());
    return ZVC_CREATE_MUTEX_ERR;
  }
  return kOk;
}

uint32_t ZV_Mutex_TimedLock(zvplat::NamedMutex* m, int ms, bool* abandoned) {
  // Reset first, so the flag is false on every path except a taken mutex whose owner died.
  if (abandoned) *abandoned = false;
  if (!m) return kWinInvalidHandle;
  switch (m->lock(ms)) {
    case zvplat::WaitResult::Ok: return kOk;
    // The mutex is held by the caller after this result, so success is returned and only the flag
    // marks it.
    case zvplat::WaitResult::Abandoned:
      ZVLOG(zvlog::W, 0, "mutex %s abandoned by its owner", m->name().c_str());
      if (abandoned) *abandoned = true;
      return kOk;
    case zvplat::WaitResult::Timeout:
      ZVLOG(zvlog::W, ZVC_WAIT_TIMEOUT, "WaitForSingleObject WAIT_TIMEOUT ERR");
      return ZVC_WAIT_TIMEOUT;
    // Any other wait result, a platform failure for instance, becomes ZVC_WAIT_ERR.
    default: return ZVC_WAIT_ERR;
  }
}

uint32_t ZV_Mutex_UnLock(zvplat::NamedMutex* m) {
  if (!m) return kWinInvalidHandle;
  if (!m->unlock()) {
    ZVLOG(zvlog::E, ZVC_RELEASE_MUTEX_ERR, "ReleaseMutex ERR");
    return ZVC_RELEASE_MUTEX_ERR;
  }
  return kOk;
}

void ZV_Mutex_Destroy(ZVMutex& m) { m.reset(); }

uint32_t ZV_Event_Create(const std::string& name, ZVEvent& out) {
  out = zvplat::NamedEvent::open(objectName(name), false);
  if (!out) {
    ZVLOG(zvlog::E, ZVC_CREATE_EVENT_ERR, "CreateEvent ERR %s: %s", name.c_str(), zvplat::ipcFailure().c_str());
    return ZVC_CREATE_EVENT_ERR;
  }
  return kOk;
}

uint32_t ZV_Event_Wait(zvplat::NamedEvent* e) {
  // A null event and any result other than success, an error included, both give ZVC_WAIT_ERR.
  if (e && e->wait(zvplat::kInfinite) == zvplat::WaitResult::Ok) return kOk;
  return ZVC_WAIT_ERR;
}

uint32_t ZV_Event_TimedWait(zvplat::NamedEvent* e) {
  if (!e) return ZVC_WAIT_ERR;
  // Waits 25000 ms, and a time-out is reported apart from other failures.
  switch (e->wait(kEventTimedWaitMs)) {
    case zvplat::WaitResult::Ok: return kOk;
    case zvplat::WaitResult::Timeout: return ZVC_EVENT_TIMEOUT;
    default: return ZVC_WAIT_ERR;
  }
}

uint32_t ZV_Event_Set(zvplat::NamedEvent* e) {
  // A missing event is logged and returned as a failed set.
  if (!e || !e->set()) {
    ZVLOG(zvlog::E, ZVC_SET_EVENT_ERR, "SetEvent ERR");
    return ZVC_SET_EVENT_ERR;
  }
  return kOk;
}

void ZV_Event_Destroy(ZVEvent& e) { e.reset(); }

uint32_t ZV_ShareMem_Create(const std::string& name, size_t size, ZVShareMem& out) {
  out = zvplat::SharedMemory::open(objectName(name), size);
  if (!out) {
    ZVLOG(zvlog::E, ZVC_CREATE_MAPPING_ERR, "CreateFileMapping ERR %s: %s", name.c_str(), zvplat::ipcFailure().c_str());
    return ZVC_CREATE_MAPPING_ERR;
  }
  return kOk;
}

void ZV_ShareMem_Destroy(ZVShareMem& m) { m.reset(); }

}  // namespace linkry
