// A scripted key for the card commands: a table of expected command APDUs
// and the answers (or transport failures) to give them, in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosTransport.h"
#include "simcard/hex.h"

namespace testcard {

inline std::vector<uint8_t> Hex(const std::string& s) { return simcard::FromHex(s); }
inline std::string ToHex(const std::vector<uint8_t>& v) { return simcard::ToHex(v, " "); }

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

class ScriptedCard {
 public:
  // Expect cmd (hex) and answer with data (hex) and status word sw.
  ScriptedCard& on(const std::string& cmd, const std::string& data, uint32_t sw) {
    steps_.push_back({Hex(cmd), Hex(data), sw, 0, false});
    return *this;
  }
  ScriptedCard& onBytes(const std::string& cmd, std::vector<uint8_t> data, uint32_t sw) {
    steps_.push_back({Hex(cmd), std::move(data), sw, 0, false});
    return *this;
  }
  // Accept any command (its bytes are pinned elsewhere) and answer sw.
  ScriptedCard& any(uint32_t sw) {
    steps_.push_back({{}, {}, sw, 0, true});
    return *this;
  }
  // Expect cmd and fail the exchange with transport code rc.
  ScriptedCard& fail(const std::string& cmd, uint32_t rc) {
    steps_.push_back({Hex(cmd), {}, 0, rc, false});
    return *this;
  }
  const std::vector<std::vector<uint8_t>>& sent() const { return sent_; }

  // The chip serial the transport reports, or the failure it gives.
  std::vector<uint8_t> serial = Hex("56 53 00 00 00 00 00 01");
  uint32_t serialRc = 0;
  std::vector<uint8_t> atr = Hex("3B 9F 95 81 31 FE 9F 80 41 56 53 49 4D 01 56 53 00 00 00 00 00 01 00");
  static uint32_t Atr(void* hDev, uint8_t* out, int32_t* len) {
    auto* self = static_cast<ScriptedCard*>(hDev);
    if (*len < static_cast<int32_t>(self->atr.size())) return 0x10000007;
    std::memcpy(out, self->atr.data(), self->atr.size());
    *len = static_cast<int32_t>(self->atr.size());
    return 0;
  }
  static uint32_t Serial(void* hDev, uint8_t* out) {
    auto* self = static_cast<ScriptedCard*>(hDev);
    if (self->serialRc) return self->serialRc;
    std::memcpy(out, self->serial.data(), 8);
    return 0;
  }
  bool done() const { return steps_.empty(); }

  static uint32_t Transmit(void* hDev, const uint8_t* cmd, int32_t n, uint8_t* ret, int32_t* retLen, int32_t* sw) {
    auto* self = static_cast<ScriptedCard*>(hDev);
    std::vector<uint8_t> got(cmd, cmd + n);
    self->sent_.push_back(got);
    if (self->steps_.empty()) {
      ADD_FAILURE() << "unexpected command " << ToHex(got);
      return 0x10000026;
    }
    Step s = self->steps_.front();
    self->steps_.pop_front();
    if (!s.anyCommand) {
      EXPECT_EQ(ToHex(s.expect), ToHex(got));
    }
    if (s.rc) return s.rc;
    if (s.data.size() > static_cast<size_t>(*retLen)) return 0x10000007;
    if (ret && !s.data.empty()) std::memcpy(ret, s.data.data(), s.data.size());
    *retLen = static_cast<int32_t>(s.data.size());
    *sw = static_cast<int32_t>(s.sw);
    return 0;
  }

 private:
  struct Step {
    std::vector<uint8_t> expect, data;
    uint32_t sw, rc;
    bool anyCommand;
  };
  std::deque<Step> steps_;
  std::vector<std::vector<uint8_t>> sent_;
};

// Installs a transmit function and default transfer sizes for one test.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CosTransport t;
    t.DMTransmit = &ScriptedCard::Transmit;
    t.DMGetSerialNum = &ScriptedCard::Serial;
    t.DMGetATR = &ScriptedCard::Atr;
    cosapi::SetTransport(t);
    MaxSendLen = kDefaultTransferLen;
    MaxRecvLen = kDefaultTransferLen;
  }
  void TearDown() override {
    EXPECT_TRUE(card.done()) << "commands of the script were not sent";
    cosapi::SetTransport(CosTransport{});
    MaxSendLen = kDefaultTransferLen;
    MaxRecvLen = kDefaultTransferLen;
  }
  void* h() { return &card; }
  ScriptedCard card;
};

}  // namespace testcard
