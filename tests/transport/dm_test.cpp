// The device interface over simulated keys: names and states, connections,
// transmit with its implicit transaction and retry, ATR and serial number,
// device events and change callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Linkry.h"
#include "LinkryContext.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "LinkryKinds.h"
#include "LinkryStatus.h"
#include "ZVIPC/ShmTable.h"
#include "ZVOSWin/LinkryDev.h"
#include "ZVOSWin/LinkryMon.h"
#include "fake_pcsc.h"
#include "ipc_fixture.h"
#include "sim_hid_key.h"
#include "test_env.h"
#include "zvplat/devices.h"

using namespace linkry;
using linkry_test::FakePcsc;
using linkry_test::SimHidKey;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// An event source with nothing to say: keys change through DMRefreshReaders.
class QuietSource : public DeviceEventSource {
 public:
  // Blocks until stop() sets the flag, then reports no event without writing the out parameter, so
  // a caller gets nothing from this source before shutdown.
  bool next(DeviceEvent&) override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stopped_; });
    return false;
  }
  // The flag is set under the same mutex that next() waits with, so a waiter cannot miss the
  // notify.
  void stop() override {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Builds a fake sysfs tree under a temporary root and writes a config that points at it. It makes
// PC/SC report no service, installs the quiet event source and initialises the device layer.
// TearDown stops the monitor, then clears the factory and the registry before the IPC fixture's
// own teardown.
class DmTest : public linkry_test::IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    sys = env.root / "sys";
    fs::create_directories(sys);
    linkry_test::writeFile(env.root / "zv.conf", "sysfs_root=" + sys.string() + "\ndev_root=/sim\n");
    // With establish failing, PC/SC readers add nothing, so the only keys present are the ones a
    // test plugs.
    pcsc.establishRv = SCARD_E_NO_SERVICE;
    // Installed before dmInit, so any source created during initialisation is the quiet one.
    setDeviceEventSourceFactory([] { return std::make_unique<QuietSource>(); });
    ASSERT_EQ(dmInit(), 0u);
  }
  void TearDown() override {
    stopMonitor();
    setDeviceEventSourceFactory(nullptr);
    clearRegistry();
    IpcFixture::TearDown();
  }
  // A HID key at hidraw0 (the simulated key's node).
  void plugHid() {
    // A USB parent "1-1" with vendor 0x565a and product 0x0003 and a hidraw0 node under it; the
    // refresh then places the key in HID slot 0.
    ASSERT_TRUE(zvplat::writeFakeUsbDevice(sys.string(), "1-1", 0x565a, 0x0003, "KEY1"));
    ASSERT_TRUE(zvplat::writeFakeHidraw(sys.string(), "hidraw0", "1-1", -1));
    ASSERT_EQ(dmRefreshReaders(), 0u);
  }
  void unplugHid() {
    fs::remove_all(sys / "class" / "hidraw" / "hidraw0");
    ASSERT_EQ(dmRefreshReaders(), 0u);
  }
  // Returns null after a failed expectation, so callers check the handle before using it.
  void* connect(const char* name) {
    void* h = nullptr;
    EXPECT_EQ(dmConnectDev(name, &h), 0u) << name;
    return h;
  }
  linkry_test::TempEnv env;
  FakePcsc pcsc;
  fs::path sys;
};

