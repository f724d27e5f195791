// Readers, device events, connections and transactions of the device API,
// over the simulated key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "kx_fixture.h"
#include "zvtest/child.h"

namespace {

using kxtest::api;
using kxtest::NewKey;
using kxtest::SimKey;
using namespace std::chrono_literals;

// kShort is the status for a buffer that is too short, as seen in the event wait below.
constexpr uint32_t kBad = 87, kShort = 8;

// Counts from the simulated transport: open connections, begun transactions and ended
// transactions. Tests compare them before and after a step, never as absolute values.
struct Counters {
  int open = 0, begins = 0, ends = 0;
};
Counters Count() {
  Counters c;
  api().SimCounters(&c.open, &c.begins, &c.ends);
  return c;
}

// On failure an expectation is recorded and the null handle is returned; callers check for it.
KXCardContext* Connect(const SimKey& k) {
  KXCardContext* h = nullptr;
  EXPECT_EQ(0u, api().KXConnectDev(k.name.c_str(), &h));
  return h;
}

// On another thread: a transaction on h, begun and ended.
std::future<uint32_t> TransactionElsewhere(KXCardContext* h) {
  // End runs only if begin succeeded, and the future yields the first nonzero status. A begin that
  // blocks therefore leaves the future pending.
  return std::async(std::launch::async, [h] {
    const uint32_t rc = api().KXBeginTransaction(h);
    return rc == 0 ? api().KXEndTransaction(h) : rc;
  });
}

// On another thread: a connection of its own to the reader, with a transaction.
std::future<uint32_t> ConnectionElsewhere(const std::string& reader) {
  // Disconnect runs even after a failed step. Its status counts only when every step before it
  // succeeded.
  return std::async(std::launch::async, [reader] {
    KXCardContext* g = nullptr;
    uint32_t rc = api().KXConnectDev(reader.c_str(), &g);
    if (rc == 0) rc = api().KXBeginTransaction(g);
    if (rc == 0) rc = api().KXEndTransaction(g);
    if (g) {
      const uint32_t off = api().KXDisconnectDev(g);
      if (rc == 0) rc = off;
    }
    return rc;
  });
}

TEST(KxReaders, ListAsksForTheLengthAndRefusesAShortBuffer) {
  SimKey k = NewKey();
  uint32_t num = 0;
  // num is reset before each call, so the check below shows it is written on every call, even when
  // the call fails.
  const std::string list = kxtest::ReadWithLengthRules([&](uint8_t* b, uint32_t* n) {
    num = 0;
    const uint32_t rc = api().KXListReaders(reinterpret_cast<char*>(b), n, &num);
    EXPECT_GE(num, 1u);  // written in every case
    return rc;
  });
  bool found = false;
  // The list is a sequence of names, each ended by a zero byte, and an empty name ends the list.
  for (const char* p = list.c_str(); *p; p += std::strlen(p) + 1) found = found || k.name == p;
  EXPECT_TRUE(found);
  char buf[8];
  uint32_t len = sizeof buf;
  // A null length pointer or a null count pointer gives kBad.
  EXPECT_EQ(kBad, api().KXListReaders(buf, nullptr, &num));
  EXPECT_EQ(kBad, api().KXListReaders(buf, &len, nullptr));

  uint32_t state = 0;
  EXPECT_EQ(0u, api().KXGetDevState(k.name.c_str(), &state));
  EXPECT_EQ(uint32_t{KX_STATE_PRESENT}, state);
  // An unknown reader is not an error: the call succeeds and reports KX_STATE_EMPTY.
  EXPECT_EQ(0u, api().KXGetDevState("Sim nowhere", &state));
  EXPECT_EQ(uint32_t{KX_STATE_EMPTY}, state);
  EXPECT_EQ(kBad, api().KXGetDevState(k.name.c_str(), nullptr));
}

TEST(KxConnect, BlankKeyConnectsAndTheRecordCarriesNameAndSerial) {
  SimKey k = NewKey();
  KXCardContext* h = Connect(k);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(k.name, h->szReaderName);
  // The first 8 bytes of the record's serial match the simulated key's serial.
  EXPECT_EQ(0, std::memcmp(k.serial.data(), h->bySerial, 8));
  EXPECT_EQ(nullptr, h->hDevMutex);  // released when the connect ends
  EXPECT_EQ(0, h->bInTransaction);
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
}

TEST(KxConnect, FailuresLeaveTheHandleAndReleaseTheTransportConnection) {
  SimKey k = NewKey();
  // The handle is preset to a value that no connect returns, so each failure must leave it
  // unchanged.
  KXCardContext* const sentinel = reinterpret_cast<KXCardContext*>(uintptr_t{0x1234});
  struct Case {
    const char* what;
    const char* failFn;  // transport entry that fails once ("" none)
    uint16_t sw;          // forced answer to SELECT MF (0 none)
    const char* name;
    uint32_t rc;
  } cases[] = {
      {"reader the transport does not know", "", 0, "Sim unknown reader", 0x10000028},
      {"transport connect fails", "DMConnectDev", 0, nullptr, 0x10000010},
      {"serial cannot be read", "DMGetSerialNum", 0, nullptr, 0x10000011},
      {"SELECT MF fails otherwise than no MF", "", 0x6F00, nullptr, 0x88000044},
      {"name longer than the record holds", "", 0, "Sim 0123456789012345678901234567890123456789012345678901234567890123456789", kBad},
  };
  // After each case the open count equals its value before, so no failure path leaves a transport
  // connection open. The faults are cleared so the next case starts clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Counters before = Count();
    // The named transport entry fails once with the case's own rc, so the expected status is that
    // transport code passed through.
    if (*c.failFn) api().SimFailNext(c.failFn, c.rc);
    if (c.sw) {
      simcard::Fault f;
      f.ins = 0xA4;
      f.sw = c.sw;
      k.card().addFault(f);
    }
    KXCardContext* h = sentinel;
    EXPECT_EQ(c.rc, api().KXConnectDev(c.name ? c.name : k.name.c_str(), &h));
    EXPECT_EQ(sentinel, h);
    EXPECT_EQ(before.open, Count().open);
    k.card().clearFaults();
  }
  KXCardContext* h = nullptr;
  // A null reader name or a null out pointer gives kBad.
  EXPECT_EQ(kBad, api().KXConnectDev(nullptr, &h));
  EXPECT_EQ(kBad, api().KXConnectDev(k.name.c_str(), nullptr));
}

