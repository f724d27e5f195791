// The channels' copies of commands and answers: every block a channel gives
// back is wiped first, and every buffer it hands the reader or the device is
// such a block (none lives on the stack or in a plain vector, unwiped).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LinkryContext.h"
#include "LinkryKinds.h"
#include "ZVDev/LinkryCcid.h"
#include "ZVDev/LinkryChannelBuffer.h"
#include "ZVDev/LinkryHid.h"
#include "ZVDev/LinkryHidIo.h"
#include "ZVDev/LinkryUdisk.h"
#include "ZVIPC/ZVDevice.h"
#include "fake_pcsc.h"
#include "sim_hid_key.h"
#include "sim_scsi_key.h"
#include "test_env.h"

using namespace linkry;
using Bytes = std::vector<uint8_t>;

namespace {

struct Block {
  const uint8_t* p;
  size_t n;
};

// What the channel gave back and what it handed on while a case ran.
struct Seen {
  std::vector<Block> released;
  size_t unwiped = 0;  // released blocks that still held something
  std::vector<const void*> handed;
} g_seen;

void onReleased(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) {
      ++g_seen.unwiped;
      break;
    }
  g_seen.released.push_back({b, n});
}

// Wrappers around the simulated reader and devices that note each buffer
// handed to them before passing the call on.
const PcscApi* g_pcsc = nullptr;
const HidIo* g_hid = nullptr;
const DeviceIo* g_dev = nullptr;

LONG noteTransmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLen, BYTE* recv, DWORD* recvLen) {
  g_seen.handed.push_back(send);
  g_seen.handed.push_back(recv);
  return g_pcsc->transmit(card, protocol, send, sendLen, recv, recvLen);
}
int noteHidIoctl(int fd, unsigned long request, void* arg) {
  g_seen.handed.push_back(arg);
  return g_hid->ioctl(fd, request, arg);
}
ssize_t noteHidRead(int fd, void* buf, size_t len, int timeoutMs) {
  g_seen.handed.push_back(buf);
  return g_hid->read(fd, buf, len, timeoutMs);
}
ssize_t noteHidWrite(int fd, const void* buf, size_t len) {
  g_seen.handed.push_back(buf);
  return g_hid->write(fd, buf, len);
}
// Answers only: a command goes out of the caller's own buffer (or the
// channel's constant GET DATA).
int noteScsi(int fd, unsigned long request, void* arg) {
  const auto* io = static_cast<sg_io_hdr_t*>(arg);
  if (io->dxfer_direction == SG_DXFER_FROM_DEV) g_seen.handed.push_back(io->dxferp);
  return g_dev->ioctl(fd, request, arg);
}

// A VERIFY with its PIN, and an answer that carries key bytes.
Bytes verify(size_t pinLen) {
  Bytes c = {0x00, 0x20, 0x00, 0x01, uint8_t(pinLen)};
  for (size_t i = 0; i < pinLen; ++i) c.push_back(uint8_t(0x31 + i % 9));
  return c;
}
Bytes keyAnswer(size_t len) {
  Bytes a(len, 0xA5);
  a.push_back(0x90);
  a.push_back(0x00);
  return a;
}

class ChannelWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linkry_test::writeFile(env.root / "zv.conf", "dev_root=/sim\n");
    setReleasedBlockHook(onReleased);
  }
  void TearDown() override { setReleasedBlockHook(nullptr); }

  // Runs one exchange with the buffers noted, then checks them.
  void check(const std::string& what, const Bytes& cmd, Bytes& out, const std::function<uint32_t()>& call) {
    SCOPED_TRACE(what);
    g_seen = Seen{};
    ASSERT_EQ(call(), 0u);
    EXPECT_EQ(g_seen.unwiped, 0u) << "a block was given back holding a command or an answer";
    size_t own = 0;
    for (const void* h : g_seen.handed) {
      const auto* p = static_cast<const uint8_t*>(h);
      auto inside = [p](const uint8_t* b, size_t n) { return p >= b && p < b + n; };
      if (inside(cmd.data(), cmd.size()) || inside(out.data(), out.size())) continue;  // the caller's
      ++own;
      bool wiped = false;
      for (const auto& b : g_seen.released) wiped = wiped || inside(b.p, b.n);
      EXPECT_TRUE(wiped) << "a buffer handed on was never given back through the wiping allocator";
    }
    EXPECT_GT(own, 0u) << "the channel handed on none of its own buffers";
  }
  linkry_test::TempEnv env;
};

