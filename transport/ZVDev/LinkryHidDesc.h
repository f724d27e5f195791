// What the HID channel needs from a report descriptor: the byte lengths of
// the input, output and feature reports (with the report-id byte, as the
// capabilities give them) and the feature value capabilities (report id and
// report count of each feature main item, in descriptor order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "LinkryContext.h"

namespace linkry {

struct HidCaps {
  int inputReportLen = 0;
  int outputReportLen = 0;
  HidReportInfo feature;  // featureReportSize, ids, counts, numbered
};

// false for a descriptor that is cut short or nests pushes too deep.
bool ParseReportDescriptor(const uint8_t* desc, size_t len, HidCaps& caps);

}  // namespace linkry