TEST(KxConnect, OnlyLiveHandlesPassTheCheck) {
  SimKey k = NewKey();
  KXCardContext* freed = Connect(k);
  ASSERT_EQ(0u, api().KXDisconnectDev(freed));
  KXCardContext fake{};
  // A disconnected handle, a zeroed record that connect never made, and null are each refused by
  // all three calls.
  for (KXCardContext* h : {static_cast<KXCardContext*>(nullptr), &fake, freed}) {
    EXPECT_EQ(kBad, api().KXBeginTransaction(h));
    EXPECT_EQ(kBad, api().KXEndTransaction(h));
    EXPECT_EQ(kBad, api().KXDisconnectDev(h));
  }
}

TEST(KxConnect, TransferSizesFollowTheLastConnectedKey) {
  SimKey pcsc = NewKey(), hid = NewKey("@100,100");
  // The MRC_ entries are looked up by name and called on the record's transport handle, hDev.
  auto createMF = api().sym<uint32_t (*)(void*, uint8_t*, uint32_t)>("MRC_CreateMF");
  auto createEF = api().sym<uint32_t (*)(void*, uint32_t, uint32_t, uint32_t, uint32_t)>("MRC_CreateEF");
  auto readEF = api().sym<uint32_t (*)(void*, uint32_t, uint32_t, uint8_t*, uint32_t*)>("MRC_ReadEF");
  KXCardContext* p = Connect(pcsc);
  ASSERT_NE(nullptr, p);
  // Creates an MF and a 300-byte EF 0101 so there is something to read back in chunks.
  ASSERT_EQ(0u, createMF(p->hDev, nullptr, 0x0F0F));
  ASSERT_EQ(0u, createEF(p->hDev, 0x0101, 0, 0x0F0F, 300));
  // Counts the READ BINARY commands (00 B0) sent for one 300-byte read. 249 a chunk gives
  // ceil(300/249) = 2, and 100 a chunk gives ceil(300/100) = 3.
  auto reads = [&] {
    pcsc.card().clearLog();
    uint8_t buf[300];
    uint32_t got = 0;
    EXPECT_EQ(0u, readEF(p->hDev, 0, sizeof buf, buf, &got));
    int n = 0;
    for (const auto& c : kxtest::Commands(pcsc)) n += c.rfind("00B0", 0) == 0;
    return n;
  };
  EXPECT_EQ(2, reads());  // 249 a chunk
  // Connecting the second key, made with "@100,100", changes the chunk size used on the first
  // key's handle too.
  KXCardContext* h = Connect(hid);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(3, reads());  // 100 a chunk, for every record
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
  EXPECT_EQ(0u, api().KXDisconnectDev(p));
}

