// The PC/SC channel against a scripted pcsclite: framing by protocol, buffer
// sizes, the lost-data retry and the reconnect after a failed status query.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "LinkryStatus.h"
#include "ZVDev/LinkryCcid.h"
#include "fake_pcsc.h"

using namespace linkry;
using linkry_test::FakePcsc;
using Bytes = std::vector<uint8_t>;

namespace {

class CcidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcsc.cards = {"Vorsan Demlon 00 00"};
    ctx.record.kind = DEVICETYPE_PCSC;
    std::strcpy(ctx.record.devicePath, "Vorsan Demlon 00 00");
    ASSERT_EQ(DMConnectDev_CCID("Vorsan Demlon 0", &ctx), 0u);
    EXPECT_EQ(pcsc.connectedReader, "Vorsan Demlon 00 00");
  }
  void TearDown() override {
    EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
    EXPECT_EQ(ctx.hCardHandle, 0);
    EXPECT_EQ(ctx.hCardContext, 0);
  }
  uint32_t transmit(const Bytes& cmd, int cap, Bytes& out, int* sw) {
    out.assign(size_t(std::max(cap, 0)), 0xEE);
    int len = cap;
    uint32_t rc = DMTransmit_CCID(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, sw);
    out.resize(size_t(std::max(0, std::min(len, cap))));
    lastLen = len;
    return rc;
  }
  FakePcsc pcsc;
  DMDeviceContext ctx;
  int lastLen = 0;
};

TEST_F(CcidTest, FramingFollowsTheProtocol) {
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    DWORD protocol;
    Bytes wire;    // what the reader gets
    Bytes answer;  // what it gives back
  } cases[] = {
      {SCARD_PROTOCOL_T1, {0x00, 0x00, 0x84, 0x00, 0x00, 0x08}, {0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}},
      {SCARD_PROTOCOL_T0, challenge, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}},
  };
  for (const auto& c : cases) {
    pcsc.protocol = c.protocol;
    pcsc.sent.clear();
    pcsc.onTransmit = [&](const Bytes&, Bytes& a) {
      a = c.answer;
      return SCARD_S_SUCCESS;
    };
    Bytes out;
    int sw = 0;
    ASSERT_EQ(transmit(challenge, 256, out, &sw), 0u) << c.protocol;
    EXPECT_EQ(pcsc.sent, std::vector<Bytes>{c.wire});
    EXPECT_EQ(out, data);
    EXPECT_EQ(sw, 0x9000);
  }
}

TEST_F(CcidTest, AnswerLengthsAndBuffers) {
  Bytes out;
  int sw = 0;
  // A large capacity grows the receive buffer; an absurd one stays bounded.
  EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 2000, out, &sw), 0u);
  int huge = INT_MAX, hugeSw = 0;
  uint8_t one[1];
  EXPECT_EQ(DMTransmit_CCID(&ctx, one, 1, nullptr, &huge, &hugeSw), 0u);
  ASSERT_EQ(pcsc.recvOffered.size(), 2u);
  EXPECT_EQ(pcsc.recvOffered[0], 2009u);
  EXPECT_EQ(pcsc.recvOffered[1], DWORD(MAX_BUFFER_SIZE_EXTENDED + 9));

  // An answer too short for its framing and a status word is refused; one
  // just long enough is the status word alone. Data longer than the caller's
  // buffer, even by one byte, gives the needed length and nothing copied.
  struct Answer {
    DWORD protocol;
    Bytes answer;
    int cap;
    uint32_t rc;
    int len;
  } answers[] = {
      {SCARD_PROTOCOL_T1, {0x00, 0x00, 0x90}, 256, ZVC_ANSWER_LENGTH_ERR, 256},
      {SCARD_PROTOCOL_T1, {0x00, 0x00, 0x62, 0x83}, 256, 0u, 0},
      {SCARD_PROTOCOL_T0, {0x90}, 256, ZVC_ANSWER_LENGTH_ERR, 256},
      {SCARD_PROTOCOL_T0, {0x62, 0x83}, 256, 0u, 0},
      {SCARD_PROTOCOL_T1, {0x00, 0x00, 1, 2, 3, 4, 0x62, 0x83}, 3, ZVC_BUFFER_TOO_SMALL, 4},
      {SCARD_PROTOCOL_T1, {0x00, 0x00, 1, 2, 3, 4, 0x62, 0x83}, 4, 0u, 4},
      {SCARD_PROTOCOL_T0, {1, 2, 3, 4, 0x62, 0x83}, 3, ZVC_BUFFER_TOO_SMALL, 4},
      {SCARD_PROTOCOL_T0, {1, 2, 3, 4, 0x62, 0x83}, 4, 0u, 4},
  };
  for (const Answer& c : answers) {
    SCOPED_TRACE(testing::Message() << "T=" << (c.protocol == SCARD_PROTOCOL_T1) << " answer of " << c.answer.size()
                                    << ", buffer " << c.cap);
    pcsc.protocol = c.protocol;
    pcsc.onTransmit = [&](const Bytes&, Bytes& a) {
      a = c.answer;
      return SCARD_S_SUCCESS;
    };
    sw = -1;
    EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x04}, c.cap, out, &sw), c.rc);
    EXPECT_EQ(lastLen, c.len);
    if (c.rc == 0u) {
      EXPECT_EQ(out, Bytes(c.answer.end() - 2 - c.len, c.answer.end() - 2));
      EXPECT_EQ(sw, 0x6283);
    } else {
      EXPECT_EQ(out, Bytes(size_t(std::min(c.cap, c.len)), 0xEE));
    }
  }
  pcsc.protocol = SCARD_PROTOCOL_T1;
  // Lengths from the caller are checked before anything is allocated or sent.
  int negative = -1;
  size_t before = pcsc.sent.size();
  EXPECT_EQ(DMTransmit_CCID(&ctx, one, 1, nullptr, &negative, &sw), 87u);
  EXPECT_EQ(DMTransmit_CCID(&ctx, one, -5, nullptr, &huge, &sw), 87u);
  EXPECT_EQ(pcsc.sent.size(), before);
}

