// Report descriptors come from the device: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>

#include "ZVDev/LinkryHidDesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linkry::HidCaps caps;
  if (linkry::ParseReportDescriptor(data, size, caps)) {
    if (caps.feature.count < 0 || caps.feature.count > linkry::kMaxFeatureCaps) __builtin_trap();
  }
  return 0;
}
