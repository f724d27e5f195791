/*
 * Turns the notices of one process-wide inotify instance into flags that owners check. Owners
 * register paths with watch, which replaces their earlier set, or with add. Each path becomes a
 * subscription holding the watch descriptor, the owner's flag and, for a folder, the entry name to
 * filter on. deliver looks without blocking and lets drain read every pending notice under the
 * mutex, setting each matching flag. The mutex guards the subscription list; the descriptor is
 * atomic so the fork handler and the destructor can close it.
 */
#include "zvplat/changewatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zvplat {

namespace {

// Every watch gets these: a file deleted or moved away leaves its owner's view stale.
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// IN_ONLYDIR makes the watch fail when a folder item is not a directory.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;


}  // namespace

ChangeWatch& ChangeWatch::get() {
  static ChangeWatch w;
  return w;
}

ChangeWatch::ChangeWatch() {
  fd_.store(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // A child made by fork shares the instance with its parent, and its reads
  // would take the parent's notices: the child does without.
  ::pthread_atfork(nullptr, nullptr, [] {
    int fd = ChangeWatch::get().fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  });
}

ChangeWatch::~ChangeWatch() {
  std::lock_guard<std::mutex> g(mu_);
  gone_.store(true);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  subs_.clear();
}

void ChangeWatch::deliver() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  struct pollfd pf {fd, POLLIN, 0};
  if (::poll(&pf, 1, 0) > 0) {
    drain();
  } else if (draining_.load()) {
    std::lock_guard<std::mutex> g(mu_);  // another caller is handing the notices out: wait for it
  }
}

bool ChangeWatch::addLocked(const void* owner, std::atomic<bool>* changed, const Item& item) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  // Masks add up: owners that share a file or folder each get what they asked for.
  uint32_t mask = kSelfEvents | IN_MASK_ADD | (item.folder ? kEntryEvents : 0) | (item.contents ? kContentEvents : 0);
  int wd = ::inotify_add_watch(fd, item.path.c_str(), mask);
  if (wd < 0) return false;
  // The entry stays empty for a file item, so every notice on its descriptor counts.
  subs_.push_back(Sub{wd, owner, changed, item.folder ? item.entry : std::string()});
  return true;
}

bool ChangeWatch::watch(const void* owner, std::atomic<bool>* changed, const std::vector<Item>& items) {
  std::lock_guard<std::mutex> g(mu_);
  if (gone_.load()) return false;
  dropLocked(owner);
  for (const Item& item : items) {
    // A failed optional item is skipped; a failed required one removes everything this owner had,
    // so it never keeps a partial set.
    if (!addLocked(owner, changed, item) && item.required) {
      dropLocked(owner);
      return false;
    }
  }
  return true;
}

bool ChangeWatch::add(const void* owner, std::atomic<bool>* changed, const Item& item) {
  std::lock_guard<std::mutex> g(mu_);
  return !gone_.load() && addLocked(owner, changed, item);
}

bool ChangeWatch::watching(const void* owner) {
  std::lock_guard<std::mutex> g(mu_);
  return !gone_.load() && std::any_of(subs_.begin(), subs_.end(), [owner](const Sub& s) { return s.owner == owner; });
}

void ChangeWatch::forget(const void* owner) {
  std::lock_guard<std::mutex> g(mu_);
  if (!gone_.load()) dropLocked(owner);
}

void ChangeWatch::dropLocked(const void* owner) {
  int fd = fd_.load(std::memory_order_acquire);
  // Walks backwards so erasing skips nothing. The kernel gives one descriptor per inode, so the
  // watch is removed only when no other owner still uses it.
  for (size_t i = subs_.size(); i-- > 0;) {
    if (subs_[i].owner != owner) continue;
    int wd = subs_[i].wd;
    subs_.erase(subs_.begin() + static_cast<std::ptrdiff_t>(i));
    bool shared = std::any_of(subs_.begin(), subs_.end(), [wd](const Sub& s) { return s.wd == wd; });
    if (!shared && fd >= 0) ::inotify_rm_watch(fd, wd);
  }
}

void ChangeWatch::drain() {
  std::lock_guard<std::mutex> g(mu_);
  if (gone_.load()) return;
  draining_.store(true);
  alignas(struct inotify_event) char buf[4096];
  int fd = fd_.load(std::memory_order_acquire);
  for (;;) {
    ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Stops once the rest is shorter than a header.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      for (const Sub& s : subs_) {
        // A queue overflow marks every owner. A notice naming an entry of a folder counts only for
        // the subscription filtering on that name; one on the folder itself counts for all of
        // them.
        bool mine = (ev->mask & IN_Q_OVERFLOW) ||
                    (s.wd == ev->wd && (s.entry.empty() || ev->len == 0 || s.entry == ev->name));
        if (mine) s.changed->store(true);
      }
      if (ev->mask & IN_IGNORED)  // the kernel dropped the watch (its file is gone)
        subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [ev](const Sub& s) { return s.wd == ev->wd; }),
                    subs_.end());
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  draining_.store(false);
}

}  // namespace zvplat
