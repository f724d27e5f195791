// Recognising keys, listing them into the slot table and the hot-plug monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "LinkryKinds.h"
#include "LinkryRegistry.h"
#include "ZVIPC/ShmTable.h"
#include "ZVOSWin/LinkryDev.h"
#include "ZVOSWin/LinkryMon.h"
#include "callback_log.h"
#include "fake_pcsc.h"
#include "ipc_fixture.h"
#include "test_env.h"
#include "zvplat/devices.h"

using namespace linkry;
using linkry_test::FakePcsc;
namespace fs = std::filesystem;

namespace {

// A HID key needs vendor 565A with product 0003, or vendor R449; a mass-storage key needs product
// 0004. The same id is rejected under the other kind.
TEST(KeyRecognition, VendorAndProductIds) {
  struct Case {
    const char* id;
    int kind;
    const char* parent;
    bool key;
  } cases[] = {
      {"USB\\VID_565A&PID_0003\\ABC", DEVICETYPE_HID, "", true},
      {"USB\\VID_565A&PID_0003\\ABC", DEVICETYPE_UDISK, "", false},
      {"USB\\VID_565A&PID_0004\\ABC", DEVICETYPE_UDISK, "", true},
      {"HID\\VID_R449&PID_0003\\7&1-1&0&0000", DEVICETYPE_HID, "", true},
      {"USB\\VID_1234&PID_0003\\ABC", DEVICETYPE_HID, "", false},
      // A disk's own id has no vendor id: its parent's decides, for kind 0 only.
      {"USBSTOR\\DISK&VEN_VORSAN&PROD_KEY\\ABC&0", DEVICETYPE_UDISK, "USB\\VID_565A&PID_0004\\ABC", true},
      {"USBSTOR\\DISK&VEN_VORSAN&PROD_KEY\\ABC&0", DEVICETYPE_HID, "USB\\VID_565A&PID_0003\\ABC", false},
      {"USB\\VID_565A", DEVICETYPE_HID, "", false},  // too short for a product id
  };
  // The parent id is passed as well, but it decides only for a disk id that has no vendor id of
  // its own.
  for (const auto& c : cases) EXPECT_EQ(IsDemlon(c.id, c.kind, c.parent), c.key) << c.id << " kind " << c.kind;
}

// Numbers outside the kind's slots, such as 4, 12 and -1, keep the kind but give slot -1. Foreign
// names have kind -1, and their slot is not asked for.
TEST(KeyRecognition, NamesKindsAndSlots) {
  struct Case {
    const char* name;
    int kind, slot;
  } cases[] = {
      {"Vorsan Demlon UDISK 0", DEVICETYPE_UDISK, 0}, {"Vorsan Demlon HID 1", DEVICETYPE_HID, 1},
      {"VorSan CCIDKey 3", DEVICETYPE_CCID, 3},       {"Vorsan Demlon 2", DEVICETYPE_PCSC, 2},
      {"Vorsan Demlon 4", DEVICETYPE_PCSC, -1},        {"Vorsan Demlon 12", DEVICETYPE_PCSC, -1},
      {"Vorsan Demlon -1", DEVICETYPE_PCSC, -1},       {"Other Reader 0", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindOfName(c.name), c.kind) << c.name;
    if (c.kind >= 0) {
      EXPECT_EQ(slotOfName(c.name, c.kind), c.slot) << c.name;
    }
  }
}

// The trailing numbers pick the slot: "00 00" and "00 01" give plain slots 0 and 1, and "01 00"
// gives CCID slot 1. A single number is also taken for CCID. Other numbers, a HID-style name, a
// non-digit or a kind that does not match the name give -1.
TEST(KeyRecognition, PcscReaderNamesMapToSlots) {
  struct Case {
    const char* reader;
    int kind, slot;
  } cases[] = {
      {"Vorsan Demlon 00 00", DEVICETYPE_PCSC, 0}, {"Vorsan Demlon 00 01", DEVICETYPE_PCSC, 1},
      {"VorSan CCIDKey 01 00", DEVICETYPE_CCID, 1}, {"VorSan CCIDKey 1", DEVICETYPE_CCID, 1},
      {"Vorsan Demlon 02 02", DEVICETYPE_PCSC, -1}, {"Vorsan Demlon HID 00 00", DEVICETYPE_PCSC, -1},
      {"Vorsan Demlon 0G 00", DEVICETYPE_PCSC, -1}, {"Vorsan Demlon 00 00", DEVICETYPE_CCID, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(pcscReaderSlot(c.reader, c.kind), c.slot) << c.reader;
}

// A fake sysfs tree and the table of a test of its own.
class EnumTest : public linkry_test::IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    sys = env.root / "sys";
    fs::create_directories(sys);
    linkry_test::writeFile(env.root / "zv.conf", "sysfs_root=" + sys.string() + "\ndev_root=/dev\nlog_dir=" +
                                                     (env.root / "log").string() + "\n");
    pcsc.establishRv = SCARD_E_NO_SERVICE;  // no pcscd unless a test says so
    ASSERT_EQ(InitShareMemory(), 0u);
  }
  void TearDown() override {
    stopMonitor();
    setDeviceEventSourceFactory(nullptr);
    clearRegistry();
    IpcFixture::TearDown();
  }
  // Key n gets USB parent "1-n", node hidrawn and serial "KEYn"; pid selects the kind of key the
  // ids claim to be.
  void plugHid(int n, uint16_t pid = 0x0003) {
    std::string usb = "1-" + std::to_string(n);
    ASSERT_TRUE(zvplat::writeFakeUsbDevice(sys.string(), usb, 0x565a, pid, "KEY" + std::to_string(n)));
    ASSERT_TRUE(zvplat::writeFakeHidraw(sys.string(), "hidraw" + std::to_string(n), usb, -1));
  }
  void unplugHid(int n) { fs::remove_all(sys / "class" / "hidraw" / ("hidraw" + std::to_string(n))); }
  // Expects the read to succeed and returns the copy, so a failed read shows up as a test failure
  // and not as a crash.
  DMShareDevRecord record(int kind, int slot) {
    DMShareDevRecord r;
    EXPECT_EQ(readRecord(kind, slot, r), 0u);
    return r;
  }
  linkry_test::TempEnv env;
  FakePcsc pcsc;
  fs::path sys;
};

TEST_F(EnumTest, HidKeysKeepTheirSlots) {
  plugHid(0);
  plugHid(1);
  // Slot 2 stays empty because a product 0004 id is not a HID key.
  plugHid(2, 0x0004);  // a mass-storage key's id: not a HID key
  ASSERT_EQ(RefreshDev_HID(), 0u);
  EXPECT_STREQ(record(DEVICETYPE_HID, 0).slotName, "Vorsan Demlon HID 0");
  EXPECT_STREQ(record(DEVICETYPE_HID, 1).slotName, "Vorsan Demlon HID 1");
  EXPECT_EQ(record(DEVICETYPE_HID, 2).slotName[0], 0);
  std::string second = record(DEVICETYPE_HID, 1).devicePath;
  EXPECT_EQ(second.rfind("\\\\?\\hid#vid_565a&pid_0003#", 0), 0u) << second;
  EXPECT_EQ(record(DEVICETYPE_HID, 1).kind, DEVICETYPE_HID);

  // Marks one byte of slot 0's preserved area before the unplug, to show that the HID refresh
  // clears the path but keeps that area.
  updateTable([](ShmContext& t) { t.records[recordIndex(DEVICETYPE_HID, 0)].preserved[7] = 0x5A; });
  unplugHid(0);
  ASSERT_EQ(RefreshDev_HID(), 0u);
  EXPECT_EQ(record(DEVICETYPE_HID, 0).devicePath[0], 0);
  EXPECT_EQ(record(DEVICETYPE_HID, 0).preserved[7], 0x5A);  // kept by the HID refresh
  // The key in slot 1 does not move down into the freed slot 0.
  EXPECT_EQ(record(DEVICETYPE_HID, 1).devicePath, second);

  // Four slots of which slot 1 is taken leave three free, so one of the four new keys gets no slot
  // while every slot fills.
  for (int n = 3; n <= 6; ++n) plugHid(n);  // four more: only three slots are free
  ASSERT_EQ(RefreshDev_HID(), 0u);
  EXPECT_EQ(record(DEVICETYPE_HID, 1).devicePath, second);
  for (int s = 0; s < 4; ++s) EXPECT_NE(record(DEVICETYPE_HID, s).devicePath[0], 0) << s;
}

TEST_F(EnumTest, PcscReadersByTheirNumbers) {
  pcsc.establishRv = SCARD_S_SUCCESS;
  // The foreign reader is skipped and the reader "00 01" has no card, so plain slot 1 stays empty;
  // the CCID reader counts at slot 1 with no card.
  pcsc.readers = {"Other Reader 00 00", "Vorsan Demlon 00 01", "Vorsan Demlon 00 00", "VorSan CCIDKey 01 00",
                  "Vorsan Demlon 00 05"};
  pcsc.cards = {"Vorsan Demlon 00 00", "Vorsan Demlon 00 05"};  // 00 01 is empty
  ASSERT_EQ(RefreshDev_CCID_PCSC(kRefreshBothPcsc), 0u);
  DMShareDevRecord k = record(DEVICETYPE_PCSC, 0);
  EXPECT_STREQ(k.slotName, "Vorsan Demlon 0");
  EXPECT_STREQ(k.devicePath, "Vorsan Demlon 00 00");
  // For PC/SC keys both the path and the instance id hold the reader's own name.
  EXPECT_STREQ(k.instanceId, "Vorsan Demlon 00 00");
  EXPECT_EQ(record(DEVICETYPE_PCSC, 1).devicePath[0], 0);
  // CCID readers count without a card, at the slot their number gives.
  EXPECT_EQ(record(DEVICETYPE_CCID, 0).devicePath[0], 0);
  EXPECT_STREQ(record(DEVICETYPE_CCID, 1).slotName, "VorSan CCIDKey 1");
  EXPECT_EQ(shmContext()->scardServiceRunning, 1);

  // When establish fails again, both the plain and the CCID records are cleared.
  pcsc.establishRv = SCARD_E_NO_SERVICE;  // pcscd gone: its keys are gone
  ASSERT_EQ(RefreshDev_CCID_PCSC(kRefreshBothPcsc), 0u);
  EXPECT_EQ(record(DEVICETYPE_PCSC, 0).devicePath[0], 0);
  EXPECT_EQ(record(DEVICETYPE_CCID, 1).devicePath[0], 0);
}

// Events handed to the monitor by the test.
class QueueSource : public DeviceEventSource {
 public:
  // Stopping wins over queued events, so a stopped source reports nothing even with events left in
  // the queue.
  bool next(DeviceEvent& ev) override {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return stopped || !q.empty(); });
    if (stopped) return false;
    ev = q.front();
    q.pop_front();
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> g(mu);
    stopped = true;
    cv.notify_all();
  }
  // Notifies after queueing, under the lock, so a waiting next() wakes up and takes the event.
  void push(const DeviceEvent& ev) {
    std::lock_guard<std::mutex> g(mu);
    q.push_back(ev);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DeviceEvent> q;
  bool stopped = false;
};

