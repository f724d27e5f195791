/*
 * Fakes a USB device under a sysfs-like root by writing a folder with idVendor, idProduct and
 * optional serial files, and removes it again. Entry names hex-encode the device name, so any name
 * gives a single path component.
 */
#include "presence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "bytes.h"

namespace softskf {

namespace {

bool mkdirs(const std::string& path) {
  // Creates each prefix in turn: "/a/b/c" makes "/a", "/a/b", then "/a/b/c"; an existing folder is
  // not an error.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    if (::mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool putFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text << '\n';
  // Success means the flush after writing, with a trailing newline, succeeded.
  return static_cast<bool>(f.flush());
}

std::string usbDir(const std::string& root) { return root + "/bus/usb/devices"; }

}  // namespace

std::string presenceEntry(const std::string& deviceName) {
  return "softskf-" + hex(reinterpret_cast<const uint8_t*>(deviceName.data()), deviceName.size());
}

bool writeUsbPresence(const std::string& sysfsRoot, const std::string& entry, uint16_t vid, uint16_t pid,
                      const std::string& serial) {
  std::string dir = usbDir(sysfsRoot) + "/" + entry;
  if (!mkdirs(dir)) return false;
  char id[8];
  // Four lowercase hex digits, for example 0x565a gives "565a".
  std::snprintf(id, sizeof id, "%04x", vid);
  bool ok = putFile(dir + "/idVendor", id);
  std::snprintf(id, sizeof id, "%04x", pid);
  ok = putFile(dir + "/idProduct", id) && ok;
  // Every file is attempted even after one fails; ok reports whether all succeeded.
  if (!serial.empty()) ok = putFile(dir + "/serial", serial) && ok;
  return ok;
}

bool removeUsbPresence(const std::string& sysfsRoot, const std::string& entry) {
  std::string dir = usbDir(sysfsRoot) + "/" + entry;
  // Unlink errors are ignored; an already missing folder still counts as removed.
  for (const char* f : {"idVendor", "idProduct", "serial"}) ::unlink((dir + "/" + f).c_str());
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

}  // namespace softskf
