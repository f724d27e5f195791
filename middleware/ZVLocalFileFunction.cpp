/*
 * Guards and carries out the middleware's local file work. A path a caller names passes
 * CallerPathOutside: it is bounded, converted from GBK to UTF-8, made canonical, may fall back to
 * a file kept under its GBK bytes, and is then checked against the guarded places. OpenCallerFile
 * and BeginCallerTarget take one KeptPlaces snapshot and hand it to both that check and the zvplat
 * open, so the check and the open see the same places. Paths the middleware chose skip the guard.
 * op::ReadLocalFile returns content as raw, hex or base64 text, using the length-then-data call
 * pattern.
 */
#include "ZVLocalFileFunction.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DialexBinding.h"
#include "MidErrors.h"
#include "MidLog.h"
#include "MidPlaces.h"
#include "MidState.h"
#include "include/Midvale.h"
#include "zvencode.h"
#include "zvplat/codepage.h"

using namespace mid;

namespace {

constexpr uint32_t kErrFileExists = 80;  // ERROR_FILE_EXISTS

uint32_t Refused(const char* why) {
  MLOG(zvlog::E, kErrInvalidInput, "local path refused: %s", why);
  return kErrInvalidInput;
}

// Needed length of a file's content as text (with the NUL).
uint64_t TextLength(uint32_t format, uint64_t n) {
  // Example for n = 5: raw needs 6, hex needs 11, and base64 (any other format) needs (5+2)/3*4+1
  // = 9.
  if (format == 0) return n + 1;
  if (format == 2) return 2 * n + 1;
  return (n + 2) / 3 * 4 + 1;
}

// CallerPath against the guarded places the caller built.
uint32_t CallerPathOutside(const char* path, const zvplat::KeptPlaces& kept, std::string& fsPath) {
  if (!path || !*path) return Refused("empty");
  // The scan stops at kMaxLocalPath+1 bytes, so a path of 4096 bytes or more is refused without
  // being read to its end.
  size_t len = strnlen(path, kMaxLocalPath + 1);
  if (len > kMaxLocalPath) return Refused("too long");
  std::string utf8;
  if (!zvplat::convertText(std::string(path, len), zvplat::CodePage::GBK, zvplat::CodePage::UTF8, utf8))
    return Refused("not in the code page");
  // Checked again after conversion because GBK double-byte characters become three bytes in UTF-8,
  // so a path that fit before can overflow after.
  if (utf8.size() > kMaxLocalPath) return Refused("too long");
  int e = zvplat::canonicalPath(utf8, fsPath);
  // canonicalPath's EINVAL is reported as a refusal (0x2F0000E5); any other errno goes back to the
  // caller unchanged.
  if (e == EINVAL) return Refused("no file name");
  if (e) return static_cast<uint32_t>(e);
  // A file kept under the GBK bytes of its path (by an older tool) is the one
  // named while no file has the UTF-8 name.
  std::string legacy;
  // When the converted text equals the caller's bytes, the two names are the same and the fallback
  // is skipped.
  if (utf8.compare(0, std::string::npos, path, len) != 0 && !zvplat::pathExists(fsPath) &&
      zvplat::canonicalPath(std::string(path, len), legacy) == 0 && zvplat::pathExists(legacy))
    fsPath = legacy;
  // Runs on the final fsPath, so a legacy GBK name that leads into a guarded place is refused as
  // well.
  if (kept.holds(fsPath)) return Refused("kept by the middleware");
  return kOk;
}

}  // namespace

uint32_t CallerPath(const char* path, std::string& fsPath) { return CallerPathOutside(path, GuardedPlaces(), fsPath); }

uint32_t OpenCallerFile(const char* path, zvplat::FileReader& file) {
  const zvplat::KeptPlaces kept = GuardedPlaces();
  std::string fs;
  uint32_t rv = CallerPathOutside(path, kept, fs);
  if (rv) return rv;
  // The file as opened, in case a folder on the way changed since, or it
  // has another name in a kept place.
  int e = zvplat::openUnkept(fs, kept, file);
  if (e == zvplat::kKeptPlace) return Refused("kept by the middleware");
  return static_cast<uint32_t>(e);
}

uint32_t BeginCallerTarget(const char* path, zvplat::FileReplacer& target) {
  const zvplat::KeptPlaces kept = GuardedPlaces();
  std::string fs;
  uint32_t rv = CallerPathOutside(path, kept, fs);
  if (rv) return rv;
  // The folder as opened, and the name in it.
  int e = zvplat::beginUnkept(fs, kept, target);
  if (e == zvplat::kKeptPlace) return Refused("kept by the middleware");
  return static_cast<uint32_t>(e);
}

uint32_t LocalFileCode(uint32_t rv) { return rv == kErrInvalidInput ? rv : kErrLocalFile; }

