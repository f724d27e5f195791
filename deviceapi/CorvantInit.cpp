#include "CorvantInit.h"

#include <memory>
#include <string>

#include "CorvantSettings.h"
#include "CosAPI/CosTransport.h"
#include "zvlog.h"
#include "zvplat/ipc.h"
#include "zvplat/modules.h"

namespace corvant {
namespace {

uint32_t g_bindStatus = cosapi::kTransportNotBound;
void* g_transport = nullptr;

// A plain file name: no folder part, so a setting cannot point elsewhere.
bool plainFileName(const std::string& name) {
  return !name.empty() && name.size() <= 260 && name.find('/') == std::string::npos && name != "." &&
         name != "..";
}

// The transport's file name, looked up first in this library's folder, then
// in system_dir.
void* loadTransport(std::string* path) {
  const std::string name = TransportFileName();
  if (!plainFileName(name)) {
    ZVLOG(zvlog::E, cosapi::kTransportNotBound, "transport file name refused");
    return nullptr;
  }
  uint32_t err = 0;
  std::string detail;
  const std::string own = zvplat::moduleDir(reinterpret_cast<const void*>(&BindStatus));
  if (!own.empty()) {
    *path = zvplat::joinPath(own, name);
    if (void* h = zvplat::loadModule(*path, &err, &detail)) return h;
    if (detail.rfind("refusing", 0) == 0) ZVLOG(zvlog::E, cosapi::kTransportNotBound, "%s", detail.c_str());
  }
  const std::string sys = SystemDir();
  if (sys.empty() || sys[0] != '/') return nullptr;
  *path = zvplat::joinPath(sys, name);
  void* h = zvplat::loadModule(*path, &err, &detail);
  if (!h) ZVLOG(zvlog::E, cosapi::kTransportNotBound, "load %s failed: %s", path->c_str(), detail.c_str());
  return h;
}

void* resolve(void* module, const char* name) { return zvplat::moduleSymbol(module, name); }

uint32_t FunctionInit() {
  TransactionLock();
  CertRegistrationLock();
  ZVLOG(zvlog::I, 0, "Function_Init in");
  std::string path;
  g_transport = loadTransport(&path);
  if (!g_transport) return cosapi::kTransportNotBound;
  ZVLOG(zvlog::I, 0, "szDMCPath = %s", path.c_str());
  ZVLOG(zvlog::I, 0, "szCSPApiPath = %s", zvplat::joinPath(zvplat::exeDir(), zvplat::exeName()).c_str());
  ZVLOG(zvlog::I, 0, "ZVCSPApi Version [5.0.2013.0520]");
  CosTransport table;
  const uint32_t rc = cosapi::BindTransport(&resolve, g_transport, &table);
  if (rc != 0) {
    // The library stays loaded until this one unloads, as a failed load would do.
    ZVLOG(zvlog::E, rc, "Function_Init dwRet = 0x%0X (DMConnectDev or DMListReaders missing)", rc);
    return rc;
  }
  cosapi::SetTransport(table);
  ZVLOG(zvlog::I, 0, "Function_Init dwRet = 0x00 \n");
  return 0;
}

// A constructor cannot make loading fail: the outcome is kept and every export
// answers it.
__attribute__((constructor)) void CorvantAttach() {
  try {
    g_bindStatus = FunctionInit();
  } catch (...) {
    g_bindStatus = cosapi::kTransportNotBound;
  }
}

// Not logged: at process exit the log module may already be gone.
__attribute__((destructor)) void CorvantDetach() {
  if (g_transport) {
    zvplat::unloadModule(g_transport);
    g_transport = nullptr;
  }
}

}  // namespace

uint32_t BindStatus() { return g_bindStatus; }

std::recursive_mutex& TransactionLock() {
  static std::recursive_mutex m;
  return m;
}

zvplat::NamedMutex* LogMutex() {
  // Held open for the life of the process. Not opened by the constructor,
  // which may run before the platform layer's own objects are constructed.
  static zvplat::NamedMutex* const m = zvplat::NamedMutex::open("_VorsanMutexTransactionKXLog_CSP5.0_").release();
  return m;
}

std::mutex& CertRegistrationLock() {
  static std::mutex m;
  return m;
}

}  // namespace corvant
