// Process-wide state of the library: the store, the handle table, the login
// state of applications, fault injection, and the frame every export runs in.
#pragma once

#include <skf.h>

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cipher.h"
#include "store.h"
#include "zvplat/noticerun.h"

namespace softskf {

// Key type of this build of the library (1: libsoftskf.so, 2: libsoftskf2.so).
uint32_t buildKeyType();

Store& store();

// ---- Handles ------------------------------------------------------------------

enum class Kind { Dev, App, Con, Key, Hash };

struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
};

// The device a handle belongs to, as of one plug-in of it (Device::session).
struct DevRef {
  std::string dev;
  uint64_t session = 0;
};

// A connection to a device.
struct DevObj : Obj, DevRef {
  DevObj() : Obj(Kind::Dev) {}
  Secret challenge;  // last SKF_GenRandom, 8 bytes; empty once used
  bool authed = false;
};

struct AppObj : Obj, DevRef {
  AppObj() : Obj(Kind::App) {}
  std::string app;
};

struct ConObj : Obj, DevRef {
  ConObj() : Obj(Kind::Con) {}
  std::string app, con;
};

struct KeyObj : Obj {
  KeyObj() : Obj(Kind::Key) {}
  uint32_t alg = 0;
  Secret key;
  CipherState st;
  crypto::Sm4Key sched;  // key set up for the mode and direction of the last operation
};

struct HashObj : Obj {
  HashObj() : Obj(Kind::Hash) {}
  ~HashObj() override { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
  bool active = true;
};

HANDLE addHandle(std::unique_ptr<Obj> obj);
Obj* findHandle(HANDLE h);
template <class T>
T* handleOf(HANDLE h, Kind k) {
  Obj* o = findHandle(h);
  return o && o->kind == k ? static_cast<T*>(o) : nullptr;
}
bool closeHandle(HANDLE h, Kind k);
bool closeAnyHandle(HANDLE h);
uint32_t openHandleCount();

// ---- Devices as a handle sees them ------------------------------------------

// The device of a handle, if it is still plugged in as it was when the
// handle was made; else SAR_DEVICE_REMOVED in *rc.
DevicePtr liveDevice(const DevRef& ref, uint32_t* rc);
bool sameSession(const Device& d, uint64_t session);
// A connection handle and its live device.
uint32_t viewDev(DEVHANDLE handle, DevObj*& h, DevicePtr& dev);
// Changes the device of a handle under the store's lock, if it is still
// plugged in as it was (SAR_DEVICE_REMOVED otherwise).
uint32_t updateDevice(const DevRef& ref, const Store::Mutator& fn);

// ---- Login state per application -------------------------------------------

struct Login {
  bool user = false;
  bool admin = false;
};
Login& loginOf(const std::string& dev, uint64_t session, const std::string& app);
void forgetLogin(const std::string& dev, const std::string& app);

// ---- Fault injection -----------------------------------------------------------

// The code the fault plan gives this call of function, SAR_OK for none. The
// plan is the override when one is set, else the "fail" setting; readSetting
// false takes the setting as the last call that read it found it.
uint32_t injectedFault(const char* function, bool readSetting);
void setFaultOverride(const char* plan);  // null: back to the setting

// ---- Frame of every export ---------------------------------------------------------

std::recursive_mutex& apiMutex();

// The call's settings and store reads look at the change notices once.
template <class F>
ULONG guardedCall(const char* function, bool readSetting, F&& body) {
  const zvplat::NoticeRun noticeRun;
  try {
    std::lock_guard<std::recursive_mutex> g(apiMutex());
    if (uint32_t rc = injectedFault(function, readSetting)) return rc;
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

template <class F>
ULONG guarded(const char* function, F&& body) {
  return guardedCall(function, true, std::forward<F>(body));
}

// A step of a running operation (the Update calls, one per chunk of a file):
// the fault plan is taken as the call that began the operation, or any call
// since, read it, so the steps do not look at the settings file.
template <class F>
ULONG guardedStep(const char* function, F&& body) {
  return guardedCall(function, false, std::forward<F>(body));
}

// ---- Outputs -------------------------------------------------------------------------

// Caller-owned byte output: a null buffer asks for the length, a short one
// gives SAR_BUFFER_TOO_SMALL; *len is always the length needed.
uint32_t putBytes(const uint8_t* data, size_t n, BYTE* out, ULONG* len);
// Name list: names separated by NUL, closed by an empty name.
uint32_t putNames(const std::vector<std::string>& names, LPSTR out, ULONG* len);
// A text argument: present and of 1..maxLen bytes.
bool validName(const char* s, size_t maxLen);

}  // namespace softskf
