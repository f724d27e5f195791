// The hidraw calls of the HID channel, through one table so that tests can put
// a simulated HID key behind it. hidraw conventions: a write starts with the
// report id (0 when the device numbers no reports); a read of an input report
// of an unnumbered device returns the report without an id byte; feature
// reports go through HIDIOCSFEATURE / HIDIOCGFEATURE with the id in byte 0.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace linkry {

struct HidIo {
  int (*open)(const char* node, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  // Waits up to timeoutMs for an input report; -1 with errno ETIMEDOUT on time-out.
  ssize_t (*read)(int fd, void* buf, size_t len, int timeoutMs);
  ssize_t (*write)(int fd, const void* buf, size_t len);
};

const HidIo& hidIo();
// Replaces the table; null restores the operating system's (tests).
void setHidIo(const HidIo* io);

}  // namespace linkry
