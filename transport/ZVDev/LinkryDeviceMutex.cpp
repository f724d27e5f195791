#include "ZVDev/LinkryDeviceMutex.h"

#include <mutex>
#include <vector>

#include "LinkryStatus.h"
#include "ZVIPC/ZVIpc.h"

namespace linkry {

namespace {

constexpr size_t kMaxNameChars = 259;

struct CellTable {
  std::mutex guard;
  DeviceMutexCell cells[kKindCount][MAX_DEVICE_NUM];
  // Replaced handles stay alive: another thread may still be in a transaction
  // on the key that left the slot.
  std::vector<DeviceMutexCell> retired;
};

CellTable& table() {
  static CellTable* t = new CellTable;  // lives as long as the process
  return *t;
}

}  // namespace

std::string GetDeviceMutexName(const char* devicePath) {
  std::string name = "Global\\Vorsan";
  for (const char* p = devicePath; p && *p; ++p) name += *p == '\\' ? '$' : *p;
  if (name.size() > kMaxNameChars) name.resize(kMaxNameChars);
  return name;
}

DeviceMutexCell& deviceMutexCell(int kind, int slot) { return table().cells[kind][slot]; }

uint32_t openDeviceMutex(const char* devicePath, DeviceMutexCell& cell) {
  std::string name = GetDeviceMutexName(devicePath);
  CellTable& t = table();
  std::lock_guard<std::mutex> g(t.guard);
  if (cell && cell->name() == objectName(name)) return kOk;
  ZVMutex m;
  if (uint32_t rc = ZV_Mutex_Create(name, m)) return rc;
  if (cell) t.retired.push_back(std::move(cell));
  cell = std::move(m);
  return kOk;
}

}  // namespace linkry
