/*
 * Maps the SKF library's calls onto SkfSession handles: it splits the library's NUL-separated name
 * lists, chooses a device, opens its application and container, and verifies the user PIN. Most
 * steps record the library's raw code as the last error and return a middleware code of their own.
 * The open functions close the whole session on any failure, so callers see either fully opened
 * handles or none. BindSkf loads the library for the present key, while CurrentSkf only takes the
 * one already loaded, so the serial, info and key-type queries need an earlier bind. Device
 * queries count keys, read serial numbers and tell administrator keys by a marker file in the
 * first application.
 */
#include "ZVCtrlPubFunction.h"

#include <cstring>
#include <functional>

#include "MidLog.h"
#include "MidState.h"
#include "zvskf/DemlonSkfInit.h"

using namespace mid;

// A key whose first application lists a file whose name starts with this text counts as an
// administrator key (type 1). SetKeyType creates the file, 288 bytes long.
const char kAdminMarkerFile[] = "Manager_File_Symbol";

namespace {

constexpr ULONG kMarkerSize = 288;
// Application opened when a key lists none and the caller allows the fallback.
constexpr const char* kFallbackApp = "test";
constexpr size_t kMaxNameText = 511;

// Fills names from an SKF list call made with a buffer of bufSize bytes.
uint32_t listNames(const std::function<ULONG(LPSTR, ULONG*)>& call, std::vector<std::string>& names,
                   size_t bufSize, std::string* raw = nullptr) {
  // The buffer has one byte more than the size the library is told, and starts zeroed, so the last
  // name always ends in a NUL. A reported size above the buffer is clamped. For example,
  // "A\0B\0\0" with size 5 gives A and B.
  names.clear();
  std::vector<char> buf(bufSize + 1, '\0');
  ULONG size = static_cast<ULONG>(bufSize);
  ULONG rv = call(buf.data(), &size);
  if (rv != 0) return rv;
  if (size > bufSize) size = static_cast<ULONG>(bufSize);
  names = SplitNameList(buf.data(), size);
  if (raw) raw->assign(buf.data(), size);
  return 0;
}

// The comparison covers only the marker's length, so any name that starts with the marker matches.
// A shorter name never does.
bool isMarkerName(const std::string& n) { return n.compare(0, std::strlen(kAdminMarkerFile), kAdminMarkerFile) == 0; }

std::string joinNames(const std::vector<std::string>& names, char sep) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += sep;
    s += names[i];
  }
  return s;
}

// The first name of a list call's result: 0, or code when the call failed
// (its raw code becomes the last error) or the list is empty.
uint32_t firstOf(ULONG listRv, const std::vector<std::string>& names, uint32_t code, std::string* name) {
  if (listRv != 0) {
    SetLastError(listRv);
    MLOG_CHECK(listRv);
  }
  // An empty list returns code without setting the last error; only a failed call records one.
  if (listRv != 0 || names.empty()) return code;
  *name = names.front();
  return 0;
}

// Opens the named application into s.app: 0, or code (raw code as last error).
uint32_t openApp(SkfSession& s, const std::string& name, uint32_t code) {
  ULONG rv = s.skf->SKF_OpenApplication(s.dev.get(), name.c_str(), s.app.put(s.skf));
  if (rv == 0) return 0;
  SetLastError(rv);
  MLOG_CHECK(rv);
  return code;
}

// Opens the named container into s.con: 0, or code (raw code as last error).
uint32_t openCon(SkfSession& s, const std::string& name, uint32_t code) {
  ULONG rv = s.skf->SKF_OpenContainer(s.app.get(), name.c_str(), s.con.put(s.skf));
  if (rv == 0) return 0;
  SetLastError(rv);
  MLOG_CHECK(rv);
  return code;
}

// Opens the first container of the open application.
uint32_t openFirstCon(SkfSession& s) {
  std::vector<std::string> cons;
  std::string name;
  uint32_t rv = firstOf(SkfListContainers(s.skf, s.app.get(), cons), cons, kErrEnumCon, &name);
  // An application with no container gives kErrEnumCon.
  return rv != 0 ? rv : openCon(s, name, kErrOpenCon);
}

// Closes the session when rv reports a failure; returns rv.
uint32_t closeOnFailure(SkfSession& s, uint32_t rv) {
  if (rv != 0) s.close();
  return rv;
}

