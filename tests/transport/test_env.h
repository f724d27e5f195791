// Temporary folders and settings files for the transport's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace linkry_test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// A fresh folder with a user configuration folder, a machine-wide folder and
// the two settings files pointing at them.
class TempEnv {
 public:
  TempEnv() {
    char tmpl[] = "/tmp/linkry-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    user = root / "user";
    machine = root / "machine";
    fs::create_directories(user);
    fs::create_directories(machine);
    writeSettings("");
    writeFile(root / "zv.conf", "machine_dir=" + machine.string() + "\nlog_dir=" + (root / "log").string() + "\n");
    ::setenv("ZV_SETTINGS", (root / "zv.conf").c_str(), 1);
  }
  ~TempEnv() {
    ::unsetenv("LINKRY_SETTINGS");
    ::unsetenv("ZV_SETTINGS");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Transport settings: the folder setting plus extra lines.
  void writeSettings(const std::string& extra, mode_t mode = 0600) {
    writeFile(root / "linkry.conf", "config_dir=" + user.string() + "\n" + extra, mode);
    ::setenv("LINKRY_SETTINGS", (root / "linkry.conf").c_str(), 1);
  }
  fs::path root, user, machine;
};

}  // namespace linkry_test
