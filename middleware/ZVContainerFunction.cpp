// Applications and containers: listing, creation and deletion.
#include "ZVContainerFunction.h"

#include "MidLog.h"
#include "MidState.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"

using namespace mid;

namespace {

// Joins names with sep between them: for example, {"A", "B"} with ',' gives "A,B". An empty list
// gives "".
std::string joinNames(const std::vector<std::string>& names, char sep) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += sep;
    s += names[i];
  }
  return s;
}

}  // namespace

// Only the first application's name is copied, truncated to cap. With no application, out receives
// an empty string.
uint32_t ZVSecMiddlewarePubFunc_EnumApplication(char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EnumApplication");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv != 0) return trace.done(rv);
  std::vector<std::string> apps;
  ULONG srv = SkfListApplications(s.skf, s.dev.get(), apps);
  if (srv != 0) {
    SetLastError(srv);
    return trace.done(kErrEnumApp);
  }
  CopyText(apps.empty() ? std::string() : apps.front(), out, cap);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_CreateApplication(const char* name, const char* adminPin, const char* userPin) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_CreateApplication");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv != 0) return trace.done(rv);
  // Both PINs are created with a retry count of 6. A failure is reported as kErrEnumApp, with the
  // raw code as the last error.
  ULONG srv = s.skf->SKF_CreateApplication(s.dev.get(), name ? name : "", adminPin ? adminPin : "", 6,
                                           userPin ? userPin : "", 6, SECURE_ANYONE_ACCOUNT, s.app.put(s.skf));
  if (srv != 0) {
    SetLastError(srv);
    MLOG_CHECK(srv);
    return trace.done(kErrEnumApp);
  }
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_DeleteApplication(const char* name, const char* userPin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DeleteApplication");
  SkfSession first, second;
  // This opens the first device's first application and, when a second device is listed, a session
  // on it. That second session is not needed here and is closed at once.
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApplication(first, second);
  if (rv != 0) return trace.done(rv);
  second.close();
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(first.skf, first.app.get(), userPin, retry);
  if (srv != 0) {
    SetLastError(srv);
    // A refused PIN also clears the cached PIN, so later operations do not reuse it.
    ClearCachedPin();
    return trace.done(kErrVerifyPin);
  }
  // The application may be the one being deleted: close it first.
  first.app.reset();
  srv = first.skf->SKF_DeleteApplication(first.dev.get(), name ? name : "");
  if (srv != 0) {
    SetLastError(srv);
    MLOG_CHECK(srv);
    return trace.done(kErrEnumApp);
  }
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_CreateCon(const char* userPin, const char* container) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_CreateCon");
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  if (rv != 0) return trace.done(rv);
  std::vector<std::string> names;
  std::string device;
  // Uses the first listed device, whatever the count of keys, unlike the key-count connections
  // elsewhere.
  rv = SkfFirstName(SkfListDevices(skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return trace.done(rv);
  SkfSession s;
  rv = ZVSecMiddlewarePubFunc_OpenAppByName(device.c_str(), s);
  if (rv != 0) return trace.done(rv);
  uint32_t tries = 0;
  rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), userPin, &tries);
  MLOG(zvlog::D, rv, "SKF_VerifyPIN = %d", static_cast<int>(tries));
  if (rv != 0) {
    // No container is created without the user's PIN.
    SetLastError(rv);
    return trace.done(rv);
  }
  rv = s.skf->SKF_CreateContainer(s.app.get(), container ? container : "", s.con.put(s.skf));
  MLOG(zvlog::D, rv, "ConName = [%s]", container ? container : "");
  if (rv != 0) SetLastError(rv);
  return trace.done(rv);
}

// Takes an already opened application. The raw SKF code is returned and, on failure, kept as the
// last error.
uint32_t ZVSecMiddlewarePubFunc_DeleteContainer(CDemlonSkf* skf, HAPPLICATION app, const char* container) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DeleteContainer");
  ULONG rv = skf->SKF_DeleteContainer(app, container ? container : "");
  if (rv != 0) SetLastError(rv);
  return trace.done(rv);
}

namespace {
// An empty container list returns 0 with the last error reset and out left untouched. A list too
// long for cap returns kErrBufferTooSmall instead of being truncated.
uint32_t joinContainers(SkfSession& s, char sep, char* out, size_t cap) {
  std::vector<std::string> cons;
  ULONG srv = SkfListContainers(s.skf, s.app.get(), cons);
  if (srv != 0) {
    SetLastError(srv);
    return srv;
  }
  if (cons.empty()) {
    SetLastError(0);
    return 0;
  }
  std::string joined = joinNames(cons, sep);
  if (joined.size() + 1 > cap) return kErrBufferTooSmall;
  CopyText(joined, out, cap);
  return 0;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetContainerName(const char* device, const char* app, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetContainerName");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  if (rv != 0) return trace.done(rv);
  // Names are separated by ',' here and by ';' in GetContainerNameList.
  return trace.done(joinContainers(s, ',', out, cap));
}

uint32_t ZVSecMiddlewarePubFunc_GetContainerNameList(char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetContainerNameList");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  // Falls back to the application named "test" when the key lists none.
  if (rv == 0) rv = SkfOpenFirstApp(s, true, kErrEnumApp, kErrOpenApp);
  if (rv != 0) return trace.done(rv);
  return trace.done(joinContainers(s, ';', out, cap));
}

namespace op {

// A null or empty app opens the device's first application. The inner delete returns the raw SKF
// code.
uint32_t DeleteContainer(const char* device, const char* app, const char* container, const char* pin,
                         uint32_t* retry) {
  MLOG(zvlog::D, 0, "szDeviceName = %s", device ? device : "");
  MLOG(zvlog::D, 0, "AppName = %s", app ? app : "");
  MLOG(zvlog::D, 0, "ConName = %s", container ? container : "");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  if (rv != 0) return rv;
  rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  if (rv != 0) {
    // Nothing is deleted without the user's PIN.
    SetLastError(rv);
    return rv;
  }
  return ZVSecMiddlewarePubFunc_DeleteContainer(s.skf, s.app.get(), container);
}

}  // namespace op
