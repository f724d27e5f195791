/*
 * Loads one SKF library into this binding and resolves its entry points by name, keeping the path,
 * module handle and entry table in step so that Unload clears all three together. A new load first
 * drops any library already held, and a failed load leaves the binding empty.
 */
#include "DemlonSkf.h"

#include <cstring>
#include <string>

#include "MidLog.h"
#include "zvplat/modules.h"

namespace {
constexpr size_t kMaxLibraryPath = 127;
constexpr uint32_t kInvalidParameter = 87;
}  // namespace

CDemlonSkf::~CDemlonSkf() { Unload(); }

uint32_t CDemlonSkf::Unload() {
  if (!module_) return zvplat::kErrModNotFound;
  zvplat::unloadModule(module_);
  module_ = nullptr;
  // Resetting the table keeps pointers into the freed module from outliving it.
  fn_ = Entries{};
  libraryPath_[0] = '\0';
  return 0;
}

uint32_t CDemlonSkf::SKF_LoadLibrary(const char* path) {
  OP_TRACE(trace, "CDemlonSkf::SKF_LoadLibrary");
  // Invalid input returns before Unload, so a library already loaded stays bound.
  if (!path || !*path || std::strlen(path) > kMaxLibraryPath) return kInvalidParameter;
  Unload();
  std::strncpy(libraryPath_, path, kMaxLibraryPath);
  // At exactly 127 characters strncpy writes no terminator, so the last byte is set here.
  libraryPath_[kMaxLibraryPath] = '\0';

  uint32_t err = 0;
  std::string detail;
  module_ = zvplat::loadModule(path, &err, &detail);
  if (!module_) {
    MLOG(zvlog::E, err, "LoadLibrary [%s] failed: %s", path, detail.c_str());
    libraryPath_[0] = '\0';
    // A null module with a zero loader code still reports a nonzero failure.
    return err ? err : zvplat::kErrModNotFound;
  }
#define ZV_SKF_RESOLVE(name) fn_.name = reinterpret_cast<PFN_##name>(zvplat::moduleSymbol(module_, #name));
  SKF_FUNCTION_LIST(ZV_SKF_RESOLVE)
#undef ZV_SKF_RESOLVE

  if (!usable()) {
    MLOG(zvlog::D, kInvalidParameter, "LoadLibrary Failed:Function Address is NULL");
    // A library without the required entry points is never used: free it so
    // that no later binding step can take it for a loaded one.
    Unload();
    return kInvalidParameter;
  }
  MLOG(zvlog::I, 0, "#####################%s OT#####################", "CDemlonSkf::SKF_LoadLibrary");
  return 0;
}
