/*
 * Lists USB devices, and the hidraw and scsi_generic nodes that sit on them, from a sysfs tree
 * whose root comes from platform settings. Each entry gets a backslash-and-'#' device path and an
 * upper-case instance id. These are built from the vendor and product ids, the serial or bus name,
 * and one of the class GUIDs. listClass walks class/<cls>, resolves each entry's device link
 * upward to its USB device with findUsbParent, and then lets a per-class callback fill in the
 * texts. The writeFake functions lay out the same attribute files, folders and device links under
 * a given root, which the list functions then read the same way.
 */
#include "zvplat/devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "zvplat/settings.h"

namespace fs = std::filesystem;

namespace zvplat {

// Class GUIDs appended, unchanged in case, as the last field of each device path built below.
const char* const kGuidUsbDevice = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char* const kGuidHid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char* const kGuidDisk = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

namespace {

// ---- small file and text helpers ---------------------------------------------

// Contents of a small sysfs attribute, trailing blanks and newline cut; false
// when it cannot be read.
bool readAttr(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  char buf[256];
  // Reads at most 256 bytes, so a longer attribute is cut; an empty file still succeeds with an
  // empty string.
  in.read(buf, sizeof buf);
  out.assign(buf, static_cast<size_t>(in.gcount()));
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return true;
}

std::string trimmed(std::string s) {
  // Trims blanks at both ends; text that is all blanks gives an empty string.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool parseHex16(const std::string& s, uint16_t& v) {
  // Requires exactly four hex digits, such as "046d"; "46d" or "0x46" is rejected. Checking first
  // means stoul cannot throw.
  if (s.size() != 4 || !std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  v = static_cast<uint16_t>(std::stoul(s, nullptr, 16));
  return true;
}

bool pathChar(unsigned char c) {
  // Printable ASCII other than space and the field separators ',', '#', '&', '\\' and '/'.
  return c > 0x20 && c < 0x7f && c != ',' && c != '#' && c != '&' && c != '\\' && c != '/';
}

// Text fit for one field of a device path: unsafe characters become '_'.
std::string pathField(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (!pathChar(static_cast<unsigned char>(c))) c = '_';
  return out;
}

bool usableSerial(const std::string& s) {
  // Unlike pathField, this allows '&'. Any other separator or unprintable byte makes the serial
  // unusable, and the bus name is used in its place.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return pathChar(static_cast<unsigned char>(c)) || c == '&'; });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hex(unsigned v, int width) {
  char buf[16];
  // Zero-padded lower-case hex; for example, hex(0x46d, 4) gives "046d".
  std::snprintf(buf, sizeof buf, "%0*x", width, v);
  return buf;
}

std::string decimal(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, v);
  return buf;
}

// "vid_xxxx&pid_xxxx", the middle of every path and instance id.
std::string usbIds(const UsbDeviceInfo& u) { return "vid_" + hex(u.vid, 4) + "&pid_" + hex(u.pid, 4); }

// Device path and instance id of one interface class from their parts.
void setTexts(std::string& path, std::string& id, const char* pathClass, const char* idClass,
              const std::string& ids, const std::string& instance, const char* guid) {
  path = lower(std::string("\\\\?\\") + pathClass + "#" + ids + "#" + instance + "#") + guid;
  id = upper(std::string(idClass) + "\\" + ids + "\\" + instance);
}

// The number at the end of "hidraw12" / "sg3"; -1 without one.
long trailingNumber(const std::string& name) {
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  // No trailing digits, or more than 9 of them, gives -1, which keeps stol within range; "sg3"
  // gives 3 and "hidraw" gives -1.
  if (i == name.size() || name.size() - i > 9) return -1;
  return std::stol(name.substr(i));
}

// Node names in numeric order (hidraw2 before hidraw10).
bool nodeOrder(const std::string& a, const std::string& b) {
  // Shorter names sort first and equal lengths sort lexically, so "hidraw2" (7 characters) comes
  // before "hidraw10" (8).
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder or a read error ends the listing with the names gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  return names;
}

std::string sysfsRoot() { return platformSettings().get("sysfs_root"); }

// ---- USB devices --------------------------------------------------------------

std::string usbInstanceText(const UsbDeviceInfo& usb) {
  // For example, no usable serial on bus name "1-2.3" gives "5&1-2.3".
  return usableSerial(usb.serial) ? usb.serial : "5&" + pathField(usb.name);
}

bool readUsbDevice(const fs::path& dir, const std::string& name, UsbDeviceInfo& info) {
  std::string v, p;
  // Both id files are required; a missing serial leaves info.serial as it was.
  if (!readAttr(dir / "idVendor", v) || !readAttr(dir / "idProduct", p)) return false;
  if (!parseHex16(v, info.vid) || !parseHex16(p, info.pid)) return false;
  info.name = name;
  readAttr(dir / "serial", info.serial);
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  // Uses the resolved path when canonical succeeds, and the given folder otherwise.
  info.sysPath = ec ? dir.string() : real.string();
  setTexts(info.devicePath, info.instanceId, "usb", "USB", usbIds(info), usbInstanceText(info), kGuidUsbDevice);
  return true;
}

// The USB device that the sysfs folder `device` (links resolved) sits in, and
// the interface number met on the way up (-1 when none).
bool findUsbParent(const fs::path& device, UsbDeviceInfo& usb, int& interfaceNumber) {
  std::error_code ec;
  // Both paths are made canonical so the prefix test below compares resolved paths.
  fs::path root = fs::canonical(sysfsRoot(), ec);
  if (ec) return false;
  fs::path p = fs::canonical(device, ec);
  if (ec) return false;
  interfaceNumber = -1;
  std::string rootText = root.string();
  // Climbs one parent at a time; the loop ends at the sysfs root or at "/", which has no relative
  // part.
  for (; p.has_relative_path() && p != root; p = p.parent_path()) {
    const std::string text = p.string();
    // An ancestor outside the sysfs root ends the search with failure.
    if (text.compare(0, rootText.size() + 1, rootText + "/") != 0) return false;  // left the tree
    std::string num;
    // The innermost bInterfaceNumber wins; it is read as hex, and values of 256 or more are
    // ignored.
    if (interfaceNumber < 0 && readAttr(p / "bInterfaceNumber", num)) {
      unsigned n = 0;
      if (std::sscanf(num.c_str(), "%x", &n) == 1 && n < 256) interfaceNumber = static_cast<int>(n);
    }
    // The first ancestor with both id files is taken as the USB device, and its folder name
    // becomes its name.
    if (fs::exists(p / "idVendor") && fs::exists(p / "idProduct")) return readUsbDevice(p, p.filename(), usb);
  }
  return false;
}

bool isComposite(const UsbDeviceInfo& usb) {
  std::string n;
  // atoi skips the leading space that writeFakeUsbDevice writes; the device is composite only with
  // more than one interface.
  return readAttr(fs::path(usb.sysPath) / "bNumInterfaces", n) && std::atoi(n.c_str()) > 1;
}

template <typename Fill>
std::vector<InterfaceInfo> listClass(const char* cls, Fill fill) {
  std::vector<InterfaceInfo> out;
  fs::path dir = fs::path(sysfsRoot()) / "class" / cls;
  std::vector<std::string> names = entries(dir);
  std::sort(names.begin(), names.end(), nodeOrder);
  std::string devRoot = platformSettings().get("dev_root");
  for (const auto& name : names) {
    InterfaceInfo info;
    fs::path device = dir / name / "device";
    // Entries with no USB ancestor inside the tree are skipped; fill may also reject an entry.
    if (!findUsbParent(device, info.usb, info.interfaceNumber)) continue;
    info.node = (fs::path(devRoot) / name).string();
    if (fill(name, device, info)) out.push_back(std::move(info));
  }
  return out;
}

// ---- fake trees ---------------------------------------------------------------

bool writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Gives false if the file could not be opened or the write did not flush.
  return static_cast<bool>(out.flush());
}

bool linkDevice(const fs::path& classDir, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(classDir, ec);
  if (ec) return false;
  // An old link is removed first, since the symlink call fails when the name is taken; a failed
  // removal is not checked.
  fs::remove(classDir / "device", ec);
  fs::create_directory_symlink(target, classDir / "device", ec);
  return !ec;
}

// Pads with spaces to width; longer text is kept whole.
std::string padded(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

}  // namespace

std::vector<UsbDeviceInfo> listUsbDevicesUnder(const std::string& root,
                                               const std::function<void(const std::string&)>& beforeRead) {
  std::vector<UsbDeviceInfo> out;
  fs::path dir = fs::path(root) / "bus" / "usb" / "devices";
  std::vector<std::string> names = entries(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Names with a colon, such as "1-2:1.0", are interface folders, not devices.
    if (name.find(':') != std::string::npos) continue;
    // Called with each device folder before its attributes are read.
    if (beforeRead) beforeRead((dir / name).string());
    UsbDeviceInfo info;
    if (readUsbDevice(dir / name, name, info)) out.push_back(std::move(info));
  }
  return out;
}

std::vector<UsbDeviceInfo> listUsbDevices() { return listUsbDevicesUnder(sysfsRoot(), nullptr); }

std::vector<InterfaceInfo> listHidInterfaces() {
  return listClass("hidraw", [](const std::string& name, const fs::path&, InterfaceInfo& info) {
    const UsbDeviceInfo& u = info.usb;
    std::string ids = usbIds(u);
    // On a composite device the interface is added as two hex digits; for example, interface 1
    // gives "vid_046d&pid_c52b&mi_01".
    if (info.interfaceNumber >= 0 && isComposite(u)) ids += "&mi_" + hex(static_cast<unsigned>(info.interfaceNumber), 2);
    long n = trailingNumber(name);
    // For example, hidraw12 on bus name "1-2" gives "7&1-2&0&0012"; a name with no number uses
    // 0000.
    std::string instance = "7&" + pathField(u.name) + "&0&" + decimal(static_cast<unsigned>(n < 0 ? 0 : n), 4);
    setTexts(info.devicePath, info.instanceId, "hid", "HID", ids, instance, kGuidHid);
    return true;
  });
}

std::vector<InterfaceInfo> listScsiGenericInterfaces() {
  return listClass("scsi_generic", [](const std::string&, const fs::path& device, InterfaceInfo& info) {
    std::string v, m, r;
    // All three attributes are required; they are trimmed because the values are space-padded, as
    // the fake writer pads them to 8, 16 and 4.
    if (!readAttr(device / "vendor", v) || !readAttr(device / "model", m) || !readAttr(device / "rev", r)) return false;
    info.vendor = trimmed(v);
    info.model = trimmed(m);
    info.revision = trimmed(r);
    // The SCSI device folder is named host:channel:target:lun.
    std::error_code ec;
    std::string scsiName = fs::canonical(device, ec).filename();
    size_t colon = scsiName.rfind(':');
    // The LUN is the number after the last colon, so "2:0:0:1" gives 1; an unreadable number
    // becomes 0.
    long lun = colon == std::string::npos ? 0 : trailingNumber(scsiName.substr(colon + 1));
    std::string ids = "disk&ven_" + pathField(info.vendor) + "&prod_" + pathField(info.model) + "&rev_" +
                      pathField(info.revision);
    std::string instance = usbInstanceText(info.usb) + "&" + std::to_string(lun < 0 ? 0 : lun);
    setTexts(info.devicePath, info.instanceId, "usbstor", "USBSTOR", ids, instance, kGuidDisk);
    return true;
  });
}

bool writeFakeUsbDevice(const std::string& root, const std::string& name, uint16_t vid, uint16_t pid,
                        const std::string& serial, int numInterfaces) {
  fs::path dir = fs::path(root) / "bus" / "usb" / "devices" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  std::string count = std::to_string(numInterfaces);
  bool ok = writeFile(dir / "idVendor", hex(vid, 4) + "\n") && writeFile(dir / "idProduct", hex(pid, 4) + "\n") &&
            writeFile(dir / "bNumInterfaces", (count.size() < 2 ? " " : "") + count + "\n");
  if (ok && !serial.empty()) ok = writeFile(dir / "serial", serial + "\n");
  return ok;
}

bool writeFakeHidraw(const std::string& root, const std::string& hidraw, const std::string& usbName,
                     int interfaceNumber) {
  fs::path usb = fs::absolute(fs::path(root)) / "bus" / "usb" / "devices" / usbName;
  fs::path hid = usb;
  std::error_code ec;
  if (interfaceNumber >= 0) {
    // The interface folder "<usb>:1.<n>" lies between the device and the hid folder, so
    // findUsbParent meets bInterfaceNumber on its way up.
    hid /= usbName + ":1." + std::to_string(interfaceNumber);
    fs::create_directories(hid, ec);
    if (ec || !writeFile(hid / "bInterfaceNumber", hex(static_cast<unsigned>(interfaceNumber), 2) + "\n"))
      return false;
  }
  hid /= "hid." + hidraw;
  fs::create_directories(hid, ec);
  if (ec) return false;
  // class/hidraw/<name>/device points at the hid folder, so resolving the link leads back up
  // through the interface to the USB device.
  return linkDevice(fs::absolute(fs::path(root)) / "class" / "hidraw" / hidraw, hid);
}

bool writeFakeScsiGeneric(const std::string& root, const std::string& sg, const std::string& usbName,
                          const std::string& vendor, const std::string& model, const std::string& rev, int lun) {
  fs::path usb = fs::absolute(fs::path(root)) / "bus" / "usb" / "devices" / usbName;
  // The host number comes from sg's trailing digits; for example, "sg3" with lun 1 builds
  // host3/target3:0:0/3:0:0:1.
  long h = trailingNumber(sg);
  std::string host = std::to_string(h < 0 ? 0 : h);
  fs::path iface = usb / (usbName + ":1.0");
  fs::path scsi = iface / ("host" + host) / ("target" + host + ":0:0") / (host + ":0:0:" + std::to_string(lun));
  std::error_code ec;
  fs::create_directories(scsi, ec);
  if (ec) return false;
  // The interface number is always written as "00".
  if (!writeFile(iface / "bInterfaceNumber", "00\n") || !writeFile(scsi / "vendor", padded(vendor, 8) + "\n") ||
      !writeFile(scsi / "model", padded(model, 16) + "\n") || !writeFile(scsi / "rev", padded(rev, 4) + "\n"))
    return false;
  return linkDevice(fs::absolute(fs::path(root)) / "class" / "scsi_generic" / sg, scsi);
}

}  // namespace zvplat