TEST_F(DmTest, FixedReaderListAndStates) {
  // Eight spare bytes are filled with 'x' so the test can see that nothing is written past the
  // reported length.
  char names[kReaderListLen + 8];
  std::memset(names, 'x', sizeof names);
  int len = 0, count = 0;
  ASSERT_EQ(dmListReaders(names, &len, &count), 0u);
  EXPECT_EQ(len, 152);
  EXPECT_EQ(count, 8);
  const char expected[152] =
      "Vorsan Demlon 0\0Vorsan Demlon 1\0Vorsan Demlon HID 0\0Vorsan Demlon HID 1\0Vorsan Demlon UDISK 0\0"
      "Vorsan Demlon UDISK 1\0VorSan CCIDKey 0\0VorSan CCIDKey 1\0";  // two zeros end it
  EXPECT_EQ(std::memcmp(names, expected, 152), 0);
  EXPECT_EQ(names[152], 'x');
  len = count = 0;
  // A null buffer still reports the length and count, so a caller can size its buffer first.
  EXPECT_EQ(dmListReaders(nullptr, &len, &count), 0u);
  EXPECT_EQ(len, 152);
  EXPECT_EQ(count, 8);

  plugHid();
  // Only HID slot 0 holds a key. Listed names without a key report empty, and so does plain slot
  // 2, which is not in the fixed list. Slot 4, HID slot 9 and foreign names are refused with 87
  // and leave state at -1.
  struct Case {
    const char* name;
    uint32_t rc;
    int state;
  } cases[] = {{"Vorsan Demlon HID 0", 0, KX_STATE_PRESENT}, {"Vorsan Demlon HID 1", 0, KX_STATE_EMPTY},
               {"Vorsan Demlon UDISK 0", 0, KX_STATE_EMPTY},   {"Vorsan Demlon 2", 0, KX_STATE_EMPTY},
               {"Vorsan Demlon 4", 87, -1},                     {"Vorsan Demlon HID 9", 87, -1},
               {"Some Reader 0", 87, -1}};
  for (const auto& c : cases) {
    int state = -1;
    EXPECT_EQ(dmGetDevState(c.name, &state), c.rc) << c.name;
    EXPECT_EQ(state, c.state) << c.name;
  }
  char name[32];
  int nameLen = 0;
  DMShareDevRecord r;
  // The record of HID slot 0 gives the real device path; upper-casing it shows that the path
  // lookup ignores case. nameLen is 19, the name's length without its terminator.
  ASSERT_EQ(readRecord(DEVICETYPE_HID, 0, r), 0u);
  std::string upper = r.devicePath;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(dmTransDeviceName2KeyName(upper.c_str(), name, &nameLen), 0u);
  EXPECT_STREQ(name, "Vorsan Demlon HID 0");
  EXPECT_EQ(nameLen, 19);
  // A path of the same form that matches no record gives ZVC_NO_DEVICE_PATH.
  EXPECT_EQ(dmTransDeviceName2KeyName("\\\\?\\hid#other", name, &nameLen), ZVC_NO_DEVICE_PATH);
}

