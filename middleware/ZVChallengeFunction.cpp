// The challenge pool on the key: "TK_MANAGE_FILE" holds the pool text,
// "TK_MANAGE_MANAGE_FILE" the control record.
#include "ZVChallengeFunction.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MidLog.h"
#include "MidState.h"
#include "ZVFileFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"
#include "include/Midvale.h"

using namespace mid;

namespace {

// The pool file's name sits at bytes 16 to 47 of the control record; encode copies at most 31 name
// bytes, so the field's last byte always stays NUL.
constexpr size_t kNameOffset = 16;
constexpr size_t kNameField = 32;

// In-memory form of the control record. The defaults describe a fresh pool: no units taken,
// 16-byte units, and the pool file's standard name. Only totalLen has to be filled in before
// encode.
struct TkControl {
  uint32_t curIndex = 0;
  uint32_t totalLen = 0;
  uint32_t unitLen = kTkUnitSize;
  std::string fileName = kTkPoolFile;
};

// Stores v little-endian, so 0x01020304 becomes the bytes 04 03 02 01. getU32 reverses this; the
// two must stay in step with each other and with the record layout.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Builds the 48-byte record. Bytes 12 to 15 and any unused name bytes stay zero from the vector's
// initialisation.
std::vector<uint8_t> encode(const TkControl& c) {
  std::vector<uint8_t> b(kTkControlSize, 0);
  putU32(b.data(), c.curIndex);
  putU32(b.data() + 4, c.totalLen);
  putU32(b.data() + 8, c.unitLen);
  std::memcpy(b.data() + kNameOffset, c.fileName.data(), std::min(c.fileName.size(), kNameField - 1));
  return b;
}

// Reads the control record; a short one counts as a failed read.
uint32_t readControl(SkfSession& s, TkControl& c) {
  std::vector<uint8_t> b;
  // Reads exactly the record's size from offset 0. A library that returns fewer bytes would
  // otherwise let the getU32 calls below read past the buffer.
  uint32_t rv = SkfReadAt(s, kTkControlFile, 0, kTkControlSize, b);
  if (rv == 0 && b.size() < kTkControlSize) rv = ZVCTRL_ERR_READ_FILE;
  if (rv != 0) {
    MLOG_CHECK(rv);
    return rv;
  }
  c.curIndex = getU32(b.data());
  c.totalLen = getU32(b.data() + 4);
  c.unitLen = getU32(b.data() + 8);
  const char* name = reinterpret_cast<const char*>(b.data() + kNameOffset);
  // strnlen is bounded by the 32-byte field, so a name that fills the field without a NUL still
  // ends inside the record.
  c.fileName.assign(name, strnlen(name, kNameField));
  return 0;
}

// *present tells whether the file is on the key; a failure other than "not
// found" is returned.
uint32_t probe(SkfSession& s, const char* file, bool* present) {
  uint32_t size = 0;
  uint32_t rv = SkfFileSize(s, file, &size);
  *present = rv == 0;
  return IsFileNotFound(rv) ? 0 : rv;
}

// Opens the first application of the device (null: the first device),
// verifies the PIN when needed, runs work and closes.
template <class Work>
uint32_t onPoolApp(const char* device, const char* pin, bool needPin, uint32_t* retry, Work&& work) {
  SkfSession s;
  std::string name;
  uint32_t rv = ResolveDeviceName(device, name);
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_OpenApp(name.c_str(), "", s);
  if (rv == 0 && needPin) {
    rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
    if (rv != 0) SetLastError(rv);
  }
  if (rv == 0) rv = work(s);
  ZVSecMiddlewarePubFunc_CloseContainer(s);
  return rv;
}

// The raw SKF code comes back; StepFailed also records it as the last error and logs it.
uint32_t deleteRaw(SkfSession& s, const char* file) {
  ULONG rv = s.skf->SKF_DeleteFile(s.app.get(), file);
  return rv != 0 ? StepFailed(rv, rv) : 0;
}

}  // namespace

// With no control file there is nothing to remove and the result is 0. Otherwise the pool file
// named in the record is deleted first, then the control file.
uint32_t ZVSecMiddlewarePubFunc_deleteTKFileKey(SkfSession& s) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_deleteTKFileKey");
  bool present = false;
  uint32_t rv = probe(s, kTkControlFile, &present);
  if (rv != 0 || !present) return trace.done(rv);
  TkControl c;
  rv = readControl(s, c);
  if (rv != 0) return trace.done(rv);
  rv = deleteRaw(s, c.fileName.c_str());
  // A pool file that is gone already does not keep the control file.
  if (rv != 0 && !IsFileNotFound(rv)) return trace.done(rv);
  return trace.done(deleteRaw(s, kTkControlFile));
}

