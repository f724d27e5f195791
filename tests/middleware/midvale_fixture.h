// The surroundings shared by the suites of the middleware's exports: one
// MidEnv for the test program with a key-type ini for both software-key
// builds, access to the loaded software key, and a test fixture that plugs
// keys and checks that no SKF handle is left open.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midvale_env.h"
#include "softskf.h"
#include "zvplat/codepage.h"

namespace midtest {

inline MidEnv* g_env = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    g_env = new MidEnv();
    // Type 1 and 2: the two software-key builds; type 3: a library without
    // SKF_EnumApplication, chosen by a device no software key answers for;
    // type 4: the probe key that counts the calls inside it at once.
    g_env->writeIni("[online]\nserver = http://127.0.0.1:8088\n[global]\ntotal = 4\n"
                    "[keyinfo1]\npath = " + binDir() + "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n"
                    "[keyinfo2]\npath = " + binDir() + "/libsoftskf2.so\npid = pid_5302\nvid = *\n"
                    "[keyinfo3]\npath = " + binDir() + "/libskf_missing_app.so\npid = pid_53ff\nvid = *\n"
                    "[keyinfo4]\npath = " + binDir() + "/libskf_probe.so\npid = pid_53fe\nvid = *\n");
  }
  void TearDown() override {
    delete g_env;
    g_env = nullptr;
  }
};

// Entry points of a loaded software-key build (null when it is not loaded).
template <class T>
T softskfSymbol(const char* lib, const char* name) {
  void* h = ::dlopen((binDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  T fn = reinterpret_cast<T>(::dlsym(h, name));
  ::dlclose(h);
  return fn;
}
inline bool isLoaded(const char* lib) {
  void* h = ::dlopen((binDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}
inline uint32_t openHandles(const char* lib = "libsoftskf.so") {
  auto fn = softskfSymbol<PFN_SOFTSKF_OpenHandleCount>(lib, "SOFTSKF_OpenHandleCount");
  return fn ? fn() : 0;
}
inline void setFault(const char* desc) {
  auto fn = softskfSymbol<PFN_SOFTSKF_SetFault>("libsoftskf.so", "SOFTSKF_SetFault");
  ASSERT_NE(fn, nullptr);
  fn(desc);
}

inline std::string gbk(const char* utf8) { return zvplat::utf8ToGbk(utf8); }

// Each test plugs the keys it needs and removes them again.
class Midvale : public ::testing::Test {
 protected:
  void TearDown() override {
    if (isLoaded("libsoftskf.so")) setFault(nullptr);
    for (const auto& k : keys_) g_env->removeKey(k);
    EXPECT_EQ(openHandles(), 0u) << "the middleware left SKF handles open";
    EXPECT_EQ(openHandles("libsoftskf2.so"), 0u);
  }
  void addKey(const std::string& name, uint32_t type = 1, const std::string& app = "APP1") {
    g_env->addKey(name, type, app);
    keys_.push_back(name);
  }
  std::vector<std::string> keys_;
};

}  // namespace midtest
