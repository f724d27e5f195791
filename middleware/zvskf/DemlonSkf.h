// One binding of one SKF library: the loaded module, its 92 entry points and
// the logging wrappers through which the middleware calls them.
#pragma once

#include <cstdint>

#include "skf.h"

class CDemlonSkf {
 public:
  // Entry points, in the order they are looked up; absent ones stay null.
  struct Entries {
#define ZV_SKF_ENTRY(name) PFN_##name name = nullptr;
    SKF_FUNCTION_LIST(ZV_SKF_ENTRY)
#undef ZV_SKF_ENTRY
  };

  CDemlonSkf() = default;
  ~CDemlonSkf();
  CDemlonSkf(const CDemlonSkf&) = delete;
  CDemlonSkf& operator=(const CDemlonSkf&) = delete;

  // Loads the library at an absolute path into this slot and resolves the
  // entry points. 87 for an empty path or one over 127 characters, or when
  // SKF_EnumDev, SKF_ConnectDev or SKF_EnumApplication is missing (the
  // library is then unloaded again); else the loader's error code.
  uint32_t SKF_LoadLibrary(const char* path);
  // Frees the library: 126 when none is loaded, 0 when freed.
  uint32_t Unload();

  // True when a library with the three required entry points is loaded.
  bool usable() const { return module_ && fn_.SKF_EnumDev && fn_.SKF_ConnectDev && fn_.SKF_EnumApplication; }
  const char* libraryPath() const { return libraryPath_; }
  const Entries& entries() const { return fn_; }

#include "DemlonSkFunc.inc"

 private:
  char libraryPath_[128] = {};
  void* module_ = nullptr;
  Entries fn_;
};
