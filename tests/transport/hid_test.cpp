// The HID channel against a simulated HID key: report framing byte by byte,
// answers across reports, checksums, feature report choice and the reset.
#include <gtest/gtest.h>

#include <cstring>

#include "LinkryStatus.h"
#include "ZVDev/LinkryHid.h"
#include "ZVDev/LinkryHidDesc.h"
#include "sim_hid_key.h"
#include "test_env.h"

using namespace linkry;
using linkry_test::SimHidKey;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes counting(size_t n, uint8_t from = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

uint8_t xorOf(const Bytes& b) {
  uint8_t x = 0;
  for (uint8_t v : b) x ^= v;
  return x;
}

class HidTest : public ::testing::Test {
 protected:
  void connect(SimHidKey& key) {
    (void)key;
    linkry_test::writeFile(env.root / "zv.conf", "dev_root=/sim\n");
    std::strcpy(ctx.record.devicePath, SimHidKey::kNode);
    ASSERT_EQ(DMConnectDev_HID("Vorsan Demlon HID 0", &ctx), 0u);
  }
  uint32_t transmit(const Bytes& cmd, int cap, Bytes& out, int* sw) {
    out.assign(size_t(cap), 0xEE);
    int len = cap;
    uint32_t rc = DMTransmit_HID(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, sw);
    lastLen = len;
    out.resize(size_t(std::min(len, cap)));
    return rc;
  }
  linkry_test::TempEnv env;
  DMDeviceContext ctx;
  int lastLen = 0;
};

TEST_F(HidTest, InterruptReportsOfACommand) {
  SimHidKey key;
  connect(key);
  EXPECT_EQ(ctx.hid.featureReportSize, 0);
  EXPECT_EQ(ctx.inputReportLen, 65);
  // A five-byte command, every byte of its one report.
  Bytes out;
  int sw = 0;
  const Bytes cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(transmit(cmd, 64, out, &sw), 0u);
  Bytes first(65, 0);
  Bytes head = {0x00, 0xA1, 0x00, 0x06, 0x00, 0x84, 0x00, 0x00, 0x08, 0x8C};
  std::copy(head.begin(), head.end(), first.begin());
  ASSERT_EQ(key.written.size(), 1u);
  EXPECT_EQ(key.written[0], first);

  // Where the checksum lands as commands grow.
  struct Case {
    size_t len;
    size_t reports;
    size_t sumReport, sumByte;
  } cases[] = {{60, 1, 0, 64}, {61, 2, 1, 1}, {124, 2, 1, 64}, {125, 3, 2, 1}, {249, 4, 3, 61}};
  for (const auto& c : cases) {
    key.written.clear();
    Bytes big = counting(c.len);
    ASSERT_EQ(transmit(big, 64, out, &sw), 0u) << c.len;
    ASSERT_EQ(key.written.size(), c.reports) << c.len;
    EXPECT_EQ(key.written[0][1], 0xA1);
    EXPECT_EQ(key.written[0][2] * 256 + key.written[0][3], int(c.len + 1));
    EXPECT_EQ(key.written[c.sumReport][c.sumByte], xorOf(big)) << c.len;
    for (size_t i = c.sumByte + 1; i < 65; ++i) EXPECT_EQ(key.written[c.sumReport][i], 0) << c.len << " byte " << i;
    for (const auto& r : key.written) EXPECT_EQ(r[0], 0);  // report id
    EXPECT_EQ(key.commands.back(), big);
  }
  EXPECT_FALSE(key.badChecksum);
}

TEST_F(HidTest, AnswersAcrossInputReports) {
  SimHidKey key;
  connect(key);
  // P = data + SW + checksum: 58 data bytes fill the first report exactly (P = 61).
  Bytes data;
  for (size_t dataLen : {size_t(0), size_t(58), size_t(59), size_t(300)}) {
    data = counting(dataLen, 7);
    key.respond = [&](const Bytes&) {
      Bytes a = data;
      a.push_back(0x6A);
      a.push_back(0x82);
      return a;
    };
    size_t before = key.written.size();
    Bytes out;
    int sw = 0;
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 1600, out, &sw), 0u) << dataLen;
    EXPECT_EQ(out, data);
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(key.written.size(), before + 1);
  }
  // Too small a buffer, by much or by one: the needed length, nothing copied.
  Bytes out;
  int sw = 0;
  for (int cap : {100, 299}) {
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, cap, out, &sw), ZVC_BUFFER_TOO_SMALL) << cap;
    EXPECT_EQ(lastLen, 300);
    EXPECT_EQ(out, Bytes(size_t(cap), 0xEE));
  }
  // A buffer of the answer's length exactly takes it.
  ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 300, out, &sw), 0u);
  EXPECT_EQ(out, data);
  // A flipped bit anywhere in the answer is caught by the checksum.
  for (size_t at : {size_t(0), size_t(3), size_t(63), size_t(64 + 5), size_t(4 * 64 + 10)}) {
    key.mangle = [at](std::vector<Bytes>& reports) { reports[at / 64][at % 64] ^= 0x10; };
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 1600, out, &sw), ZVC_HID_CHECKSUM_ERR) << at;
  }
  key.mangle = nullptr;
  key.respond = [](const Bytes&) { return Bytes{0x90}; };  // P = 2: no status word
  EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 64, out, &sw), ZVC_ANSWER_LENGTH_ERR);
}

