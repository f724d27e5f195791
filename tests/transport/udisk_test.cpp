/*
 * Exercises the mass-storage transport against SimScsiKey. It covers the framing of command and
 * answer blocks, buffer sizes, refusal of inconsistent answers, failure paths, reset and ATR
 * retrieval, path checks on connect, protocol detection from the ATR, and the per-device mutex
 * behind transactions. UdiskTest connects to the simulated node in SetUp and must disconnect in
 * TearDown. UdiskTransactionTest instead opens the named device mutex and uses forked children to
 * see whether another process could take it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>

#include <cstring>
#include <vector>

#include "LinkryStatus.h"
#include "LinkrySys.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ZVDev/LinkryUdisk.h"
#include "ipc_fixture.h"
#include "sim_scsi_key.h"
#include "test_env.h"
#include "zvplat/devices.h"

using namespace linkry;
using linkry_test::SimScsiKey;
using Bytes = std::vector<uint8_t>;

namespace {

class UdiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing dev_root at /sim makes the simulated node a valid device path for the connect
    // below. env is built before SetUp runs, so its settings are already in place.
    linkry_test::writeFile(env.root / "zv.conf", "dev_root=/sim\n");
    std::strcpy(ctx.record.devicePath, SimScsiKey::kNode);
    ctx.ops.transmit = DMTransmit_UDISK;
    ASSERT_EQ(DMConnectDev_UDISK("Vorsan Demlon UDISK 0", &ctx), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(DMDisconnectDev_UDISK(&ctx), 0u);
    EXPECT_EQ(ctx.hDevHandle, -1);
  }
  uint32_t transmit(const Bytes& cmd, Bytes& out, int cap, int* sw) {
    // Pre-filling with 0xEE shows which bytes the transport really wrote; the result is then cut
    // to the length it reported.
    out.assign(size_t(std::max(cap, 0)), 0xEE);
    int len = cap;
    uint32_t rc = DMTransmit_UDISK(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, sw);
    out.resize(size_t(std::max(len, 0)));
    return rc;
  }
  linkry_test::TempEnv env;
  SimScsiKey key;
  DMDeviceContext ctx;
};

TEST_F(UdiskTest, CommandAndAnswerFraming) {
  Bytes cmd(261);
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = uint8_t(i);
  Bytes reply(255);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(0xFF - i);
  // The last two answer bytes are the status word, so only the first 253 bytes come back as data,
  // and sw becomes 0x6110.
  reply[253] = 0x61;
  reply[254] = 0x10;
  key.respond = [&](const Bytes& apdu) {
    EXPECT_EQ(apdu, cmd);
    return reply;
  };
  Bytes out;
  int sw = 0;
  ASSERT_EQ(transmit(cmd, out, 256, &sw), 0u);
  EXPECT_EQ(out, Bytes(reply.begin(), reply.begin() + 253));
  EXPECT_EQ(sw, 0x6110);
  // There must be exactly two blocks: a send of the whole 261-byte command and a receive of 1024
  // bytes. Both use a 25000 ms timeout and a 24-byte sense buffer.
  ASSERT_EQ(key.log.size(), 2u);
  EXPECT_EQ(key.log[0].op, 0x02);
  EXPECT_FALSE(key.log[0].dataIn);
  EXPECT_EQ(key.log[0].length, 261u);
  EXPECT_EQ(key.log[1].op, 0x03);
  EXPECT_TRUE(key.log[1].dataIn);
  EXPECT_EQ(key.log[1].length, 1024u);
  for (const auto& r : key.log) {
    EXPECT_EQ(r.timeoutMs, 25000u);
    EXPECT_EQ(r.senseLen, 24u);
  }
  // Only the connect in SetUp opened the node.
  EXPECT_EQ(key.openCount, 1);
}

TEST_F(UdiskTest, ReceiveBufferGrowsWithTheAnswerLength) {
  Bytes big(1100 + 2, 0x42);
  big[1100] = 0x90;
  big[1101] = 0x00;
  key.respond = [&](const Bytes&) { return big; };
  Bytes out;
  int sw = 0;
  ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, out, 1100, &sw), 0u);
  // For a capacity of 1100, the receive block grows to 1109 bytes, the capacity plus 9, beyond the
  // 1024 used for small capacities.
  EXPECT_EQ(key.log.back().length, 1109u);
  EXPECT_EQ(out.size(), 1100u);
  EXPECT_EQ(sw, 0x9000);
  // No frame is longer than its 16-bit length allows: a larger capacity is
  // not a larger buffer.
  int huge = INT_MAX;
  // A null output with INT_MAX capacity is accepted, and the receive block stops at 3 + 0xFFFF:
  // the frame header plus the largest 16-bit length.
  ASSERT_EQ(DMTransmit_UDISK(&ctx, big.data(), 5, nullptr, &huge, &sw), 0u);
  EXPECT_EQ(key.log.back().length, 3u + 0xFFFF);
}

TEST_F(UdiskTest, InconsistentAnswersAreRefused) {
  // Each case breaks one rule of the frame: length field off by one, too short to hold a status
  // word, empty, or, with 0x07CD = 2000 - 3, longer than the receive block. In every case sw must
  // stay at -1.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mangle;
  } cases[] = {
      {"length one more", [](Bytes& f) { f[2] += 1; }},
      {"length one less", [](Bytes& f) { f[2] -= 1; }},
      {"four bytes", [](Bytes& f) { f = {0x00, 0x00, 0x01, 0x90}; }},
      {"empty", [](Bytes& f) { f.clear(); }},
      {"longer than the buffer", [](Bytes& f) { f.resize(2000, 0x00); f[1] = 0x07; f[2] = 0xCD; }},
  };
  for (const auto& c : cases) {
    key.mangle = c.mangle;
    Bytes out;
    int sw = -1;
    EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, out, 64, &sw), ZVC_ANSWER_LENGTH_ERR) << c.what;
    EXPECT_EQ(sw, -1) << c.what;
  }
}

TEST_F(UdiskTest, ShortBufferGivesTheNeededLength) {
  key.respond = [](const Bytes&) { return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}; };
  Bytes out;
  int sw = 0;
  // A capacity of 7 for 8 data bytes fails, reports the needed 8 through the length, and copies
  // nothing.
  EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, out, 7, &sw), ZVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), Bytes(7, 0xEE));  // nothing copied
  ASSERT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x08}, out, 8, &sw), 0u);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  int len = 8;
  sw = 0;
  // A null output buffer with enough capacity still succeeds and returns both the length and the
  // status word.
  EXPECT_EQ(DMTransmit_UDISK(&ctx, Bytes{0, 0x84, 0, 0, 8}.data(), 5, nullptr, &len, &sw), 0u);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(sw, 0x9000);
}

TEST_F(UdiskTest, PassThroughFailures) {
  Bytes out;
  int sw = 0;
  key.failIoctl = 1;
  // A failed ioctl call and a reported host error both map to ZVC_PASS_THROUGH_ERR.
  EXPECT_EQ(transmit({0x00, 0xA4, 0x00, 0x00}, out, 16, &sw), ZVC_PASS_THROUGH_ERR);
  key.log.clear();
  key.failTransport = 1;
  EXPECT_EQ(transmit({0x00, 0xA4, 0x00, 0x00}, out, 16, &sw), ZVC_PASS_THROUGH_ERR);
  EXPECT_EQ(key.log.size(), 1u);  // no read after a failed send
  key.log.clear();
  key.failTransport = 1;
  uint8_t atr[48];
  int atrLen = 0;
  EXPECT_EQ(DMReset_UDISK(&ctx, atr, &atrLen), ZVC_PASS_THROUGH_ERR);

  DMDeviceContext closed;
  // A context that was never connected and a null context are both refused with 87.
  EXPECT_EQ(DMTransmit_UDISK(&closed, Bytes{0, 0, 0, 0}.data(), 4, nullptr, nullptr, &sw), 87u);
  EXPECT_EQ(DMTransmit_UDISK(nullptr, Bytes{0, 0, 0, 0}.data(), 4, nullptr, nullptr, &sw), 87u);
  int fd = 5;
  // A failed open sets the descriptor to -1 rather than leaving the old value.
  EXPECT_EQ(ZV_Device_Create("/sim/none", &fd), ZVC_CREATE_FILE_ERR);
  EXPECT_EQ(fd, -1);
}

TEST_F(UdiskTest, ResetReturnsTheAtr) {
  key.resetAtr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE};
  uint8_t atr[48] = {};
  int len = 0;
  ASSERT_EQ(DMReset_UDISK(&ctx, atr, &len), 0u);
  EXPECT_EQ(Bytes(atr, atr + len), key.resetAtr);
  EXPECT_EQ(key.log.back().op, 0x01);
  EXPECT_TRUE(key.log.back().dataIn);
  // The reset block is an op-1 read of 48 bytes.
  EXPECT_EQ(key.log.back().length, 48u);
  // A length field one too large makes the reset fail as well.
  key.mangle = [](Bytes& f) { f[2] += 1; };
  EXPECT_EQ(DMReset_UDISK(&ctx, atr, &len), ZVC_ANSWER_LENGTH_ERR);
}

// ATR of n bytes announcing T=1 (T0 = 9F: TA1 present, TD1 = 81 at index 3).
Bytes t1Atr(size_t n) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = uint8_t(0xA0 + i);
  a[0] = 0x3B;
  a[1] = 0x9F;
  a[2] = 0x95;
  a[3] = 0x81;
  return a;
}

// The ATR is fetched with the command 80 CA 00 0C 28, and the reply is a length byte, the ATR and
// the status word.
TEST_F(UdiskTest, AtrByGetData) {
  Bytes atrReply;
  Bytes sw = {0x90, 0x00};
  key.respond = [&](const Bytes& apdu) {
    EXPECT_EQ(apdu, (Bytes{0x80, 0xCA, 0x00, 0x0C, 0x28}));
    Bytes r = atrReply;
    r.insert(r.end(), sw.begin(), sw.end());
    return r;
  };
  auto getAtr = [&](const Bytes& atr, Bytes& out) {
    atrReply = {uint8_t(atr.size())};
    atrReply.insert(atrReply.end(), atr.begin(), atr.end());
    uint8_t buf[48];
    int len = -1;
    uint32_t rc = DMGetATR_UDISK(&ctx, buf, &len);
    out.assign(buf, buf + std::max(len, 0));
    return rc;
  };
  Bytes out;
  Bytes a22 = t1Atr(22);
  ASSERT_EQ(getAtr(a22, out), 0u);
  // For a 22-byte T=1 ATR, the result keeps bytes 0 to 3 and 8 to 20, dropping bytes 4 to 7 and
  // the last byte: 17 bytes in all.
  Bytes want(a22.begin(), a22.begin() + 4);
  want.insert(want.end(), a22.begin() + 8, a22.begin() + 21);
  EXPECT_EQ(out, want);

  // A T=0 ATR comes back unchanged.
  Bytes t0 = {0x3B, 0x13, 0x11, 0x22, 0x33, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(getAtr(t0, out), 0u);
  EXPECT_EQ(out, t0);

  // 13 bytes are refused, while 14 already yield 17 bytes.
  EXPECT_EQ(getAtr(t1Atr(13), out), ZVC_ANSWER_LENGTH_ERR);  // too short for the T=1 form
  ASSERT_EQ(getAtr(t1Atr(14), out), 0u);
  EXPECT_EQ(out.size(), 17u);

  atrReply = {0x20, 0x3B, 0x13};  // announces more bytes than came
  uint8_t buf[48];
  int len = 0;
  EXPECT_EQ(DMGetATR_UDISK(&ctx, buf, &len), ZVC_ANSWER_LENGTH_ERR);
  atrReply.clear();
  EXPECT_EQ(DMGetATR_UDISK(&ctx, buf, &len), ZVC_ANSWER_LENGTH_ERR);

  sw = {0x6A, 0x82};
  // A status word other than 90 00 comes back in the low 16 bits of the error code.
  EXPECT_EQ(getAtr(t0, out), 0x1F006A82u);
}

// Builds a fake sysfs tree with one USB device and its SCSI generic node, so the listing finds
// /sim/sg0.
TEST(UdiskConnect, DevicePathsResolveToTheirScsiGenericNode) {
  linkry_test::TempEnv env;
  std::string sys = (env.root / "sys").string();
  linkry_test::writeFile(env.root / "zv.conf", "sysfs_root=" + sys + "\ndev_root=/sim\n");
  ASSERT_TRUE(zvplat::writeFakeUsbDevice(sys, "1-1", 0x1234, 0x0002, "K0001"));
  ASSERT_TRUE(zvplat::writeFakeScsiGeneric(sys, "sg0", "1-1", "Vorsan", "Demlon Key", "1.00"));
  auto found = zvplat::listScsiGenericInterfaces();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].node, SimScsiKey::kNode);
  SimScsiKey key;
  DMDeviceContext ctx;
  std::string upper = found[0].devicePath;
  // Upper-casing the path checks that matching it to the listed device ignores case.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::snprintf(ctx.record.devicePath, sizeof ctx.record.devicePath, "%s", upper.c_str());
  ASSERT_EQ(udiskOps().connect("Vorsan Demlon UDISK 0", &ctx), 0u);
  EXPECT_EQ(key.openCount, 1);
  EXPECT_EQ(udiskOps().disconnect(&ctx), 0u);
  EXPECT_EQ(key.closeCount, 1);
  // Only hidraw and SCSI generic nodes of the device folder are opened.
  for (const char* path : {"\\\\?\\usbstor#disk&ven_other#0#{53f56307}", "/etc/passwd", "/sim/../sim/sg0", "/sim/sgx"}) {
    std::strcpy(ctx.record.devicePath, path);
    // Paths of another device, paths outside the device folder, paths containing .. and unknown
    // nodes are all refused before any open, so openCount stays at 1.
    EXPECT_EQ(udiskOps().connect("Vorsan Demlon UDISK 0", &ctx), ZVC_CREATE_FILE_ERR) << path;
  }
  EXPECT_EQ(key.openCount, 1);
}

TEST(CardProtocol, TD1AnnouncesT1) {
  struct Case {
    Bytes atr;
    int protocol;
  } cases[] = {
      {{0x3B, 0x9F, 0x95, 0x81, 0x31}, 1}, {{0x3B, 0x9F, 0x95, 0x80, 0x31}, 0}, {{0x3B, 0x13, 0x11, 0x22}, 0},
      {{0x3B, 0xF0, 0x11, 0x22, 0x33, 0x91}, 1}, {{0x3B, 0x80, 0x01}, 1},      {{0x3B, 0xF0, 0x11, 0x22, 0x33}, 0},
      {{0x3B, 0x80}, 0},                          {{0x3B}, 0},
  };
  // The cases expect 1 only when the high bit of T0 announces TD1 and the low nibble of TD1 is 1,
  // after skipping the TA1 to TC1 bytes flagged by bits 4 to 6 of T0. Example: 3B F0 11 22 33 91
  // skips three bytes and finds TD1 = 91.
  for (const auto& c : cases) EXPECT_EQ(GetCardProtocol(c.atr.data(), c.atr.size()), c.protocol);
}

}  // namespace

namespace {

class UdiskTransactionTest : public linkry_test::IpcFixture {
 protected:
  void SetUp() override {
    // The fixture's own SetUp must run first.
    IpcFixture::SetUp();
    std::strcpy(ctx.record.devicePath, "\\\\?\\usbstor#disk&ven_vorsan&prod_key#0001&0#{53f56307}");
    ctx.ops = udiskOps();
    // The context uses this cell for its device mutex, so resetting cell below leaves the context
    // without one.
    ctx.mutexCell = &cell;
    ASSERT_EQ(openDeviceMutex(ctx.record.devicePath, cell), 0u);
  }
  // Whether another process can take the key's mutex right now.
  int freeForOthers() {
    // A forked child tries the mutex with a zero timeout and exits 1 if it got it, releasing it
    // again. The lock is held per process, so the child sees whatever the parent holds.
    return reap(spawn([this] {
      bool ok = ZV_Mutex_TimedLock(cell.get(), 0) == 0;
      if (ok) ZV_Mutex_UnLock(cell.get());
      return ok ? 1 : 0;
    }));
  }
  DMDeviceContext ctx;
  DeviceMutexCell cell;
};

TEST_F(UdiskTransactionTest, NestedBeginsOfOneThreadNeedAsManyEnds) {
  ASSERT_EQ(DMBeginTransaction_UDISK(&ctx), 0u);
  ASSERT_EQ(DMBeginTransaction_UDISK(&ctx), 0u);
  // After two begins and one end, the mutex is still held; only the second end frees it, and a
  // third end fails because nothing is held.
  EXPECT_EQ(freeForOthers(), 0);
  ASSERT_EQ(DMEndTransaction_UDISK(&ctx), 0u);
  EXPECT_EQ(freeForOthers(), 0);
  ASSERT_EQ(DMEndTransaction_UDISK(&ctx), 0u);
  EXPECT_EQ(freeForOthers(), 1);
  EXPECT_EQ(DMEndTransaction_UDISK(&ctx), ZVC_RELEASE_MUTEX_ERR);  // not held
}

TEST_F(UdiskTransactionTest, BeginWaitsFiveSecondsForAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = spawn([&] {
    if (ZV_Mutex_TimedLock(cell.get(), 0) != 0) return 1;
    if (::write(ready[1], "x", 1) != 1) return 2;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  if (!zvtest::awaitByte(ready[0])) {
    ::kill(holder, SIGKILL);
    reap(holder);
    ::close(ready[0]);
    FAIL() << "the other process did not report holding the device mutex within 10 s";
  }
  auto t0 = std::chrono::steady_clock::now();
  // Begin waits about five seconds for a holder in another process, then gives up with
  // ZVC_WAIT_TIMEOUT.
  EXPECT_EQ(DMBeginTransaction_UDISK(&ctx), ZVC_WAIT_TIMEOUT);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(waited.count(), 4900);  // no upper bound: a loaded machine may take longer to return
  // When the holder dies, the lock passes on.
  ::kill(holder, SIGKILL);
  reap(holder);
  // Once the holder is killed, the mutex can be taken again.
  EXPECT_EQ(DMBeginTransaction_UDISK(&ctx), 0u);
  EXPECT_EQ(DMEndTransaction_UDISK(&ctx), 0u);
  ::close(ready[0]);
}

TEST_F(UdiskTransactionTest, EndReopensALostHandle) {
  DMDeviceContext none;
  // A context with no mutex cell at all is refused.
  EXPECT_EQ(DMBeginTransaction_UDISK(&none), kWinInvalidHandle);
  cell.reset();
  EXPECT_EQ(DMBeginTransaction_UDISK(&ctx), kWinInvalidHandle);
  // End succeeds and reopens the mutex, named from the device path through GetDeviceMutexName and
  // objectName.
  EXPECT_EQ(DMEndTransaction_UDISK(&ctx), 0u);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->name(), objectName(GetDeviceMutexName(ctx.record.devicePath)));
  EXPECT_EQ(DMBeginTransaction_UDISK(&ctx), 0u);
  EXPECT_EQ(DMEndTransaction_UDISK(&ctx), 0u);
}

}  // namespace