// Connects the named device and opens its first application; every failure
// returns the raw SKF code (the key-type operations).
uint32_t openFirstAppRaw(SkfSession& s, const char* device) {
  ULONG rv = s.skf->SKF_ConnectDev(device, s.dev.put(s.skf));
  if (rv != 0) return rv;
  std::vector<std::string> apps;
  rv = SkfListApplications(s.skf, s.dev.get(), apps);
  if (rv != 0) return rv;
  std::string name = apps.empty() ? std::string() : apps.front();
  return s.skf->SKF_OpenApplication(s.dev.get(), name.c_str(), s.app.put(s.skf));
}

// Whether the first application of the session lists the marker file.
uint32_t hasMarker(SkfSession& s, bool* marked) {
  std::vector<std::string> files;
  ULONG rv = SkfListFiles(s.skf, s.app.get(), files);
  if (rv != 0) return rv;
  *marked = false;
  for (const auto& f : files)
    if (isMarkerName(f)) *marked = true;
  return 0;
}

}  // namespace

// Walks NUL-terminated names up to size and stops at the first empty name. For example,
// "AB\0C\0\0" with size 6 gives AB and C. A last name without a NUL ends at size.
std::vector<std::string> SplitNameList(const char* buf, size_t size) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < size) {
    const char* p = buf + pos;
    size_t n = strnlen(p, size - pos);
    if (n == 0) break;
    names.emplace_back(p, n);
    pos += n + 1;
  }
  return names;
}

