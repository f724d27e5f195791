// The PC/SC channel and the transport's exports through a private pcscd with
// simcardd in the framing of the channel (ctest fixture pcscd_linkry).
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "LinkryStatus.h"
#include "ZVDev/LinkryCcid.h"
#include "simcard/card.h"

using namespace linkry;
using Bytes = std::vector<uint8_t>;

namespace {

// This is the pcscd reader name the fixture exposes and the channel connects to by device path.
// The transport lists the key as "Vorsan Demlon 0".
constexpr const char* kReader = "Vorsan Demlon 00 00";

// An unset variable gives an empty folder argument.
std::string fixtureDir() {
  const char* d = std::getenv("PCSCD_LINKRY_DIR");
  return d ? d : "";
}

// Runs the fixture script on the fixture's folder (stop-key, start-key, start).
int fixture(const std::string& cmd) {
  // Without PCSCD_FIXTURE nothing runs and -1 comes back. Otherwise the result is std::system's
  // status, so callers compare it with 0.
  const char* script = std::getenv("PCSCD_FIXTURE");
  const char* simcardd = std::getenv("SIMCARDD");
  if (!script) return -1;
  std::string line = std::string(script) + " " + cmd + " " + fixtureDir();
  // Only "start" gets the simulator program and its --t1-frame option appended. stop-key and
  // start-key take the folder alone.
  if (cmd == "start") line += std::string(" ") + simcardd + " --t1-frame";
  return std::system(line.c_str());
}

// Waits (bounded) until pcscd sees a card in the reader, or none.
bool waitForCard(bool present) {
  // The context is established lazily and dropped whenever a call fails, so the loop rides out a
  // pcscd that is starting or restarting.
  SCARDCONTEXT c = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (!c && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) {
      c = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    SCARD_READERSTATE rs{};
    rs.szReader = kReader;
    // With SCARD_STATE_UNAWARE and a zero timeout, the first call reports the reader's current
    // state at once instead of waiting for a change.
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(c, 0, &rs, 1);
    // A card pcscd reports as mute counts as no card.
    bool in = rv == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
    if (rv == SCARD_S_SUCCESS && in == present) {
      SCardReleaseContext(c);
      return true;
    }
    if (rv == SCARD_S_SUCCESS) {
      // Not yet in the wanted state: wait up to 200 ms for a change from the state just seen. Its
      // result is ignored because the next pass reads the state afresh.
      rs.dwCurrentState = rs.dwEventState;
      SCardGetStatusChange(c, 200, &rs, 1);
    } else {
      // A failed status call may mean pcscd went away, so the context is released and established
      // again after 50 ms.
      SCardReleaseContext(c);
      c = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (c) SCardReleaseContext(c);
  return false;
}

class PcscChannel : public ::testing::Test {
 protected:
  // One simulated card serves every test of the suite, opened on the state file ctest's fixture
  // names. Without it, each test stops at SetUp's assert.
  static void SetUpTestSuite() {
    const char* state = std::getenv("SIMCARD_STATE");
    ASSERT_NE(state, nullptr) << "run through ctest (fixture pcscd_linkry)";
    key = new simcard::SimCard(state);
  }
  static void TearDownTestSuite() {
    delete key;
    key = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(waitForCard(true)) << "no card in " << kReader;
    // Each test starts from a default card state, so changes one test makes to the card do not
    // reach the next.
    key->update([](simcard::CardState& s) { s = simcard::CardState{}; });
  }
  static void openContext(DMDeviceContext& ctx) {
    // DMConnectDev_CCID takes the kind and the reader name from the record; the key name is passed
    // separately.
    ctx.record.kind = DEVICETYPE_PCSC;
    std::strcpy(ctx.record.devicePath, kReader);
    ASSERT_EQ(DMConnectDev_CCID("Vorsan Demlon 0", &ctx), 0u);
  }
  static simcard::SimCard* key;
};

simcard::SimCard* PcscChannel::key = nullptr;

TEST_F(PcscChannel, CommandsResetAndAtrThroughPcscd) {
  DMDeviceContext ctx;
  openContext(ctx);
  uint8_t out[64];
  int len = sizeof out, sw = 0;
  // The simulated card answers this command with the two data bytes 04 00 and status 9000.
  const uint8_t bufLen[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
  ASSERT_EQ(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x04, 0x00}));
  // len is in and out. It is set back to the buffer's capacity before each transmit because the
  // previous call left the answer length in it.
  len = sizeof out;
  const uint8_t unknown[] = {0x80, 0x77, 0x00, 0x00, 0x00};
  // An unknown instruction still returns 0 from the channel with no data. The card's 6Dxx status
  // word is passed through in sw, not turned into an error.
  ASSERT_EQ(DMTransmit_CCID(&ctx, unknown, sizeof unknown, out, &len, &sw), 0u);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sw & 0xFF00, 0x6D00);

  uint8_t atr[48];
  int atrLen = 0;
  // The expected ATR is built from the card's current state. Both reading the ATR and a reset must
  // give exactly these bytes.
  const Bytes expected = simcard::BuildAtr(key->snapshot());
  ASSERT_EQ(DMGetATR_CCID(&ctx, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), expected);
  atrLen = 0;
  ASSERT_EQ(DMReset_CCID(&ctx, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), expected);
  len = sizeof out;
  EXPECT_EQ(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);  // usable after the reset
  EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
}

TEST_F(PcscChannel, CardResetByAnotherConnectionIsTakenBack) {
  DMDeviceContext mine, other;
  openContext(mine);
  openContext(other);
  uint8_t atr[48];
  int atrLen = 0;
  // After another connection resets the card, pcscd reports the reset to the other handles. mine's
  // begin and transmit must still succeed, so the channel has to take that state back itself.
  ASSERT_EQ(DMReset_CCID(&other, atr, &atrLen), 0u);
  ASSERT_EQ(DMBeginTransaction_CCID(&mine), 0u);
  uint8_t out[16];
  int len = sizeof out, sw = 0;
  const uint8_t bufLen[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
  EXPECT_EQ(DMTransmit_CCID(&mine, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(DMEndTransaction_CCID(&mine), 0u);
  EXPECT_EQ(DMDisconnectDev_CCID(&other), 0u);
  EXPECT_EQ(DMDisconnectDev_CCID(&mine), 0u);
}

TEST_F(PcscChannel, TransactionHoldsOffAnotherProcess) {
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // ended lives in shared anonymous memory so the child's store is visible to the parent after the
  // fork.
  auto* ended = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(ended, MAP_FAILED);
  new (ended) std::atomic<int>(0);
  DMDeviceContext ctx;  // connected first: pcscd holds connects back during a transaction
  openContext(ctx);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    DMDeviceContext c;
    c.record.kind = DEVICETYPE_PCSC;
    std::strcpy(c.record.devicePath, kReader);
    char b = 0;
    // The child's exit codes name its failing step: 1 connect or begin, 2 the pipes, 3 end or
    // disconnect. The parent expects 0.
    if (DMConnectDev_CCID("Vorsan Demlon 0", &c) || DMBeginTransaction_CCID(&c)) ::_exit(1);
    if (::write(toParent[1], "b", 1) != 1 || ::read(toChild[0], &b, 1) != 1) ::_exit(2);
    // It is set before the child ends its transaction, so a parent begin that returns only after
    // the child's end always sees 1.
    ended->store(1);
    ::_exit(DMEndTransaction_CCID(&c) || DMDisconnectDev_CCID(&c) ? 3 : 0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  char b = 0;
  ASSERT_EQ(::read(toParent[0], &b, 1), 1) << "the other process did not begin";
  // The begin runs on its own thread because it blocks while the child holds the card.
  auto begun = std::async(std::launch::async, [&] {
    uint32_t rc = DMBeginTransaction_CCID(&ctx);
    return rc == 0 && ended->load() == 1;
  });
  // Still waiting while the other process holds the card.
  EXPECT_EQ(begun.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Any byte lets the child end its transaction.
  ASSERT_EQ(::write(toChild[1], "e", 1), 1);
  ASSERT_EQ(begun.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(begun.get());
  EXPECT_EQ(DMEndTransaction_CCID(&ctx), 0u);
  EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  for (int fd : {toChild[1], toParent[0]}) ::close(fd);
  ::munmap(ended, sizeof(std::atomic<int>));
}

}  // namespace

namespace {

// With the key stopped, the open connection's transmit fails. Once the key is back, the same ctx
// must transmit again without the caller reconnecting.
TEST_F(PcscChannel, KeyPutBackIsTakenBackByTheNextCommand) {
  DMDeviceContext ctx;
  openContext(ctx);
  ASSERT_EQ(fixture("stop-key"), 0);
  ASSERT_TRUE(waitForCard(false));
  uint8_t out[64];
  int len = sizeof out, sw = 0;
  const uint8_t bufLen[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
  EXPECT_NE(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  ASSERT_EQ(fixture("start-key"), 0);
  ASSERT_TRUE(waitForCard(true));
  len = sizeof out;
  EXPECT_EQ(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
}

}  // namespace

// The device interface through pcscd: the key is "Vorsan Demlon 0".
#include "Linkry.h"
#include "LinkryKinds.h"
#include "ZVOSWin/LinkryMon.h"
#include "callback_log.h"
#include "ipc_fixture.h"

namespace {

// Tests here go through the exported interface with named objects of their own. SetUp waits until
// pcscd sees the card and the monitor lists the key as present.
class PcscDevice : public linkry_test::IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    ASSERT_TRUE(waitForCard(true));
    ASSERT_EQ(dmInit(), 0u);
    ASSERT_TRUE(waitForState(KX_STATE_PRESENT)) << "Vorsan Demlon 0 not listed";
  }
  void TearDown() override {
    // The monitor stops and the registry is cleared before the base unlinks the named objects
    // carrying this test's suffix.
    stopMonitor();
    clearRegistry();
    IpcFixture::TearDown();
  }
  // Polls every 20 ms for up to 20 s. A failing dmGetDevState counts as not yet, not as an error.
  static bool waitForState(int want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int state = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (dmGetDevState("Vorsan Demlon 0", &state) == 0 && state == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // This returns the transport status of the card-answered command, with the status word in sw.
  static uint32_t bufferLength(void* h, int* sw) {
    const uint8_t cmd[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
    uint8_t out[16];
    int len = sizeof out;
    return dmTransmit(h, cmd, sizeof cmd, out, &len, sw);
  }
};

TEST_F(PcscDevice, ListedConnectedAndHeldAgainstAnotherProcess) {
  char names[kReaderListLen];
  int len = 0, count = 0;
  ASSERT_EQ(dmListReaders(names, &len, &count), 0u);
  EXPECT_STREQ(names, "Vorsan Demlon 0");
  void* h = nullptr;
  ASSERT_EQ(dmConnectDev("Vorsan Demlon 0", &h), 0u);
  int sw = 0;
  ASSERT_EQ(bufferLength(h, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  uint8_t serial[8];
  ASSERT_EQ(dmGetSerialNum(h, serial), 0u);
  simcard::SimCard key(std::getenv("SIMCARD_STATE"));
  auto expected = key.snapshot().serial;
  EXPECT_EQ(Bytes(serial, serial + 8), Bytes(expected.begin(), expected.end()));
  char name[32];
  int nameLen = 0;
  ASSERT_EQ(dmTransDeviceName2KeyName(kReader, name, &nameLen), 0u);
  EXPECT_STREQ(name, "Vorsan Demlon 0");

  // Another process holds the key: an APDU waits for its end. The other
  // process is a program of its own (a fork of this one would inherit the
  // monitor's locks in whatever state its thread held them).
  int toChild[2], toParent[2];
  // With O_CLOEXEC, the child inherits none of these descriptors. It gets only the dup2 copies on
  // standard input and output, which do not carry the flag. It therefore holds no stray write end
  // of either pipe.
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&io, toParent[1], 1);
  // The helper program gets this test's named-object suffix, so it uses the same shared table and
  // mutexes as this process.
  std::string suffix = objectName("");
  char* args[] = {const_cast<char*>(LINKRY_HOLD_KEY), const_cast<char*>("Vorsan Demlon 0"), suffix.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, LINKRY_HOLD_KEY, &io, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&io);
  ::close(toChild[0]);
  ::close(toParent[1]);
  ASSERT_EQ(spawned, 0) << "cannot start " << LINKRY_HOLD_KEY;
  // Closer closes the parent's pipe ends on every way out of the test, including the early return
  // and failed asserts.
  struct Closer {
    int a, b;
    ~Closer() {
      ::close(a);
      ::close(b);
    }
  } closer{toChild[1], toParent[0]};
  // The helper writes its byte only after its transaction has begun; the wait is bounded at 15 s.
  if (!zvtest::awaitByte(toParent[0], 15000)) {
    ADD_FAILURE() << "the other process did not begin its transaction; it ended with " << reap(pid);
    return;
  }
  // released turns true before the helper is told to end. A transmit that got through while the
  // helper still held the key therefore yields false.
  std::atomic<bool> released{false};
  auto sent = std::async(std::launch::async, [&] {
    int s = 0;
    return bufferLength(h, &s) == 0 && released.load();
  });
  // Still pending after 300 ms shows the APDU is waiting for the helper's transaction.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  released = true;
  ASSERT_EQ(::write(toChild[1], "e", 1), 1);
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  // Exit status 0 means the helper's end and disconnect also succeeded.
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(dmDisconnectDev(h), 0u);
}

TEST_F(PcscDevice, RemovalAndReinsertionAreReported) {
  linkry_test::CallbackLog seen;
  linkry_test::Tagged key0{&seen, "Vorsan Demlon 0"};
  uint64_t handle = 0;
  ASSERT_EQ(dmSetDevChgFunc("Vorsan Demlon 0", linkry_test::onInsert, linkry_test::onRemove, &key0, &handle), 0u);
  EXPECT_EQ(handle, 300u);
  // Each wait runs dmWaitForDevEvent on its own thread, since it blocks until the next device
  // event.
  auto wait = [] {
    return std::async(std::launch::async, [] {
      char name[32] = {};
      int len = 0, event = 0;
      uint32_t rc = dmWaitForDevEvent(name, &len, &event);
      return std::make_tuple(rc, std::string(name), event);
    });
  };
  // This polls changeWaiters, up to 10 s, so the key is stopped or started only once the wait is
  // in place.
  auto begun = [] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changeWaiters() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return changeWaiters() > 0;
  };
  auto w = wait();
  ASSERT_TRUE(begun());
  ASSERT_EQ(fixture("stop-key"), 0);
  ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, std::string("Vorsan Demlon 0"), int(NWE_DEVICE_REMOVE)));
  // The callbacks arrive apart from the waiter. Waiting for the first before restarting the key
  // keeps the recorded order remove, then insert.
  ASSERT_TRUE(seen.waitFor(1));
  w = wait();
  ASSERT_TRUE(begun());
  ASSERT_EQ(fixture("start-key"), 0);
  ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, std::string("Vorsan Demlon 0"), int(NWE_DEVICE_INSERT)));
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"remove Vorsan Demlon 0", "insert Vorsan Demlon 0"}));
}

TEST_F(PcscDevice, RestartedPcscdServesTheKeyAgain) {
  void* h = nullptr;
  ASSERT_EQ(dmConnectDev("Vorsan Demlon 0", &h), 0u);
  // pcscd and the key restart while h is still connected to the old pcscd.
  ASSERT_EQ(fixture("start"), 0);  // pcscd and the key start again
  ASSERT_TRUE(waitForCard(true));
  ASSERT_TRUE(waitForState(KX_STATE_PRESENT));
  int sw = 0;
  EXPECT_NE(bufferLength(h, &sw), 0u);  // the old connection went with the old pcscd
  // The result is not checked because the handle's pcscd connection no longer exists; a fresh
  // connect must then work.
  dmDisconnectDev(h);
  h = nullptr;
  ASSERT_EQ(dmConnectDev("Vorsan Demlon 0", &h), 0u);
  ASSERT_EQ(bufferLength(h, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(dmDisconnectDev(h), 0u);
}

}  // namespace
