/*
 * Maps reader names to a device kind and slot, and builds names from them. kindOfName finds the
 * kind by prefix, after which slotOfName parses the single digit following that prefix;
 * makeSlotName writes the reverse.
 */
#include "LinkryKinds.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace linkry {

const char* const kKindPrefix[kKindCount] = {"Vorsan Demlon UDISK ", "Vorsan Demlon HID ", "VorSan CCIDKey ",
                                             "Vorsan Demlon "};
const char* const kKindLogName[kKindCount] = {"DEVICETYPE_UDISK", "DEVICETYPE_HID", "DEVICETYPE_CCID",
                                              "DEVICETYPE_PCSC"};
const char* const kFixedReaderNames[kFixedNameCount] = {
    "Vorsan Demlon 0",       "Vorsan Demlon 1",       "Vorsan Demlon HID 0", "Vorsan Demlon HID 1",
    "Vorsan Demlon UDISK 0", "Vorsan Demlon UDISK 1", "VorSan CCIDKey 0",    "VorSan CCIDKey 1"};

// The first prefix that matches wins, so the order of kKindPrefix decides between overlapping
// prefixes.
int kindOfName(const char* name) {
  if (!name) return -1;
  for (int k = 0; k < kKindCount; ++k)
    if (std::strncmp(name, kKindPrefix[k], std::strlen(kKindPrefix[k])) == 0) return k;
  return -1;
}

int slotOfName(const char* name, int kind) {
  if (!name || kind < 0 || kind >= kKindCount) return -1;
  // The name must already carry the kind's prefix, as kindOfName checks; the prefix plus "2" gives
  // 2, while plus "12" or "2x" gives -1.
  const char* rest = name + std::strlen(kKindPrefix[kind]);
  if (rest[0] < '0' || rest[0] >= '0' + MAX_DEVICE_NUM || rest[1] != '\0') return -1;
  return rest[0] - '0';
}

void makeSlotName(char* out, int kind, int slot) {
  // The name is truncated to kSlotNameLen bytes, terminator included.
  std::snprintf(out, kSlotNameLen, "%s%d", kKindPrefix[kind], slot);
}

bool sameText(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

}  // namespace linkry
