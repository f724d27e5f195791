// Listing of present USB devices from sysfs, in the shape the setup API gives
// on Windows: device-interface paths and device instance ids, so that the
// matching rules written for those texts keep working.
//
// The walk starts at the "sysfs_root" platform setting (default /sys); tests
// point it at a small tree of their own. Device nodes are named under the
// "dev_root" setting (default /dev).
//
// What is read (real sysfs and the trees the writeFake* helpers make alike):
//   <root>/bus/usb/devices/<name>        USB device: a folder (or a link to one)
//                                        with idVendor and idProduct (4 hex
//                                        digits), optionally serial and
//                                        bNumInterfaces; names holding ':' are
//                                        interfaces and are skipped
//   <root>/class/hidraw/<hidrawN>/device the HID device; its USB device is the
//                                        nearest folder above it (links
//                                        resolved) with idVendor and idProduct,
//                                        its interface number the nearest
//                                        bInterfaceNumber on the way up
//   <root>/class/scsi_generic/<sgN>/device  the SCSI device (vendor, model and
//                                        rev files), below its USB device;
//                                        the folder's name H:C:T:L gives the LUN
//
// Texts made (<serial> is the USB serial number when it is usable, that is
// non-empty printable ASCII without blanks, ',', '#', '\' or '/'; otherwise a
// made-up instance text "5&<usb name>", e.g. "5&1-1.2"):
//   USB device path  \\?\usb#vid_%04x&pid_%04x#<serial>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
//   USB instance id  USB\VID_%04X&PID_%04X\<SERIAL>
//   HID device path  \\?\hid#vid_%04x&pid_%04x[&mi_%02x]#7&<usb name>&0&%04u#{4d1e55b2-f16f-11cf-88cb-001111000030}
//                    (&mi_ only for composite devices, bNumInterfaces > 1, when
//                    the interface number is known; %04u is N of hidrawN)
//   HID instance id  HID\VID_%04X&PID_%04X[&MI_%02X]\7&<USB NAME>&0&%04u
//   disk path        \\?\usbstor#disk&ven_<vendor>&prod_<model>&rev_<rev>#<serial>&<lun>#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}
//   disk instance id USBSTOR\DISK&VEN_<VENDOR>&PROD_<MODEL>&REV_<REV>\<SERIAL>&<LUN>
// Device paths are all lower case, instance ids all upper case, as Windows
// gives them. Inquiry texts are trimmed, and blanks and characters outside
// printable ASCII or among ',', '#', '&', '\', '/' become '_'.
#pragma once

#include <cstdint>
#include <functional>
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
  std::string name;        // sysfs name of the USB device ("1-1.2")
  std::string serial;      // as the device reports it; may be empty
  std::string sysPath;     // sysfs folder of the USB device (links resolved)
  std::string devicePath;  // \\?\usb#vid_xxxx&pid_xxxx#<serial>#{a5dcbf10-...}
  std::string instanceId;  // USB\VID_XXXX&PID_XXXX\<SERIAL>
};

// A HID interface (hidraw node) or a SCSI generic node with its USB parent.
struct InterfaceInfo {
  UsbDeviceInfo usb;       // the USB device the interface belongs to
  std::string node;        // <dev_root>/hidrawN or <dev_root>/sgN
  int interfaceNumber = -1;  // USB interface number, -1 when unknown
  std::string devicePath;  // \\?\hid#... or \\?\usbstor#disk&... (see above)
  std::string instanceId;  // the interface's own instance id (HID\... or
                           // USBSTOR\...); the USB parent's is usb.instanceId
  // SCSI inquiry texts (mass storage only), blanks trimmed.
  std::string vendor, model, revision;
};

// Present USB devices (those with idVendor and idProduct), sorted by name.
std::vector<UsbDeviceInfo> listUsbDevices();
// The same under another root; beforeRead (when given) is called with each
// device folder before its files are read.
std::vector<UsbDeviceInfo> listUsbDevicesUnder(const std::string& root,
                                               const std::function<void(const std::string&)>& beforeRead);

// listUsbDevices(), kept between calls and walked afresh only after a change
// was noticed: on the real sysfs (root "/sys") a kernel uevent, under another
// root (a tree of the software key or of a test) a change in its device
// folders. A device that came or went before a call shows in that call.
// Without the notices (no netlink or inotify) every call walks the tree.
std::vector<UsbDeviceInfo> presentUsbDevices();
// Tests (the machines running them have no USB bus): while set, source
// replaces the notices of presentUsbDevices(); it answers true when devices
// may have come or gone since its last call. An empty source restores them.
void setUsbChangeSource(std::function<bool()> source);
// hidraw nodes whose device has a USB parent, in node order.
std::vector<InterfaceInfo> listHidInterfaces();
// scsi_generic nodes whose device has a USB parent, in node order.
std::vector<InterfaceInfo> listScsiGenericInterfaces();

// Builders of fake sysfs trees under root, for tests and the software key.
// They make the folders and files listed above; false when one cannot be made.
// A USB device folder: idVendor, idProduct, serial (when not empty) and
// bNumInterfaces.
bool writeFakeUsbDevice(const std::string& root, const std::string& name, uint16_t vid, uint16_t pid,
                        const std::string& serial, int numInterfaces = 1);
// class/hidraw/<hidraw>/device linked to a HID folder below the USB device
// <usbName>, inside interface folder "<usbName>:1.<n>" when interfaceNumber >= 0.
bool writeFakeHidraw(const std::string& root, const std::string& hidraw, const std::string& usbName,
                     int interfaceNumber);
// class/scsi_generic/<sg>/device linked to a SCSI device folder "<h>:0:0:<lun>"
// (h from the N of sgN) below interface 0 of the USB device <usbName>, with the
// inquiry texts blank-padded to 8, 16 and 4 characters as sysfs shows them.
bool writeFakeScsiGeneric(const std::string& root, const std::string& sg, const std::string& usbName,
                          const std::string& vendor, const std::string& model, const std::string& rev,
                          int lun = 0);

}  // namespace zvplat
