/*
 * Builds fake sysfs trees and checks how zvplat lists USB devices, hidraw nodes and scsi_generic
 * nodes from them, giving each the Windows-style device path and instance id that the tests
 * expect. The root of the tree is read from a settings file named by ZV_SETTINGS, which each test
 * writes and TearDown removes along with the whole folder. The later tests check
 * presentUsbDevices, a kept listing that follows changes of the tree or, once setUsbChangeSource
 * gives it a source, is walked again only when that source reports a change.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "zvplat/devices.h"

namespace fs = std::filesystem;
using namespace zvplat;

namespace {

// A fake sysfs tree, made fresh per test and named in the platform settings.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The static counter keeps folders distinct between tests in one run, and the pid keeps them
    // distinct between runs that happen at the same time.
    dir_ = fs::temp_directory_path() / ("zvdevices-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    root_ = (dir_ / "sys").string();
    settings_ = dir_ / "settings";
    useRoot(root_);
  }
  void TearDown() override {
    ::unsetenv("ZV_SETTINGS");
    fs::remove_all(dir_);
  }
  // dev_root=/devtest is why every node path below starts with "/devtest"; the settings file is
  // removed and written anew before ZV_SETTINGS is pointed at it.
  void useRoot(const std::string& root) {
    fs::remove(settings_);
    std::ofstream(settings_) << "sysfs_root=" << root << "\ndev_root=/devtest\n";
    ::setenv("ZV_SETTINGS", settings_.c_str(), 1);
  }
  fs::path dir_, settings_;
  std::string root_;
};

// Entries come sorted by name: "1-1.4", "1-2", "2-1". "1-1.4:1.0" holds a colon and is skipped,
// and usb9 is skipped because its vendor "56z5" is not hex.
TEST_F(DevicesTest, UsbDevicesAsTheSetupApiNamesThem) {
  ASSERT_TRUE(writeFakeUsbDevice(root_, "1-2", 0x565a, 0x0003, "SN00A1b"));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "1-1.4", 0x1d6b, 0xABCD, ""));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "2-1", 0x0001, 0x0002, "bad serial"));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "1-1.4:1.0", 0x565a, 0x0001, "x"));  // an interface, skipped
  fs::create_directories(fs::path(root_) / "bus/usb/devices/usb9");          // no ids, skipped
  std::ofstream(fs::path(root_) / "bus/usb/devices/usb9/idVendor") << "56z5\n";
  std::ofstream(fs::path(root_) / "bus/usb/devices/usb9/idProduct") << "0003\n";

  auto list = listUsbDevices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "1-1.4");
  EXPECT_EQ(list[0].vid, 0x1d6b);
  EXPECT_EQ(list[0].pid, 0xabcd);
  EXPECT_EQ(list[0].serial, "");
  // With no serial, "5&" plus the sysfs name takes its place; ids are four lowercase hex digits
  // here, so 0xABCD appears as "abcd".
  EXPECT_EQ(list[0].devicePath, "\\\\?\\usb#vid_1d6b&pid_abcd#5&1-1.4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(list[0].instanceId, "USB\\VID_1D6B&PID_ABCD\\5&1-1.4");
  EXPECT_EQ(list[1].name, "1-2");
  EXPECT_EQ(list[1].serial, "SN00A1b");
  // The serial is lowercased in the device path and uppercased in the instance id: "SN00A1b" gives
  // "sn00a1b" and "SN00A1B".
  EXPECT_EQ(list[1].devicePath, "\\\\?\\usb#vid_565a&pid_0003#sn00a1b#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(list[1].instanceId, "USB\\VID_565A&PID_0003\\SN00A1B");
  EXPECT_EQ(list[1].sysPath, fs::canonical(fs::path(root_) / "bus/usb/devices/1-2").string());
  // A serial that cannot stand in a path is replaced, as Windows does.
  EXPECT_EQ(list[2].instanceId, "USB\\VID_0001&PID_0002\\5&2-1");

  // The transport's recognition reads characters 4 to 11 and 20 of the id.
  EXPECT_EQ(list[1].instanceId.substr(4, 8), "VID_565A");
  // In "USB\VID_565A&PID_0003\...", indexes 4 to 11 hold "VID_565A" and index 20 holds the last
  // product digit, '3'.
  EXPECT_EQ(list[1].instanceId[20], '3');
}

TEST_F(DevicesTest, MissingOrEmptyRootListsNothing) {
  // Both a root that does not exist and one that exists but is empty give empty lists.
  useRoot((dir_ / "nowhere").string());
  EXPECT_TRUE(listUsbDevices().empty());
  EXPECT_TRUE(listHidInterfaces().empty());
  EXPECT_TRUE(listScsiGenericInterfaces().empty());
  fs::create_directories(dir_ / "nowhere");
  EXPECT_TRUE(listUsbDevices().empty());
}

// Entries are ordered by node number as a number, so hidraw10 comes after hidraw4. Only the
// composite device gets "&mi_NN", -1 stands for no interface folder, and the id ends with the node
// number padded to four digits (hidraw10 gives 0010).
TEST_F(DevicesTest, HidNodesWithTheirUsbParent) {
  ASSERT_TRUE(writeFakeUsbDevice(root_, "3-1", 0x565a, 0x0003, "HID01", 2));  // composite
  ASSERT_TRUE(writeFakeHidraw(root_, "hidraw10", "3-1", 1));
  ASSERT_TRUE(writeFakeHidraw(root_, "hidraw2", "3-1", 0));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "3-2", 0x565a, 0x0003, "HID02"));  // one interface
  ASSERT_TRUE(writeFakeHidraw(root_, "hidraw3", "3-2", 0));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "3-3", 0x565a, 0x0003, ""));
  ASSERT_TRUE(writeFakeHidraw(root_, "hidraw4", "3-3", -1));  // no interface folder
  // A hidraw node whose device is not below a USB device is left out.
  fs::create_directories(fs::path(root_) / "devices/platform/i2c-hid");
  fs::create_directories(fs::path(root_) / "class/hidraw/hidraw0");
  fs::create_directory_symlink(fs::path(root_) / "devices/platform/i2c-hid", fs::path(root_) / "class/hidraw/hidraw0/device");

  auto list = listHidInterfaces();
  ASSERT_EQ(list.size(), 4u);
  struct Want {
    const char* node;
    int iface;
    const char* path;
    const char* id;
  } want[] = {
      {"/devtest/hidraw2", 0, "\\\\?\\hid#vid_565a&pid_0003&mi_00#7&3-1&0&0002#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_565A&PID_0003&MI_00\\7&3-1&0&0002"},
      {"/devtest/hidraw3", 0, "\\\\?\\hid#vid_565a&pid_0003#7&3-2&0&0003#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_565A&PID_0003\\7&3-2&0&0003"},
      {"/devtest/hidraw4", -1, "\\\\?\\hid#vid_565a&pid_0003#7&3-3&0&0004#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_565A&PID_0003\\7&3-3&0&0004"},
      {"/devtest/hidraw10", 1, "\\\\?\\hid#vid_565a&pid_0003&mi_01#7&3-1&0&0010#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_565A&PID_0003&MI_01\\7&3-1&0&0010"},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].node);
    EXPECT_EQ(list[i].node, want[i].node);
    EXPECT_EQ(list[i].interfaceNumber, want[i].iface);
    EXPECT_EQ(list[i].devicePath, want[i].path);
    EXPECT_EQ(list[i].instanceId, want[i].id);
    EXPECT_EQ(list[i].instanceId.substr(4, 8), "VID_565A");
    EXPECT_EQ(list[i].instanceId[20], '3');
  }
  // Each HID entry carries its USB parent's own record.
  EXPECT_EQ(list[0].usb.instanceId, "USB\\VID_565A&PID_0003\\HID01");
  EXPECT_EQ(list[1].usb.serial, "HID02");
}

// In the device path, '&', ',', '#' and the space all become '_' ("A&B,C" gives "ven_a_b_c"), and
// an empty revision leaves a bare "rev_". The number after the last '&' is 1 for sg0, which was
// written with the extra argument 1, and 0 for sg1.
TEST_F(DevicesTest, ScsiGenericNodesWithInquiryTexts) {
  ASSERT_TRUE(writeFakeUsbDevice(root_, "4-1", 0x565a, 0x0004, "0123456789AB"));
  ASSERT_TRUE(writeFakeScsiGeneric(root_, "sg1", "4-1", "Vorsan", "Demlon Key", "1.00"));
  ASSERT_TRUE(writeFakeUsbDevice(root_, "4-2", 0x565a, 0x0004, ""));
  ASSERT_TRUE(writeFakeScsiGeneric(root_, "sg0", "4-2", "A&B,C", "Disk#1", "", 1));
  // A disk that is not on USB is left out.
  fs::create_directories(fs::path(root_) / "devices/ata1/0:0:0:0");
  fs::create_directories(fs::path(root_) / "class/scsi_generic/sg5");
  fs::create_directory_symlink(fs::path(root_) / "devices/ata1/0:0:0:0", fs::path(root_) / "class/scsi_generic/sg5/device");

  auto list = listScsiGenericInterfaces();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node, "/devtest/sg0");
  EXPECT_EQ(list[0].vendor, "A&B,C");
  EXPECT_EQ(list[0].revision, "");
  EXPECT_EQ(list[0].devicePath,
            "\\\\?\\usbstor#disk&ven_a_b_c&prod_disk_1&rev_#5&4-2&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

  const InterfaceInfo& key = list[1];
  EXPECT_EQ(key.node, "/devtest/sg1");
  EXPECT_EQ(key.vendor, "Vorsan");
  EXPECT_EQ(key.model, "Demlon Key");
  EXPECT_EQ(key.revision, "1.00");
  EXPECT_EQ(key.devicePath,
            "\\\\?\\usbstor#disk&ven_vorsan&prod_demlon_key&rev_1.00#0123456789ab&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(key.instanceId, "USBSTOR\\DISK&VEN_VORSAN&PROD_DEMLON_KEY&REV_1.00\\0123456789AB&0");
  // The disk's own id carries no vendor id; its USB parent's does.
  EXPECT_NE(key.instanceId.substr(4, 8), "VID_565A");
  EXPECT_EQ(key.usb.instanceId, "USB\\VID_565A&PID_0004\\0123456789AB");
  // "USB\VID_565A&PID_0004" has '4' at index 20.
  EXPECT_EQ(key.usb.instanceId[20], '4');
}

}  // namespace

namespace {

// Only the device paths are compared, which catches a changed product id or serial as well as a
// changed count.
std::vector<std::string> pathsOf(const std::vector<UsbDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.devicePath);
  return out;
}

}  // namespace

// The kept listing follows every change of the tree at the next call: it
// always equals a fresh walk.
TEST_F(DevicesTest, KeptListingFollowsPlugAndUnplug) {
  const fs::path devices = fs::path(root_) / "bus/usb/devices";
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t count;
  } steps[] = {
      {"no tree yet", [] {}, 0},
      {"first key plugged", [&] { writeFakeUsbDevice(root_, "1-1", 0x565a, 0x5301, "A1"); }, 1},
      {"second key plugged", [&] { writeFakeUsbDevice(root_, "1-2", 0x565a, 0x5302, ""); }, 2},
      {"product id rewritten", [&] { std::ofstream(devices / "1-1" / "idProduct") << "5302\n"; }, 2},
      {"first key unplugged", [&] { fs::remove_all(devices / "1-1"); }, 1},
      {"serial appears", [&] { std::ofstream(devices / "1-2" / "serial") << "B2\n"; }, 1},
      {"plugged again", [&] { writeFakeUsbDevice(root_, "1-1", 0x565a, 0x5301, "A1"); }, 2},
  };
  for (auto& s : steps) {
    // After each change the kept listing must match a fresh walk; the product id rewrite and the
    // new serial keep the count but change paths, so "5&1-2" becomes "b2".
    s.change();
    auto kept = presentUsbDevices();
    EXPECT_EQ(kept.size(), s.count) << s.what;
    EXPECT_EQ(pathsOf(kept), pathsOf(listUsbDevices())) << s.what;
  }
  // Another root in the settings is walked at once.
  useRoot((dir_ / "other").string());
  EXPECT_TRUE(presentUsbDevices().empty());
}

// With the notice source of the tests: the listing is kept until a change is
// announced, then walked afresh.
TEST_F(DevicesTest, KeptListingIsWalkedAgainOnlyWhenAChangeIsAnnounced) {
  bool announced = false;
  // std::exchange reports the flag and clears it, so each announcement triggers exactly one new
  // walk.
  setUsbChangeSource([&] { return std::exchange(announced, false); });
  ASSERT_TRUE(writeFakeUsbDevice(root_, "1-1", 0x565a, 0x5301, "A1"));
  EXPECT_EQ(presentUsbDevices().size(), 1u);
  ASSERT_TRUE(writeFakeUsbDevice(root_, "1-2", 0x565a, 0x5301, "A2"));
  EXPECT_EQ(presentUsbDevices().size(), 1u) << "no change announced: the kept listing";
  announced = true;
  EXPECT_EQ(presentUsbDevices().size(), 2u);
  // With the source cleared, the kept listing still reports both keys.
  setUsbChangeSource(nullptr);
  EXPECT_EQ(presentUsbDevices().size(), 2u);
}
