// Any bytes as the key-type ini file: read it as the middleware does at its
// first binding step (log switched on), then match the key types against a
// present USB device. The libraries it names are never loaded here.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DemlonSkfInit.h"
#include "zvplat/devices.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_ini, g_logFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = zvtest::fuzzDir();
  std::string logDir = zvtest::logFolderSwitchedOn("ZVCorvantLog.cfg");
  zvplat::writeFakeUsbDevice(dir + "/sys", "1-1", 0x565a, 0x5301, "FUZZ0001");
  zvtest::usePlatformSettings("log_dir=" + logDir + "\nsysfs_root=" + dir + "/sys\n");
  zvtest::writeText(dir + "/midvale.conf", "103=fuzz-keytypes.ini\nini_dir=" + dir + "\n");
  ::setenv("MIDVALE_SETTINGS", (dir + "/midvale.conf").c_str(), 1);
  g_ini = dir + "/fuzz-keytypes.ini";
  g_logFile = logDir + "/Midvale.log";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  if (++runs % 256 == 0) ::unlink(g_logFile.c_str());
  if (!zvtest::writeBytes(g_ini, data, size)) return 0;
  zvskf::ResetKeyTypes();
  check(zvskf::LoadInit() == 0);
  uint32_t n = zvskf::KeyTypeCount();
  check(n <= zvskf::kSlotCount);
  for (uint32_t i = 0; i < n; ++i) {
    const zvskf::KeyInfoEntry* e = zvskf::KeyTypeEntry(i);
    check(e && e->index == i + 1);
    check(::strnlen(e->pid, sizeof e->pid) < sizeof e->pid && ::strnlen(e->vid, sizeof e->vid) < sizeof e->vid);
    check(::strnlen(e->path, sizeof e->path) < sizeof e->path);
    if (e->usable) check(e->path[0] == '/');
  }
  uint32_t type = zvskf::GetKeyType();
  check(type == zvskf::kNoKeyType || (type >= 1 && type <= n && zvskf::KeyTypeEntry(type - 1)->usable));
  return 0;
}