TEST(KxTransaction, DoesNotNestAndEndsOnce) {
  SimKey k = NewKey();
  KXCardContext* h = Connect(k);
  ASSERT_NE(nullptr, h);
  const Counters before = Count();
  // Begin twice and end twice each reach the transport only once, as the counter checks show.
  EXPECT_EQ(0u, api().KXBeginTransaction(h));
  EXPECT_EQ(0u, api().KXBeginTransaction(h));
  EXPECT_EQ(1, h->bInTransaction);
  EXPECT_NE(nullptr, h->hDevMutex);
  EXPECT_EQ(0u, api().KXEndTransaction(h));
  EXPECT_EQ(0u, api().KXEndTransaction(h));
  const Counters after = Count();
  EXPECT_EQ(before.begins + 1, after.begins);
  EXPECT_EQ(before.ends + 1, after.ends);
  EXPECT_EQ(nullptr, h->hDevMutex);

  // A transport refusal leaves no lock behind: another thread gets in.
  api().SimFailNext("DMBeginTransaction", 0x10000020);
  EXPECT_EQ(0x10000020u, api().KXBeginTransaction(h));
  EXPECT_EQ(0, h->bInTransaction);
  // The 10-second bound makes a leaked lock fail the test instead of hanging it.
  auto other = TransactionElsewhere(h);
  ASSERT_EQ(std::future_status::ready, other.wait_for(10s)) << "the transaction lock was left held";
  EXPECT_EQ(0u, other.get());
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
}

TEST(KxTransaction, OtherThreadsWaitUntilItEnds) {
  SimKey k1 = NewKey(), k2 = NewKey();
  KXCardContext* a = Connect(k1);
  KXCardContext* b = Connect(k2);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(0u, api().KXBeginTransaction(a));
  // The owner's own calls go through; another thread waits, whatever key.
  EXPECT_EQ(0u, api().KXBeginTransaction(a));
  auto other = TransactionElsewhere(b);
  // 300 ms without finishing is taken to mean the other thread is blocked; this is a timing check.
  EXPECT_EQ(std::future_status::timeout, other.wait_for(300ms)) << "entered during another thread's transaction";
  EXPECT_EQ(0u, api().KXEndTransaction(a));
  ASSERT_EQ(std::future_status::ready, other.wait_for(10s));
  EXPECT_EQ(0u, other.get());
  EXPECT_EQ(0u, api().KXDisconnectDev(a));
  EXPECT_EQ(0u, api().KXDisconnectDev(b));
}

TEST(KxTransaction, DisconnectEndsAnOpenTransaction) {
  SimKey k = NewKey();
  KXCardContext* h = Connect(k);
  ASSERT_NE(nullptr, h);
  const Counters before = Count();
  ASSERT_EQ(0u, api().KXBeginTransaction(h));
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
  // Disconnect ends the open transaction once and closes one transport connection.
  EXPECT_EQ(before.ends + 1, Count().ends);
  EXPECT_EQ(before.open - 1, Count().open);
  // Neither the lock nor the reader mutex is left behind.
  auto other = ConnectionElsewhere(k.name);
  ASSERT_EQ(std::future_status::ready, other.wait_for(10s)) << "a lock of the disconnected record is still held";
  EXPECT_EQ(0u, other.get());
}

