/*
 * Exercises zvplat's named mutexes, events and shared memory across threads and forked processes,
 * along with the naming and folder rules behind them. IpcTest hands out per-pid object names and,
 * in TearDown, unlinks each one as a mutex, an event and a shared memory object. Cross-process
 * tests fork through spawn and pass ids or readiness back over pipes. Before signalling, they use
 * awaitFutexSleep until every waiter is asleep in the kernel, so a wake is not confused with a
 * signal seen before the wait began. The IpcFolder tests swap XDG_RUNTIME_DIR through RuntimeDirAs
 * and check which runtime folders are used and which are refused.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvplat/ipc.h"
#include "zvtest/child.h"

using zvplat::NamedEvent;
using zvplat::NamedMutex;
using zvplat::SharedMemory;
using zvplat::WaitResult;

namespace {

// Unique object names per test run, removed afterwards.
class IpcTest : public ::testing::Test {
 protected:
  std::string name(const std::string& what) {
    // The pid keeps parallel test processes from sharing objects, and the name is recorded so that
    // TearDown can unlink it.
    std::string n = "zvtest\\" + std::to_string(::getpid()) + "\\" + what;
    made_.push_back(n);
    return n;
  }
  void TearDown() override {
    // Each kind is unlinked for every name, because the fixture does not record which kind a name
    // was used for.
    for (const auto& n : made_)
      for (const char* kind : {"mutex", "event", "shm"}) zvplat::unlinkNamedObject(kind, n);
  }
  std::vector<std::string> made_;
};

// A child process running fn; its exit code is fn's result.
pid_t spawn(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // The child leaves through _exit with fn's result as its exit code, which skips the atexit
  // handlers it inherited from the parent.
  if (pid == 0) ::_exit(fn());
  return pid;
}

int exitCode(pid_t pid) { return zvtest::reapChild(pid); }

// Waits (bounded) until thread tid of process pid sleeps on a futex, that is,
// until a waiter is really waiting.
void awaitFutexSleep(pid_t pid, pid_t tid) {
  // wchan names the kernel function the thread is blocked in, and a name containing "futex" means
  // the wait has reached the kernel.
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan";
  // Polls up to 2000 times at 1 ms apart, about 2 s, and then returns without failing, so the
  // caller goes on regardless.
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    std::ifstream(path) >> w;
    if (w.find("futex") != std::string::npos) return;
    ::usleep(1000);
  }
}

// The kernel thread id is the id used under /proc/<pid>/task, which awaitFutexSleep reads.
pid_t gettid_() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST(IpcNames, CarryTheKindAndStayWithinLimits) {
  std::string a = zvplat::ipcObjectName("mutex", "DMCOMMAND_INIT_MEM");
  // A short name becomes the kind, a dot and the name, so the same name opened as a mutex and as
  // an event maps to two different objects.
  EXPECT_EQ(a, "mutex.DMCOMMAND_INIT_MEM");
  EXPECT_NE(a, zvplat::ipcObjectName("event", "DMCOMMAND_INIT_MEM"));

  // Distinct names never meet, whatever characters they hold.
  const char* similar[] = {"a/b", "a_b", "a%2Fb", "a\\b", "a b", "a+b", "..", "."};
  std::set<std::string> seen;
  for (const char* n : similar) {
    std::string s = zvplat::ipcObjectName("mutex", n);
    EXPECT_EQ(s.find('/'), std::string::npos) << s;
    seen.insert(s);
  }
  // A set as large as the input shows that no two of these names collided, and none of the results
  // contains '/', so none can turn into a path.
  EXPECT_EQ(seen.size(), std::size(similar));

  // A per-key name of a device path, near the 260-character limit: hashed.
  std::string key = "Global\\Vorsan$$?$hid#vid_565a&pid_0003&mi_00#" + std::string(200, 'x') + "#{4d1e55b2-f16f}";
  // The key is 45 + 200 + 16 = 261 characters, above NAME_MAX (255 on Linux), so the hashed form
  // must fit within the limit, differ when one character is added and stay the same on repeat
  // calls.
  std::string h1 = zvplat::ipcObjectName("mutex", key);
  std::string h2 = zvplat::ipcObjectName("mutex", key + "y");
  EXPECT_LE(h1.size(), static_cast<size_t>(NAME_MAX));
  // rfind with start position 0 is a starts-with test for the hashed prefix.
  EXPECT_EQ(h1.rfind("mutex.+", 0), 0u) << h1;
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1, zvplat::ipcObjectName("mutex", key));
}

TEST_F(IpcTest, MutexIsRecursiveInItsThreadAndExcludesOthers) {
  bool existed = true;
  // existed is false for the open that creates the object and true for every later open of the
  // same name.
  auto m = NamedMutex::open(name("rec"), &existed);
  ASSERT_TRUE(m);
  EXPECT_FALSE(existed);
  auto again = NamedMutex::open(name("rec"), &existed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);

  ASSERT_EQ(m->lock(), WaitResult::Ok);
  // A zero-timeout lock through a second handle succeeds in the owning thread, so recursion is
  // counted per thread across handles.
  ASSERT_EQ(again->lock(0), WaitResult::Ok);  // same thread, second handle
  std::thread([&] {
    auto t0 = std::chrono::steady_clock::now();
    // Another thread times out after about 150 ms; the lower bound of 140 allows for timer
    // granularity.
    EXPECT_EQ(m->lock(150), WaitResult::Timeout);
    EXPECT_GE(msSince(t0), 140);
    EXPECT_EQ(m->lock(0), WaitResult::Timeout);
    EXPECT_FALSE(m->unlock());  // not the owner
  }).join();
  EXPECT_TRUE(m->unlock());
  // Two locks need two unlocks: after one unlock the count is still 1, so other threads still time
  // out, and a third unlock returns false.
  std::thread([&] { EXPECT_EQ(m->lock(0), WaitResult::Timeout); }).join();  // still held once
  EXPECT_TRUE(again->unlock());
  EXPECT_FALSE(m->unlock());
  std::thread([&] {
    // Once fully released, another thread takes the mutex at once.
    EXPECT_EQ(m->lock(1000), WaitResult::Ok);
    EXPECT_TRUE(m->unlock());
  }).join();
}

TEST_F(IpcTest, MutexOfAKilledOwnerIsHandedOverAsAbandoned) {
  auto m = NamedMutex::open(name("robust"));
  ASSERT_TRUE(m);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string n = name("robust");
  pid_t child = spawn([&] {
    auto mine = NamedMutex::open(n);
    // The child locks twice so that it dies with a recursion count of 2, then reports over the
    // pipe and pauses until it is killed.
    if (!mine || mine->lock(1000) != WaitResult::Ok || mine->lock(0) != WaitResult::Ok) return 1;
    char c = 'L';
    if (::write(fds[1], &c, 1) != 1) return 2;
    ::pause();
    return 0;
  });
  const bool locked = zvtest::awaitByte(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  // On failure the child is killed and reaped before FAIL returns, so no stray process is left
  // holding the mutex.
  if (!locked) {
    ::kill(child, SIGKILL);
    exitCode(child);
    FAIL() << "the child did not report holding the mutex within 10 s";
  }
  EXPECT_EQ(m->lock(50), WaitResult::Timeout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // The owner died while holding the mutex, so the next lock returns Abandoned. From then on the
  // mutex behaves normally: this lock plus the next need two unlocks.
  EXPECT_EQ(m->lock(1000), WaitResult::Abandoned);  // taken, and consistent again
  EXPECT_EQ(m->lock(0), WaitResult::Ok);            // recursive as before
  EXPECT_TRUE(m->unlock());
  EXPECT_TRUE(m->unlock());
  EXPECT_EQ(m->lock(0), WaitResult::Ok);
  EXPECT_TRUE(m->unlock());

  // A thread that ends holding it abandons it as well.
  std::thread([&] { EXPECT_EQ(m->lock(0), WaitResult::Ok); }).join();
  // A thread that exits while holding the mutex also counts as a dead owner, so the next locker
  // gets Abandoned.
  EXPECT_EQ(m->lock(1000), WaitResult::Abandoned);
  EXPECT_TRUE(m->unlock());
}

TEST_F(IpcTest, EventSignalledOnceWakesEveryWaiterInBothProcesses) {
  std::string n = name("wake");
  auto ev = NamedEvent::open(n, false);
  ASSERT_TRUE(ev);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = spawn([&] {
    auto mine = NamedEvent::open(n, false);
    if (!mine) return 1;
    // The child starts two waiters, sends their thread ids, and exits with 0 only if both waits
    // returned Ok.
    int results[2] = {-1, -1};
    pid_t tids[2] = {0, 0};
    std::atomic<int> started{0};
    std::thread ts[2];
    for (int i = 0; i < 2; ++i)
      ts[i] = std::thread([&, i] {
        tids[i] = gettid_();
        started++;
        results[i] = static_cast<int>(mine->wait(5000));
      });
    while (started < 2) ::usleep(100);
    // Both tids are sent in one 8-byte write, so the parent reads them together.
    if (::write(ready[1], tids, sizeof tids) != sizeof tids) return 2;
    for (auto& t : ts) t.join();
    return results[0] == static_cast<int>(WaitResult::Ok) && results[1] == static_cast<int>(WaitResult::Ok) ? 0 : 3;
  });
  pid_t childTids[2];
  if (!zvtest::awaitReadable(ready[0])) {
    ::kill(child, SIGKILL);
    exitCode(child);
    FAIL() << "the child's waiters did not start within 10 s";
  }
  ASSERT_EQ(::read(ready[0], childTids, sizeof childTids), static_cast<ssize_t>(sizeof childTids));

  WaitResult here[2] = {WaitResult::Failed, WaitResult::Failed};
  // Atomic because the main thread polls these while the waiter threads store them.
  std::atomic<pid_t> tids[2] = {0, 0};
  std::thread ts[2];
  for (int i = 0; i < 2; ++i)
    ts[i] = std::thread([&, i] {
      tids[i] = gettid_();
      here[i] = ev->wait(5000);
    });
  for (auto& t : tids)
    while (!t) ::usleep(100);
  // All four waiters, two here and two in the child, must be asleep in the kernel before set.
  for (auto& t : tids) awaitFutexSleep(::getpid(), t);
  for (pid_t t : childTids) awaitFutexSleep(child, t);

  auto t0 = std::chrono::steady_clock::now();
  // One set on this auto-reset event (opened with false) must wake all four sleeping waiters in
  // both processes.
  ASSERT_TRUE(ev->set());
  for (auto& t : ts) t.join();
  EXPECT_EQ(exitCode(child), 0);
  // Finishing well under the 5000 ms wait shows that the waiters were woken and did not time out.
  EXPECT_LT(msSince(t0), 2000);
  EXPECT_EQ(here[0], WaitResult::Ok);
  EXPECT_EQ(here[1], WaitResult::Ok);
  // The signal was consumed by the waiters it woke and is not left set.
  EXPECT_EQ(ev->wait(0), WaitResult::Timeout);  // taken by the waiters it woke
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(IpcTest, EventKeepsASignalNobodyWaitedFor) {
  auto autoEv = NamedEvent::open(name("auto"), false);
  ASSERT_TRUE(autoEv);
  EXPECT_EQ(autoEv->wait(0), WaitResult::Timeout);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(autoEv->wait(120), WaitResult::Timeout);
  EXPECT_GE(msSince(t0), 110);
  ASSERT_TRUE(autoEv->set());
  // A second set before any wait adds nothing: only one wait succeeds afterwards.
  ASSERT_TRUE(autoEv->set());                       // no count: still one signal
  EXPECT_EQ(autoEv->wait(0), WaitResult::Ok);
  EXPECT_EQ(autoEv->wait(0), WaitResult::Timeout);  // auto-reset: taken
  ASSERT_TRUE(autoEv->set());
  ASSERT_TRUE(autoEv->reset());
  EXPECT_EQ(autoEv->wait(0), WaitResult::Timeout);

  bool existed = false;
  auto manual = NamedEvent::open(name("manual"), true);
  // Opening an existing name with false does not change it from manual-reset, and existed reports
  // that it was already there.
  auto other = NamedEvent::open(name("manual"), false, &existed);  // the creator's mode holds
  ASSERT_TRUE(manual && other);
  EXPECT_TRUE(existed);
  ASSERT_TRUE(manual->set());
  EXPECT_EQ(other->wait(0), WaitResult::Ok);
  // The manual-reset event stays set across waits through either handle until reset is called.
  EXPECT_EQ(manual->wait(1000), WaitResult::Ok);  // stays until reset
  ASSERT_TRUE(manual->reset());
  EXPECT_EQ(other->wait(0), WaitResult::Timeout);
}

TEST_F(IpcTest, EventSurvivesAWaiterKilledWhileWaiting) {
  std::string n = name("killed");
  auto ev = NamedEvent::open(n, false);
  ASSERT_TRUE(ev);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Two rounds, so more than one waiter dies in the middle of a wait.
  for (int round = 0; round < 2; ++round) {
    pid_t child = spawn([&] {
      auto mine = NamedEvent::open(n, false);
      pid_t tid = gettid_();
      if (!mine || ::write(ready[1], &tid, sizeof tid) != sizeof tid) return 1;
      mine->wait(zvplat::kInfinite);
      return 0;
    });
    pid_t tid = 0;
    if (!zvtest::awaitReadable(ready[0])) {
      ::kill(child, SIGKILL);
      exitCode(child);
      FAIL() << "the waiting child did not start within 10 s";
    }
    ASSERT_EQ(::read(ready[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
    // The child is killed only once its thread is asleep in the wait, so it dies mid-wait.
    awaitFutexSleep(child, tid);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // The dead waiters took nothing: the signal is kept, and live waiters still wake.
  ASSERT_TRUE(ev->set());
  // With no live waiter, set keeps the signal and wait(0) takes it.
  EXPECT_EQ(ev->wait(0), WaitResult::Ok);
  WaitResult r = WaitResult::Failed;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = gettid_();
    r = ev->wait(5000);
  });
  while (!tid) ::usleep(100);
  awaitFutexSleep(::getpid(), tid);
  ASSERT_TRUE(ev->set());
  t.join();
  EXPECT_EQ(r, WaitResult::Ok);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(IpcTest, SharedMemoryIsZeroFilledOwnerOnlyAndSeenByAnotherProcess) {
  std::string n = name("table");
  bool existed = true;
  // A newly created object reports existed as false and must read as all zero bytes.
  auto shm = SharedMemory::open(n, 30408, &existed);
  ASSERT_TRUE(shm);
  EXPECT_FALSE(existed);
  ASSERT_EQ(shm->size(), 30408u);
  const auto* bytes = static_cast<const unsigned char*>(shm->data());
  size_t nonZero = 0;
  for (size_t i = 0; i < shm->size(); ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);

  struct stat st;
  // The backing file, named by the kind and name under ipcFolder, must have owner-only permissions
  // 0600.
  ASSERT_EQ(::stat((zvplat::ipcFolder() + "/" + zvplat::ipcObjectName("shm", n)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pid_t child = spawn([&] {
    bool ex = false;
    auto mine = SharedMemory::open(n, 30408, &ex);
    if (!mine || !ex) return 1;
    // Eight bytes, "written" plus its NUL, at offset 30400 fill the region exactly to its last
    // byte, 30408.
    std::memcpy(static_cast<char*>(mine->data()) + 30400, "written", 8);
    return 0;
  });
  EXPECT_EQ(exitCode(child), 0);
  // The parent sees the child's bytes through its own mapping without reopening.
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes) + 30400, "written");

  // Opening an existing object with a smaller size succeeds; a larger size or a size of 0 fails.
  EXPECT_TRUE(SharedMemory::open(n, 16));            // a smaller view of it
  EXPECT_FALSE(SharedMemory::open(n, 30408 + 1));    // larger than it is
  EXPECT_FALSE(SharedMemory::open(name("empty"), 0));
}

TEST_F(IpcTest, NamesOfAnyLengthOpen) {
  std::string base = name("long");
  // Each length from 220 to 249 opens once as new and once as existing, so whatever form
  // ipcObjectName gives a name near NAME_MAX, both opens reach the same object.
  for (size_t len = 220; len < 250; ++len) {
    std::string n = base + std::string(len - base.size(), 'x');
    // Recorded by hand because this name is not made through name().
    made_.push_back(n);
    SCOPED_TRACE(len);
    bool existed = true;
    ASSERT_TRUE(NamedMutex::open(n, &existed));
    EXPECT_FALSE(existed);
    ASSERT_TRUE(NamedMutex::open(n, &existed));
    EXPECT_TRUE(existed);
  }
}

TEST_F(IpcTest, ObjectsOpenToOthersAreRefused) {
  std::string n = name("planted");
  std::string path = zvplat::ipcFolder() + "/" + zvplat::ipcObjectName("mutex", n);
  // Plants the mutex's backing file in advance with mode 0666 and a size, so NamedMutex::open must
  // refuse it and say so in ipcFailure.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  EXPECT_FALSE(NamedMutex::open(n));
  EXPECT_NE(zvplat::ipcFailure().find("refused"), std::string::npos) << zvplat::ipcFailure();
}

// Sets XDG_RUNTIME_DIR for the life of the object (unset for null).
class RuntimeDirAs {
 public:
  explicit RuntimeDirAs(const char* value) {
    // Saves any earlier value so that the destructor can restore it, or unset the variable if
    // there was none.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) {
      old_ = v;
      had_ = true;
    }
    if (value)
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDirAs() {
    if (had_)
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The objects live in a 0700 folder under the session's runtime folder; a
// runtime folder that others could create names in is refused, not used.
TEST(IpcFolder, OnlyAPrivateRuntimeFolderIsUsed) {
  char tmpl[] = "/tmp/ipc-folder-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string root = tmpl;
  const std::string good = root + "/good", open = root + "/open", link = root + "/link", theirs = root + "/theirs";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    // Only root can hand the folder to another uid, which is why the "another account" case runs
    // only as root.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  {
    RuntimeDirAs env(good.c_str());
    std::string why;
    // A private, absolute runtime folder is used with zv-ipc appended, and opening a mutex creates
    // that folder as 0700 and its object file as 0600.
    EXPECT_EQ(zvplat::ipcFolder(&why), good + "/zv-ipc") << why;
    auto m = NamedMutex::open("folder-test");
    ASSERT_TRUE(m) << zvplat::ipcFailure();
    struct stat st;
    ASSERT_EQ(::lstat((good + "/zv-ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((good + "/zv-ipc/mutex.folder-test").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    zvplat::unlinkNamedObject("mutex", "folder-test");
    EXPECT_EQ(::rmdir((good + "/zv-ipc").c_str()), 0);  // so that nothing is found through the link
  }
  struct Case {
    std::string dir;
    const char* why;
  } refused[] = {{open, "mode 0755"}, {link, "link"}, {"relative/run", "absolute"}, {theirs, "another account"}};
  for (const auto& c : refused) {
    if (c.dir == theirs && !asRoot) continue;  // needs a folder of another uid
    SCOPED_TRACE(c.dir);
    RuntimeDirAs env(c.dir.c_str());
    std::string why;
    // A refused folder gives an empty path with the reason in why; NamedMutex::open fails with the
    // same reason in ipcFailure, and no zv-ipc is made there.
    EXPECT_EQ(zvplat::ipcFolder(&why), "");
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_FALSE(NamedMutex::open("folder-test"));
    EXPECT_NE(zvplat::ipcFailure().find(c.why), std::string::npos) << zvplat::ipcFailure();
    struct stat st;
    EXPECT_NE(::lstat((c.dir + "/zv-ipc").c_str(), &st), 0) << "a folder was made in a refused place";
  }
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Without a session folder, an account's folder in the shared /tmp that
// another account made first is refused with a message, and never used.
TEST(IpcFolder, AFolderMadeFirstByAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  // The uids come from the pid so that parallel runs differ: pid 12345 gives victim 62345 and
  // other 62346.
  const uid_t victim = 60000 + static_cast<uid_t>(::getpid() % 5000), other = victim + 1;
  const std::string home = "/tmp/zv-" + std::to_string(victim);
  struct stat st;
  // If the victim has a session folder, ipcFolder would use it instead of /tmp, so the test is
  // skipped.
  if (::lstat(("/run/user/" + std::to_string(victim)).c_str(), &st) == 0)
    GTEST_SKIP() << "uid " << victim << " has a session folder";
  // Runs fn in a forked child with XDG_RUNTIME_DIR unset and with its gid and uid switched to uid;
  // exit code 90 means the switch failed.
  auto as = [](uid_t uid, const std::function<int()>& fn) {
    return exitCode(spawn([&] {
      RuntimeDirAs env(nullptr);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
      return fn();
    }));
  };
  std::string cleanup = "rm -rf '" + home + "'";
  ASSERT_EQ(std::system(cleanup.c_str()), 0);
  // The other account makes the victim's /tmp folder first.
  ASSERT_EQ(as(other, [&] { return ::mkdir(home.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  // 1: opened anyway; 2: no reason given.
  EXPECT_EQ(as(victim,
               [&] {
                 if (NamedMutex::open("planted-test")) return 1;
                 const std::string& why = zvplat::ipcFailure();
                 return why.find(home) != std::string::npos && why.find("another account") != std::string::npos
                            ? 0
                            : 2;
               }),
            0);
  ASSERT_EQ(::lstat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  // The planted folder keeps its owner, and nothing was made inside it.
  EXPECT_NE(::lstat((home + "/zv-ipc").c_str(), &st), 0);

  // Once it is gone, the account makes its own and uses it.
  ASSERT_EQ(std::system(cleanup.c_str()), 0);
  EXPECT_EQ(as(victim, [&] { return NamedMutex::open("planted-test") ? 0 : 1; }), 0);
  // After cleanup the victim makes the folder itself, so its mutex file belongs to the victim.
  ASSERT_EQ(::lstat((home + "/zv-ipc/mutex.planted-test").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, victim);
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
