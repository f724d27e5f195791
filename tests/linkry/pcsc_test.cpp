// The PC/SC channel and the transport's exports through a private pcscd with
// simcardd in the framing of the channel (ctest fixture pcscd_linkry).
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// Reader name that waitForCard polls and every connect uses; if pcscd announces the reader under
// another name, SetUp's wait runs out after 15 s and each test fails.
constexpr const char* kReader = "Vorsan Demlon 00 00";

// An unset variable gives an empty string, so fixture then passes an empty folder argument to the
// script.
std::string fixtureDir() {
  const char* d = std::getenv("PCSCD_LINKRY_DIR");
  return d ? d : "";
}

// Runs the fixture script on the fixture's folder (stop-key, start-key, start).
int fixture(const std::string& cmd) {
  const char* script = std::getenv("PCSCD_FIXTURE");
  const char* simcardd = std::getenv("SIMCARDD");
  // Without the script variable nothing runs and -1 comes back, which the callers' ASSERT_EQ(...,
  // 0) reports as a failure.
  if (!script) return -1;
  std::string line = std::string(script) + " " + cmd + " " + fixtureDir();
  // Only the start command gets the card program and its --t1-frame option appended after the
  // folder.
  if (cmd == "start") line += std::string(" ") + simcardd + " --t1-frame";
  return std::system(line.c_str());
}

// Waits (bounded) until pcscd sees a card in the reader, or none.
bool waitForCard(bool present) {
  // A context of 0 means none is open. It is established inside the loop so that a pcscd that is
  // not yet reachable is retried every 50 ms until the 15 s deadline.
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
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    // A timeout of 0 with SCARD_STATE_UNAWARE returns the reader's current state at once instead
    // of waiting for a change.
    LONG rv = SCardGetStatusChange(c, 0, &rs, 1);
    // A card flagged mute counts as absent, so waitForCard(true) keeps waiting until the card is
    // both present and not mute.
    bool in = rv == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
    if (rv == SCARD_S_SUCCESS && in == present) {
      SCardReleaseContext(c);
      return true;
    }
    // Waiting up to 200 ms for a change from the state just seen paces the loop. Its result is
    // ignored because the next pass reads the state afresh.
    if (rv == SCARD_S_SUCCESS) {
      rs.dwCurrentState = rs.dwEventState;
      SCardGetStatusChange(c, 200, &rs, 1);
    } else {
      // Any failed status call drops the context, so the next pass establishes a new one.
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
  static void SetUpTestSuite() {
    const char* state = std::getenv("SIMCARD_STATE");
    ASSERT_NE(state, nullptr) << "run through ctest (fixture pcscd_linkry)";
    // One card handle serves the whole suite. SetUp resets its state so that no test sees another
    // test's changes.
    key = new simcard::SimCard(state);
  }
  static void TearDownTestSuite() {
    delete key;
    key = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(waitForCard(true)) << "no card in " << kReader;
    // The whole card state is replaced with a default-constructed one.
    key->update([](simcard::CardState& s) { s = simcard::CardState{}; });
  }
  static void openContext(DMDeviceContext& ctx) {
    ctx.record.kind = DEVICETYPE_PCSC;
    std::strcpy(ctx.record.devicePath, kReader);
    // The record's kind and reader path are filled in before the call. A return of 0 is success,
    // as for every other call in these tests.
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
  // A known-good command: the card answers with two bytes and 9000. It is sent again after the
  // reset, and in the key test.
  const uint8_t bufLen[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
  ASSERT_EQ(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x04, 0x00}));
  len = sizeof out;
  // An unknown instruction must come back with no data and a status word in the 6Dxx range.
  const uint8_t unknown[] = {0x80, 0x77, 0x00, 0x00, 0x00};
  ASSERT_EQ(DMTransmit_CCID(&ctx, unknown, sizeof unknown, out, &len, &sw), 0u);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sw & 0xFF00, 0x6D00);

  uint8_t atr[48];
  int atrLen = 0;
  // The expected ATR is built from the card's current state, so GetATR and Reset must both return
  // exactly these bytes.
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

TEST_F(PcscChannel, TransactionHoldsOffAnotherProcess) {
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // A shared anonymous mapping, so the flag the child stores after fork is visible in the parent.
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
    // The child's exit codes tell its failures apart: 1 for a failed connect or begin, 2 for a
    // pipe error, 3 for a failed end or disconnect. The parent accepts only 0.
    if (DMConnectDev_CCID("Vorsan Demlon 0", &c) || DMBeginTransaction_CCID(&c)) ::_exit(1);
    if (::write(toParent[1], "b", 1) != 1 || ::read(toChild[0], &b, 1) != 1) ::_exit(2);
    // The flag is set before the child ends its transaction. The parent's begin can see 1 only if
    // it stayed blocked until then.
    ended->store(1);
    ::_exit(DMEndTransaction_CCID(&c) || DMDisconnectDev_CCID(&c) ? 3 : 0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  char b = 0;
  ASSERT_EQ(::read(toParent[0], &b, 1), 1) << "the other process did not begin";
  // The begin runs on another thread, so the main thread can check that it is still blocked and
  // then release the child.
  auto begun = std::async(std::launch::async, [&] {
    uint32_t rc = DMBeginTransaction_CCID(&ctx);
    return rc == 0 && ended->load() == 1;
  });
  // Still waiting while the other process holds the card.
  EXPECT_EQ(begun.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // One byte tells the child to end its transaction, which should let the pending begin complete.
  ASSERT_EQ(::write(toChild[1], "e", 1), 1);
  // The bounded wait makes a begin that never returns fail the test instead of hanging it.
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

TEST_F(PcscChannel, KeyPutBackIsTakenBackByTheNextCommand) {
  DMDeviceContext ctx;
  openContext(ctx);
  // Stopping the key makes pcscd report no card, so a command on the connection opened earlier
  // must fail.
  ASSERT_EQ(fixture("stop-key"), 0);
  ASSERT_TRUE(waitForCard(false));
  uint8_t out[64];
  int len = sizeof out, sw = 0;
  const uint8_t bufLen[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};
  EXPECT_NE(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  // After the key is restarted, the same ctx must work again without a new connect.
  ASSERT_EQ(fixture("start-key"), 0);
  ASSERT_TRUE(waitForCard(true));
  len = sizeof out;
  EXPECT_EQ(DMTransmit_CCID(&ctx, bufLen, sizeof bufLen, out, &len, &sw), 0u);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
}

}  // namespace
