/*
 * Walks a HID report descriptor item by item, tracking the global report size, count and id, with
 * a push/pop stack bounded at kMaxPush. Each input, output and feature main item adds its bits to
 * a per-id total, and feature items are also recorded in descriptor order. For each kind, the
 * largest total in bytes plus an id byte becomes that kind's report length.
 */
#include "ZVDev/LinkryHidDesc.h"

#include <map>
#include <vector>

namespace linkry {

namespace {

struct Globals {
  uint32_t reportSize = 0, reportCount = 0, reportId = 0;
};

enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kFeature = 0xB };
constexpr int kMaxPush = 8;

// Example: one id with an 8-bit size and a count of 64 totals 512 bits, or 64 bytes, giving 65; an
// empty map gives 0.
int bytesOf(const std::map<uint32_t, uint64_t>& bits) {
  uint64_t most = 0;
  for (const auto& [id, b] : bits) most = std::max(most, (b + 7) / 8);
  return bits.empty() ? 0 : int(std::min<uint64_t>(most + 1, 1u << 20));
}

}  // namespace

bool ParseReportDescriptor(const uint8_t* desc, size_t len, HidCaps& caps) {
  caps = HidCaps{};
  Globals g;
  std::vector<Globals> stack;
  std::map<uint32_t, uint64_t> bits[3];  // input, output, feature: bits per report id
  for (size_t i = 0; i < len;) {
    uint8_t prefix = desc[i];
    if (prefix == 0xFE) {  // long item
      if (i + 2 >= len) return false;
      // A long item is skipped by its data size byte plus its 3 header bytes.
      i += 3 + desc[i + 1];
      continue;
    }
    // Size code 3 means four data bytes, and the value is assembled little-endian.
    size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > len) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < size; ++k) v |= uint32_t(desc[i + 1 + k]) << (8 * k);
    uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
    if (type == 1) {  // global
      switch (tag) {
        case 0x7: g.reportSize = v; break;
        case 0x8:
          g.reportId = v;
          // Any report id item marks the device as one that numbers its reports.
          caps.feature.numbered = true;
          break;
        case 0x9: g.reportCount = v; break;
        case 0xA:
          if (stack.size() >= kMaxPush) return false;
          stack.push_back(g);
          break;
        case 0xB:
          if (stack.empty()) return false;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == 0 && (tag == kInput || tag == kOutput || tag == kFeature)) {
      int which = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
      bits[which][g.reportId] += uint64_t(g.reportSize) * g.reportCount;
      if (tag == kFeature && caps.feature.count < kMaxFeatureCaps) {
        caps.feature.reportIds[caps.feature.count] = uint8_t(g.reportId);
        // Stored in whole bytes without the id byte, capped at 1<<20; items beyond kMaxFeatureCaps
        // still count toward the totals.
        caps.feature.reportSizes[caps.feature.count] = int(std::min<uint64_t>(uint64_t(g.reportSize) * g.reportCount / 8, 1u << 20));
        ++caps.feature.count;
      }
    }
    i += 1 + size;
  }
  caps.inputReportLen = bytesOf(bits[0]);
  caps.outputReportLen = bytesOf(bits[1]);
  caps.feature.featureReportSize = bytesOf(bits[2]);
  return true;
}

}  // namespace linkry