TEST_F(HidTest, ResetOverInterruptReports) {
  SimHidKey key;
  connect(key);
  uint8_t atr[48];
  int atrLen = 0;
  ASSERT_EQ(DMReset_HID(&ctx, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), key.atr);
  Bytes reset(65, 0);
  reset[1] = 0xA0;
  EXPECT_EQ(key.written.back(), reset);
  // Any command beginning A0 goes out as the reset.
  Bytes out;
  int sw = 0;
  ASSERT_EQ(transmit({0xA0, 0x11, 0x22}, 48, out, &sw), 0u);
  EXPECT_EQ(key.written.back(), reset);
  EXPECT_EQ(out, key.atr);
  EXPECT_EQ(sw, 0x9000);
  key.resetStatus = 1;
  EXPECT_EQ(DMReset_HID(&ctx, atr, &atrLen), ZVC_RESET_REFUSED);
}

TEST_F(HidTest, FeatureReportOfTheSmallestFittingSize) {
  SimHidKey key({8, 64, 128, 256});
  connect(key);
  EXPECT_EQ(ctx.hid.featureReportSize, 257);
  ASSERT_EQ(ctx.hid.count, 4);
  int maxSend = 0, maxRecv = 0;
  hidMaxTransmitLen(&ctx, &maxSend, &maxRecv);
  EXPECT_EQ(maxSend, 224);
  EXPECT_EQ(maxRecv, 224);
  // The key answers the command's last bytes backwards (at most 200).
  auto reply = [](const Bytes& c) { return Bytes(c.rbegin(), c.rbegin() + long(std::min<size_t>(c.size(), 200))); };
  key.respond = [&](const Bytes& c) {
    Bytes a = reply(c);
    a.push_back(0x90);
    a.push_back(0x00);
    return a;
  };
  struct Case {
    size_t len;
    int id, written;
  } cases[] = {{40, 2, 65}, {61, 2, 65}, {62, 3, 129}, {100, 3, 129}, {126, 4, 257}, {252, 4, 257}};
  for (const auto& c : cases) {
    Bytes cmd = counting(c.len), out;
    int sw = 0;
    ASSERT_EQ(transmit(cmd, 256, out, &sw), 0u) << c.len;
    const auto& [len, report] = key.setFeatures.back();
    EXPECT_EQ(len, c.written) << c.len;
    EXPECT_EQ(report[0], c.id) << c.len;
    EXPECT_EQ(report[1], 0xA1);
    EXPECT_EQ(report[2] * 256 + report[3], int(c.len));
    EXPECT_EQ(Bytes(report.begin() + 4, report.begin() + 4 + long(c.len)), cmd);
    EXPECT_EQ(key.getFeatureIds.back(), 4);
    EXPECT_EQ(out, reply(cmd));
    EXPECT_EQ(sw, 0x9000);
  }
  size_t sets = key.setFeatures.size();
  Bytes out;
  int sw = 0;
  EXPECT_EQ(transmit(counting(253), 256, out, &sw), ZVC_BUFFER_TOO_SMALL);  // F - 4 bytes
  EXPECT_EQ(key.setFeatures.size(), sets);                                  // nothing written
  // The reset: report 2, A0 and nothing else; the ATR comes back in report 4.
  uint8_t atr[48];
  int atrLen = 0;
  ASSERT_EQ(DMReset_HID(&ctx, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), key.atr);
  Bytes resetReport(65, 0);
  resetReport[0] = 2;
  resetReport[1] = 0xA0;
  EXPECT_EQ(key.setFeatures.back().second, resetReport);
  for (const auto& [len, r] : key.setFeatures) EXPECT_NE(r[0], 1);  // report 1 is never used
  key.resetStatus = 1;
  EXPECT_EQ(DMReset_HID(&ctx, atr, &atrLen), ZVC_RESET_REFUSED);
}

// A feature answer carries its length (data and status word) in two bytes:
// it must lie within the report (of 257 bytes here: id, length, at most 253
// bytes, room for nothing else), and its data within the caller's buffer.
TEST_F(HidTest, FeatureAnswerLengthWithinTheReportAndTheBuffer) {
  SimHidKey key({8, 64, 128, 256});
  connect(key);
  struct Case {
    size_t body;  // data and status word, as the key announces them
    int cap;
    uint32_t rc;
    int len;  // what comes back in the length
  } cases[] = {
      {253, 251, 0u, 251},                  // fills the report
      {253, 250, ZVC_BUFFER_TOO_SMALL, 251},  // one byte short: the needed length
      {254, 256, ZVC_ANSWER_LENGTH_ERR, 256},  // one byte more than the report holds
      {2, 0, 0u, 0},                        // the status word alone
      {1, 256, ZVC_ANSWER_LENGTH_ERR, 256},  // no status word
      {0, 256, ZVC_ANSWER_LENGTH_ERR, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Bytes body = counting(c.body, 3);
    if (c.body >= 2) {
      body[c.body - 2] = 0x63;
      body[c.body - 1] = 0xC1;
    }
    key.respond = [&](const Bytes&) { return body; };
    Bytes out;
    int sw = 0;
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, c.cap, out, &sw), c.rc);
    EXPECT_EQ(lastLen, c.len);
    if (c.rc == 0u) {
      EXPECT_EQ(out, Bytes(body.begin(), body.end() - 2));
      EXPECT_EQ(sw, 0x63C1);
    } else {
      EXPECT_EQ(out, Bytes(size_t(std::min(c.cap, c.len)), 0xEE)) << "nothing copied";
    }
  }
}

TEST(HidDescriptor, TruncatedOrDeepDescriptorsAreRefused) {
  HidCaps caps;
  const uint8_t cut[] = {0x06, 0x00};
  EXPECT_FALSE(ParseReportDescriptor(cut, sizeof cut, caps));
  Bytes deep(20, 0xA4);  // pushes without pops
  EXPECT_FALSE(ParseReportDescriptor(deep.data(), deep.size(), caps));
  const uint8_t pops[] = {0xB4};
  EXPECT_FALSE(ParseReportDescriptor(pops, sizeof pops, caps));
}

}  // namespace
