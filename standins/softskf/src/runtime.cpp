/*
 * Holds process-wide state behind the SKF entry points: the store, the handle table, per-session
 * logins, injected faults and the output helpers. A handle is the address of an owned Obj in a
 * map. Device access goes through a DevRef whose session must still match the device on file, or
 * the call reports SAR_DEVICE_REMOVED. Logins are keyed by device and app and reset when the
 * session changes.
 */
#include "runtime.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

#include "settings.h"

#ifndef SOFTSKF_KEY_TYPE
#define SOFTSKF_KEY_TYPE 1
#endif

namespace softskf {

uint32_t buildKeyType() { return SOFTSKF_KEY_TYPE; }

std::recursive_mutex& apiMutex() {
  static std::recursive_mutex m;
  return m;
}

Store& store() {
  // A new store object when the setting moves the folder (tests do).
  static std::unique_ptr<Store> s;
  std::string dir = storeDir();
  // When the folder changes, the old store object is destroyed and references to it are void.
  if (!s || s->dir() != dir) s = std::make_unique<Store>(dir);
  return *s;
}

// ---- Handles ----------------------------------------------------------------------

namespace {
std::map<HANDLE, std::unique_ptr<Obj>>& handles() {
  static std::map<HANDLE, std::unique_ptr<Obj>> h;
  return h;
}
}  // namespace

HANDLE addHandle(std::unique_ptr<Obj> obj) {
  // The handle is the object's own address, so it stays unique while the object lives.
  HANDLE h = obj.get();
  handles()[h] = std::move(obj);
  return h;
}

Obj* findHandle(HANDLE h) {
  auto it = handles().find(h);
  return it == handles().end() ? nullptr : it->second.get();
}

bool closeHandle(HANDLE h, Kind k) {
  auto it = handles().find(h);
  // Closes only when the handle's kind matches; a handle of another kind stays open.
  if (it == handles().end() || it->second->kind != k) return false;
  handles().erase(it);
  return true;
}

bool closeAnyHandle(HANDLE h) { return handles().erase(h) == 1; }

uint32_t openHandleCount() {
  // Of the handle functions, only this one takes apiMutex itself.
  std::lock_guard<std::recursive_mutex> g(apiMutex());
  return static_cast<uint32_t>(handles().size());
}

// ---- Devices --------------------------------------------------------------------

bool sameSession(const Device& d, uint64_t session) {
  // A device counts only while present, in the same session and of this build's key type.
  return d.present && d.session() == session && d.keyType == buildKeyType();
}

DevicePtr liveDevice(const DevRef& ref, uint32_t* rc) {
  DevicePtr d = store().get(ref.dev);
  // Both a missing device and one from another session come back null with SAR_DEVICE_REMOVED.
  if (d && !sameSession(*d, ref.session)) d.reset();
  if (rc) *rc = d ? SAR_OK : SAR_DEVICE_REMOVED;
  return d;
}

uint32_t viewDev(DEVHANDLE handle, DevObj*& h, DevicePtr& dev) {
  h = handleOf<DevObj>(handle, Kind::Dev);
  if (!h) return SAR_INVALIDHANDLEERR;
  uint32_t rc = SAR_OK;
  dev = liveDevice(*h, &rc);
  return rc;
}

uint32_t updateDevice(const DevRef& ref, const Store::Mutator& fn) {
  bool found = false;
  // fn runs only on a device in the session; found separates a device missing from the store from
  // one whose mutator ran.
  uint32_t rc = store().update(ref.dev, [&](Device& d, bool& changed) -> uint32_t {
    found = true;
    return sameSession(d, ref.session) ? fn(d, changed) : SAR_DEVICE_REMOVED;
  });
  return found ? rc : SAR_DEVICE_REMOVED;
}

// ---- Login ----------------------------------------------------------------------

namespace {
std::string loginKey(const std::string& dev, const std::string& app) {
  // The NUL separator keeps ("ab","c") and ("a","bc") apart.
  return dev + std::string(1, '\0') + app;
}
struct SessionLogin {
  uint64_t session = 0;
  Login login;
};
std::map<std::string, SessionLogin>& sessionLogins() {
  static std::map<std::string, SessionLogin> m;
  return m;
}
}  // namespace

// The entry is created on first use, and the login it returns lives until forgetLogin.
Login& loginOf(const std::string& dev, uint64_t session, const std::string& app) {
  SessionLogin& s = sessionLogins()[loginKey(dev, app)];
  if (s.session != session) {  // replugged or made anew since: logged out
    s.session = session;
    s.login = Login();
  }
  return s.login;
}

void forgetLogin(const std::string& dev, const std::string& app) { sessionLogins().erase(loginKey(dev, app)); }

// ---- Faults ---------------------------------------------------------------------

namespace {
struct Fault {
  unsigned long nth = 0;
  uint32_t code = 0;
  bool kill = false;  // the process is killed (SIGKILL) instead
  unsigned long calls = 0;
};
struct Faults {
  bool overridden = false;
  std::string override;
  std::string plan;
  std::map<std::string, Fault, std::less<>> byName;
};
Faults& faults() {
  static Faults f;
  return f;
}

// Reads comma-separated "name:nth:code" items with leading spaces trimmed from the name; code
// "kill" or any strtoul number (base 0, so 0x… works) is accepted, and items with nth or code 0,
// or fewer than two colons, are dropped.
void parseFaults(const std::string& plan, std::map<std::string, Fault, std::less<>>& out) {
  out.clear();
  std::stringstream ss(plan);
  for (std::string item; std::getline(ss, item, ',');) {
    size_t a = item.find(':'), b = item.rfind(':');
    if (a == std::string::npos || a == b) continue;
    std::string name = item.substr(0, a);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    Fault f;
    f.nth = std::strtoul(item.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    std::string code = item.substr(b + 1);
    f.kill = code == "kill";
    f.code = f.kill ? SAR_FAIL : static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 0));
    if (f.nth && f.code) out[name] = f;
  }
}
}  // namespace

