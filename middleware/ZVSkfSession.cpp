// SKF session primitives: the binding step, name lists, the choice of the
// device, and the opening of device, application and container into an
// SkfSession whose owners close them on every path.
#include "ZVSkfSession.h"

#include <cstring>

#include "MidLog.h"
#include "MidState.h"
#include "zvskf/DemlonSkfInit.h"

using namespace mid;

namespace {

// Application name opened when a device lists no applications and the caller allows the fallback;
// OpenApplication also always opens it on the second device.
constexpr const char* kFallbackApp = "test";

// Opens the named container into s.con: 0, or code (raw code as last error).
uint32_t openCon(SkfSession& s, const std::string& name, uint32_t code) {
  // A failure passes through StepFailed, so the last error keeps the raw SKF code while the caller
  // sees the step's own code.
  ULONG rv = s.skf->SKF_OpenContainer(s.app.get(), name.c_str(), s.con.put(s.skf));
  return rv == 0 ? 0 : StepFailed(rv, code);
}

// Opens the first container of the open application.
uint32_t openFirstCon(SkfSession& s) {
  std::vector<std::string> cons;
  std::string name;
  // An empty container list and a failed listing both end as kErrEnumCon, and no container is
  // opened.
  uint32_t rv = SkfFirstName(SkfListContainers(s.skf, s.app.get(), cons), cons, kErrEnumCon, &name);
  return rv != 0 ? rv : openCon(s, name, kErrOpenCon);
}

// Closes the session when rv reports a failure; returns rv.
uint32_t closeOnFailure(SkfSession& s, uint32_t rv) {
  // Closing here releases every handle opened so far, so a failed open never leaves a half-open
  // session behind; on success the session stays open for the caller.
  if (rv != 0) s.close();
  return rv;
}

}  // namespace

uint32_t SkfListNames(const std::function<ULONG(LPSTR, ULONG*)>& call, std::vector<std::string>& names,
                      size_t bufSize, std::string* raw) {
  names.clear();
  // One byte more than the library is told about, all zero, so the list stays NUL-terminated even
  // when the library fills every byte it was given.
  std::vector<char> buf(bufSize + 1, '\0');
  ULONG size = static_cast<ULONG>(bufSize);
  ULONG rv = call(buf.data(), &size);
  if (rv != 0) return rv;
  // The reported size may exceed the buffer; only the bytes the buffer holds are parsed. For
  // example, bufSize 512 with a reported 700 parses 512 bytes.
  if (size > bufSize) size = static_cast<ULONG>(bufSize);
  names = SplitNameList(buf.data(), size);
  if (raw) raw->assign(buf.data(), size);
  return 0;
}

// The first name of a list call's result: 0, or code when the call failed
// (its raw code becomes the last error) or the list is empty.
uint32_t SkfFirstName(ULONG listRv, const std::vector<std::string>& names, uint32_t code, std::string* name) {
  if (listRv != 0) {
    SetLastError(listRv);
    // Only a failed call sets and logs the last error; an empty list returns code and leaves the
    // last error untouched.
    MLOG_CHECK(listRv);
  }
  if (listRv != 0 || names.empty()) return code;
  *name = names.front();
  return 0;
}

// Connects the named device and opens its first application; every failure
// returns the raw SKF code (the key-type operations).
uint32_t SkfOpenFirstAppRaw(SkfSession& s, const char* device) {
  // Unlike SkfConnectDevice, a failure here goes through no StepFailed, so the last error is not
  // set.
  ULONG rv = s.skf->SKF_ConnectDev(device, s.dev.put(s.skf));
  if (rv != 0) return rv;
  std::vector<std::string> apps;
  rv = SkfListApplications(s.skf, s.dev.get(), apps);
  if (rv != 0) return rv;
  // With no applications listed, the empty name is passed on, and the library's result for it is
  // returned.
  std::string name = apps.empty() ? std::string() : apps.front();
  return s.skf->SKF_OpenApplication(s.dev.get(), name.c_str(), s.app.put(s.skf));
}