uint32_t ZVSecMiddlewarePubFunc_ReadLocalFile(const std::string& path, std::vector<unsigned char>* data,
                                              uint32_t* size) {
  if (!size) return kInvalidParameter;
  zvplat::FileReader file;
  if (int e = file.open(path)) return static_cast<uint32_t>(e);
  // Sizes of UINT32_MAX and above are rejected so *size can hold them; readAll's cap of
  // UINT32_MAX-1 matches, and a file that grew past it gives EFBIG, reported as kErrMemory.
  if (file.size() >= UINT32_MAX) return kErrMemory;
  if (!data) {
    *size = static_cast<uint32_t>(file.size());
    return kOk;
  }
  data->clear();
  if (int e = file.readAll(*data, UINT32_MAX - 1)) return e == EFBIG ? kErrMemory : static_cast<uint32_t>(e);
  *size = static_cast<uint32_t>(data->size());
  return kOk;
}

uint32_t ZVSecMiddlewarePubFunc_WriteLocalFile(const std::string& path, const unsigned char* data, size_t len,
                                               uint32_t rewrite) {
  if (!data && len) return kInvalidParameter;
  // This early test gives a quick answer; commit(false) checks again, so a file that appears
  // during the write still gives 80 and not EEXIST.
  if (rewrite == 0 && LocalFileExists(path)) {
    MLOG(zvlog::E, kErrFileExists, "File Already Exists, rv = 0x%08x", kErrFileExists);
    return kErrFileExists;
  }
  zvplat::FileReplacer file;
  if (int e = file.begin(path)) return static_cast<uint32_t>(e);
  // The write failed before commit, so the target is not replaced.
  if (len && file.write(data, len) != 0) return kInvalidParameter;
  int e = file.commit(rewrite != 0);
  if (e == EEXIST && rewrite == 0) {
    MLOG(zvlog::E, kErrFileExists, "File Already Exists, rv = 0x%08x", kErrFileExists);
    return kErrFileExists;
  }
  return static_cast<uint32_t>(e);
}

uint32_t ZVSecMiddlewarePubFunc_MakeDir(const std::string& path) {
  // Any existing path counts as success, even a plain file of that name.
  return LocalFileExists(path) ? kOk : MakepDirectoryRecursion(path);
}

uint32_t MakepDirectoryRecursion(const std::string& path) {
  if (path.empty()) return kInvalidParameter;
  std::string levels = path;
  // Example: "a\\b/c" becomes "a/b/c", so both separators split levels.
  for (char& c : levels)
    if (c == '\\') c = '/';
  return static_cast<uint32_t>(zvplat::makeDirs(levels, 0700));
}

bool LocalFileExists(const std::string& path) { return zvplat::pathExists(path); }

uint32_t ZVSecMiddlewarePubFunc_GetLocalFile(char* path) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetLocalFile");
  if (!path) return trace.done(kInvalidParameter);
  if (!InitDialex() || !Dialex().ZV_GetFilePath) return trace.done(kErrNoDialogLibrary);
  int len = static_cast<int>(ZVCTRL_LOCAL_PATH_SIZE);
  int rc;
  {
    const ExportUnlocked waiting;  // a person chooses: the other callers go on
    rc = Dialex().ZV_GetFilePath(path, &len);
  }
  MLOG(zvlog::I, 0, "ZV_GetFilePath rv = %d", rc);
  // 1 means a path was chosen and 2 means the user cancelled; any other value is a chooser
  // failure.
  if (rc == 1) return trace.done(kOk);
  return trace.done(rc == 2 ? kErrFileChooserCancelled : kErrFileChooser);
}

namespace op {

uint32_t ReadLocalFile(const char* path, uint32_t format, char* out, uint32_t* outLen) {
  if (!outLen) return kInvalidParameter;
  zvplat::FileReader file;
  uint32_t rv = OpenCallerFile(path, file);
  if (rv) return rv;
  uint64_t need = TextLength(format, file.size());
  if (need > UINT32_MAX) return kErrMemory;
  // A null out asks only for the length (kOk). A buffer that is too small gets the length and
  // kErrBufferTooSmall.
  if (!out || *outLen < need) {
    *outLen = static_cast<uint32_t>(need);
    return out ? kErrBufferTooSmall : kOk;
  }
  std::vector<unsigned char> bytes;
  int e = file.readAll(bytes, file.size());
  // readAll is capped at the size measured earlier, so growth gives EFBIG. need+1 is larger than
  // the caller's buffer, which makes the caller ask again.
  if (e == EFBIG) {  // grew since its size was taken
    *outLen = static_cast<uint32_t>(need + 1);
    return kErrBufferTooSmall;
  }
  if (e) return static_cast<uint32_t>(e);
  // Recomputed from the bytes actually read, since the file may have shrunk. That text fits in the
  // buffer already checked against the larger size.
  need = TextLength(format, bytes.size());
  std::string text;
  if (format == 0) {
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
  } else {
    text = format == 2 ? zvencode::hex(bytes.data(), bytes.size()) : zvencode::base64(bytes.data(), bytes.size());
    std::memcpy(out, text.c_str(), text.size() + 1);
  }
  *outLen = static_cast<uint32_t>(need);
  return kOk;
}

uint32_t GetLocalFilePath(char* path) { return ZVSecMiddlewarePubFunc_GetLocalFile(path); }

}  // namespace op
