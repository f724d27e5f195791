// Files in the first application of a key, and the file steps shared by the
// seal and challenge-pool stores.
#include "ZVFileFunction.h"

#include <cstring>

#include "MidLog.h"
#include "MidState.h"
#include "ZVDeviceFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"

using namespace mid;

namespace {

// Names longer than 63 bytes are rejected; strnlen with 64 stops the scan at that bound even when
// the string has no NUL.
constexpr size_t kDeviceNameMax = 63;
// SKF_EnumFiles is told 512 bytes, but the buffer holds 513 zeroed ones, so the list stays
// NUL-terminated even when the driver fills all 512.
constexpr size_t kFileListBuffer = 512;
// IsFileNotFound accepts this code as well as SAR_FILE_NOT_EXIST.
constexpr uint32_t kSarFileNotFoundOld = 0x0A000002;

// Opens the first application of the named device, verifies the user PIN
// when pin is given (a wrong one: 0x2F000030, tries left in *retry, cache
// cleared), runs work on the open application and closes it.
template <class Work>
uint32_t onFirstApp(const char* device, const char* pin, uint32_t* retry, bool needPin, Work&& work) {
  // CloseApp runs whatever rv is, so a failed PIN check or work step still closes the application;
  // the first nonzero code among open, PIN check and work is returned.
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenAppByName(device, s);
  // With needPin false, pin and retry are never read, which is why the read-only operations pass
  // null for both.
  if (rv == 0 && needPin) rv = VerifyAndCachePin(s, pin, retry);
  if (rv == 0) rv = work(s);
  ZVSecMiddlewarePubFunc_CloseApp(s);
  return rv;
}

// Resolves the device argument, then runs the inner operation with the name.
template <class Inner>
uint32_t withDevice(const char* device, Inner&& inner) {
  std::string name;
  if (uint32_t rv = ResolveDeviceName(device, name)) return rv;
  return inner(name.c_str());
}

}  // namespace

// A non-null device is used as given after the length check; a null one means the device at index
// 0.
uint32_t ResolveDeviceName(const char* device, std::string& name) {
  if (device) {
    if (strnlen(device, kDeviceNameMax + 1) > kDeviceNameMax) {
      MLOG_SETCODE(kErrInvalidInput);
      return kErrInvalidInput;
    }
    name = device;
    return 0;
  }
  char first[ZVCTRL_DEVICE_NAME_SIZE] = {};
  uint32_t rv = ZVSecMiddlewarePubFunc_GetDeviceName(0, first, sizeof first);
  if (rv != 0) {
    MLOG_CHECK(rv);
    return rv;
  }
  name = first;
  return 0;
}

bool IsFileNotFound(uint32_t rv) { return rv == SAR_FILE_NOT_EXIST || rv == kSarFileNotFoundOld; }

// On failure the driver code is recorded through SetLastError and returned unchanged, and *size is
// left as it was.
uint32_t SkfFileSize(SkfSession& s, const char* file, uint32_t* size) {
  FILEATTRIBUTE attr;
  std::memset(&attr, 0, sizeof attr);
  ULONG rv = s.skf->SKF_GetFileInfo(s.app.get(), file, &attr);
  if (rv != 0) {
    SetLastError(rv);
    MLOG_CHECK(rv);
    return rv;
  }
  *size = attr.FileSize;
  return 0;
}

// out is first sized to len so the driver writes into it; on success it is cut to the smaller of
// got and len, so a driver reporting more than was asked never grows it (len 100, got 60: 60
// bytes). A failure leaves out empty.
uint32_t SkfReadAt(SkfSession& s, const char* file, uint32_t offset, uint32_t len, std::vector<uint8_t>& out) {
  out.assign(len, 0);
  ULONG got = len;
  ULONG rv = s.skf->SKF_ReadFile(s.app.get(), file, offset, len, out.data(), &got);
  MLOG(zvlog::D, rv, "SKF_ReadFile %s offset %u: %u of %u bytes, rv = 0x%08x", file, offset,
       rv == 0 ? static_cast<unsigned>(got) : 0u, len, rv);
  if (rv != 0) {
    SetLastError(rv);
    out.clear();
    return rv;
  }
  out.resize(got < len ? got : len);
  return 0;
}

