#include "zvplat/appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvplat {

namespace {

bool sameFile(const struct stat& st, unsigned long long dev, unsigned long long ino) {
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Puts newFd behind the number *slot (taking the number on first use).
int install(std::atomic<int>& slot, int newFd) {
  int fd = slot.load(std::memory_order_acquire);
  if (fd < 0) {
    slot.store(newFd, std::memory_order_release);
    return newFd;
  }
  if (::dup3(newFd, fd, O_CLOEXEC) < 0) {
    ::close(newFd);
    return -1;
  }
  ::close(newFd);
  return fd;
}

}  // namespace

// Static owners may be used by other static objects' destructors after this
// one ran: from then on entries are dropped. The descriptor stays open, so a
// late writer never writes to a number given to something else.
AppendFile::~AppendFile() {
  std::lock_guard<std::mutex> g(mu_);
  gone_.store(true);
  target_.store(nullptr);
  targets_.clear();
}

void AppendFile::publish(std::unique_ptr<Target> t) {
  target_.store(t.get(), std::memory_order_release);
  if (t) targets_.push_back(std::move(t));
}

int AppendFile::reopen(const std::string& path, long long* size) {
  std::lock_guard<std::mutex> g(mu_);
  if (gone_.load()) return -1;
  struct stat st {};
  // Another thread may have opened it meanwhile.
  const Target* t = target_.load(std::memory_order_acquire);
  if (t && t->path == path && ::lstat(path.c_str(), &st) == 0 && sameFile(st, t->dev, t->ino)) {
    *size = static_cast<long long>(st.st_size);
    return fd_.load(std::memory_order_acquire);
  }
  int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (nfd < 0) return -1;
  if (::fstat(nfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(nfd);
    return -1;
  }
  int fd = install(fd_, nfd);
  if (fd < 0) return -1;
  publish(std::unique_ptr<Target>(new Target{path, static_cast<unsigned long long>(st.st_dev),
                                             static_cast<unsigned long long>(st.st_ino)}));
  *size = static_cast<long long>(st.st_size);
  return fd;
}

long long AppendFile::append(const std::string& path, const char* data, size_t size) {
  if (gone_.load(std::memory_order_acquire)) return -1;
  const Target* t = target_.load(std::memory_order_acquire);
  struct stat st {};
  long long before = 0;
  int fd;
  if (t && t->path == path && ::lstat(path.c_str(), &st) == 0 && sameFile(st, t->dev, t->ino)) {
    fd = fd_.load(std::memory_order_acquire);
    before = static_cast<long long>(st.st_size);
  } else {
    fd = reopen(path, &before);
  }
  if (fd < 0) return -1;
  ssize_t n = ::write(fd, data, size);
  return n < 0 ? -1 : before + n;
}

void AppendFile::rotateIfFull(const std::string& path, long long maxSize) {
  if (maxSize <= 0) return;
  std::lock_guard<std::mutex> g(mu_);
  const Target* t = target_.load(std::memory_order_acquire);
  if (!t || t->path != path) return;
  struct stat open {}, now {};
  if (::fstat(fd_.load(std::memory_order_acquire), &open) != 0 || open.st_size < maxSize) return;
  // Renamed already (by this process or another one sharing the file).
  if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, static_cast<unsigned long long>(open.st_dev),
                                                      static_cast<unsigned long long>(open.st_ino)))
    return;
  ::rename(path.c_str(), (path + ".1").c_str());
}

void AppendFile::release() {
  std::lock_guard<std::mutex> g(mu_);
  if (!target_.load(std::memory_order_acquire)) return;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || install(fd_, null) < 0) return;
  publish(nullptr);
}

}  // namespace zvplat
