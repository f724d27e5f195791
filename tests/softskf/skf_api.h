// The software key as the middleware sees it: loaded with dlopen from the
// program's folder, every SKF name resolved through its function type.
#pragma once

#include <skf.h>
#include <softskf.h>

#include <dlfcn.h>
#include <zvplat/modules.h>

#include <string>

struct SkfApi {
  void* lib = nullptr;
#define SKF_API_MEMBER(name) PFN_##name name = nullptr;
  SKF_FUNCTION_LIST(SKF_API_MEMBER)
#undef SKF_API_MEMBER
  PFN_SOFTSKF_OpenHandleCount openHandles = nullptr;
  PFN_SOFTSKF_SetFault setFault = nullptr;
  PFN_SOFTSKF_KeyType keyType = nullptr;
  int resolved = 0;

  explicit SkfApi(const char* file) {
    std::string path = zvplat::joinPath(zvplat::exeDir(), file);
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
#define SKF_API_RESOLVE(name)                                             \
  name = reinterpret_cast<PFN_##name>(dlsym(lib, #name));                 \
  resolved += name != nullptr;
    SKF_FUNCTION_LIST(SKF_API_RESOLVE)
#undef SKF_API_RESOLVE
    openHandles = reinterpret_cast<PFN_SOFTSKF_OpenHandleCount>(dlsym(lib, "SOFTSKF_OpenHandleCount"));
    setFault = reinterpret_cast<PFN_SOFTSKF_SetFault>(dlsym(lib, "SOFTSKF_SetFault"));
    keyType = reinterpret_cast<PFN_SOFTSKF_KeyType>(dlsym(lib, "SOFTSKF_KeyType"));
  }
};

// Loaded once per test program and never unloaded.
inline SkfApi& skfType1() {
  static SkfApi* a = new SkfApi("libsoftskf.so");
  return *a;
}
inline SkfApi& skfType2() {
  static SkfApi* a = new SkfApi("libsoftskf2.so");
  return *a;
}
