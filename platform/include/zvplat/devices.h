// Listing of present USB devices from sysfs, in the shape the setup API gives
// on Windows: device-interface paths and device instance ids, so that the
// matching rules written for those texts keep working.
//
// The walk starts at the "sysfs_root" platform setting (default /sys); tests
// point it at a small tree of their own. Device nodes are named under the
// "dev_root" setting (default /dev).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvplat {

// Interface-class GUIDs as they appear at the end of device paths.
extern const char* const kGuidUsbDevice;  // {a5dcbf10-6530-11d2-901f-00c04fb951ed}
extern const char* const kGuidHid;        // {4d1e55b2-f16f-11cf-88cb-001111000030}
extern const char* const kGuidDisk;       // {53f56307-b6bf-11d0-94f2-00a0c91efb8b}

struct UsbDeviceInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;      // may be empty
  std::string sysPath;     // sysfs folder of the USB device
  std::string devicePath;  // \\?\usb#vid_xxxx&pid_xxxx#<serial>#{a5dcbf10-...}
  std::string instanceId;  // USB\VID_XXXX&PID_XXXX\<serial>
};

// A HID interface (hidraw node) or a SCSI generic node with its USB parent.
struct InterfaceInfo {
  UsbDeviceInfo usb;       // the USB device the interface belongs to
  std::string node;        // /dev/hidrawN or /dev/sgN
  std::string devicePath;  // \\?\hid#vid_xxxx&pid_xxxx&mi_nn#<n>#{4d1e55b2-...}
                           // or \\?\usbstor#disk&ven_<v>&prod_<p>&rev_<r>#<serial>&0#{53f56307-...}
  std::string instanceId;  // the USB parent's instance id (USB\VID_XXXX&PID_XXXX\<serial>)
  // SCSI inquiry texts (mass storage only), blanks trimmed.
  std::string vendor, model, revision;
};

// Present USB devices (those with idVendor and idProduct), in sysfs order.
std::vector<UsbDeviceInfo> listUsbDevices();
// hidraw nodes whose device has a USB parent.
std::vector<InterfaceInfo> listHidInterfaces();
// scsi_generic nodes whose device has a USB parent.
std::vector<InterfaceInfo> listScsiGenericInterfaces();

}  // namespace zvplat