// A null or empty pool returns 0 and leaves the key unchanged. Any existing pool is deleted before
// the new files are created.
uint32_t ZVSecMiddlewarePubFunc_writeTKFileKey(SkfSession& s, const char* pool, uint32_t poolLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_writeTKFileKey");
  if (!pool || poolLen == 0) return trace.done(0);
  MLOG(zvlog::D, 0, "pool of %u bytes", poolLen);
  uint32_t rv = ZVSecMiddlewarePubFunc_deleteTKFileKey(s);
  // The control file can be read and written by anyone. The pool file below can be read by anyone
  // but written only by the user.
  if (rv == 0) rv = SkfCreate(s, kTkControlFile, kTkControlSize, kRightsAnyone, kRightsAnyone);
  if (rv != 0) return trace.done(rv);
  rv = SkfCreate(s, kTkPoolFile, poolLen, kRightsAnyone, kRightsUser);
  if (rv != 0) {
    SkfDeleteQuietly(s, kTkControlFile);
    return trace.done(rv);
  }
  TkControl c;
  c.totalLen = poolLen;
  std::vector<uint8_t> record = encode(c);
  rv = SkfWriteAt(s, kTkControlFile, 0, record.data(), kTkControlSize);
  if (rv == 0) rv = SkfWriteAt(s, kTkPoolFile, 0, pool, poolLen);
  // A failing write removes both files, so the key is never left with a half-written pool.
  if (rv != 0) {
    SkfDeleteQuietly(s, kTkPoolFile);
    SkfDeleteQuietly(s, kTkControlFile);
  }
  return trace.done(rv);
}

// The size query only checks that the control file exists. The unit is read from the file named in
// the record, at offset curIndex * 16; for example, curIndex 5 reads bytes 80 to 95.
uint32_t ZVSecMiddlewarePubFunc_readTKFileKey(SkfSession& s, char* out, uint32_t* taken) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_readTKFileKey");
  uint32_t size = 0;
  uint32_t rv = SkfFileSize(s, kTkControlFile, &size);
  TkControl c;
  if (rv == 0) rv = readControl(s, c);
  if (rv != 0) return trace.done(rv);
  if (c.curIndex >= kTkUnits) {
    MLOG(zvlog::E, ZVCTRL_ERR_READ_FILE, "the pool is used up: %u units taken", c.curIndex);
    return trace.done(ZVCTRL_ERR_READ_FILE);
  }
  std::vector<uint8_t> unit;
  // A pool shorter than the offset gives an empty unit, which is reported as a read error below.
  rv = SkfReadAt(s, c.fileName.c_str(), c.curIndex * kTkUnitSize, kTkUnitSize, unit);
  if (rv == 0 && unit.empty()) {
    MLOG(zvlog::E, ZVCTRL_ERR_READ_FILE, "the pool ends before unit %u", c.curIndex);
    rv = ZVCTRL_ERR_READ_FILE;
  }
  if (rv != 0) return trace.done(rv);
  // The unit counts as taken before it is handed out.
  uint8_t next[4];
  // Only the first 4 bytes, the taken count, are rewritten; the rest of the record stays as
  // written.
  putU32(next, c.curIndex + 1);
  rv = SkfWriteAt(s, kTkControlFile, 0, next, sizeof next);
  if (rv != 0) return trace.done(rv);
  const char* text = reinterpret_cast<const char*>(unit.data());
  // The unit is copied up to its first NUL or its full length. A NUL then goes at out[n], so out
  // needs room for n + 1 bytes.
  size_t n = strnlen(text, unit.size());
  std::memcpy(out, text, n);
  out[n] = '\0';
  // *taken counts this unit: the first read of a fresh pool reports 1.
  if (taken) *taken = c.curIndex + 1;
  return trace.done(0);
}

// When either file is missing, the count is 0 and the call succeeds. Otherwise the result is 128
// minus the units taken; for example, curIndex 120 leaves 8.
uint32_t ZVSecMiddlewarePubFunc_GetTKRemainNum(SkfSession& s, uint32_t* count) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetTKRemainNum");
  bool control = false, pool = false;
  uint32_t rv = probe(s, kTkControlFile, &control);
  if (rv == 0 && control) rv = probe(s, kTkPoolFile, &pool);
  if (rv != 0) return trace.done(rv);
  if (!control || !pool) {
    *count = 0;
    return trace.done(0);
  }
  TkControl c;
  rv = readControl(s, c);
  if (rv != 0) return trace.done(rv);
  *count = c.curIndex < kTkUnits ? kTkUnits - c.curIndex : 0;
  return trace.done(0);
}

namespace op {

uint32_t WriteTKFile(const char* device, const char* pin, const char* pool, uint32_t poolLen, uint32_t* retry) {
  return onPoolApp(device, pin, true, retry,
                   [&](SkfSession& s) { return ZVSecMiddlewarePubFunc_writeTKFileKey(s, pool, poolLen); });
}

uint32_t ReadTKFile(const char* device, const char* pin, char* out, uint32_t* taken, uint32_t* retry) {
  // A null out is refused before the key is touched.
  if (!out) return kInvalidParameter;
  return onPoolApp(device, pin, true, retry,
                   [&](SkfSession& s) { return ZVSecMiddlewarePubFunc_readTKFileKey(s, out, taken); });
}

uint32_t GetTKRemainNum(const char* device, uint32_t* count) {
  if (!count) return kInvalidParameter;
  uint32_t left = 0;
  // No PIN is asked for a count. *count is written only when every step succeeded.
  uint32_t rv = onPoolApp(device, nullptr, false, nullptr,
                          [&](SkfSession& s) { return ZVSecMiddlewarePubFunc_GetTKRemainNum(s, &left); });
  if (rv == 0) *count = left;
  return rv;
}

uint32_t DeleteTKFile(const char* device, const char* pin, uint32_t* retry) {
  return onPoolApp(device, pin, true, retry,
                   [&](SkfSession& s) { return ZVSecMiddlewarePubFunc_deleteTKFileKey(s); });
}

}  // namespace op
