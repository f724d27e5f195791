#include "zvplat/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "zvplat/files.h"
#include "zvplat/hex.h"

#include "fdio.h"

namespace zvplat {

namespace {

// ---- names ----------------------------------------------------------------

bool plainChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

void appendEncoded(std::string& out, const std::string& text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (plainChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, &c, 1);
    }
  }
}

std::string sha256Hex(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return hex(md, sizeof md, HexCase::kLower);
}

// ---- the folder --------------------------------------------------------------

constexpr const char* kFolderName = "zv-ipc";

// Why the calling thread's last open failed, for the caller's log.
thread_local std::string t_failure;

bool fail(int err, const std::string& why) {
  t_failure = why;
  errno = err;
  return false;
}

using detail::Fd;

// The user's folder of objects, opened without following a link and checked
// again on the descriptor, so that the folder checked is the one used.
int openFolder() {
  std::string why;
  std::string dir = ipcFolder(&why);
  if (dir.empty()) {
    fail(EACCES, why);
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail(errno, dir + ": " + std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    fail(EACCES, dir + ": not a private folder of this user");
    return -1;
  }
  return fd;
}

// ---- time -----------------------------------------------------------------

timespec deadlineAfter(int ms) {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool passed(const timespec& deadline) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// ---- the shared file --------------------------------------------------------

constexpr uint32_t kMagicMutex = 0x5a564d58;  // "ZVMX"
constexpr uint32_t kMagicEvent = 0x5a564556;  // "ZVEV"
constexpr uint32_t kMagicShm = 0x5a56534d;    // "ZVSM"
constexpr int kPublishWaitMs = 2000;

// Header at offset 0 of every object. `ready` is stored last by the creator.
struct alignas(64) ObjectHeader {
  std::atomic<uint32_t> ready;
  uint32_t reserved;
  uint64_t dataSize;  // bytes after the header
};
static_assert(sizeof(ObjectHeader) == 64, "header keeps the object 64-byte aligned");

struct MutexShared {
  ObjectHeader h;
  pthread_mutex_t mu;
};

struct EventShared {
  ObjectHeader h;
  pthread_mutex_t mu;  // guards signaled; never held while sleeping
  uint32_t manualReset;
  uint32_t signaled;
  std::atomic<uint32_t> generation;  // futex word: bumped by every set()
};

struct Mapping {
  void* base = nullptr;
  size_t length = 0;
  bool created = false;
};

// Opens or creates the object file in the user's folder and maps `length`
// bytes of it. A new file is sized (zero-filled), handed to init, then
// published; an existing one is checked and waited for until its creator
// published it.
template <typename Init>
bool openObject(const std::string& fileName, uint32_t magic, size_t length, Mapping& m, Init init,
                dev_t* devOut = nullptr, ino_t* inoOut = nullptr) {
  Fd dir(openFolder());
  if (dir.fd < 0) return false;
  const char* name = fileName.c_str();
  int fd = ::openat(dir.fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return fail(errno, fileName + ": " + std::strerror(errno));
    fd = ::openat(dir.fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno, fileName + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(errno, fileName + ": " + std::strerror(errno));
  }
  if (created) {
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      int err = errno;
      ::close(fd);
      ::unlinkat(dir.fd, name, 0);
      return fail(err, fileName + ": " + std::strerror(err));
    }
  } else {
    // Someone else's object under our name, or one opened up to others: refuse.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(fd);
      return fail(EACCES, fileName + ": not a private object of this user, refused");
    }
    // The creator sizes the file right after creating it; wait for that. A
    // sized file shorter than asked for is an object of another size.
    timespec deadline = deadlineAfter(kPublishWaitMs);
    while (static_cast<size_t>(st.st_size) < length) {
      bool bad = st.st_size != 0 || passed(deadline);
      if (!bad) {
        ::usleep(1000);
        bad = ::fstat(fd, &st) != 0;
      }
      if (bad) {
        ::close(fd);
        return fail(EINVAL, fileName + ": an object of another size");
      }
    }
  }
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) {
    int err = errno;
    if (created) ::unlinkat(dir.fd, name, 0);
    return fail(err, fileName + ": " + std::strerror(err));
  }
  auto* h = static_cast<ObjectHeader*>(base);
  if (created) {
    h->dataSize = length - sizeof(ObjectHeader);
    if (!init(base)) {
      ::munmap(base, length);
      ::unlinkat(dir.fd, name, 0);
      return fail(EINVAL, fileName + ": cannot set up the object");
    }
    h->ready.store(magic, std::memory_order_release);
  } else {
    timespec deadline = deadlineAfter(kPublishWaitMs);
    while (h->ready.load(std::memory_order_acquire) != magic) {
      if (passed(deadline)) {
        ::munmap(base, length);
        return fail(ETIMEDOUT, fileName + ": never published by its creator");
      }
      ::usleep(1000);
    }
  }
  m.base = base;
  m.length = length;
  m.created = created;
  if (devOut) *devOut = st.st_dev;
  if (inoOut) *inoOut = st.st_ino;
  return true;
}

