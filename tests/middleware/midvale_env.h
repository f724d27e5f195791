// Test surroundings of the middleware: a private software-key store, a fake
// sysfs tree for the USB device listing, and the middleware's settings file
// pointing at a folder for the key-type ini file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "softskf_fixture.h"
#include "zvplat/devices.h"
#include "zvplat/modules.h"

namespace midtest {

inline void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Folder of the test program, where the libraries are built.
inline std::string binDir() { return zvplat::exeDir(); }

class MidEnv {
 public:
  MidEnv() {
    iniDir_ = store_.root() + "/ini";
    std::string cmd = "mkdir -p '" + iniDir_ + "' '" + store_.sysfsRoot() + "/bus/usb/devices'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    store_.setSettings({"app_needs_dev_auth=0"});
    writeFile(store_.root() + "/zv.conf", "sysfs_root=" + store_.sysfsRoot() + "\n");
    setMidSettings({});
    ::setenv("ZV_SETTINGS", (store_.root() + "/zv.conf").c_str(), 1);
    ::setenv("MIDVALE_SETTINGS", (store_.root() + "/midvale.conf").c_str(), 1);
  }
  ~MidEnv() {
    ::unsetenv("ZV_SETTINGS");
    ::unsetenv("MIDVALE_SETTINGS");
  }

  // Rewrites the middleware's settings file: ini_dir and the given lines,
  // with the given permissions and owner (secrets are read from owner-only
  // files); owner -1 leaves the file ours.
  void setMidSettings(const std::vector<std::string>& lines, unsigned mode = 0600, int owner = -1) const {
    std::string text = "ini_dir=" + iniDir_ + "\n";
    for (const auto& l : lines) text += l + "\n";
    std::string path = store_.root() + "/midvale.conf";
    writeFile(path, text);
    ::chmod(path.c_str(), mode);
    if (owner >= 0 && ::chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) std::abort();
  }
  // Turns the middleware's log (folder root/log) on or off.
  void setLogging(bool on) const {
    std::string dir = store_.root() + "/log";
    if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) std::abort();
    writeFile(dir + "/ZVCorvantLog.cfg", "");
    writeFile(store_.root() + "/zv.conf",
              "sysfs_root=" + store_.sysfsRoot() + "\n" + (on ? "log_dir=" + dir + "\n" : std::string()));
  }
  std::string readLog() const {
    std::ifstream f(store_.root() + "/log/Midvale.log");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // Rewrites the software key's settings (store folder plus the lines).
  void setStoreSettings(const std::vector<std::string>& lines) { store_.setSettings(lines); }

  const std::string& iniDir() const { return iniDir_; }
  std::string iniPath() const { return iniDir_ + "/zvukey60006.ini"; }
  const std::string& storeDir() const { return store_.storeDir(); }
  const std::string& sysfsRoot() const { return store_.sysfsRoot(); }

  void writeIni(const std::string& text) const { writeFile(iniPath(), text); }

  // A software key of the given type, present, with one application
  // (none when app is empty) whose user PIN is "123456".
  void addKey(const std::string& name, uint32_t keyType, const std::string& app = "APP1",
              const std::string& serial = "") const {
    softskf::fixture::DeviceSpec d;
    d.name = name;
    d.label = name;
    d.serial = serial.empty() ? "SN-" + name : serial;
    d.devKey = "1234567812345678";
    d.keyType = keyType;
    d.app = app;
    d.userPin = "123456";
    d.soPin = "12345678";
    std::string err;
    if (!softskf::fixture::createDevice(storeDir(), d, &err) || !plug(name, true)) {
      std::fprintf(stderr, "addKey %s: %s\n", name.c_str(), err.c_str());
      std::abort();
    }
  }
  bool plug(const std::string& name, bool present) const {
    std::string err;
    return softskf::fixture::setPresent(storeDir(), name, present, sysfsRoot(), &err);
  }
  void removeKey(const std::string& name) const {
    std::string err;
    plug(name, false);
    softskf::fixture::deleteDevice(storeDir(), name, &err);
  }
  // A USB device that no software key answers for.
  bool addUsbDevice(const std::string& entry, uint16_t vid, uint16_t pid, const std::string& serial) const {
    return zvplat::writeFakeUsbDevice(sysfsRoot(), entry, vid, pid, serial);
  }
  void removeUsbDevice(const std::string& entry) const {
    std::string cmd = "rm -rf '" + sysfsRoot() + "/bus/usb/devices/" + entry + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

 private:
  softskf::fixture::TempStore store_;
  std::string iniDir_;
};

}  // namespace midtest
