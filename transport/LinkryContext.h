// The device context behind the opaque handle of a connection, and the seven
// operations of a device kind.
#pragma once

#include <cstdint>
#include <memory>

#include "ZVIPC/ShmContext.h"

namespace zvplat {
class NamedMutex;
}

namespace linkry {

struct DMDeviceContext;

struct KindOps {
  uint32_t (*connect)(const char* name, DMDeviceContext* ctx);
  uint32_t (*disconnect)(DMDeviceContext* ctx);
  uint32_t (*transmit)(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                       int* answerLen, int* cosState);
  uint32_t (*begin)(DMDeviceContext* ctx);
  uint32_t (*end)(DMDeviceContext* ctx);
  uint32_t (*reset)(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
  uint32_t (*getAtr)(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
};

// A cell of the process-wide table of per-device mutexes (one per kind and slot).
using DeviceMutexCell = std::unique_ptr<zvplat::NamedMutex>;

constexpr int kMaxFeatureCaps = 45;

struct HidReportInfo {
  int featureReportSize = 0;
  uint8_t reportIds[kMaxFeatureCaps] = {};
  int reportSizes[kMaxFeatureCaps] = {};
  int count = 0;
  bool numbered = false;  // the device's reports carry report ids
};

struct DMDeviceContext {
  const char* devInfo = nullptr;  // points at devicePath
  int hDevCopy = -1;
  KindOps ops{};
  DMShareDevRecord record{};
  HidReportInfo hid;
  DeviceMutexCell* mutexCell = nullptr;
  int hDevHandle = -1;  // device file (HID and mass storage)
  intptr_t hCardHandle = 0;
  intptr_t hCardContext = 0;
  int hEvent = -1;
  int inputReportLen = 0;
  int outputReportLen = 0;
  char devicePath[kDevicePathLen] = {};
  char slotName[kSlotNameLen] = {};
};

}  // namespace linkry