TEST_F(DmTest, ConnectTransmitAndSerialOverHid) {
  SimHidKey key;
  plugHid();
  void* h = nullptr;
  // An empty listed slot and a foreign name both give ZVC_NO_DEVICE_ERR here, where dmGetDevState
  // answers 87 for the foreign one.
  EXPECT_EQ(dmConnectDev("Vorsan Demlon HID 1", &h), ZVC_NO_DEVICE_ERR);
  EXPECT_EQ(dmConnectDev("Other 0", &h), ZVC_NO_DEVICE_ERR);
  h = connect("Vorsan Demlon HID 0");
  ASSERT_NE(h, nullptr);
  int maxSend = 0, maxRecv = 0;
  EXPECT_EQ(dmGetMaxTransmitLen(h, &maxSend, &maxRecv), 0u);
  EXPECT_EQ(maxSend, 249);
  EXPECT_EQ(maxRecv, 1600);

  // The key answers two data bytes and 90 00; dmTransmit moves the status into sw and leaves len
  // at 2.
  key.respond = [](const Bytes&) { return Bytes{0x01, 0x02, 0x90, 0x00}; };
  uint8_t out[16];
  int len = sizeof out, sw = 0;
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x02};
  ASSERT_EQ(dmTransmit(h, cmd, sizeof cmd, out, &len, &sw), 0u);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x01, 0x02}));
  EXPECT_EQ(sw, 0x9000);

  // Serial numbers from the ATR the key gives to GET DATA.
  struct Case {
    Bytes atr;
    uint32_t rc;
    Bytes serial;
  } cases[] = {
      // T=1: the key's 17-byte form, bytes 8 to 15.
      {{0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x80, 0x41, 0x56, 0x53, 0x49, 0x4D, 0x01, 0x56, 0x53, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01, 0x77},
       0,
       {0x01, 0x56, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // T=0 of 13 bytes: bytes 5 to 12.
      {{0x3B, 0x1A, 0x95, 0x80, 0x41, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
       0,
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {{0x3B, 0x13, 0x11, 0x22, 0x33}, ZVC_ANSWER_LENGTH_ERR, {}},  // too short to hold one
  };
  for (const auto& c : cases) {
    // The responder captures c by reference and is replaced before each call. It checks the exact
    // GET DATA command, then answers with a length byte, the ATR and 90 00; for example, the first
    // case answers 0x17, its 23 ATR bytes and the status.
    key.respond = [&](const Bytes& apdu) {
      EXPECT_EQ(apdu, (Bytes{0x80, 0xCA, 0x00, 0x0C, 0x28}));
      Bytes a;
      a.reserve(c.atr.size() + 3);
      a.push_back(uint8_t(c.atr.size()));
      for (uint8_t b : c.atr) a.push_back(b);
      a.push_back(0x90);
      a.push_back(0x00);
      return a;
    };
    uint8_t serial[8] = {};
    EXPECT_EQ(dmGetSerialNum(h, serial), c.rc);
    // On a failed call the buffer is not checked, only the code.
    if (!c.rc) {
      EXPECT_EQ(Bytes(serial, serial + 8), c.serial);
    }
  }
  EXPECT_EQ(dmDisconnectDev(h), 0u);
  // After disconnect the same pointer is refused with 87; disconnecting null returns 0.
  EXPECT_EQ(dmTransmit(h, cmd, sizeof cmd, out, &len, &sw), 87u);  // a freed handle is refused
  EXPECT_EQ(dmDisconnectDev(nullptr), 0u);
}

TEST_F(DmTest, BulkFailuresAreSentSixTimes) {
  SimHidKey key;
  plugHid();
  void* h = connect("Vorsan Demlon HID 0");
  ASSERT_NE(h, nullptr);
  // Static, so the capture-less write hook can reach it.
  static int writes = 0;
  writes = 0;
  // Copies the current I/O table and replaces only write with a hook that always fails.
  linkry::HidIo failing = linkry::hidIo();
  failing.write = [](int, const void*, size_t) -> ssize_t {
    ++writes;
    return -1;
  };
  linkry::setHidIo(&failing);
  uint8_t out[16];
  int len = sizeof out, sw = 0;
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x02};
  EXPECT_EQ(dmTransmit(h, cmd, sizeof cmd, out, &len, &sw), ZVC_HID_WRITE_ERR);
  // Twelve writes means six sends of two write attempts each.
  EXPECT_EQ(writes, 12);  // six sends, each write tried twice
  // A failure of another kind is not repeated.
  linkry::HidIo refusing = linkry::hidIo();
  // Failing the open gives ZVC_CREATE_FILE_ERR with no write at all, so the call stops before any
  // data is sent.
  refusing.open = [](const char*, int) -> int { return -1; };
  linkry::setHidIo(&refusing);
  writes = 0;
  EXPECT_EQ(dmTransmit(h, cmd, sizeof cmd, out, &len, &sw), ZVC_CREATE_FILE_ERR);
  EXPECT_EQ(writes, 0);
  // Uninstalled before disconnecting, because the two local tables go out of scope when the test
  // ends.
  linkry::setHidIo(nullptr);
  dmDisconnectDev(h);
}

TEST_F(DmTest, TransactionsAreHeldPerThread) {
  // With the service up and cards in both readers, the refresh maps "00 00" and "00 01" to plain
  // slots 0 and 1.
  pcsc.establishRv = SCARD_S_SUCCESS;
  pcsc.readers = {"Vorsan Demlon 00 00", "Vorsan Demlon 00 01"};
  pcsc.cards = {"Vorsan Demlon 00 00", "Vorsan Demlon 00 01"};
  ASSERT_EQ(dmRefreshReaders(), 0u);
  void* a = connect("Vorsan Demlon 0");
  void* b = connect("Vorsan Demlon 1");
  ASSERT_TRUE(a && b);
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t out[16];
  int len = sizeof out, sw = 0;
  // Clears the fake's call log under its mutex, runs fn, then returns only the calls made during
  // fn.
  auto callsOf = [&](auto fn) {
    {
      std::lock_guard<std::mutex> g(pcsc.mu);
      pcsc.calls.clear();
    }
    fn();
    std::lock_guard<std::mutex> g(pcsc.mu);
    return pcsc.calls;
  };
  using Calls = std::vector<std::string>;
  // Without an open transaction, transmit wraps its status and transmit calls in its own begin and
  // end.
  EXPECT_EQ(callsOf([&] { dmTransmit(a, cmd, sizeof cmd, out, &len, &sw); }),
            (Calls{"begin", "status", "transmit", "end"}));
  ASSERT_EQ(dmBeginTransaction(a), 0u);
  EXPECT_EQ(callsOf([&] { dmTransmit(a, cmd, sizeof cmd, out, &len, &sw); }), (Calls{"status", "transmit"}));
  // The flag is the thread's: another device on this thread takes none either...
  EXPECT_EQ(callsOf([&] { dmTransmit(b, cmd, sizeof cmd, out, &len, &sw); }), (Calls{"status", "transmit"}));
  // ...while another thread takes its own.
  EXPECT_EQ(callsOf([&] { std::thread([&] { dmTransmit(a, cmd, sizeof cmd, out, &len, &sw); }).join(); }),
            (Calls{"begin", "status", "transmit", "end"}));
  ASSERT_EQ(dmEndTransaction(a), 0u);
  // The ATR's own failure is returned, not the end of the transaction.
  pcsc.statusRv = {SCARD_E_NO_SMARTCARD};
  uint8_t atr[48];
  int atrLen = 0;
  EXPECT_EQ(dmGetAtr(a, atr, &atrLen), ZVC_SCARD_STATUS_ERR);
  int maxSend = 0, maxRecv = 0;
  // Over PC/SC, unlike HID, the maximum lengths are not available.
  EXPECT_EQ(dmGetMaxTransmitLen(a, &maxSend, &maxRecv), ZVC_NOT_SUPPORTED);
  EXPECT_EQ(dmDisconnectDev(a), 0u);
  EXPECT_EQ(dmDisconnectDev(b), 0u);
}

TEST_F(DmTest, WaitReportsInsertRemoveAndCancel) {
  // Each wait runs on its own thread with marked buffers, so a cancel can be seen to leave them
  // untouched.
  auto wait = [] {
    return std::async(std::launch::async, [] {
      char name[32] = "untouched";
      int len = -1, event = -1;
      uint32_t rc = dmWaitForDevEvent(name, &len, &event);
      return std::make_tuple(rc, std::string(name), len, event);
    });
  };
  // Each wait has taken its snapshot before the change it is to see.
  auto settled = [] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changeWaiters() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(changeWaiters(), 1) << "the wait did not begin";
  };
  auto w = wait();
  settled();
  plugHid();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, std::string("Vorsan Demlon HID 0"), 19, int(NWE_DEVICE_INSERT)));
  w = wait();
  settled();
  unplugHid();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, std::string("Vorsan Demlon HID 0"), 19, int(NWE_DEVICE_REMOVE)));
  w = wait();
  settled();
  // A cancel ends the wait with 0 and writes nothing to the name, length or event.
  EXPECT_EQ(dmCancelWaitForDevEvent(), 0u);
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, std::string("untouched"), -1, -1));
}

