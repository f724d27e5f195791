/*
 * Drives the shared device table through the fixture's Init, updateTable, readTable, readRecord
 * and waitTableChange. It checks the table's raw byte layout, its use across forked processes and
 * threads, roll-back after a writer dies mid-update, and bounds on record reads. Each table test
 * calls Init first; NoTableBeforeInit shows that the calls fail with kWinInvalidHandle otherwise.
 * Child processes come from the fixture's spawn and are collected with reap, which the tests
 * expect to return the child's exit code, or -1 when it was killed. A probe placed in shared
 * memory lets the start-up test count refresh calls across processes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Linkry.h"
#include "LinkryStatus.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ipc_fixture.h"

using namespace linkry;
using linkry_test::IpcFixture;

namespace {

using SlotTableTest = IpcFixture;

// Writes one record through the table reference that updateTable hands to its callback: kind is
// stored, and the same path text goes into both devicePath and instanceId. snprintf cuts each text
// to its field and always ends it, so overlong names are truncated rather than overflowing.
void fillSlot(ShmContext& t, int kind, int slot, const char* name, const char* path) {
  DMShareDevRecord& r = t.records[recordIndex(kind, slot)];
  r.kind = kind;
  std::snprintf(r.slotName, sizeof r.slotName, "%s", name);
  std::snprintf(r.devicePath, sizeof r.devicePath, "%s", path);
  std::snprintf(r.instanceId, sizeof r.instanceId, "%s", path);
}

// Compares the shared object byte by byte, so any change to field order, field widths or the table
// size breaks this test before it breaks a process that reads the raw table.
TEST_F(SlotTableTest, TableBytesKeepTheirLayout) {
  ASSERT_EQ(Init(), 0u);
  ASSERT_EQ(updateTable([](ShmContext& t) {
              fillSlot(t, DEVICETYPE_HID, 2, "Vorsan Demlon HID 2", "\\\\?\\hid#vid_1234");
              t.records[recordIndex(DEVICETYPE_HID, 2)].preserved[0] = 0x5A;
              t.scardServiceRunning = 1;
            }),
            0u);
  // The table object holds exactly these bytes, from its first byte on.
  auto raw = zvplat::SharedMemory::open(objectName("DMCOMMAND_SHARE_MEM_V2_x64"), 30408);
  ASSERT_TRUE(raw);
  const uint8_t* b = static_cast<const uint8_t*>(raw->data());
  // The record of kind 1, slot 2 is at index 1 * 4 + 2 = 6, so it starts at 16 + 6 * 1856 = 11152.
  // Within it, kind sits at 8, slotName at 12, devicePath at 44, instanceId at 304 and preserved
  // at 1216.
  size_t rec = 16 + (1 * 4 + 2) * 1856;
  EXPECT_EQ(b[rec + 8], 1);  // kind
  EXPECT_STREQ(reinterpret_cast<const char*>(b + rec + 12), "Vorsan Demlon HID 2");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + rec + 44), "\\\\?\\hid#vid_1234");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + rec + 304), "\\\\?\\hid#vid_1234");
  EXPECT_EQ(b[rec + 1216], 0x5A);
  // Byte 29848 holds scardServiceRunning, which the update above set to 1.
  EXPECT_EQ(b[29848], 1);
  EXPECT_EQ(b[0], 0);  // not dirty
  // Everything from 29852 to the end of the 30408-byte object must stay zero.
  for (size_t i = 29852; i < 30408; ++i) ASSERT_EQ(b[i], 0) << i;
}

// The mutex name is a fixed prefix followed by the device path with each backslash turned into
// '$', as the expected text shows.
TEST(DeviceMutexName, FollowsTheDevicePath) {
  EXPECT_EQ(GetDeviceMutexName("\\\\?\\hid#vid_1234&pid_0001#7&1-1&0&0000#{4d1e55b2}"),
            "Global\\Vorsan$$?$hid#vid_1234&pid_0001#7&1-1&0&0000#{4d1e55b2}");
  std::string longPath(400, 'x');
  // A 400-character path still gives a name of exactly 259 characters.
  EXPECT_EQ(GetDeviceMutexName(longPath.c_str()).size(), 259u);
  // A name longer than the system allows still gives a usable object.
  auto m = zvplat::NamedMutex::open(GetDeviceMutexName(longPath.c_str()) + ".test");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lock(0), zvplat::WaitResult::Ok);
  EXPECT_TRUE(m->unlock());
  // Removed by name so that later runs start without it.
  zvplat::unlinkNamedObject("mutex", GetDeviceMutexName(longPath.c_str()) + ".test");
}

// Probe shared by the processes of the start-up test.
struct Probe {
  // inside counts refreshes in progress, maxInside keeps the highest value ever seen, and
  // refreshes counts the total.
  std::atomic<int> inside, maxInside, refreshes;
};
Probe* g_probe = nullptr;
int g_slot = 0;

// Installed as the refreshAll hook, so Init calls it during start-up in each child. It raises
// inside and records the peak, then sleeps 20 ms to widen the window in which a second start-up
// would overlap. It then writes this process's UDISK slot before lowering inside again.
uint32_t probeRefresh() {
  int now = g_probe->inside.fetch_add(1) + 1;
  int seen = g_probe->maxInside.load();
  // Compare-exchange loop: on failure, seen is reloaded with the current peak, and the loop stops
  // once the peak is at least now. Example: with seen 1 and now 2, the peak becomes 2.
  while (now > seen && !g_probe->maxInside.compare_exchange_weak(seen, now)) {
  }
  g_probe->refreshes.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t rc = updateTable([](ShmContext& t) {
    char name[32];
    std::snprintf(name, sizeof name, "Vorsan Demlon UDISK %d", g_slot);
    fillSlot(t, DEVICETYPE_UDISK, g_slot, name, name);
  });
  g_probe->inside.fetch_sub(1);
  return rc;
}

// Four forked children each start two threads that call Init at once. Start-up must be serialised
// both between threads of one process and between processes, and each child exits 0 only if both
// of its Init calls returned 0.
TEST_F(SlotTableTest, StartUpIsSerialisedAcrossProcessesAndThreads) {
  std::string probeName = objectName("probe");
  auto probeMem = zvplat::SharedMemory::open(probeName, sizeof(Probe));
  ASSERT_TRUE(probeMem);
  // Placement new sets the counters to zero inside the shared mapping, which every child reaches
  // through g_probe.
  g_probe = new (probeMem->data()) Probe{};
  InitHooks hooks;
  hooks.refreshAll = probeRefresh;
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i)
    kids.push_back(spawn([&, i] {
      // Each child writes the slot equal to its own index, 0 to 3.
      g_slot = i;
      setInitHooks(hooks);
      uint32_t rc[2] = {1, 1};
      std::thread a([&] { rc[0] = Init(); }), b([&] { rc[1] = Init(); });
      a.join();
      b.join();
      return rc[0] == 0 && rc[1] == 0 ? 0 : 1;
    }));
  for (pid_t p : kids) EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(g_probe->refreshes.load(), 4);  // once per process, not per thread
  EXPECT_EQ(g_probe->maxInside.load(), 1);  // never two start-ups at once

  ASSERT_EQ(Init(), 0u);  // this process opens the same table
  ShmContext copy;
  ASSERT_EQ(readTable(copy), 0u);
  EXPECT_EQ(copy.initialised, 1);
  // The name written by probeRefresh has the slot digit at index 20. Records 0 to 3 each carry the
  // digit of the child that filled them, which shows that all four writes survived.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy.records[i].slotName[20], char('0' + i));
  zvplat::unlinkNamedObject("shm", probeName);
}

// A child dies by SIGKILL inside the update callback after tearing record 0, leaving the dirty
// flag set in the shared table.
TEST_F(SlotTableTest, KilledWriterIsRolledBack) {
  ASSERT_EQ(Init(), 0u);
  ASSERT_EQ(updateTable([](ShmContext& t) { fillSlot(t, 0, 0, "Vorsan Demlon UDISK 0", "\\\\?\\usbstor#disk"); }),
            0u);
  pid_t child = spawn([] {
    updateTable([](ShmContext& t) {
      std::memset(t.records[0].slotName, 0, sizeof t.records[0].slotName);
      std::memcpy(t.records[0].devicePath, "torn", 4);
      ::raise(SIGKILL);
    });
    return 0;
  });
  // reap gives -1 here because the child was ended by a signal.
  EXPECT_EQ(reap(child), -1);
  EXPECT_EQ(shmContext()->bIsDirty, 1);  // the raw table shows the torn state

  DMShareDevRecord r;
  // The next read finds the dirty flag, restores record 0 to its contents before the torn update
  // and clears the flag, as the checks below show.
  ASSERT_EQ(readRecord(0, 0, r), 0u);
  EXPECT_STREQ(r.slotName, "Vorsan Demlon UDISK 0");
  EXPECT_STREQ(r.devicePath, "\\\\?\\usbstor#disk");
  EXPECT_EQ(shmContext()->bIsDirty, 0);
  // After the roll-back, updates work normally again.
  EXPECT_EQ(updateTable([](ShmContext& t) { t.records[0].slotName[0] = 0; }), 0u);
  ASSERT_EQ(readRecord(0, 0, r), 0u);
  EXPECT_EQ(r.slotName[0], 0);
}

// A writer thread keeps setting the first 200 bytes of every devicePath to one letter per update,
// while this thread copies the whole table.
TEST_F(SlotTableTest, ReadersNeverSeeHalfAnUpdate) {
  ASSERT_EQ(Init(), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      updateTable([n](ShmContext& t) {
        for (auto& r : t.records) std::memset(r.devicePath, 'a' + n % 26, 200);
      });
      ++writes;
    }
  });
  int torn = 0;
  // Runs at least 300 reads and keeps reading until the writer has finished 300 updates, so the
  // reads overlap many writes.
  for (int i = 0; i < 300 || writes < 300; ++i) {
    ShmContext c;
    ASSERT_EQ(readTable(c), 0u);
    // A copy counts as torn when any record's first letter differs from record 0's, or when its
    // byte 199 differs from its own first byte.
    for (const auto& r : c.records)
      if (r.devicePath[0] != c.records[0].devicePath[0] || r.devicePath[199] != r.devicePath[0]) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(SlotTableTest, UpdatesSignalTheChangeEvent) {
  ASSERT_EQ(Init(), 0u);
  // With no update since Init, a zero-length wait times out.
  EXPECT_EQ(waitTableChange(0), ZVC_EVENT_TIMEOUT);
  pid_t child = spawn([] { return int(updateTable([](ShmContext& t) { t.records[5].kind = 1; })); });
  EXPECT_EQ(waitTableChange(5000), 0u);
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(waitTableChange(0), ZVC_EVENT_TIMEOUT);  // auto-reset
  // A writer that cannot get the mutex in time skips its change but still signals.
  ZVMutex held;
  // Opens the same named update mutex that the table uses, so the child below can hold it and make
  // updateTable's wait fail.
  ASSERT_EQ(ZV_Mutex_Create("DMCOMMAND_SHARE_MEM_MUTEX_V2", held), 0u);
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  pid_t holder = spawn([&] {
    // With a zero timeout, the child exits with code 1 instead of waiting if the mutex is taken.
    if (ZV_Mutex_TimedLock(held.get(), 0) != 0) return 1;
    char c = 'L';
    if (::write(locked[1], &c, 1) != 1) return 2;
    ::pause();  // holds the mutex until killed
    return 0;
  });
  ::close(locked[1]);
  // Waits for the child's byte saying that it now holds the mutex; the failure message below gives
  // the limit as 10 s.
  bool held_by_child = zvtest::awaitByte(locked[0]);
  ::close(locked[0]);
  if (!held_by_child) {
    ::kill(holder, SIGKILL);
    reap(holder);
    FAIL() << "the child did not report holding the update mutex within 10 s";
  }
  // The update gives up with ZVC_WAIT_TIMEOUT, yet a waiter is still woken, as the next check
  // shows.
  EXPECT_EQ(updateTable([](ShmContext& t) { t.records[5].kind = 3; }), ZVC_WAIT_TIMEOUT);
  EXPECT_EQ(waitTableChange(0), 0u);
  ::kill(holder, SIGKILL);
  reap(holder);
  DMShareDevRecord r;
  // Record 5 is kind 1, slot 1 (1 * 4 + 1). It still has kind 1 from the first child, so the
  // timed-out change to 3 was never applied.
  ASSERT_EQ(readRecord(1, 1, r), 0u);
  EXPECT_EQ(r.kind, 1);
}

TEST_F(SlotTableTest, NoTableBeforeInit) {
  DMShareDevRecord r;
  ShmContext c;
  // Without Init there is no table, so each access returns kWinInvalidHandle.
  EXPECT_EQ(readRecord(0, 0, r), kWinInvalidHandle);
  EXPECT_EQ(readTable(c), kWinInvalidHandle);
  EXPECT_EQ(updateTable([](ShmContext&) {}), kWinInvalidHandle);
}

TEST_F(SlotTableTest, RecordsAreReadOnlyInsideTheTable) {
  ASSERT_EQ(Init(), 0u);
  ASSERT_EQ(updateTable([](ShmContext& t) {
              for (int k = 0; k < kKindCount; ++k)
                for (int s = 0; s < MAX_DEVICE_NUM; ++s) {
                  std::string name = "slot " + std::to_string(k) + "." + std::to_string(s);
                  fillSlot(t, k, s, name.c_str(), name.c_str());
                }
            }),
            0u);
  // Kinds 0 to 3 and slots 0 to 3 are accepted; slot 4, kind 4 and negative values give 87.
  const struct {
    int kind, slot;
    uint32_t rc;
  } cases[] = {
      {0, 0, 0},  {0, 3, 0},  {3, 0, 0},  {3, 3, 0},  {2, 1, 0},
      {0, 4, 87}, {2, 4, 87}, {3, 4, 87}, {4, 0, 87}, {-1, 0, 87}, {0, -1, 87}, {1, -1, 87},
  };
  for (const auto& c : cases) {
    DMShareDevRecord r;
    // Filling the destination with 0x5A shows whether a refused read wrote anything into it.
    std::memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(readRecord(c.kind, c.slot, r), c.rc) << c.kind << "." << c.slot;
    if (c.rc == 0)
      EXPECT_EQ(std::string(r.slotName), "slot " + std::to_string(c.kind) + "." + std::to_string(c.slot));
    else
      EXPECT_EQ(r.slotName[0], 0x5A) << c.kind << "." << c.slot << ": nothing is copied";
  }
}

// Another process may leave texts that fill their fields: copies end them.
TEST_F(SlotTableTest, CopiedTextsEndInsideTheirFields) {
  ASSERT_EQ(Init(), 0u);
  // Each text field is filled to its last byte with no terminating zero.
  ASSERT_EQ(updateTable([](ShmContext& t) {
              DMShareDevRecord& r = t.records[recordIndex(0, 1)];
              std::memset(r.slotName, 'N', sizeof r.slotName);
              std::memset(r.devicePath, '\\', sizeof r.devicePath);
              std::memset(r.instanceId, 'I', sizeof r.instanceId);
              std::memset(r.reserved1, 'R', sizeof r.reserved1);
              std::memset(r.preserved, 'P', sizeof r.preserved);
            }),
            0u);
  DMShareDevRecord r;
  ShmContext c;
  ASSERT_EQ(readRecord(0, 1, r), 0u);
  ASSERT_EQ(readTable(c), 0u);
  for (const DMShareDevRecord* copy : {&r, &c.records[recordIndex(0, 1)]}) {
    // Both copies end each text one byte before the field's end, so the last byte of the shared
    // field is dropped in the copy.
    EXPECT_EQ(std::strlen(copy->slotName), kSlotNameLen - 1);
    EXPECT_EQ(std::strlen(copy->devicePath), kDevicePathLen - 1);
    EXPECT_EQ(std::strlen(copy->instanceId), kDevicePathLen - 1);
  }
}

// Another account creates the transport's names first, open to everyone: in
// /dev/shm as they used to be named there, and under the names they carry
// now. The user's listing goes on as if they were not there. The names are
// made here and then given to the other account: where /dev/shm is not open
// to every account (a container's own, mode 0755) it could not make them
// itself, and what lies there must be ignored all the same.
TEST_F(SlotTableTest, NamesTakenFirstByAnotherAccountDoNotDisturb) {
  // Giving a file to another owner needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give names to another account";
  const uid_t other = 65534;
  const std::string me = std::to_string(::geteuid());
  std::vector<std::string> planted;
  const std::pair<const char*, const char*> objects[] = {{"mutex", "DMCOMMAND_INIT_MEM"},
                                                         {"mutex", "DMCOMMAND_SHARE_MEM_MUTEX_V2"},
                                                         {"shm", "DMCOMMAND_SHARE_MEM_V2_x64"},
                                                         {"event", "DMCOMMAND_SHARE_EVENT60006"}};
  for (const auto& [kind, name] : objects) {
    // Each object is planted under two names: the older per-user /dev/shm form and the current one
    // from ipcObjectName.
    planted.push_back("/dev/shm/zv." + me + "." + kind + "." + objectName(name));
    planted.push_back("/dev/shm/" + zvplat::ipcObjectName(kind, objectName(name)));
  }
  // Removes every planted path when the test leaves, including by skip or by a failed assertion.
  struct Unlink {
    const std::vector<std::string>& paths;
    ~Unlink() {
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } unlinkAtEnd{planted};
  for (const auto& p : planted) {
    // O_EXCL makes sure each file is new. Any failure other than EEXIST skips the test, while an
    // existing name fails the assertion below.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) GTEST_SKIP() << "no names can be made in /dev/shm here: " << std::strerror(errno);
    ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
    const bool given = ::fchown(fd, other, other) == 0;
    // errno is saved before fchmod and ftruncate can change it, so the skip message reports the
    // fchown failure.
    const int why = errno;
    const bool sized = given && ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, 65536) == 0;
    ::close(fd);
    if (!given) GTEST_SKIP() << "uid " << other << " cannot own a file here: " << std::strerror(why);
    ASSERT_TRUE(sized) << p << ": " << std::strerror(errno);
  }
  char names[kReaderListLen];
  int len = 0, count = 0;
  // The reader listing must still succeed with 8 entries filling the whole buffer, ignoring the
  // planted objects.
  EXPECT_EQ(dmListReaders(names, &len, &count), 0u);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(len, kReaderListLen);
  // The planted files must keep their owner and their 65536-byte size: the transport neither took
  // them over nor resized them.
  for (const auto& p : planted) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, other) << p;
    EXPECT_EQ(st.st_size, 65536) << p;
  }
}

}  // namespace
