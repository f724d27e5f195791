// Devices and key types: names, presence and count of the keys, serial
// numbers, the application list of a key, and the marker file that makes a
// key an administrator key.
#include "ZVDeviceFunction.h"

#include <cstring>

#include "MidLog.h"
#include "MidState.h"
#include "ZVSkfSession.h"
#include "include/Midvale.h"

using namespace mid;

// Name of the marker file whose presence in a key's first application makes that key an
// administrator key; lookups compare it as a prefix.
const char kAdminMarkerFile[] = "Manager_File_Symbol";

namespace {

// File size requested when the marker file is created.
constexpr ULONG kMarkerSize = 288;
// Device names longer than this are cut to this many characters before being copied out.
constexpr size_t kMaxNameText = 511;

// Prefix match only, so a file named "Manager_File_Symbol2" also counts as the marker.
bool isMarkerName(const std::string& n) { return n.compare(0, std::strlen(kAdminMarkerFile), kAdminMarkerFile) == 0; }

// Whether the first application of the session lists the marker file.
uint32_t hasMarker(SkfSession& s, bool* marked) {
  std::vector<std::string> files;
  ULONG rv = SkfListFiles(s.skf, s.app.get(), files);
  // On a listing failure the raw code is returned and *marked is left as the caller set it.
  if (rv != 0) return rv;
  *marked = false;
  // The loop does not stop at the first hit; one match among any number of files still gives true.
  for (const auto& f : files)
    if (isMarkerName(f)) *marked = true;
  return 0;
}

// Binding step and the list of present devices: 0x2F000007, or the raw code
// of a failing enumeration (also kept as last error).
uint32_t listPresentDevices(std::vector<std::string>& names) {
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  if (rv != 0) return rv;
  rv = SkfListDevices(skf, names);
  // Only enumeration failures are stored as last error; a binding failure is returned as it came.
  if (rv != 0) SetLastError(rv);
  return rv;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetDeviceName(int index, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetDeviceName");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  if (rv != 0) return trace.done(rv);
  // With no devices present the call succeeds and out is left untouched.
  if (names.empty()) return trace.done(0);
  // An index equal to the count is accepted and yields an empty name: with 2 devices, index 2
  // copies "" and index 3 fails with kInterfaceError.
  if (index < 0 || static_cast<size_t>(index) > names.size()) return trace.done(kInterfaceError);
  const size_t at = static_cast<size_t>(index);
  std::string name = at == names.size() ? std::string() : names[at];
  if (name.size() > kMaxNameText) name.resize(kMaxNameText);
  CopyText(name, out, cap);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetUserKeyNum(uint32_t* count) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetUserKeyNum");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  if (rv != 0) return trace.done(rv);
  // With no devices, *count is not written, so the caller's initial value stays; op::GetUserKeyNum
  // starts it at 0.
  if (!names.empty() && count) *count = static_cast<uint32_t>(names.size());
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetDevStatus(uint32_t* status) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetDevStatus");
  std::vector<std::string> names;
  uint32_t rv = listPresentDevices(names);
  // Only an environment failure passes through unchanged; every other failure, and an empty list,
  // becomes kErrEnumDev.
  if (rv == kErrInitEnv) return trace.done(rv);
  if (rv != 0 || names.empty()) return trace.done(kErrEnumDev);
  // status is written only on success, and only ever with 1.
  if (status) *status = 1;
  return trace.done(0);
}

namespace {
// Reads the serial number of a connected device into out (33 bytes suffice).
uint32_t readSerial(SkfSession& s, std::string& serial) {
  DEVINFO info;
  // Zeroing keeps the serial field empty if the library fills nothing.
  std::memset(&info, 0, sizeof info);
  ULONG srv = s.skf->SKF_GetDevInfo(s.dev.get(), &info);
  if (srv != 0) {
    SetLastError(srv);
    return kErrDevInfo;
  }
  // strnlen is bounded by the field size, so a serial that fills the whole field without a
  // terminator is still read in full.
  serial.assign(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
  return 0;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_GetKeySerialNumberr(char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeySerialNumberr");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  std::vector<std::string> names;
  std::string device;
  // Only the first listed device is used; SkfFirstName folds the enumeration result and the list
  // into that name or an error code.
  rv = SkfFirstName(SkfListDevices(s.skf, names), names, kErrEnumDev, &device);
  if (rv != 0) return trace.done(rv);
  MLOG(zvlog::D, 0, "szNameList[%s]", device.c_str());
  rv = SkfConnectDevice(s, device.c_str());
  if (rv != 0) return trace.done(rv);
  std::string serial;
  rv = readSerial(s, serial);
  if (rv == 0) {
    CopyText(serial, out, cap);
    MLOG(zvlog::D, 0, "GetKeySerialNumber [%s], phDev=0x%08lx", serial.c_str(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.dev.get())));
  }
  // Resetting the handle disconnects the device before the closing log lines, on success and on a
  // failed serial read alike.
  s.dev.reset();
  MLOG(zvlog::D, 0, "DemlonSkf->SKF_DisConnectDev !");
  MLOG(zvlog::D, 0, "GetKeySerialNumber LEVEL!");
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_GetKeySerialByName(const char* device, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetKeySerialByName");
  MLOG(zvlog::D, 0, "strDeviceName[%s]", device ? device : "");
  // A null or empty name is rejected before any binding or connection is tried.
  if (!device || !*device) return trace.done(kErrInvalidInput);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  // The connection is tried only if binding succeeded; either failure code is returned as is.
  if (rv == 0) rv = SkfConnectDevice(s, device);
  if (rv != 0) return trace.done(rv);
  std::string serial;
  rv = readSerial(s, serial);
  if (rv == 0) {
    CopyText(serial, out, cap);
    MLOG(zvlog::D, 0, "Serial = %s", serial.c_str());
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
  // Only flags equal to 2 is served; the check comes after connecting, so a connection failure is
  // reported first.
  if (flags != 2) return trace.done(kErrUnknown);
  std::vector<std::string> apps;
  std::string raw;
  ULONG srv = SkfListNames([&s](LPSTR b, ULONG* n) { return s.skf->SKF_EnumApplication(s.dev.get(), b, n); }, apps,
                        256, &raw);
  if (srv != 0) {
    SetLastError(srv);
    return trace.done(kErrEnumApp);
  }
  if (out) {
    // The raw list is copied without an added terminator; its length goes to *outLen. With out
    // null the call only reports the length.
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
  // Opens the first application of the named device, which the marker check then lists.
  rv = SkfOpenFirstAppRaw(s, device);
  bool marked = false;
  if (rv == 0) rv = hasMarker(s, &marked);
  if (rv != 0) return trace.done(rv);
  // 1 means the marker file is present (administrator key), 0 means an ordinary user key.
  if (keyType) *keyType = marked ? 1 : 0;
  MLOG(zvlog::D, 0, "ZVSecMiddlewarePubFunc_GetKeyType Out KeyType = %d", marked ? 1 : 0);
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_SetKeyType(const char* device, uint32_t keyType) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SetKeyType");
  (void)keyType;  // every call marks the key as administrator key
  if (!device) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  rv = SkfOpenFirstAppRaw(s, device);
  if (rv != 0) return trace.done(rv);
  // The marker is created readable by anyone and writable by the user account.
  rv = s.skf->SKF_CreateFile(s.app.get(), kAdminMarkerFile, kMarkerSize, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
  // An existing marker counts as success, so marking an already marked key returns 0.
  if (rv != 0 && rv != kSarFileExists) {
    SetLastError(rv);
    MLOG_SETCODE(kErrCreateFile);
    rv = kErrCreateFile;
  }
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved) {
  (void)reserved;
  // The reserved value is ignored; this only forwards to SetKeyType.
  return ZVSecMiddlewarePubFunc_SetKeyType(device, keyType);
}

namespace op {

uint32_t GetALLKeyTypeInfo(uint32_t* userCount, uint32_t* adminCount, char* firstUser, char* firstAdmin) {
  MLOG(zvlog::D, 0, "GetAllKeyInfo IN");
  if (!userCount || !adminCount) return kInvalidParameter;
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  // Both counts are zeroed so callers never read stale values after a binding failure.
  if (rv != 0) {
    *userCount = 0;
    *adminCount = 0;
    MLOG(zvlog::D, rv, "GetAllKeyInfo OUT");
    return rv;
  }
  uint32_t users = 0, admins = 0;
  std::string firstU, firstA;
  std::vector<std::string> names;
  // The returned code is the listing result when no device is listed, otherwise the outcome of the
  // last device checked.
  rv = SkfListDevices(skf, names);
  for (const auto& name : names) {
    // Each key's handles are closed before the next key is looked at.
    SkfSession s;
    s.skf = skf;
    bool marked = false;
    rv = SkfOpenFirstAppRaw(s, name.c_str());
    if (rv == 0) rv = hasMarker(s, &marked);
    // A key whose application cannot be opened or listed is left out of both counts.
    if (rv != 0) continue;
    std::string& first = marked ? firstA : firstU;
    ++(marked ? admins : users);
    // Cutting to 63 characters lets the name and its terminator fit the 64-byte outputs below.
    if (first.empty()) first = name.substr(0, 63);
  }
  *userCount = users;
  *adminCount = admins;
  MLOG(zvlog::D, 0, "UserKeyNum = %d, AdminKeyNum = %d", static_cast<int>(users), static_cast<int>(admins));
  if (firstUser) {
    // firstUser and firstAdmin must each hold at least 64 bytes.
    CopyText(firstU, firstUser, 64);
    MLOG(zvlog::D, 0, "pFirstUserName = [%s]", firstUser);
  }
  if (firstAdmin) {
    CopyText(firstA, firstAdmin, 64);
    MLOG(zvlog::D, 0, "pFirstAdmName = [%s]", firstAdmin);
  }
  MLOG(zvlog::D, rv, "GetAllKeyInfo OUT");
  return rv;
}

mid::Outcome GetUserKeyNum() {
  uint32_t count = 0;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetUserKeyNum(&count);
  // The second field carries the error code on failure and the key count on success.
  return {rv, rv != 0 ? rv : count};
}

mid::Outcome IsPresent() {
  // Starts at 2 so the key counts as present only when the call succeeds and sets status to 1.
  uint32_t status = 2;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetDevStatus(&status);
  return {rv, (rv == 0 && status == 1) ? 1u : 0u};
}

uint32_t GetKeyInfo(const char* device, uint32_t flags, char* out, uint32_t* outLen) {
  uint32_t rv;
  // Bit 1 wins: flags 3 takes the serial path, not the application list.
  if (flags & 1) {
    char serial[ZVCTRL_KEY_SERIAL_SIZE] = {};
    rv = ZVSecMiddlewarePubFunc_GetKeySerialByName(device, serial, sizeof serial);
    if (rv == 0) {
      if (out) CopyText(serial, out, ZVCTRL_KEY_INFO_SIZE);
      if (outLen) *outLen = static_cast<uint32_t>(std::strlen(serial));
    }
  } else if (flags & 2) {
    // flags is forwarded unchanged, and the callee accepts only exactly 2, so flags 6 fails there
    // with kErrUnknown.
    rv = ZVSecMiddlewarePubFunc_GetKeyInfo(device, flags, out, outLen, ZVCTRL_KEY_INFO_SIZE);
  } else {
    MLOG(zvlog::E, kErrUnknown, "UKnown Parameter");
    return kErrUnknown;
  }
  // Any failure from either path is reported as kErrDevInfo, hiding the underlying code.
  if (rv != 0) {
    rv = kErrDevInfo;
    MLOG_SETCODE(rv);
  }
  return rv;
}

}  // namespace op