bool initRobustMutex(pthread_mutex_t* mu, bool recursive) {
  pthread_mutexattr_t a;
  if (::pthread_mutexattr_init(&a) != 0) return false;
  bool ok = ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            ::pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL) == 0 &&
            ::pthread_mutex_init(mu, &a) == 0;
  ::pthread_mutexattr_destroy(&a);
  return ok;
}

// Takes a robust mutex; an owner that died hands it over as Abandoned (made
// consistent again, and held by the caller).
WaitResult lockRobust(pthread_mutex_t* mu, int timeoutMs) {
  int rc;
  if (timeoutMs < 0) {
    rc = ::pthread_mutex_lock(mu);
  } else if (timeoutMs == 0) {
    rc = ::pthread_mutex_trylock(mu);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    timespec deadline = deadlineAfter(timeoutMs);
    rc = ::pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      return WaitResult::Ok;
    case EOWNERDEAD:
      return ::pthread_mutex_consistent(mu) == 0 ? WaitResult::Abandoned : WaitResult::Failed;
    case ETIMEDOUT:
      return WaitResult::Timeout;
    default:
      return WaitResult::Failed;
  }
}

// Mutexes and events are mapped once per process and kept: a robust mutex a
// thread holds is linked into that thread's robust list by its address, which
// must stay valid until the thread releases it or ends. Keyed by the file's
// identity, so a removed and re-created object gets a fresh mapping.
std::mutex gMapMu;
std::map<std::pair<dev_t, ino_t>, void*> gMapped;

template <typename Init>
void* openKept(const std::string& shmName, uint32_t magic, size_t length, bool* existed, Init init) {
  Mapping m;
  dev_t dev = 0;
  ino_t ino = 0;
  std::lock_guard<std::mutex> lk(gMapMu);
  if (!openObject(shmName, magic, length, m, init, &dev, &ino)) return nullptr;
  if (existed) *existed = !m.created;
  auto it = gMapped.find({dev, ino});
  if (it != gMapped.end()) {
    ::munmap(m.base, m.length);
    return it->second;
  }
  gMapped[{dev, ino}] = m.base;
  return m.base;
}

// ---- futex ------------------------------------------------------------------

// Sleeps while *word == expected, until woken or the monotonic deadline (null: none).
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word is a plain 32-bit word");

}  // namespace

std::string ipcObjectName(const std::string& kind, const std::string& name) {
  std::string prefix;
  appendEncoded(prefix, kind);
  prefix += '.';
  std::string full = prefix;
  appendEncoded(full, name);
  if (full.size() <= NAME_MAX) return full;
  return prefix + "+" + sha256Hex(name);
}

std::string ipcFolder(std::string* error) {
  std::string base = privateRuntimeDir(error);
  if (base.empty()) return "";
  std::string dir = base + "/" + kFolderName;
  return makePrivateFolder(dir, error) == 0 ? dir : std::string();
}

const std::string& ipcFailure() { return t_failure; }

void unlinkNamedObject(const std::string& kind, const std::string& name) {
  Fd dir(openFolder());
  if (dir.fd >= 0) ::unlinkat(dir.fd, ipcObjectName(kind, name).c_str(), 0);
}

// ---- NamedMutex -------------------------------------------------------------

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, bool* existed) {
  void* base = openKept(ipcObjectName("mutex", name), kMagicMutex, sizeof(MutexShared), existed, [](void* p) {
    return initRobustMutex(&static_cast<MutexShared*>(p)->mu, true);
  });
  if (!base) return nullptr;
  std::unique_ptr<NamedMutex> m(new NamedMutex());
  m->name_ = name;
  m->shared_ = base;
  return m;
}

NamedMutex::~NamedMutex() = default;

WaitResult NamedMutex::lock(int timeoutMs) {
  return lockRobust(&static_cast<MutexShared*>(shared_)->mu, timeoutMs);
}