void setFaultOverride(const char* plan) {
  Faults& f = faults();
  f.overridden = plan != nullptr;
  f.override = plan ? plan : "";
  // A plan no setting can equal, so the next check always parses again.
  f.plan.assign(1, '\x01');  // counts start again even for the same text
}

uint32_t injectedFault(const char* function, bool readSetting) {
  Faults& f = faults();
  // Without an override, the setting is read only when readSetting is true; otherwise the last
  // parsed plan stands.
  if (f.overridden || readSetting) {
    std::string plan = f.overridden ? f.override : settings().get("fail");
    if (plan != f.plan) {
      f.plan = plan;
      parseFaults(plan, f.byName);
    }
  }
  if (f.byName.empty()) return SAR_OK;
  auto it = f.byName.find(std::string_view(function));
  if (it == f.byName.end()) return SAR_OK;
  // Fires only on exactly the nth call: with nth 3, calls 1 and 2 pass, call 3 fails, and every
  // later call passes.
  if (++it->second.calls != it->second.nth) return SAR_OK;
  if (it->second.kill) ::kill(::getpid(), SIGKILL);  // a crash at this point of the caller
  return it->second.code;
}

// ---- Outputs --------------------------------------------------------------------

uint32_t putBytes(const uint8_t* data, size_t n, BYTE* out, ULONG* len) {
  // *len always ends as the size needed; a null out is a size query, and a short buffer gets
  // SAR_BUFFER_TOO_SMALL with nothing copied.
  if (!len) return SAR_INVALIDPARAMERR;
  ULONG have = *len;
  *len = static_cast<ULONG>(n);
  if (!out) return SAR_OK;
  if (have < n) return SAR_BUFFER_TOO_SMALL;
  if (n) std::memcpy(out, data, n);
  return SAR_OK;
}

uint32_t putNames(const std::vector<std::string>& names, LPSTR out, ULONG* len) {
  std::string list;
  // Each name ends with a NUL and the list with one more: {"a","bc"} gives "a\0bc\0\0", 6 bytes,
  // and no names give 1 byte.
  for (const auto& n : names) list.append(n).push_back('\0');
  list.push_back('\0');
  return putBytes(reinterpret_cast<const uint8_t*>(list.data()), list.size(), reinterpret_cast<BYTE*>(out), len);
}

bool validName(const char* s, size_t maxLen) {
  if (!s) return false;
  // strnlen stops at maxLen+1 bytes, so with maxLen 31 a 32-character name is refused without
  // reading further.
  size_t n = ::strnlen(s, maxLen + 1);
  return n >= 1 && n <= maxLen;
}

}  // namespace softskf
