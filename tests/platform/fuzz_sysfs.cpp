// Any bytes as the attribute files of a USB key's sysfs folders (ids, serial,
// interface counts and numbers, SCSI inquiry texts), read by the device walk
// that finds keys. Input: a series of [length byte][bytes], one per attribute
// in the order of kAttributes; missing ones are written empty.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvplat/devices.h"
#include "zvplat/settings.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_root;

const char* const kAttributes[] = {
    "bus/usb/devices/1-1/idVendor",
    "bus/usb/devices/1-1/idProduct",
    "bus/usb/devices/1-1/serial",
    "bus/usb/devices/1-1/bNumInterfaces",
    "bus/usb/devices/1-1/1-1:1.0/bInterfaceNumber",
    "bus/usb/devices/1-1/1-1:1.1/bInterfaceNumber",
    "bus/usb/devices/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/vendor",
    "bus/usb/devices/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/model",
    "bus/usb/devices/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/rev",
};

// Device path texts are what key types and mutex names are matched against:
// one line, no NUL.
bool oneLine(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = zvtest::fuzzDir();
  g_root = dir + "/sys";
  zvplat::writeFakeUsbDevice(g_root, "1-1", 0x565a, 0x5301, "FUZZ0001", 2);
  zvplat::writeFakeScsiGeneric(g_root, "sg0", "1-1", "Vorsan", "Demlon Key", "1.00");
  zvplat::writeFakeHidraw(g_root, "hidraw0", "1-1", 1);
  zvtest::usePlatformSettings("sysfs_root=" + g_root + "\ndev_root=" + dir + "/dev\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  for (const char* attr : kAttributes) {
    size_t n = pos < size ? data[pos++] : 0;
    if (n > size - pos) n = size - pos;
    zvtest::writeBytes(g_root + "/" + attr, data + pos, n, false);
    pos += n;
  }
  for (const auto& u : zvplat::listUsbDevices()) check(oneLine(u.devicePath) && oneLine(u.instanceId));
  for (const auto& i : zvplat::listHidInterfaces()) check(oneLine(i.devicePath) && oneLine(i.instanceId));
  for (const auto& i : zvplat::listScsiGenericInterfaces()) {
    check(oneLine(i.devicePath) && oneLine(i.instanceId));
    check(i.vendor.size() <= 256 && i.model.size() <= 256 && i.revision.size() <= 256);
  }
  return 0;
}
