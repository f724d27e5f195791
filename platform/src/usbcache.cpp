#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "zvplat/changewatch.h"
#include "zvplat/devices.h"
#include "zvplat/noticerun.h"
#include "zvplat/settings.h"

namespace zvplat {

namespace {

constexpr const char* kRealSysfs = "/sys";

// The kernel's uevents (the messages udev hears), not waited for: read when
// a listing is asked for.
class UeventSocket {
 public:
  ~UeventSocket() { close(); }
  // True when events came since the last call, or when it cannot tell.
  bool pending() {
    if (fd_ >= 0 && pid_ != ::getpid()) close();  // a child made by fork opens its own
    if (fd_ < 0 && !open()) return true;
    bool any = false;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) any = true;  // overrun (ENOBUFS): events were lost
      break;
    }
    return any;
  }
  bool open() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own events
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    pid_ = ::getpid();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

struct UsbCache {
  UsbCache() { ChangeWatch::get(); }
  ~UsbCache() { ChangeWatch::get().forget(this); }

  std::mutex mu;
  bool valid = false;
  bool watched = false;  // the folder watch of root stands
  std::string root;
  std::vector<UsbDeviceInfo> devices;
  std::atomic<bool> changed{false};
  UeventSocket uevents;
  std::function<bool()> testSource;
};

UsbCache& cache() {
  static UsbCache c;
  return c;
}

}  // namespace

void setUsbChangeSource(std::function<bool()> source) {
  UsbCache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.testSource = std::move(source);
  c.valid = false;
}

std::vector<UsbDeviceInfo> presentUsbDevices() {
  UsbCache& c = cache();
  std::string root = platformSettings().get("sysfs_root");
  std::lock_guard<std::mutex> g(c.mu);
  bool real = root == kRealSysfs;
  bool stale = !c.valid || root != c.root;
  if (c.testSource) {
    stale = c.testSource() || stale;
  } else if (real) {
    stale = c.uevents.pending() || stale;  // opened before the first walk, so nothing is missed
  } else if (c.watched && ChangeWatch::get().usable()) {
    deliverChangeNotices();
    stale = c.changed.exchange(false) || stale;
  } else {
    stale = true;
  }
  if (!stale) return c.devices;

  // Watches first, then the walk: a change during the walk shows next time.
  std::function<void(const std::string&)> beforeRead;
  if (!c.testSource && !real) {
    c.changed.store(false);
    std::string folder = root + "/bus/usb/devices";
    c.watched = ChangeWatch::get().watch(&c, &c.changed, {{folder, true, "", true}});
    if (c.watched)
      beforeRead = [&c](const std::string& dir) {
        if (!ChangeWatch::get().add(&c, &c.changed, {dir, true, "", true})) c.watched = false;
      };
  } else {
    ChangeWatch::get().forget(&c);
    c.watched = false;
  }
  c.devices = listUsbDevicesUnder(root, beforeRead);
  c.root = root;
  c.valid = true;
  return c.devices;
}

}  // namespace zvplat
