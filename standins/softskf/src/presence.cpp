#include "presence.h"

#include <zvplat/devices.h>

#include <filesystem>

#include "bytes.h"

namespace softskf {

std::string presenceEntry(const std::string& deviceName) {
  return "softskf-" + hex(reinterpret_cast<const uint8_t*>(deviceName.data()), deviceName.size());
}

bool writeUsbPresence(const std::string& sysfsRoot, const std::string& entry, uint16_t vid, uint16_t pid,
                      const std::string& serial) {
  return zvplat::writeFakeUsbDevice(sysfsRoot, entry, vid, pid, serial);
}

bool removeUsbPresence(const std::string& sysfsRoot, const std::string& entry) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(sysfsRoot) / "bus" / "usb" / "devices" / entry, ec);
  return !ec;
}

}  // namespace softskf