std::vector<std::string> SplitNameList(const char* buf, size_t size) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < size) {
    const char* p = buf + pos;
    // Names are NUL-separated, and an empty name ends the list. For example, "A\0BB\0\0" with size
    // 6 gives "A" (pos becomes 2) and "BB" (pos becomes 5), then stops at the second NUL.
    size_t n = strnlen(p, size - pos);
    if (n == 0) break;
    names.emplace_back(p, n);
    pos += n + 1;
  }
  return names;
}

void CopyText(const std::string& text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  // Text shorter than cap is copied whole; otherwise it is cut to cap-1 bytes. With cap 4,
  // "abcdef" becomes "abc" and its NUL, and "abcd" also becomes "abc".
  size_t n = text.size() < cap ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

uint32_t StepFailed(uint32_t raw, uint32_t code) {
  SetLastError(raw);
  MLOG_CHECK(raw);
  return code;
}

uint32_t SkfOpenApp(SkfSession& s, const std::string& name, uint32_t code) {
  ULONG rv = s.skf->SKF_OpenApplication(s.dev.get(), name.c_str(), s.app.put(s.skf));
  return rv == 0 ? 0 : StepFailed(rv, code);
}

uint32_t SkfConnectDevice(SkfSession& s, const char* device) {
  ULONG rv = s.skf->SKF_ConnectDev(device, s.dev.put(s.skf));
  return rv == 0 ? 0 : StepFailed(rv, kErrConnectDev);
}

uint32_t SkfOpenFirstApp(SkfSession& s, bool testFallback, uint32_t enumCode, uint32_t emptyCode) {
  std::vector<std::string> apps;
  ULONG rv = SkfListApplications(s.skf, s.dev.get(), apps);
  std::string name;
  // The fallback applies only when the listing succeeded and was empty; a failed listing gives
  // enumCode, and an empty list without the fallback gives emptyCode.
  if (rv == 0 && apps.empty() && testFallback)
    name = kFallbackApp;
  else if (uint32_t code = SkfFirstName(rv, apps, rv != 0 ? enumCode : emptyCode, &name))
    return code;
  // Both the fallback name and the listed name open through SkfOpenApp, so an open failure is
  // always kErrOpenApp.
  return SkfOpenApp(s, name, kErrOpenApp);
}

uint32_t SkfOpenFirstDeviceApp(SkfSession& s, bool testFallback) {
  std::vector<std::string> names;
  std::string device;
  uint32_t rv = SkfFirstName(SkfListDevices(s.skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return rv;
  MLOG(zvlog::D, 0, "szNameList[%s]", device.c_str());
  rv = SkfConnectDevice(s, device.c_str());
  if (rv == 0) rv = SkfOpenFirstApp(s, testFallback, kErrEnumApp, kErrOpenApp);
  return rv;
}

// ---- Binding and name lists ------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_BindSkf(CDemlonSkf** skf, bool ownCode) {
  uint32_t rv = ZVLoadSKFByKeyInfo();
  if (rv != 0 || !zvskf::CurrentSkf()) {
    // A load that returns 0 while no binding is current still counts as a failure, and it gives
    // kErrInitEnv even with ownCode.
    MLOG(zvlog::E, rv, "ZVLoadSKFByKeyInfo rv  = 0x%08x", rv);
    return ownCode && rv != 0 ? rv : kErrInitEnv;
  }
  *skf = zvskf::CurrentSkf();
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_CurrentSkf(CDemlonSkf** skf) {
  *skf = zvskf::CurrentSkf();
  return *skf ? 0 : kErrInitEnv;
}

uint32_t SkfListDevices(CDemlonSkf* skf, std::vector<std::string>& names, size_t bufSize) {
  return SkfListNames([skf](LPSTR b, ULONG* n) { return skf->SKF_EnumDev(TRUE, b, n); }, names, bufSize);
}

uint32_t SkfListApplications(CDemlonSkf* skf, DEVHANDLE dev, std::vector<std::string>& names, size_t bufSize) {
  return SkfListNames([skf, dev](LPSTR b, ULONG* n) { return skf->SKF_EnumApplication(dev, b, n); }, names, bufSize);
}

uint32_t SkfListContainers(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names, size_t bufSize) {
  return SkfListNames([skf, app](LPSTR b, ULONG* n) { return skf->SKF_EnumContainer(app, b, n); }, names, bufSize);
}

uint32_t SkfListFiles(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names, size_t bufSize) {
  return SkfListNames([skf, app](LPSTR b, ULONG* n) { return skf->SKF_EnumFiles(app, b, n); }, names, bufSize);
}

uint32_t ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(CDemlonSkf* skf, std::string& device) {
  std::vector<std::string> names;
  ULONG rv = SkfListDevices(skf, names);
  if (rv != 0) SetLastError(rv);
  if (rv != 0 || names.empty()) return kErrEnumDev;
  // With several keys present, the empty name leaves the choice of key to the library, and the log
  // line shows it empty.
  device = names.size() == 1 ? names.front() : std::string();
  MLOG(zvlog::D, 0, "szNameList[%s]", device.c_str());
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_ConnectByKeyCount(SkfSession& s, bool ownCode) {
  // The session is closed first, so handles from an earlier use are released before the new
  // binding and connection.
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf, ownCode);
  std::string device;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(s.skf, device);
  if (rv == 0) rv = SkfConnectDevice(s, device.c_str());
  return rv;
}

// ---- Open and close --------------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_OpenApp(const char* device, const char* app, SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenApp");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv == 0) rv = SkfConnectDevice(s, device);
  // A null application name is treated as empty and selects the first application of a 64-byte
  // list. A listing failure and an empty list both report kErrOpenApp.
  std::string name = app ? app : "";
  if (rv == 0 && name.empty()) {
    std::vector<std::string> apps;
    rv = SkfFirstName(SkfListApplications(s.skf, s.dev.get(), apps, 64), apps, kErrOpenApp, &name);
  }
  if (rv == 0) rv = SkfOpenApp(s, name, kErrOpenApp);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenAppByName(const char* device, SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenAppByName");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv == 0) rv = SkfConnectDevice(s, device);
  if (rv == 0) rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrEnumApp);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenApplication(SkfSession& first, SkfSession& second) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenApplication");
  first.close();
  second.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&first.skf);
  // Both sessions were just closed and nothing has been opened, so there is nothing to release
  // here.
  if (rv != 0) return trace.done(rv);
  // The second session shares the first one's binding.
  second.skf = first.skf;
  std::vector<std::string> names;
  std::string name;
  rv = SkfFirstName(SkfListDevices(first.skf, names), names, kErrEnumDev, &name);
  if (rv == 0) rv = SkfConnectDevice(first, name.c_str());
  if (rv == 0) rv = SkfOpenFirstApp(first, true, kErrEnumApp, kErrOpenApp);
  // A second session is opened only when more than one device is listed. Its application listing
  // must succeed, but "test" is opened whatever names it returns.
  if (rv == 0 && names.size() > 1) {
    rv = SkfConnectDevice(second, names[1].c_str());
    std::vector<std::string> apps;
    if (rv == 0) {
      ULONG srv = SkfListApplications(second.skf, second.dev.get(), apps);
      if (srv != 0) {
        SetLastError(srv);
        rv = kErrEnumApp;
      }
    }
    if (rv == 0) rv = SkfOpenApp(second, kFallbackApp, kErrOpenApp);
  }
  // Any failure, whether of the first device or the second, closes both sessions.
  closeOnFailure(second, rv);
  return trace.done(closeOnFailure(first, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenContainer(SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenContainer");
  // ConnectByKeyCount closes s before binding, so this open starts from an empty session.
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv == 0) rv = SkfOpenFirstApp(s, true, kErrEnumApp, kErrOpenApp);
  if (rv == 0) rv = openFirstCon(s);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenContainer1(const char* device, const char* app, const char* container,
                                               SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenContainer1");
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  // A null or empty container name opens the first listed container instead.
  if (rv == 0) rv = container && *container ? openCon(s, container, kErrOpenCon) : openFirstCon(s);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenSM2Container(const char* device, SkfSession& s, bool wantContainer) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenSM2Container");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  std::string name;
  if (device) {
    name = device;
  } else {
    std::vector<std::string> names;
    std::string raw;
    // The raw list bytes are kept for the length check below.
    ULONG srv = SkfListNames([&s](LPSTR b, ULONG* n) { return s.skf->SKF_EnumDev(TRUE, b, n); }, names, 512, &raw);
    rv = SkfFirstName(srv, names, kErrEnumDev, &name);
    // A list under 2 bytes, or a first name under 2 bytes, counts as no device. For example, a
    // first name of "A" gives kErrEnumDev.
    if (rv == 0 && (raw.size() < 2 || name.size() < 2)) rv = kErrEnumDev;
    if (rv != 0) return trace.done(rv);
  }
  rv = SkfConnectDevice(s, name.c_str());
  // Without wantContainer, the session holds only the connected device, with no application or
  // container.
  if (rv != 0 || !wantContainer) return trace.done(rv);

  rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrOpenApp);
  std::vector<std::string> cons;
  if (rv == 0) {
    ULONG srv = SkfListContainers(s.skf, s.app.get(), cons);
    if (srv != 0) {
      SetLastError(srv);
      rv = kErrEnumCon;
    }
  }
  if (rv == 0) {
    // The first container that opens and holds SM2 keys.
    rv = kErrOpenCon;
    // Each container that opens but is not ECC is reset before the next is tried. An empty list,
    // or one with no qualifying container, leaves kErrOpenCon.
    for (const auto& c : cons) {
      if (s.skf->SKF_OpenContainer(s.app.get(), c.c_str(), s.con.put(s.skf)) != 0) continue;
      ULONG type = 0;
      if (s.skf->SKF_GetContainerType(s.con.get(), &type) == 0 && type == CONTAINER_TYPE_ECC) {
        rv = 0;
        break;
      }
      s.con.reset();
    }
  }
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenSM2SetConName(const char* container, SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenSM2SetConName");
  // Passing ownCode true lets the binding step's own code reach the caller.
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s, true);
  if (rv == 0) rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrOpenApp);
  // A container that fails to open is reported as kErrOpenApp here. The check that follows turns a
  // success without a handle into kErrOpenCon.
  if (rv == 0) rv = openCon(s, container ? container : "", kErrOpenApp);
  if (rv == 0 && !s.con) rv = kErrOpenCon;
  if (rv != 0) MLOG(zvlog::E, rv, "ZVSecMiddlewarePubFunc_OpenSM2Container OUT rv = 0x%08x", rv);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenSpecContainer(const char* device, const char* app, const char* container,
                                                  SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenSpecContainer");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  // Names are checked only after binding, so a binding failure is reported before an invalid
  // input.
  if (!device || !app || !container || !*device || !*app || !*container) return trace.done(kErrInvalidInput);
  rv = SkfConnectDevice(s, device);
  if (rv == 0) rv = SkfOpenApp(s, app, kErrOpenApp);
  // A container that does not open gives kErrEnumCon in this operation.
  if (rv == 0) rv = openCon(s, container, kErrEnumCon);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_CloseContainer(SkfSession& s) {
  // This always returns 0, whatever the session held.
  s.close();
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_CloseApp(SkfSession& s) {
  // The application is released before the device, the reverse of the order of opening; s.skf and
  // s.con are left as they are.
  s.app.reset();
  s.dev.reset();
  return 0;
}
