// The slot table shared by every process of the user: its byte layout is read
// by other processes and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linkry {

enum DeviceKind : int32_t { DEVICETYPE_UDISK = 0, DEVICETYPE_HID = 1, DEVICETYPE_CCID = 2, DEVICETYPE_PCSC = 3 };
constexpr int kKindCount = 4;
constexpr int MAX_DEVICE_NUM = 4;  // slots per kind
constexpr int kSlotCount = kKindCount * MAX_DEVICE_NUM;
constexpr size_t kSlotNameLen = 32;
constexpr size_t kDevicePathLen = 260;

// One slot (1,856 bytes). A slot is present when its device path is not empty.
struct DMShareDevRecord {
  uint8_t reserved0[8];
  int32_t kind;
  char slotName[kSlotNameLen];
  char devicePath[kDevicePathLen];
  char instanceId[kDevicePathLen];
  uint8_t reserved1[652];
  uint8_t preserved[640];  // kept by the HID and mass-storage refreshes
};

// The table (30,408 bytes). Records are kind-major: index = kind * 4 + slot.
struct ShmContext {
  int32_t bIsDirty;
  int32_t initialised;
  uint8_t reserved0[8];
  DMShareDevRecord records[kSlotCount];
  uint8_t reserved1[136];
  int32_t scardServiceRunning;
  uint8_t reserved2[556];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared table holds little-endian integers");
static_assert(sizeof(DMShareDevRecord) == 1856);
static_assert(offsetof(DMShareDevRecord, kind) == 8);
static_assert(offsetof(DMShareDevRecord, slotName) == 12);
static_assert(offsetof(DMShareDevRecord, devicePath) == 44);
static_assert(offsetof(DMShareDevRecord, instanceId) == 304);
static_assert(offsetof(DMShareDevRecord, reserved1) == 564);
static_assert(offsetof(DMShareDevRecord, preserved) == 1216);
static_assert(sizeof(ShmContext) == 30408);
static_assert(offsetof(ShmContext, initialised) == 4);
static_assert(offsetof(ShmContext, records) == 16);
static_assert(offsetof(ShmContext, records) + 1 * 4 * sizeof(DMShareDevRecord) == 16 + 7424);
static_assert(offsetof(ShmContext, reserved1) == 29712);
static_assert(offsetof(ShmContext, scardServiceRunning) == 29848);
static_assert(offsetof(ShmContext, reserved2) == 29852);

inline int recordIndex(int kind, int slot) { return kind * MAX_DEVICE_NUM + slot; }

}  // namespace linkry
