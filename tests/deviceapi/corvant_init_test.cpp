// Start-up of libCorvant.so: which transport library it binds, and what its
// exports answer when the binding failed. Each case loads its own copy of the
// library from a fresh folder, with a stand-in transport beside it or in the
// system library folder of its settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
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
    unsetenv("ZV_SETTINGS");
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

// The transport is code: the settings that choose it count only from a file
// of this user or root that group and others may not write, and the library
// they lead to (and its folder) must be such too. Otherwise the default
// folder is used (no transport there: not bound) and the refusal is logged.
TEST_F(CorvantStartup, TransportChosenOnlyThroughFilesNobodyElseMayChange) {
  const bool root = geteuid() == 0;
  if (!root) std::printf("cases of files of another user skipped: making them needs root\n");
  struct Case {
    const char* what;
    mode_t settingsMode, libMode, folderMode;
    int settingsOwner, libOwner;  // -1: ours
    bool bound;
  } const cases[] = {
      {"all ours, readable by all", 0644, 0755, 0755, -1, -1, true},
      {"settings writable by the group", 0620, 0755, 0755, -1, -1, false},
      {"settings writable by all", 0666, 0755, 0755, -1, -1, false},
      {"settings of another user", 0644, 0755, 0755, 65534, -1, false},
      {"library writable by all", 0644, 0777, 0755, -1, -1, false},
      {"library writable by the group", 0644, 0775, 0755, -1, -1, false},
      {"library of another user", 0644, 0755, 0755, -1, 65534, false},
      {"folder writable by all", 0644, 0755, 0777, -1, -1, false},
      {"folder writable by all but sticky", 0644, 0755, 01777, -1, -1, true},
  };
  ASSERT_EQ(0, mkdir((root_ + "/log").c_str(), 0700));
  std::ofstream(root_ + "/log/ZVCorvantLog.cfg");
  std::ofstream(root_ + "/zv.conf") << "log_dir=" << root_ << "/log\n";
  setenv("ZV_SETTINGS", (root_ + "/zv.conf").c_str(), 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && (c.settingsOwner >= 0 || c.libOwner >= 0)) continue;
    const std::string tag = "c" + std::to_string(n++);
    const std::string own = Folder("own" + tag, true, "");
    const std::string sys = Folder("sys" + tag, false, "full");
    fs::remove(root_ + "/corvant.conf");  // a new file: ours again
    SystemDir(sys);
    const std::string conf = root_ + "/corvant.conf", lib = sys + "/libLinkry.so";
    ASSERT_EQ(0, chmod(conf.c_str(), c.settingsMode));
    ASSERT_EQ(0, chmod(lib.c_str(), c.libMode));
    ASSERT_EQ(0, chmod(sys.c_str(), c.folderMode));
    if (c.settingsOwner >= 0) {
      ASSERT_EQ(0, chown(conf.c_str(), static_cast<uid_t>(c.settingsOwner), gid_t(-1)));
    }
    if (c.libOwner >= 0) {
      ASSERT_EQ(0, chown(lib.c_str(), static_cast<uid_t>(c.libOwner), gid_t(-1)));
    }

    void* corvant = dlopen((own + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, corvant) << dlerror();
    EXPECT_EQ(c.bound, Loaded(lib));
    uint8_t buf[8] = {};
    simcard::SimCard key;
    if (!c.bound) {
      EXPECT_EQ(kNotBound, Sym<GenRandomFn>(corvant, "MRC_GenRandom")(&key, sizeof buf, buf));
    }
    ASSERT_EQ(0, dlclose(corvant));

    std::string logs;
    for (const auto& e : fs::directory_iterator(root_ + "/log")) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      fs::remove(e.path());
    }
    const bool logged = logs.find("not taken") != std::string::npos || logs.find("refusing") != std::string::npos;
    EXPECT_EQ(!c.bound, logged) << logs;
  }
}

}  // namespace