TEST(KxTransaction, ASecondProcessWaitsForTheReader) {
  SimKey k = NewKey();
  // ready tells the parent that the child holds a transaction, and go tells the child to end it.
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KXCardContext* h = nullptr;
    // The child's exit code shows where it stopped: 1 connect or begin, 2 signalling ready, 3 no
    // go byte, 4 end or disconnect. reapChild must return 0.
    int rc = api().KXConnectDev(k.name.c_str(), &h) == 0 && api().KXBeginTransaction(h) == 0 ? 0 : 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) rc = 2;
    if (!zvtest::awaitByte(go[0], 20000)) rc = 3;
    if (api().KXEndTransaction(h) != 0 || api().KXDisconnectDev(h) != 0) rc = 4;
    // _exit skips the exit handlers and static destructors the child inherited, including gtest's.
    _exit(rc);
  }
  ASSERT_TRUE(zvtest::awaitByte(ready[0])) << "the other process did not begin its transaction";
  // The connect itself waits for the reader, and then the transaction.
  auto connected = ConnectionElsewhere(k.name);
  EXPECT_EQ(std::future_status::timeout, connected.wait_for(300ms)) << "the reader was not held by the other process";
  char c = 1;
  ASSERT_EQ(1, write(go[1], &c, 1));
  ASSERT_EQ(std::future_status::ready, connected.wait_for(15s));
  EXPECT_EQ(0u, connected.get());
  EXPECT_EQ(0, zvtest::reapChild(pid));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(KxEvents, WaitGivesTheNameAndCancelEndsIt) {
  SimKey k = NewKey();
  char name[64];
  uint32_t len = sizeof name, event = 0;
  api().SimPostEvent(k.name.c_str(), KX_DEVICE_REMOVE);
  // The event is posted before the wait, so the wait returns at once.
  ASSERT_EQ(0u, api().KXWaitForDevEvent(name, &len, &event));
  EXPECT_EQ(k.name, name);
  // The returned len counts the terminating zero byte: the name's size plus 1.
  EXPECT_EQ(k.name.size() + 1, len);
  EXPECT_EQ(uint32_t{KX_DEVICE_REMOVE}, event);

  // Too short: the needed length, and a buffer of zeros.
  char small[4];
  std::memset(small, 'x', sizeof small);
  len = sizeof small;
  api().SimPostEvent(k.name.c_str(), KX_DEVICE_INSERT);
  EXPECT_EQ(kShort, api().KXWaitForDevEvent(small, &len, &event));
  EXPECT_EQ(k.name.size() + 1, len);
  EXPECT_EQ(std::string(4, '\0'), std::string(small, 4));

  // The waiter turns success with event 0 into 0, which is how a cancelled wait is expected to
  // return.
  auto waiting = std::async(std::launch::async, [&] {
    char n[64];
    uint32_t l = sizeof n, e = 99;
    const uint32_t rc = api().KXWaitForDevEvent(n, &l, &e);
    return rc == 0 && e == 0 ? 0u : 1u;
  });
  // Cancel until the waiter has seen it (it may not be waiting yet).
  std::future_status st = std::future_status::timeout;
  // Up to 200 rounds of 50 ms each, about 10 seconds in all.
  for (int i = 0; i < 200 && st != std::future_status::ready; ++i) {
    EXPECT_EQ(0u, api().KXCancelWaitForDevEvent());
    st = waiting.wait_for(50ms);
  }
  ASSERT_EQ(std::future_status::ready, st) << "the wait did not end on cancel";
  EXPECT_EQ(0u, waiting.get());
  uint32_t l = 0;
  // A null name buffer gives kBad.
  EXPECT_EQ(kBad, api().KXWaitForDevEvent(nullptr, &l, &event));
}

}  // namespace
