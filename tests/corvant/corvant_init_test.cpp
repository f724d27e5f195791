// Start-up of libCorvant.so: which transport library it binds, and what its
// exports answer when the binding failed. Each case loads its own copy of the
// library from a fresh folder, with a stand-in transport beside it or in the
// system library folder of its settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosTransport.h"
#include "simcard/card.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNotBound = 0xE0020007;
const std::string kBin = CORVANT_BIN;

std::vector<std::string> ExportNames() {
  std::vector<std::string> names;
  std::ifstream in(CORVANT_EXPORTS);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

// Every export, called with zero arguments: the gate answers before it looks
// at any of them. (The call ignores the export's own signature on purpose.)
using AnyExport = uint32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                               uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
#if defined(__clang__)
#define NO_SANITIZE_FUNCTION __attribute__((no_sanitize("function")))
#else
#define NO_SANITIZE_FUNCTION
#endif
NO_SANITIZE_FUNCTION uint32_t CallWithZeros(void* fn) {
  return reinterpret_cast<AnyExport>(fn)(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

bool Loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

template <typename F>
F Sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

using GenRandomFn = uint32_t (*)(void*, uint32_t, uint8_t*);
using SetCardFn = void (*)(PFN_DMTransmit, PFN_DMGetSerialNum);

class CorvantStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvant_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    unsetenv("CORVANT_SETTINGS");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A folder under the test's root holding a copy of libCorvant.so (when
  // corvant) and a stand-in transport named libLinkry.so (when kind is set).
  std::string Folder(const std::string& name, bool corvant, const std::string& kind) {
    const std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    if (corvant) fs::copy_file(kBin + "/libCorvant.so", dir + "/libCorvant.so");
    if (!kind.empty()) fs::copy_file(kBin + "/libcorvant_standin_" + kind + ".so", dir + "/libLinkry.so");
    return dir;
  }
  void SystemDir(const std::string& dir) {
    const std::string path = root_ + "/corvant.conf";
    std::ofstream(path) << "system_dir=" << dir << "\n";
    setenv("CORVANT_SETTINGS", path.c_str(), 1);
  }

  std::string root_;
};

TEST_F(CorvantStartup, RealTransportBesideItAndOnlyTheListedNamesExported) {
  void* lib = dlopen((kBin + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  EXPECT_TRUE(Loaded(kBin + "/libLinkry.so"));
  // Bound: the card command checks its arguments instead of answering the start-up failure.
  auto genRandom = Sym<GenRandomFn>(lib, "MRC_GenRandom");
  ASSERT_NE(nullptr, genRandom);
  uint8_t buf[8];
  EXPECT_EQ(COS_ERR_INVALID_PARAMETER, genRandom(nullptr, sizeof buf, buf));

  const auto names = ExportNames();
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) {
    EXPECT_NE(nullptr, dlsym(lib, n.c_str())) << n;
    EXPECT_TRUE(n.rfind("KX", 0) == 0 || n.rfind("MRC_", 0) == 0 || n.rfind("TQ_", 0) == 0) << n;
  }
  for (const char* hidden : {"cosapi_MRC_GenRandom", "_ZN7corvant11BindStatusEv", "_ZN6cosapi11TransportEv",
                             "MRC_WritePCODEEx", "simcard_transmit", "DMTransmit"})
    EXPECT_EQ(nullptr, dlsym(lib, hidden)) << hidden;
}

struct Placement {
  const char* what;
  const char* beside;  // stand-in beside the library ("" none)
  const char* system;  // stand-in in the system library folder ("" none)
  bool bound;
  bool transmit;  // DMTransmit present in the bound transport
};

TEST_F(CorvantStartup, WhichTransportBindsAndWhatTheExportsAnswer) {
  const Placement cases[] = {
      {"beside wins over the system folder", "full", "no_list", true, true},
      {"system folder when none beside", "", "full", true, true},
      {"no transport anywhere", "", "", false, false},
      {"DMListReaders missing", "no_list", "full", false, false},
      {"optional DMTransmit missing", "no_transmit", "", true, false},
  };
  const auto names = ExportNames();
  int n = 0;
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    const std::string own = Folder("own" + tag, true, c.beside);
    const std::string sys = Folder("sys" + tag, false, c.system);
    SystemDir(sys);
    void* lib = dlopen((own + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();  // loading never fails
    const std::string besidePath = own + "/libLinkry.so", sysPath = sys + "/libLinkry.so";
    const bool fromBeside = *c.beside != 0;
    void* transport = nullptr;
    if (fromBeside || *c.system) {
      transport = dlopen((fromBeside ? besidePath : sysPath).c_str(), RTLD_NOW | RTLD_NOLOAD);
      ASSERT_NE(nullptr, transport);
      dlclose(transport);  // the library keeps its own reference
    }
    if (fromBeside && *c.system) {
      EXPECT_FALSE(Loaded(sysPath));
    }

    auto genRandom = Sym<GenRandomFn>(lib, "MRC_GenRandom");
    ASSERT_NE(nullptr, genRandom);
    simcard::SimCard key;
    uint8_t buf[8] = {};
    if (!c.bound) {
      for (const auto& name : names) {
        void* fn = dlsym(lib, name.c_str());
        ASSERT_NE(nullptr, fn) << name;
        if (name.rfind("KX_", 0) == 0) continue;  // OpenSSL's routines, with OpenSSL's results
        EXPECT_EQ(kNotBound, CallWithZeros(fn)) << name;
      }
      EXPECT_EQ(kNotBound, genRandom(&key, sizeof buf, buf));
    } else {
      Sym<SetCardFn>(transport, "StandinSetCard")(&simcard_transmit, &simcard_get_serial);
      if (c.transmit) {
        // The card command reaches the simulated key through the bound transport.
        EXPECT_EQ(0u, genRandom(&key, sizeof buf, buf));
        EXPECT_FALSE(key.apduLog().empty());
      } else {
        EXPECT_EQ(kNotBound, genRandom(&key, sizeof buf, buf));
        EXPECT_TRUE(key.apduLog().empty());
      }
    }

    // Unloading the library frees the transport it loaded.
    ASSERT_EQ(0, dlclose(lib));
    EXPECT_FALSE(Loaded(besidePath));
    EXPECT_FALSE(Loaded(sysPath));
  }
}

}  // namespace