void CopyText(const std::string& text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  // The text is cut to cap - 1 bytes so the NUL fits: "abcd" with cap 3 gives "ab". A null out or
  // a cap of 0 writes nothing.
  size_t n = text.size() < cap ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

uint32_t StepFailed(uint32_t raw, uint32_t code) {
  SetLastError(raw);
  MLOG_CHECK(raw);
  return code;
}

uint32_t SkfConnectDevice(SkfSession& s, const char* device) {
  // put replaces whatever device handle the session held. A failure keeps the raw code and returns
  // kErrConnectDev.
  ULONG rv = s.skf->SKF_ConnectDev(device, s.dev.put(s.skf));
  if (rv != 0) {
    SetLastError(rv);
    MLOG_CHECK(rv);
    return kErrConnectDev;
  }
  return 0;
}

uint32_t SkfOpenFirstApp(SkfSession& s, bool testFallback, uint32_t enumCode, uint32_t emptyCode) {
  std::vector<std::string> apps;
  ULONG rv = SkfListApplications(s.skf, s.dev.get(), apps);
  std::string name;
  // A failed listing gives enumCode. An empty listing gives emptyCode, unless testFallback is set,
  // in which case the "test" application is opened. A failed open is always kErrOpenApp.
  if (rv == 0 && apps.empty() && testFallback)
    name = kFallbackApp;
  else if (uint32_t code = firstOf(rv, apps, rv != 0 ? enumCode : emptyCode, &name))
    return code;
  return openApp(s, name, kErrOpenApp);
}

uint32_t SkfOpenFirstDeviceApp(SkfSession& s, bool testFallback) {
  std::vector<std::string> names;
  std::string device;
  uint32_t rv = firstOf(SkfListDevices(s.skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return rv;
  MLOG(LOG_DEBUG, 0, "szNameList[%s]", device.c_str());
  rv = SkfConnectDevice(s, device.c_str());
  if (rv == 0) rv = SkfOpenFirstApp(s, testFallback, kErrEnumApp, kErrOpenApp);
  return rv;
}

// ---- Binding and name lists ------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_BindSkf(CDemlonSkf** skf) {
  // Loads the library for the present key on every call. Either a failed load or no current
  // library afterwards gives kErrInitEnv.
  uint32_t rv = ZVLoadSKFByKeyInfo();
  if (rv != 0 || !zvskf::CurrentSkf()) {
    MLOG(LOG_ERROR, rv, "ZVLoadSKFByKeyInfo rv  = 0x%08x", rv);
    return kErrInitEnv;
  }
  *skf = zvskf::CurrentSkf();
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_CurrentSkf(CDemlonSkf** skf) {
  *skf = zvskf::CurrentSkf();
  // Does not load anything, so it fails unless a bind has already succeeded.
  return *skf ? 0 : kErrInitEnv;
}

uint32_t SkfListDevices(CDemlonSkf* skf, std::vector<std::string>& names, size_t bufSize) {
  return listNames([skf](LPSTR b, ULONG* n) { return skf->SKF_EnumDev(TRUE, b, n); }, names, bufSize);
}

uint32_t SkfListApplications(CDemlonSkf* skf, DEVHANDLE dev, std::vector<std::string>& names, size_t bufSize) {
  return listNames([skf, dev](LPSTR b, ULONG* n) { return skf->SKF_EnumApplication(dev, b, n); }, names, bufSize);
}

uint32_t SkfListContainers(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names, size_t bufSize) {
  return listNames([skf, app](LPSTR b, ULONG* n) { return skf->SKF_EnumContainer(app, b, n); }, names, bufSize);
}

uint32_t SkfListFiles(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names, size_t bufSize) {
  return listNames([skf, app](LPSTR b, ULONG* n) { return skf->SKF_EnumFiles(app, b, n); }, names, bufSize);
}

// With exactly one key, device is its name; with several, device is an empty string for the
// connect to interpret. A failed or empty list gives kErrEnumDev.
uint32_t ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(CDemlonSkf* skf, std::string& device) {
  std::vector<std::string> names;
  ULONG rv = SkfListDevices(skf, names);
  if (rv != 0) SetLastError(rv);
  if (rv != 0 || names.empty()) return kErrEnumDev;
  device = names.size() == 1 ? names.front() : std::string();
  MLOG(LOG_DEBUG, 0, "szNameList[%s]", device.c_str());
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_ConnectByKeyCount(SkfSession& s) {
  // Closes any earlier handles first, so a session can be reused.
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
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
  std::string name = app ? app : "";
  // A null or empty app name selects the first application, listed with a 64-byte buffer. A
  // failure at any step closes the session.
  if (rv == 0 && name.empty()) {
    std::vector<std::string> apps;
    rv = firstOf(SkfListApplications(s.skf, s.dev.get(), apps, 64), apps, kErrOpenApp, &name);
  }
  if (rv == 0) rv = openApp(s, name, kErrOpenApp);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenAppByName(const char* device, SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenAppByName");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv == 0) rv = SkfConnectDevice(s, device);
  // Despite the name, this opens the first application. A failed and an empty listing both give
  // kErrEnumApp.
  if (rv == 0) rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrEnumApp);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenApplication(SkfSession& first, SkfSession& second) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenApplication");
  first.close();
  second.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&first.skf);
  if (rv != 0) return trace.done(rv);
  second.skf = first.skf;
  std::vector<std::string> names;
  std::string name;
  rv = firstOf(SkfListDevices(first.skf, names), names, kErrEnumDev, &name);
  if (rv == 0) rv = SkfConnectDevice(first, name.c_str());
  if (rv == 0) rv = SkfOpenFirstApp(first, true, kErrEnumApp, kErrOpenApp);
  // With a second device listed, it is connected and its "test" application opened. Its
  // application list is read only to check that listing works. Any failure closes both sessions.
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
    if (rv == 0) rv = openApp(second, kFallbackApp, kErrOpenApp);
  }
  closeOnFailure(second, rv);
  return trace.done(closeOnFailure(first, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenContainer(SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenContainer");
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv == 0) rv = SkfOpenFirstApp(s, true, kErrEnumApp, kErrOpenApp);
  if (rv == 0) rv = openFirstCon(s);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenContainer1(const char* device, const char* app, const char* container,
                                               SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenContainer1");
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApp(device, app, s);
  // A null or empty container name opens the first container of the application.
  if (rv == 0) rv = container && *container ? openCon(s, container, kErrOpenCon) : openFirstCon(s);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenSM2Container(const char* device, SkfSession& s, bool wantContainer) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenSM2Container");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  std::string name;
  // With no device name, the device list is read with a 512-byte buffer. A listing under 2 bytes
  // or a first name under 2 characters counts as no device.
  if (device) {
    name = device;
  } else {
    std::vector<std::string> names;
    std::string raw;
    ULONG srv = listNames([&s](LPSTR b, ULONG* n) { return s.skf->SKF_EnumDev(TRUE, b, n); }, names, 512, &raw);
    rv = firstOf(srv, names, kErrEnumDev, &name);
    if (rv == 0 && (raw.size() < 2 || name.size() < 2)) rv = kErrEnumDev;
    if (rv != 0) return trace.done(rv);
  }
  rv = SkfConnectDevice(s, name.c_str());
  // With wantContainer false, the call ends once the device is connected.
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
    for (const auto& c : cons) {
      // Each container that opens replaces the previous handle. The loop stops at the first one of
      // ECC type. With none, kErrOpenCon is returned and the session closed.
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
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv == 0) rv = SkfOpenFirstApp(s, false, kErrEnumApp, kErrOpenApp);
  // A container that does not open is reported as kErrOpenApp. A null name is tried as an empty
  // one.
  if (rv == 0) rv = openCon(s, container ? container : "", kErrOpenApp);
  if (rv == 0 && !s.con) rv = kErrOpenCon;
  if (rv != 0) MLOG(LOG_ERROR, rv, "ZVSecMiddlewarePubFunc_OpenSM2Container OUT rv = 0x%08x", rv);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_OpenSpecContainer(const char* device, const char* app, const char* container,
                                                  SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_OpenSpecContainer");
  s.close();
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  // The library is bound before the names are checked. All three names must be given and
  // non-empty, and a container that does not open gives kErrEnumCon.
  if (!device || !app || !container || !*device || !*app || !*container) return trace.done(kErrInvalidInput);
  rv = SkfConnectDevice(s, device);
  if (rv == 0) rv = openApp(s, app, kErrOpenApp);
  if (rv == 0) rv = openCon(s, container, kErrEnumCon);
  return trace.done(closeOnFailure(s, rv));
}

uint32_t ZVSecMiddlewarePubFunc_CloseContainer(SkfSession& s) {
  s.close();
  return 0;
}

// Releases only the application and device handles, and always returns 0.
uint32_t ZVSecMiddlewarePubFunc_CloseApp(SkfSession& s) {
  s.app.reset();
  s.dev.reset();
  return 0;
}

uint32_t ZVSecMiddlewarePubFunc_CheckUserPin(CDemlonSkf* skf, HAPPLICATION app, const char* pin, uint32_t* retry) {
  ULONG tries = 0;
  // A null PIN is verified as an empty one. *retry is written only on failure and only when retry
  // is non-null.
  ULONG rv = skf->SKF_VerifyPIN(app, USER_TYPE, pin ? pin : "", &tries);
  MLOG(LOG_DEBUG, rv, "SKF_VerifyPIN rv = 0x%08x", rv);
  if (rv != 0 && retry) {
    // A PIN the key refuses without trying it (empty, too long) leaves the
    // count unreported: the caller gets the count the key keeps, not 0.
    ULONG maxTries = 0, left = 0;
    BOOL isDefault = FALSE;
    if (rv != SAR_PIN_INCORRECT && rv != SAR_PIN_LOCKED &&
        skf->SKF_GetPINInfo(app, USER_TYPE, &maxTries, &left, &isDefault) == 0)
      tries = left;
    *retry = tries;
  }
  return rv;
}

// ---- Devices ---------------------------------------------------------------

namespace {
// Binding step and the list of present devices: 0x2F000007, or the raw code
// of a failing enumeration (also kept as last error).
uint32_t listPresentDevices(std::vector<std::string>& names) {
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  if (rv != 0) return rv;
  rv = SkfListDevices(skf, names);
  if (rv != 0) SetLastError(rv);
  return rv;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetDeviceName(int index, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetDeviceName");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  if (rv != 0) return trace.done(rv);
  if (names.empty()) return trace.done(0);
  // An index equal to the count is accepted and gives an empty name. For example, with 2 keys
  // index 2 gives "" and index 3 gives kInterfaceError. With no key, out is left untouched.
  if (index < 0 || static_cast<size_t>(index) > names.size()) return trace.done(kInterfaceError);
  std::string name = static_cast<size_t>(index) == names.size() ? std::string() : names[index];
  if (name.size() > kMaxNameText) name.resize(kMaxNameText);
  CopyText(name, out, cap);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetUserKeyNum(uint32_t* count) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetUserKeyNum");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  if (rv != 0) return trace.done(rv);
  // *count keeps its old value when no key is present.
  if (!names.empty() && count) *count = static_cast<uint32_t>(names.size());
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetDevStatus(uint32_t* status) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetDevStatus");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  // A failed bind passes through. A failed listing and an empty one both give kErrEnumDev, and
  // *status is set to 1 only when at least one key is present.
  if (rv == kErrInitEnv) return trace.done(rv);
  if (rv != 0 || names.empty()) return trace.done(kErrEnumDev);
  if (status) *status = 1;
  return trace.done(0);
}

namespace {
// Reads the serial number of a connected device into out (33 bytes suffice).
uint32_t readSerial(SkfSession& s, std::string& serial) {
  DEVINFO info;
  std::memset(&info, 0, sizeof info);
  ULONG srv = s.skf->SKF_GetDevInfo(s.dev.get(), &info);
  if (srv != 0) {
    SetLastError(srv);
    return kErrDevInfo;
  }
  // strnlen is bounded by the field size, so a serial that fills the field still ends.
  serial.assign(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
  return 0;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetKeySerialNumberr(char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeySerialNumberr");
  SkfSession s;
  // Uses the library already bound, reads the first listed device's serial, and disconnects before
  // returning.
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  std::vector<std::string> names;
  std::string device;
  rv = firstOf(SkfListDevices(s.skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return trace.done(rv);
  MLOG(LOG_DEBUG, 0, "szNameList[%s]", device.c_str());
  rv = SkfConnectDevice(s, device.c_str());
  if (rv != 0) return trace.done(rv);
  std::string serial;
  rv = readSerial(s, serial);
  if (rv == 0) {
    CopyText(serial, out, cap);
    MLOG(LOG_DEBUG, 0, "GetKeySerialNumber [%s], phDev=0x%08lx", serial.c_str(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.dev.get())));
  }
  s.dev.reset();
  MLOG(LOG_DEBUG, 0, "DemlonSkf->SKF_DisConnectDev !");
  MLOG(LOG_DEBUG, 0, "GetKeySerialNumber LEVEL!");
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_GetKeySerialByName(const char* device, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeySerialByName");
  MLOG(LOG_DEBUG, 0, "strDeviceName[%s]", device ? device : "");
  if (!device || !*device) return trace.done(kErrInvalidInput);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv == 0) rv = SkfConnectDevice(s, device);
  if (rv != 0) return trace.done(rv);
  std::string serial;
  rv = readSerial(s, serial);
  if (rv == 0) {
    CopyText(serial, out, cap);
    MLOG(LOG_DEBUG, 0, "Serial = %s", serial.c_str());
  }
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen,
                                           size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeyInfo");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv == 0) rv = SkfConnectDevice(s, device);
  if (rv != 0) return trace.done(rv);
  // Only flags 2 is served, and only after the device has connected. The raw name list, read with
  // a 256-byte buffer, is copied without a terminator. *outLen is set even when out is null, so
  // the call can serve as a size query.
  if (flags != 2) return trace.done(kErrUnknown);
  std::vector<std::string> apps;
  std::string raw;
  ULONG srv = listNames([&s](LPSTR b, ULONG* n) { return s.skf->SKF_EnumApplication(s.dev.get(), b, n); }, apps,
                        256, &raw);
  if (srv != 0) {
    SetLastError(srv);
    return trace.done(kErrEnumApp);
  }
  if (out) {
    if (raw.size() > cap) return trace.done(kErrBufferTooSmall);
    std::memcpy(out, raw.data(), raw.size());
  }
  if (outLen) *outLen = static_cast<uint32_t>(raw.size());
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetKeyType(const char* device, uint32_t* keyType) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeyType");
  if (!device) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  // Every failure here is the raw SKF code. Type 1 means the marker file is present.
  rv = openFirstAppRaw(s, device);
  bool marked = false;
  if (rv == 0) rv = hasMarker(s, &marked);
  if (rv != 0) return trace.done(rv);
  if (keyType) *keyType = marked ? 1 : 0;
  MLOG(LOG_DEBUG, 0, "ZVSecMiddlewarePubFunc_GetKeyType Out KeyType = %d", marked ? 1 : 0);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_SetKeyType(const char* device, uint32_t keyType) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SetKeyType");
  (void)keyType;  // every call marks the key as administrator key
  if (!device) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  rv = openFirstAppRaw(s, device);
  if (rv != 0) return trace.done(rv);
  rv = s.skf->SKF_CreateFile(s.app.get(), kAdminMarkerFile, kMarkerSize, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
  // A marker that already exists is not treated as a failure, but its raw code is still returned
  // rather than 0.
  if (rv != 0 && rv != kSarFileExists) {
    SetLastError(rv);
    MLOG_SETCODE(kErrCreateFile);
    rv = kErrCreateFile;
  }
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved) {
  (void)reserved;
  return ZVSecMiddlewarePubFunc_SetKeyType(device, keyType);
}

// Each key is counted as user or administrator by the marker in its first application. Keys whose
// application or file list cannot be read are skipped. The first name of each kind is cut to 63
// characters so it fits a 64-byte buffer.
uint32_t GetAllKeyInfo(uint32_t* userCount, uint32_t* adminCount, char* firstUser, char* firstAdmin) {
  MLOG(LOG_DEBUG, 0, "GetAllKeyInfo IN");
  if (!userCount || !adminCount) return kInvalidParameter;
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  if (rv != 0) {
    *userCount = 0;
    *adminCount = 0;
    MLOG(LOG_DEBUG, rv, "GetAllKeyInfo OUT");
    return rv;
  }
  uint32_t users = 0, admins = 0;
  std::string firstU, firstA;
  std::vector<std::string> names;
  rv = SkfListDevices(skf, names);
  // The value returned after the loop is that of the last key's steps, or the list call's code
  // when no key is listed. The counts are written either way.
  for (const auto& name : names) {
    // Each key's handles are closed before the next key is looked at.
    SkfSession s;
    s.skf = skf;
    bool marked = false;
    rv = openFirstAppRaw(s, name.c_str());
    if (rv == 0) rv = hasMarker(s, &marked);
    if (rv != 0) continue;
    std::string& first = marked ? firstA : firstU;
    ++(marked ? admins : users);
    if (first.empty()) first = name.substr(0, 63);
  }
  *userCount = users;
  *adminCount = admins;
  MLOG(LOG_DEBUG, 0, "UserKeyNum = %d, AdminKeyNum = %d", static_cast<int>(users), static_cast<int>(admins));
  if (firstUser) {
    CopyText(firstU, firstUser, 64);
    MLOG(LOG_DEBUG, 0, "pFirstUserName = [%s]", firstUser);
  }
  if (firstAdmin) {
    CopyText(firstA, firstAdmin, 64);
    MLOG(LOG_DEBUG, 0, "pFirstAdmName = [%s]", firstAdmin);
  }
  MLOG(LOG_DEBUG, rv, "GetAllKeyInfo OUT");
  return rv;
}

// ---- Applications and containers -------------------------------------------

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
  // Copies only the first application's name; an empty string when there is none.
  CopyText(apps.empty() ? std::string() : apps.front(), out, cap);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_CreateApplication(const char* name, const char* adminPin, const char* userPin) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_CreateApplication");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  if (rv != 0) return trace.done(rv);
  // A failed creation is reported as kErrEnumApp, with the raw code as the last error.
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
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenApplication(first, second);
  if (rv != 0) return trace.done(rv);
  // Only the first session's application is needed for the PIN and the deletion.
  second.close();
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(first.skf, first.app.get(), userPin, retry);
  if (srv != 0) {
    SetLastError(srv);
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
  // The first listed device is used, whether or not more keys are present.
  rv = firstOf(SkfListDevices(skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return trace.done(rv);
  SkfSession s;
  rv = ZVSecMiddlewarePubFunc_OpenAppByName(device.c_str(), s);
  if (rv != 0) return trace.done(rv);
  uint32_t tries = 0;
  rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), userPin, &tries);
  MLOG(LOG_DEBUG, rv, "SKF_VerifyPIN = %d", static_cast<int>(tries));
  // The raw verify code is returned, and the PIN's tries are only logged.
  if (rv != 0) {
    // No container is created without the user's PIN.
    SetLastError(rv);
    return trace.done(rv);
  }
  rv = s.skf->SKF_CreateContainer(s.app.get(), container ? container : "", s.con.put(s.skf));
  MLOG(LOG_DEBUG, rv, "ConName = [%s]", container ? container : "");
  if (rv != 0) SetLastError(rv);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_DeleteContainer(CDemlonSkf* skf, HAPPLICATION app, const char* container) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DeleteContainer");
  ULONG rv = skf->SKF_DeleteContainer(app, container ? container : "");
  if (rv != 0) SetLastError(rv);
  return trace.done(rv);
}

namespace {
// The joined text plus its NUL must fit cap, otherwise kErrBufferTooSmall. An empty list returns 0
// and resets the last error.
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
  return trace.done(joinContainers(s, ',', out, cap));
}

uint32_t ZVSecMiddlewarePubFunc_GetContainerNameList(char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetContainerNameList");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_ConnectByKeyCount(s);
  // The "test" application is opened when the key lists none. The names are joined with ';'.
  if (rv == 0) rv = SkfOpenFirstApp(s, true, kErrEnumApp, kErrOpenApp);
  if (rv != 0) return trace.done(rv);
  return trace.done(joinContainers(s, ';', out, cap));
}