TEST_F(DmTest, ChangeRegistrationHandles) {
  plugHid();
  uint64_t handle = 0;
  // Repeated registrations on one name get consecutive handles, starting at 100 for HID slot 0.
  for (uint64_t expected : {100u, 101u, 102u}) {
    handle = 0;
    ASSERT_EQ(dmSetDevChgFunc("Vorsan Demlon HID 0", nullptr, nullptr, nullptr, &handle), 0u);
    EXPECT_EQ(handle, expected);
  }
  handle = 0;
  EXPECT_EQ(dmSetDevChgFunc("Vorsan Demlon 1", nullptr, nullptr, nullptr, &handle), 0u);
  EXPECT_EQ(handle, 300u);  // no key: the kind of the name
  EXPECT_EQ(dmSetDevChgFunc("Vorsan Demlon HID 2", nullptr, nullptr, nullptr, &handle), ZVC_NOT_SUPPORTED);
  // Names are matched with case, unlike the device paths in the name translation.
  EXPECT_EQ(dmSetDevChgFunc("vorsan demlon hid 0", nullptr, nullptr, nullptr, &handle), ZVC_NOT_SUPPORTED);
  EXPECT_EQ(dmSetDevChgFunc(nullptr, nullptr, nullptr, nullptr, &handle), 87u);
  EXPECT_EQ(dmSetDevChgFunc("", nullptr, nullptr, nullptr, &handle), 87u);
  // A null handle pointer is accepted. Filling the name's remaining registrations makes the next
  // one fail with ZVC_NOT_SUPPORTED.
  for (int i = 3; i < kRegistrationsPerName; ++i)
    ASSERT_EQ(dmSetDevChgFunc("Vorsan Demlon HID 0", nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(dmSetDevChgFunc("Vorsan Demlon HID 0", nullptr, nullptr, nullptr, &handle), ZVC_NOT_SUPPORTED);
}

}  // namespace