TEST_F(EnumTest, NotificationsRefreshAndCallTheFirstRegistration) {
  auto* source = new QueueSource;
  // The factory wraps the raw pointer in a unique_ptr, so whoever calls it owns the source; the
  // test keeps the raw pointer to push events while the monitor runs.
  setDeviceEventSourceFactory([source] { return std::unique_ptr<DeviceEventSource>(source); });
  fillRegistryNames();
  linkry_test::CallbackLog log;
  linkry_test::Tagged first{&log, "first"}, second{&log, "second"};
  int index = -1;
  // Registrations on one name get indexes 0 and 1 in order. HID slot 2 is not a listed name and is
  // refused.
  ASSERT_TRUE(registerChangeFunc("Vorsan Demlon HID 0", linkry_test::onInsert, linkry_test::onRemove, &first, &index));
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(registerChangeFunc("Vorsan Demlon HID 0", linkry_test::onInsert, linkry_test::onRemove, &second, &index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(registerChangeFunc("Vorsan Demlon HID 2", linkry_test::onInsert, linkry_test::onRemove, &first, &index));
  ASSERT_EQ(CreateMonitorThread(), 0u);

  plugHid(0);
  // The insert event carries an empty path, and the monitor's refresh finds the new key itself.
  source->push({DevClass::Hid, true, ""});
  ASSERT_TRUE(log.waitFor(1));
  std::string path = record(DEVICETYPE_HID, 0).devicePath;
  unplugHid(0);
  // The remove event carries the path read before the unplug, since the record is cleared by the
  // refresh that follows.
  source->push({DevClass::Hid, false, path});
  ASSERT_TRUE(log.waitFor(2));
  // Each change reaches only the first registration, never the second.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"insert first", "remove first"}));
  EXPECT_EQ(record(DEVICETYPE_HID, 0).devicePath[0], 0);
}

}  // namespace