bool NamedMutex::unlock() {
  return ::pthread_mutex_unlock(&static_cast<MutexShared*>(shared_)->mu) == 0;
}

// ---- NamedEvent -------------------------------------------------------------
//
// set() raises `signaled`, bumps the generation and wakes every sleeper on it.
// A waiter returns at once when `signaled` is up (taking it, if auto-reset);
// otherwise it sleeps on the generation it saw. A woken auto-reset waiter takes
// the signal only when no later set() came after the one that woke it, so a
// signal is never lost, also when every waiter it was meant for has died. The
// sleep is a futex on the shared word rather than a process-shared condition
// variable: a waiter killed inside pthread_cond_wait leaves the condition
// variable's group counts behind and the next broadcast blocks for ever.

namespace {
struct EventLock {
  explicit EventLock(EventShared* e) : e_(e) { ok_ = lockRobust(&e->mu, kInfinite) != WaitResult::Failed; }
  ~EventLock() {
    if (ok_) ::pthread_mutex_unlock(&e_->mu);
  }
  EventShared* e_;
  bool ok_;
};
}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, bool manualReset, bool* existed) {
  void* base =
      openKept(ipcObjectName("event", name), kMagicEvent, sizeof(EventShared), existed, [manualReset](void* p) {
        auto* e = static_cast<EventShared*>(p);
        e->manualReset = manualReset ? 1 : 0;
        return initRobustMutex(&e->mu, false);
      });
  if (!base) return nullptr;
  std::unique_ptr<NamedEvent> ev(new NamedEvent());
  ev->name_ = name;
  ev->shared_ = base;
  return ev;
}

NamedEvent::~NamedEvent() = default;

bool NamedEvent::set() {
  auto* e = static_cast<EventShared*>(shared_);
  {
    EventLock lk(e);
    if (!lk.ok_) return false;
    e->signaled = 1;
    e->generation.fetch_add(1, std::memory_order_release);
  }
  futexWakeAll(&e->generation);
  return true;
}

bool NamedEvent::reset() {
  auto* e = static_cast<EventShared*>(shared_);
  EventLock lk(e);
  if (!lk.ok_) return false;
  e->signaled = 0;
  return true;
}

WaitResult NamedEvent::wait(int timeoutMs) {
  auto* e = static_cast<EventShared*>(shared_);
  uint32_t seen;
  {
    EventLock lk(e);
    if (!lk.ok_) return WaitResult::Failed;
    if (e->signaled) {
      if (!e->manualReset) e->signaled = 0;
      return WaitResult::Ok;
    }
    seen = e->generation.load(std::memory_order_acquire);
  }
  timespec deadline{};
  if (timeoutMs >= 0) deadline = deadlineAfter(timeoutMs);
  while (e->generation.load(std::memory_order_acquire) == seen) {
    if (timeoutMs >= 0 && passed(deadline)) return WaitResult::Timeout;
    futexWait(&e->generation, seen, timeoutMs >= 0 ? &deadline : nullptr);
  }
  EventLock lk(e);
  if (!lk.ok_) return WaitResult::Failed;
  if (!e->manualReset && e->generation.load(std::memory_order_relaxed) == seen + 1) e->signaled = 0;
  return WaitResult::Ok;
}

// ---- SharedMemory -----------------------------------------------------------

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& name, size_t size, bool* existed) {
  if (size == 0 || size > SIZE_MAX - sizeof(ObjectHeader)) return nullptr;
  std::string shmName = ipcObjectName("shm", name);
  Mapping m;
  // An existing object keeps its size; asking for more than it has fails.
  size_t length = sizeof(ObjectHeader) + size;
  if (!openObject(shmName, kMagicShm, length, m, [](void*) { return true; })) return nullptr;
  auto* h = static_cast<ObjectHeader*>(m.base);
  if (h->dataSize < size) {
    ::munmap(m.base, m.length);
    return nullptr;
  }
  if (existed) *existed = !m.created;
  std::unique_ptr<SharedMemory> s(new SharedMemory());
  s->name_ = name;
  s->data_ = static_cast<char*>(m.base) + sizeof(ObjectHeader);
  s->size_ = size;
  return s;
}

SharedMemory::~SharedMemory() {
  if (data_) ::munmap(static_cast<char*>(data_) - sizeof(ObjectHeader), sizeof(ObjectHeader) + size_);
}

}  // namespace zvplat
