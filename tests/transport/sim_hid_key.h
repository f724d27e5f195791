// A simulated HID key behind the transport's hidraw table. It decodes the
// report framing on its own (interrupt reports with their checksum, or one
// feature report), answers through respond, and keeps every report it got.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "ZVDev/LinkryHidIo.h"

namespace linkry_test {

class SimHidKey {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr const char* kNode = "/sim/hidraw0";

  // No feature reports: interrupt framing. Otherwise feature reports with ids
  // 1, 2, ... and these byte counts.
  explicit SimHidKey(std::vector<int> featureCounts = {});
  ~SimHidKey();

  // Answer data + SW for a command APDU (default: 90 00).
  std::function<Bytes(const Bytes&)> respond;
  Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  uint8_t resetStatus = 0;
  // Changes the input reports of an answer before they are read.
  std::function<void(std::vector<Bytes>&)> mangle;

  std::vector<Bytes> written;               // interrupt reports as written (65 bytes)
  std::vector<std::pair<int, Bytes>> setFeatures;  // (length, bytes) of each HIDIOCSFEATURE
  std::vector<int> getFeatureIds;           // id asked by each HIDIOCGFEATURE
  std::vector<Bytes> commands;              // decoded commands ("RESET" as A0)
  bool badChecksum = false;                 // a command arrived with a wrong checksum
  int opens = 0;

  static SimHidKey* current;

 private:
  Bytes descriptor() const;
  void onOutput(const Bytes& report);
  Bytes answerBody(const Bytes& cmd, bool reset);
  std::vector<int> counts_;
  std::deque<Bytes> input_;  // 64-byte input reports
  Bytes feature_;            // pending feature answer (without id byte)
  Bytes partial_;            // command being gathered
  size_t expect_ = 0;
  linkry::HidIo io_{};
};

}  // namespace linkry_test
