#include "ZVIPC/ZVDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>

#include "zvplat/devices.h"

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
  for (auto list : {zvplat::listScsiGenericInterfaces, zvplat::listHidInterfaces})
    for (const auto& itf : list())
      if (::strcasecmp(itf.devicePath.c_str(), devicePath.c_str()) == 0) return itf.node;
  return {};
}

uint32_t ZV_Device_Create(const char* devicePath, int* fd) {
  *fd = -1;
  std::string node = devicePath ? deviceNodeOf(devicePath) : std::string();
  int d = node.empty() ? -1 : deviceIo().open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (d < 0) {
    ZVLOG(zvlog::E, ZVC_CREATE_FILE_ERR, "CreateFile ERR %s errno=%d", devicePath ? devicePath : "", errno);
    return ZVC_CREATE_FILE_ERR;
  }
  *fd = d;
  return kOk;
}

void ZV_Device_Destroy(int* fd) {
  if (*fd >= 0) deviceIo().close(*fd);
  *fd = -1;
}

}  // namespace linkry
