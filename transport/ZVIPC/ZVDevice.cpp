/*
 * Opens key device nodes through a replaceable table of open, ioctl and close, which by default
 * forwards to POSIX. keyNodeOf resolves a slot-table device path to a node, either as given or by
 * searching the platform's SCSI generic and HID interface lists. It accepts only numbered hidraw
 * or sg nodes directly in the dev_root folder, and ZV_Device_Create opens nothing else.
 */
#include "ZVIPC/ZVDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>

#include "zvplat/devices.h"
#include "zvplat/settings.h"

#include "LinkryStatus.h"
#include "zvlog.h"

namespace linkry {

namespace {

int osOpen(const char* node, int flags) { return ::open(node, flags); }
int osIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int osClose(int fd) { return ::close(fd); }

const DeviceIo kOsIo = {osOpen, osIoctl, osClose};
const DeviceIo* g_io = &kOsIo;

}  // namespace

const DeviceIo& deviceIo() { return *g_io; }

void setDeviceIo(const DeviceIo* io) { g_io = io ? io : &kOsIo; }

std::string deviceNodeOf(const std::string& devicePath) {
  if (devicePath.empty()) return {};
  if (devicePath[0] == '/') return devicePath;
  // SCSI generic interfaces are searched before HID ones, compared without case; the first match
  // wins.
  for (auto list : {zvplat::listScsiGenericInterfaces, zvplat::listHidInterfaces})
    for (const auto& itf : list())
      if (::strcasecmp(itf.devicePath.c_str(), devicePath.c_str()) == 0) return itf.node;
  return {};
}

std::string keyNodeOf(const std::string& devicePath) {
  std::string node = deviceNodeOf(devicePath);
  size_t slash = node.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = node.substr(0, slash), name = node.substr(slash + 1);
  std::string root = zvplat::platformSettings().get("dev_root");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  size_t digits = name.find_first_of("0123456789");
  std::string stem = digits == std::string::npos ? name : name.substr(0, digits);
  // The digits must run to the end of the name: "sg12" and "hidraw0" pass, while "sg1a" and a bare
  // "sg" do not.
  bool numbered = digits != std::string::npos && name.find_first_not_of("0123456789", digits) == std::string::npos;
  if (dir != root || !numbered || (stem != "hidraw" && stem != "sg")) {
    ZVLOG(zvlog::E, 0, "not a key's device node: %s", node.c_str());
    return {};
  }
  return node;
}

uint32_t ZV_Device_Create(const char* devicePath, int* fd) {
  *fd = -1;
  std::string node = devicePath ? keyNodeOf(devicePath) : std::string();
  int d = node.empty() ? -1 : deviceIo().open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (d < 0) {
    ZVLOG(zvlog::E, ZVC_CREATE_FILE_ERR, "CreateFile ERR %s errno=%d", devicePath ? devicePath : "", errno);
    return ZVC_CREATE_FILE_ERR;
  }
  *fd = d;
  return kOk;
}

void ZV_Device_Destroy(int* fd) {
  // A negative descriptor is not closed, so calling this twice is harmless.
  if (*fd >= 0) deviceIo().close(*fd);
  *fd = -1;
}

}  // namespace linkry
