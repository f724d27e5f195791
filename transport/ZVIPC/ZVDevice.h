// Device files of the HID and mass-storage keys. Every call to the operating
// system goes through a small table, so that tests can put a simulated device
// behind it.
#pragma once

#include <cstdint>
#include <string>

namespace linkry {

struct DeviceIo {
  int (*open)(const char* node, int flags);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*close)(int fd);
};

// The table in use (the operating system's unless replaced).
const DeviceIo& deviceIo();
// Replaces the table; null restores the operating system's. Not thread-safe:
// for tests, before devices are opened.
void setDeviceIo(const DeviceIo* io);

// The device node of a device path: absolute paths are nodes already; the
// device-interface paths of the slot table are looked up among the present
// SCSI generic and HID interfaces. Empty when none matches.
std::string deviceNodeOf(const std::string& devicePath);

// The device node of a key's device path, refused (empty) unless it is a
// hidraw or SCSI generic node directly in the dev_root folder.
std::string keyNodeOf(const std::string& devicePath);

// Opens the device read-write (only the nodes keyNodeOf accepts). 0 and *fd, or 0x20000015 (no descriptor).
uint32_t ZV_Device_Create(const char* devicePath, int* fd);
// Closes a descriptor from ZV_Device_Create and sets it to -1.
void ZV_Device_Destroy(int* fd);

}  // namespace linkry