TEST_F(ChannelWipeTest, PcscChannel) {
  linkry_test::FakePcsc reader;
  reader.cards = {"Vorsan Demlon 00 00"};
  DMDeviceContext ctx;
  ctx.record.kind = DEVICETYPE_PCSC;
  std::strcpy(ctx.record.devicePath, "Vorsan Demlon 00 00");
  ASSERT_EQ(DMConnectDev_CCID("Vorsan Demlon 0", &ctx), 0u);
  PcscApi noting = pcsc();
  g_pcsc = &pcsc();
  noting.transmit = noteTransmit;
  setPcscApi(&noting);
  struct Case {
    DWORD protocol;
    size_t pin, answer;
    int cap;
  } cases[] = {{SCARD_PROTOCOL_T1, 8, 32, 256}, {SCARD_PROTOCOL_T1, 1500, 1800, 2000}, {SCARD_PROTOCOL_T0, 8, 32, 2000}};
  for (const auto& c : cases) {
    reader.protocol = c.protocol;
    reader.onTransmit = [&](const Bytes&, Bytes& a) {
      a = keyAnswer(c.answer);
      if (c.protocol == SCARD_PROTOCOL_T1) a.insert(a.begin(), {0x00, 0x00});
      return SCARD_S_SUCCESS;
    };
    Bytes cmd = verify(c.pin);
    Bytes out(static_cast<size_t>(c.cap));
    int len = c.cap, sw = 0;
    check("T" + std::to_string(c.protocol == SCARD_PROTOCOL_T1) + " cap " + std::to_string(c.cap), cmd, out,
          [&] { return DMTransmit_CCID(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, &sw); });
  }
  setPcscApi(g_pcsc);
  EXPECT_EQ(DMDisconnectDev_CCID(&ctx), 0u);
}

TEST_F(ChannelWipeTest, HidChannel) {
  for (const auto& counts : {std::vector<int>{}, std::vector<int>{8, 64, 128, 256}}) {
    linkry_test::SimHidKey key(counts);
    key.respond = [](const Bytes&) { return keyAnswer(150); };
    DMDeviceContext ctx;
    std::strcpy(ctx.record.devicePath, linkry_test::SimHidKey::kNode);
    ASSERT_EQ(DMConnectDev_HID("Vorsan Demlon HID 0", &ctx), 0u);
    HidIo noting = hidIo();
    g_hid = &hidIo();
    noting.ioctl = noteHidIoctl;
    noting.read = noteHidRead;
    noting.write = noteHidWrite;
    setHidIo(&noting);
    const std::string kind = counts.empty() ? "interrupt" : "feature";
    Bytes cmd = verify(counts.empty() ? 200 : 90);
    Bytes out(256);
    int len = 256, sw = 0;
    check(kind + " transmit", cmd, out,
          [&] { return DMTransmit_HID(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, &sw); });
    // The command framed whole (the message cut into reports, or the one
    // feature report) is a copy of the PIN too: it went back wiped. Over
    // interrupt reports it is never handed on, and no other block of the
    // exchange is as large.
    bool framedWiped = false;
    for (const auto& b : g_seen.released) framedWiped = framedWiped || b.n >= cmd.size() + 4;
    EXPECT_TRUE(framedWiped) << kind << ": the framed command was freed without a wipe";
    Bytes atr(48);
    check(kind + " reset", {}, atr, [&] { return DMReset_HID(&ctx, atr.data(), &len); });
    setHidIo(g_hid);
    EXPECT_EQ(DMDisconnectDev_HID(&ctx), 0u);
  }
}

TEST_F(ChannelWipeTest, MassStorageChannel) {
  linkry_test::SimScsiKey key;
  DMDeviceContext ctx;
  std::strcpy(ctx.record.devicePath, linkry_test::SimScsiKey::kNode);
  ctx.ops.transmit = DMTransmit_UDISK;
  ASSERT_EQ(DMConnectDev_UDISK("Vorsan Demlon UDISK 0", &ctx), 0u);
  DeviceIo noting = deviceIo();
  g_dev = &deviceIo();
  noting.ioctl = noteScsi;
  setDeviceIo(&noting);
  for (int cap : {256, 1100}) {
    key.respond = [cap](const Bytes&) { return keyAnswer(size_t(cap) - 10); };
    Bytes cmd = verify(16);
    Bytes out(static_cast<size_t>(cap));
    int len = cap, sw = 0;
    check("transmit cap " + std::to_string(cap), cmd, out,
          [&] { return DMTransmit_UDISK(&ctx, cmd.data(), int(cmd.size()), out.data(), &len, &sw); });
  }
  Bytes atr(48);
  int len = 0;
  check("reset", {}, atr, [&] { return DMReset_UDISK(&ctx, atr.data(), &len); });
  key.respond = [](const Bytes&) { return Bytes{5, 0x3B, 0x02, 0x14, 0x50, 0x11, 0x90, 0x00}; };
  check("ATR", {}, atr, [&] { return DMGetATR_UDISK(&ctx, atr.data(), &len); });
  setDeviceIo(g_dev);
  EXPECT_EQ(DMDisconnectDev_UDISK(&ctx), 0u);
}

}  // namespace
