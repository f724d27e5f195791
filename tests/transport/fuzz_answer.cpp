// Feeds outside bytes to the mass-storage channel as the key's answer frames:
// the transmit, reset and GET DATA answer parsers and the ATR protocol test.
#include <scsi/sg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "LinkrySys.h"
#include "ZVDev/LinkryUdisk.h"
#include "ZVIPC/ZVDevice.h"

namespace {

// The current input stays here for the whole run, so the fake ioctl can return it as the key's
// answer without any other way of reaching it.
const uint8_t* g_data;
size_t g_size;

int fakeOpen(const char*, int) { return 3; }
int fakeClose(int) { return 0; }
// Every SCSI request succeeds. A data-in transfer gets the first min(size, dxfer_len) input bytes
// and reports the shortfall in resid, so 10 input bytes for a 64-byte read leave resid 54.
// Data-out transfers are accepted and ignored.
int fakeIoctl(int, unsigned long, void* arg) {
  auto* io = static_cast<sg_io_hdr_t*>(arg);
  io->info = SG_INFO_OK;
  io->resid = 0;
  if (io->dxfer_direction == SG_DXFER_FROM_DEV) {
    size_t n = std::min<size_t>(g_size, io->dxfer_len);
    std::memcpy(io->dxferp, g_data, n);
    io->resid = int(io->dxfer_len - n);
  }
  return 0;
}
const linkry::DeviceIo kIo = {fakeOpen, fakeIoctl, fakeClose};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  linkry::setDeviceIo(&kIo);
  linkry::DMDeviceContext ctx;
  ctx.ops = linkry::udiskOps();
  std::strcpy(ctx.record.devicePath, "/fuzz/sg0");
  // A nonzero connect result ends the run before any answer parser is tried.
  if (ctx.ops.connect("Vorsan Demlon UDISK 0", &ctx)) return 0;
  uint8_t out[300];
  // The first input byte sets the answer capacity offered to the transmit, 0 to 255. That never
  // exceeds out's 300 bytes.
  int len = size > 0 ? data[0] : 0, sw = 0;
  // The command is at most the first 16 input bytes, and the same input also serves as the answer.
  linkry::DMTransmit_UDISK(&ctx, data, int(std::min<size_t>(size, 16)), out, &len, &sw);
  uint8_t atr[48];
  int atrLen = 0;
  linkry::DMReset_UDISK(&ctx, atr, &atrLen);
  linkry::DMGetATR_UDISK(&ctx, atr, &atrLen);
  linkry::GetCardProtocol(data, size);
  ctx.ops.disconnect(&ctx);
  return 0;
}
