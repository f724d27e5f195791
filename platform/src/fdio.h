// Descriptor helpers shared by the platform's own sources (not installed).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zvplat {
namespace detail {

// Owns a descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads to the end of the file, appending to out: 0, or the error of the
// read that failed (out keeps what came before it).
template <typename Out>
int readAllInto(int fd, Out& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.insert(out.end(), buf, buf + n);
  }
}

// Writes all len bytes, however the kernel splits the writes: 0, or the
// error (EIO for a write that wrote nothing).
int writeAll(int fd, const void* data, size_t len);

}  // namespace detail
}  // namespace zvplat
