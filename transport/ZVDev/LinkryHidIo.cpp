/*
 * Routes hidraw access through a swappable table whose default calls the operating system and
 * waits with a timed poll before each read.
 */
#include "ZVDev/LinkryHidIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace linkry {

namespace {

// O_CLOEXEC keeps the node from being inherited by child processes.
int osOpen(const char* node, int flags) { return ::open(node, flags | O_CLOEXEC); }
int osClose(int fd) { return ::close(fd); }
int osIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
ssize_t osRead(int fd, void* buf, size_t len, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  // Restarted after signals; any other poll error returns -1 with poll's errno.
  while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  // poll gives 0 on time-out, and ETIMEDOUT lets readReport tell a time-out apart from a read
  // error.
  if (n == 0) errno = ETIMEDOUT;
  if (n <= 0) return -1;
  return ::read(fd, buf, len);
}
ssize_t osWrite(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

const HidIo kOsIo = {osOpen, osClose, osIoctl, osRead, osWrite};
std::atomic<const HidIo*> g_io{&kOsIo};

}  // namespace

const HidIo& hidIo() { return *g_io.load(); }

void setHidIo(const HidIo* io) { g_io.store(io ? io : &kOsIo); }

}  // namespace linkry
