// The per-key named mutex: the transaction lock of HID and mass-storage keys,
// shared by every process of the user. A process keeps one cell per kind and
// slot; the handle in a cell outlives the connections that use it.
#pragma once

#include <cstdint>
#include <string>

#include "LinkryContext.h"

namespace linkry {

// "Global\Vorsan" + the device path with every '\' as '$', at most 259
// characters. (Long names are hashed by the platform's object naming.)
std::string GetDeviceMutexName(const char* devicePath);

// The process-wide cell of a kind and slot (0 to 3 each).
DeviceMutexCell& deviceMutexCell(int kind, int slot);

// Opens or creates the mutex of devicePath into cell (kept when it already
// holds that mutex). 0 or 0x2000000D.
uint32_t openDeviceMutex(const char* devicePath, DeviceMutexCell& cell);

}  // namespace linkry