TEST_F(CcidTest, LostDataIsSentAgainAtMostFiveTimes) {
  struct Case {
    int lost;
    uint32_t rc;
    size_t sends;
  } cases[] = {{5, 0u, 6}, {6, ZVC_SCARD_TRANSMIT_ERR, 6}, {0, 0u, 1}};
  for (const auto& c : cases) {
    pcsc.sent.clear();
    pcsc.transmitRv.assign(size_t(c.lost), SCARD_E_COMM_DATA_LOST);
    Bytes out;
    int sw = 0;
    EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 256, out, &sw), c.rc) << c.lost;
    EXPECT_EQ(pcsc.sent.size(), c.sends) << c.lost;
    pcsc.transmitRv.clear();
  }
  // Other failures are not repeated.
  pcsc.sent.clear();
  pcsc.transmitRv = {SCARD_E_NOT_TRANSACTED};
  Bytes out;
  int sw = 0;
  EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 256, out, &sw), ZVC_SCARD_TRANSMIT_ERR);
  EXPECT_EQ(pcsc.sent.size(), 1u);
}

TEST_F(CcidTest, ResetCardIsTakenBackBeforeSending) {
  pcsc.calls.clear();
  pcsc.statusRv = {SCARD_W_RESET_CARD};
  Bytes out;
  int sw = 0;
  ASSERT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 256, out, &sw), 0u);
  EXPECT_EQ(pcsc.calls, (std::vector<std::string>{"status", "reconnect:" + std::to_string(SCARD_RESET_CARD),
                                                  "status", "transmit"}));
  // A handle flagged between the status query and the send (key put back, reset,
  // powered down) is taken back once and the command sent again.
  for (LONG flagged : {SCARD_W_REMOVED_CARD, SCARD_W_RESET_CARD, SCARD_W_UNPOWERED_CARD}) {
    pcsc.calls.clear();
    pcsc.transmitRv = {flagged};
    EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 256, out, &sw), 0u) << std::hex << flagged;
    EXPECT_EQ(pcsc.calls, (std::vector<std::string>{"status", "transmit", "reconnect:" + std::to_string(SCARD_RESET_CARD),
                                                    "status", "transmit"}));
  }
  pcsc.transmitRv = {SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD};
  EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, 256, out, &sw), ZVC_SCARD_TRANSMIT_ERR);
  pcsc.transmitRv.clear();
  // The warm reset is a reconnect with a reset; the ATR follows.
  pcsc.calls.clear();
  uint8_t atr[48];
  int atrLen = 0;
  ASSERT_EQ(DMReset_CCID(&ctx, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), pcsc.atr);
  EXPECT_EQ(pcsc.calls, (std::vector<std::string>{"reconnect:" + std::to_string(SCARD_RESET_CARD), "status"}));
  // A transaction on a card another application reset takes the card back first.
  pcsc.calls.clear();
  pcsc.beginRv = {SCARD_W_RESET_CARD};
  ASSERT_EQ(DMBeginTransaction_CCID(&ctx), 0u);
  EXPECT_EQ(pcsc.calls,
            (std::vector<std::string>{"begin", "reconnect:" + std::to_string(SCARD_LEAVE_CARD), "begin"}));
  EXPECT_EQ(DMEndTransaction_CCID(&ctx), 0u);
}

TEST(CcidConnect, OnlyReadersOfTheKind) {
  FakePcsc pcsc;
  pcsc.cards = {"/dev/sg0"};
  DMDeviceContext ctx;
  ctx.record.kind = DEVICETYPE_PCSC;
  std::strcpy(ctx.record.devicePath, "/dev/sg0");
  EXPECT_EQ(DMConnectDev_CCID("Vorsan Demlon 0", &ctx), 87u);
  std::strcpy(ctx.record.devicePath, "Vorsan Demlon 00 01");  // no card
  EXPECT_EQ(DMConnectDev_CCID("Vorsan Demlon 1", &ctx), ZVC_SCARD_CONNECT_ERR);
  EXPECT_EQ(ctx.hCardContext, 0);
  pcsc.establishRv = SCARD_E_NO_SERVICE;
  EXPECT_EQ(DMConnectDev_CCID("Vorsan Demlon 1", &ctx), ZVC_SCARD_CONTEXT_ERR);
}

}  // namespace
