// Presence of a software key as a USB device: an entry under
// <sysfs root>/bus/usb/devices/ with the files idVendor, idProduct and
// serial, as the platform's device listing reads them.
//
// Vendor id 0x565a; product id 0x5301 for key type 1 (libsoftskf.so),
// 0x5302 for key type 2 (libsoftskf2.so).
#pragma once

#include <cstdint>
#include <string>

namespace softskf {

constexpr uint16_t kUsbVendorId = 0x565a;
inline uint16_t usbProductId(uint32_t keyType) { return static_cast<uint16_t>(0x5300 + keyType); }

// Entry name of a device in the USB device folder.
std::string presenceEntry(const std::string& deviceName);
// Writes (or rewrites) the entry; false when the folder cannot be written.
bool writeUsbPresence(const std::string& sysfsRoot, const std::string& entry, uint16_t vid, uint16_t pid,
                      const std::string& serial);
bool removeUsbPresence(const std::string& sysfsRoot, const std::string& entry);

}  // namespace softskf
