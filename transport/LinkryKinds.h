// Device kinds and the names of their slots: the kind's prefix followed by
// the slot number as one decimal digit ("Vorsan Demlon HID 0").
#pragma once

#include <cstddef>

#include "ZVIPC/ShmContext.h"

namespace linkry {

// Indexed by kind. The kind-3 prefix begins the kind-0 and kind-1 prefixes,
// so it is tried last.
extern const char* const kKindPrefix[kKindCount];
extern const char* const kKindLogName[kKindCount];

// The eight names DMListReaders gives, in order (also the change registry's).
constexpr int kFixedNameCount = 8;
extern const char* const kFixedReaderNames[kFixedNameCount];

enum : int { NWE_DEVICE_INSERT = 1, NWE_DEVICE_REMOVE = 2, KX_STATE_EMPTY = 16, KX_STATE_PRESENT = 32 };

// The kind whose prefix begins name (tried in the order 0, 1, 2, 3); -1 for none.
int kindOfName(const char* name);
// The slot number after the kind's prefix: exactly one digit 0 to 3, else -1.
int slotOfName(const char* name, int kind);
// "<prefix><slot>" into out (kSlotNameLen bytes).
void makeSlotName(char* out, int kind, int slot);

// Case-insensitive equality of two zero-terminated texts.
bool sameText(const char* a, const char* b);

}  // namespace linkry
