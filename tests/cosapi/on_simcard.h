// A test whose card commands go to a simulated key in this process.
#pragma once

#include <gtest/gtest.h>

#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosTransport.h"
#include "simcard/card.h"

namespace testcard {

class OnSimCard : public ::testing::Test {
 protected:
  void SetUp() override {
    CosTransport t;
    t.DMTransmit = &simcard_transmit;
    t.DMGetSerialNum = &simcard_get_serial;
    t.DMGetATR = &simcard_get_atr;
    cosapi::SetTransport(t);
    MaxSendLen = MaxRecvLen = kDefaultTransferLen;
  }
  void TearDown() override { cosapi::SetTransport(CosTransport{}); }
  simcard::SimCard key;
};

}  // namespace testcard
