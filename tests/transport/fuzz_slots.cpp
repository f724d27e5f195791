// Any bytes in the shared slot table, as another process of the user may
// leave it: every record is read the way the transport reads it and its texts
// are used as a connection uses them (device node lookup, the key's mutex
// name). Input: the table's first bytes (flags, then records from UDISK
// slot 0 on); the rest of the table is zero.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "LinkryContext.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ZVDev/LinkryUdisk.h"
#include "ZVIPC/ShmTable.h"
#include "ZVIPC/ZVDevice.h"
#include "ZVIPC/ZVIpc.h"
#include "zvplat/ipc.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int fakeOpen(const char*, int) { return 3; }
int fakeClose(int) { return 0; }
int fakeIoctl(int, unsigned long, void*) { return -1; }
const linkry::DeviceIo kIo = {fakeOpen, fakeIoctl, fakeClose};

void removeObjects() {
  for (const char* n : {"DMCOMMAND_SHARE_MEM_V2_x64", "DMCOMMAND_SHARE_MEM_V2_x64_SYNC"})
    zvplat::unlinkNamedObject("shm", linkry::objectName(n));
  zvplat::unlinkNamedObject("mutex", linkry::objectName("DMCOMMAND_SHARE_MEM_MUTEX_V2"));
  zvplat::unlinkNamedObject("event", linkry::objectName("DMCOMMAND_SHARE_EVENT60006"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = zvtest::fuzzDir();
  zvtest::usePlatformSettings("sysfs_root=" + dir + "/sys\ndev_root=" + dir + "/dev\n");
  // A table of this process's own, never the user's.
  linkry::setObjectNameSuffix(".fuzz" + std::to_string(::getpid()));
  if (linkry::InitShareMemory()) std::abort();
  std::atexit(removeObjects);
  linkry::setDeviceIo(&kIo);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linkry::ShmContext* table = linkry::shmContext();
  std::memset(table, 0, sizeof *table);
  std::memcpy(table, data, std::min(size, sizeof *table));

  linkry::ShmContext copy;
  check(linkry::readTable(copy) == 0);
  for (int kind = 0; kind < linkry::kKindCount; ++kind) {
    for (int slot = 0; slot < linkry::MAX_DEVICE_NUM; ++slot) {
      // On the heap and of its exact size, so that a text read past its record is caught.
      auto record = std::make_unique<linkry::DMShareDevRecord>();
      if (linkry::readRecord(kind, slot, *record) != 0) __builtin_trap();
      if (!record->devicePath[0]) continue;
      std::string name = linkry::GetDeviceMutexName(record->devicePath);
      check(name.size() <= 259);
      linkry::DMDeviceContext ctx;
      ctx.record = *record;
      ctx.ops = linkry::udiskOps();
      if (ctx.ops.connect(ctx.record.slotName, &ctx) == 0) ctx.ops.disconnect(&ctx);
    }
  }
  check(linkry::readRecord(linkry::kKindCount, 0, copy.records[0]) != 0);
  return 0;
}
