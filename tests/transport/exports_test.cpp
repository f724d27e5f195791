/*
 * Loads the built shared library from the executable's directory and checks with dlsym that the
 * device and config functions are exported under their plain C names, while a mangled C++ symbol
 * is not. It calls three of the exports that take no arguments and checks their fixed return
 * codes. It then round-trips an integer and a string through the config set and get exports, using
 * an empty values file in a temporary directory.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "test_env.h"
#include "zvplat/modules.h"

namespace {

using GetInt = uint32_t (*)(const char*, int*, int, const char*);
using SetInt = uint32_t (*)(const char*, int, const char*);
using GetStr = uint32_t (*)(const char*, char*, int*, const char*, const char*);
using SetStr = uint32_t (*)(const char*, const char*, int, const char*);

TEST(LinkryExports, ExportedByNameAndCallable) {
  linkry_test::TempEnv env;
  std::string dat = (env.root / "values.dat").string();
  linkry_test::writeFile(dat, "");
  // RTLD_NOW resolves every symbol when the library loads, so a missing dependency fails here and
  // not at the first call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
  void* lib = ::dlopen((zvplat::exeDir() + "/libLinkry.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto getInt = reinterpret_cast<GetInt>(::dlsym(lib, "KXGetConfigValueInt"));
  auto setInt = reinterpret_cast<SetInt>(::dlsym(lib, "KXSetConfigValueInt"));
  auto getStr = reinterpret_cast<GetStr>(::dlsym(lib, "KXGetConfigValueString"));
  auto setStr = reinterpret_cast<SetStr>(::dlsym(lib, "KXSetConfigValueString"));
  ASSERT_TRUE(getInt && setInt && getStr && setStr);
  // Only extern "C" names should be reachable: looking up the C++ function by its mangled name
  // must fail.
  EXPECT_EQ(::dlsym(lib, "_ZN6linkry15setConfigValueIntEPKciS1_"), nullptr);
  for (const char* name : {"DMListReaders", "DMGetDevState", "DMConnectDev", "DMDisconnectDev", "DMTransmit",
                           "DMBeginTransaction", "DMEndTransaction", "DMReset", "DMGetATR", "DMGetSerialNum",
                           "DMRefreshReaders", "DMWaitForDevEvent", "DMCancelWaitForDevEvent", "DMSetDevChgFunc",
                           "DMSetDevChgFuncParam", "DMGetMaxTransmitLen", "DMTransDeviceName2KeyName",
                           "ZV_GetCapabilities", "ZV_DaemonToKillUnsafeRemoveDlg"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  using NoArgs = uint32_t (*)();
  EXPECT_EQ(reinterpret_cast<NoArgs>(::dlsym(lib, "ZV_GetCapabilities"))(), 0x1000000Du);
  EXPECT_EQ(reinterpret_cast<NoArgs>(::dlsym(lib, "DMSetDevChgFuncParam"))(), 0x1000000Du);
  EXPECT_EQ(reinterpret_cast<NoArgs>(::dlsym(lib, "ZV_DaemonToKillUnsafeRemoveDlg"))(), 0u);

  // Each set writes to the temporary file named by its last argument, and the matching get reads
  // from that same file.
  EXPECT_EQ(setInt("20x", 255, dat.c_str()), 0u);
  int v = 0;
  EXPECT_EQ(getInt("20x", &v, 0, dat.c_str()), 0u);
  EXPECT_EQ(v, 255);
  EXPECT_EQ(setStr("20s", "abc", 3, dat.c_str()), 0u);
  char buf[64];
  int len = 0;
  // The length comes back as 3 and counts no terminator, so the buffer is compared only up to len.
  EXPECT_EQ(getStr("20s", buf, &len, "", dat.c_str()), 0u);
  EXPECT_EQ(std::string(buf, size_t(len)), "abc");
  // A null name is refused with 87 before the null file argument matters.
  EXPECT_EQ(getInt(nullptr, &v, 0, nullptr), 87u);
  ::dlclose(lib);
}

}  // namespace