// Reads the size from the file's attributes, then reads that many bytes from offset 0 in a single
// call.
uint32_t SkfReadWhole(SkfSession& s, const char* file, std::vector<uint8_t>& out) {
  uint32_t size = 0;
  uint32_t rv = SkfFileSize(s, file, &size);
  return rv != 0 ? rv : SkfReadAt(s, file, 0, size, out);
}

uint32_t SkfWriteAt(SkfSession& s, const char* file, uint32_t offset, const void* data, uint32_t len) {
  ULONG rv = s.skf->SKF_WriteFile(s.app.get(), file, offset, static_cast<const BYTE*>(data), len);
  MLOG(zvlog::D, rv, "SKF_WriteFile %s offset %u: %u bytes, rv = 0x%08x", file, offset, len, rv);
  if (rv != 0) SetLastError(rv);
  return rv;
}

uint32_t SkfCreate(SkfSession& s, const char* file, uint32_t size, ULONG readRights, ULONG writeRights) {
  ULONG rv = s.skf->SKF_CreateFile(s.app.get(), file, size, readRights, writeRights);
  MLOG(zvlog::D, rv, "SKF_CreateFile %s size %u, rv = 0x%08x", file, size, rv);
  if (rv != 0) SetLastError(rv);
  return rv;
}

// Returns nothing: a failure is only logged, so it never replaces the caller's own result code.
void SkfDeleteQuietly(SkfSession& s, const char* file) {
  ULONG rv = s.skf->SKF_DeleteFile(s.app.get(), file);
  if (rv != 0) MLOG(zvlog::E, rv, "SKF_DeleteFile %s rv = 0x%08x", file, rv);
}

// ---- Inner operations ------------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_CreateFile(const char* device, const char* pin, const char* file, uint32_t size,
                                           uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_CreateFile");
  return trace.done(onFirstApp(device, pin, retry, true, [&](SkfSession& s) {
    // A null file name reaches the driver as an empty string; both read and write rights are
    // kRightsAnyone.
    return SkfCreate(s, file ? file : "", size, kRightsAnyone, kRightsAnyone);
  }));
}

uint32_t ZVSecMiddlewarePubFunc_DeleteFile(const char* device, const char* pin, const char* file, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DeleteFile");
  return trace.done(onFirstApp(device, pin, retry, true, [&](SkfSession& s) -> uint32_t {
    ULONG rv = s.skf->SKF_DeleteFile(s.app.get(), file ? file : "");
    if (rv != 0) SetLastError(rv);
    return rv;
  }));
}

uint32_t ZVSecMiddlewarePubFunc_SKF_WriteFile(const char* device, const char* pin, const char* file,
                                              const unsigned char* data, uint32_t len, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SKF_WriteFile");
  // Null data is accepted only with len 0.
  if (!data && len) return trace.done(kInvalidParameter);
  return trace.done(onFirstApp(device, pin, retry, true,
                               [&](SkfSession& s) { return SkfWriteAt(s, file ? file : "", 0, data, len); }));
}

uint32_t ZVSecMiddlewarePubFunc_SKF_ReadFile(const char* device, const char* file, unsigned char* out,
                                             uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SKF_ReadFile");
  // outLen is required; out may be null to ask for the size alone.
  if (!outLen) return trace.done(kInvalidParameter);
  return trace.done(onFirstApp(device, nullptr, nullptr, false, [&](SkfSession& s) -> uint32_t {
    const char* name = file ? file : "";
    uint32_t size = 0;
    if (uint32_t rv = SkfFileSize(s, name, &size)) return rv;
    // With out null, *outLen gets the size and the call returns 0. With room too small, *outLen
    // also gets the size, but the call returns kErrBufferTooSmall: a 300-byte file against *outLen
    // 256 sets 300 and fails.
    if (!out || *outLen < size) {
      uint32_t cap = *outLen;
      *outLen = size;
      if (!out) return 0;
      MLOG(zvlog::E, kErrBufferTooSmall, "file of %u bytes, room for %u", size, cap);
      return kErrBufferTooSmall;
    }
    std::vector<uint8_t> bytes;
    // *outLen ends as the byte count actually read, which SkfReadAt caps at size.
    if (uint32_t rv = SkfReadAt(s, name, 0, size, bytes)) return rv;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *outLen = static_cast<uint32_t>(bytes.size());
    return 0;
  }));
}

uint32_t ZVSecMiddlewarePubFunc_GetFileInfo(const char* device, const char* file, FILEATTRIBUTE* attr) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetFileInfo");
  if (!attr) return trace.done(kInvalidParameter);
  return trace.done(onFirstApp(device, nullptr, nullptr, false, [&](SkfSession& s) -> uint32_t {
    ULONG rv = s.skf->SKF_GetFileInfo(s.app.get(), file ? file : "", attr);
    if (rv != 0) SetLastError(rv);
    return rv;
  }));
}

uint32_t ZVSecMiddlewarePubFunc_EnumFiles(const char* device, char* out, size_t cap) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EnumFiles");
  return trace.done(onFirstApp(device, nullptr, nullptr, false, [&](SkfSession& s) -> uint32_t {
    std::vector<char> buf(kFileListBuffer + 1, '\0');
    ULONG size = kFileListBuffer;
    ULONG rv = s.skf->SKF_EnumFiles(s.app.get(), buf.data(), &size);
    if (rv != 0) return StepFailed(rv, ZVCTRL_ERR_ENUM_FILES);
    MLOG(zvlog::D, 0, "SKF_EnumFiles Out, ulFileSize = %d", static_cast<int>(size));
    // A size under 2 holds no name, only a terminator; out is left untouched and the call returns
    // 0.
    if (size < 2) return 0;
    // A size reported beyond the buffer is clamped so SplitNameList never reads past the 512 bytes
    // given.
    if (size > kFileListBuffer) size = kFileListBuffer;
    // Names are joined with ';' before being copied out within cap.
    std::vector<std::string> names = SplitNameList(buf.data(), size);
    std::string text;
    for (const auto& n : names) {
      if (!text.empty()) text += ';';
      text += n;
    }
    CopyText(text, out, cap);
    return 0;
  }));
}

// ---- Export steps ----------------------------------------------------------

namespace op {

// Each export step resolves a null device to the first device, then calls the traced inner
// operation with that name.
uint32_t CreateFile(const char* device, const char* pin, const char* file, uint32_t size, uint32_t* retry) {
  return withDevice(device, [&](const char* d) { return ZVSecMiddlewarePubFunc_CreateFile(d, pin, file, size, retry); });
}

uint32_t DeleteFile(const char* device, const char* pin, const char* file, uint32_t* retry) {
  return withDevice(device, [&](const char* d) { return ZVSecMiddlewarePubFunc_DeleteFile(d, pin, file, retry); });
}

uint32_t WriteFile(const char* device, const char* pin, const char* file, const unsigned char* data, uint32_t len,
                   uint32_t* retry) {
  return withDevice(device,
                    [&](const char* d) { return ZVSecMiddlewarePubFunc_SKF_WriteFile(d, pin, file, data, len, retry); });
}

uint32_t ReadFile(const char* device, const char* file, unsigned char* out, uint32_t* outLen) {
  return withDevice(device, [&](const char* d) { return ZVSecMiddlewarePubFunc_SKF_ReadFile(d, file, out, outLen); });
}

uint32_t GetFileInfo(const char* device, const char* file, FILEATTRIBUTE* attr) {
  return withDevice(device, [&](const char* d) { return ZVSecMiddlewarePubFunc_GetFileInfo(d, file, attr); });
}

// out must hold ZVCTRL_FILE_LIST_SIZE bytes, the capacity passed on to the inner call.
uint32_t EnumFiles(const char* device, char* out) {
  return withDevice(device,
                    [&](const char* d) { return ZVSecMiddlewarePubFunc_EnumFiles(d, out, ZVCTRL_FILE_LIST_SIZE); });
}

}  // namespace op
