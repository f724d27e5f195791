/*
 * Carries command APDUs to a mass-storage key over SG_IO. Each exchange is two requests: a
 * data-out request with the send command block, then a data-in request with the receive block. The
 * answer frame holds a status byte, a big-endian 16-bit length, the data and a two-byte status
 * word. DMTransmit_UDISK_ issues one request through the replaceable device table, and connect and
 * disconnect keep the descriptor in the context. DMGetATR_UDISK goes through ctx->ops.transmit,
 * and begin and end take the mutex held in the context's cell. udiskOps gathers these functions
 * into the kind's table.
 */
#include "ZVDev/LinkryUdisk.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cstring>

#include "LinkryStatus.h"
#include "LinkrySys.h"
#include "ZVDev/LinkryChannelBuffer.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ZVIPC/ZVDevice.h"
#include "ZVIPC/ZVIpc.h"
#include "zvlog.h"

namespace linkry {

namespace {

// Default size of the receive buffer, raised by DMTransmit_UDISK when the caller's capacity plus
// the 5 frame bytes would not fit.
constexpr size_t kReceiveBuffer = 1024;
// Receive size for the reset answer, so a reset can return at most 45 ATR bytes after the 3 header
// bytes.
constexpr size_t kResetBuffer = 48;
// The longest answer frame: status, a 16-bit length and that many bytes.
constexpr size_t kLargestFrame = 3 + 0xFFFF;
constexpr uint8_t kGetAtrCommand[5] = {0x80, 0xCA, 0x00, 0x0C, 0x28};
// Capacity passed to transmit for the get-ATR answer, and also the size of the local ATR buffer.
constexpr int kGetAtrAnswer = 48;
constexpr int kSwOk = 0x9000;
// 4 leading bytes plus 13 trailing bytes, as assembled in the T=1 branch of DMGetATR_UDISK.
constexpr size_t kT1AtrLen = 17;

// Reads the big-endian length in bytes 1 and 2, e.g. 01 02 gives 258. Callers check that at least
// 3 bytes arrived before calling it.
int answerLength(const ChannelBytes& answer) { return answer[1] * 256 + answer[2]; }

}  // namespace

// The command block is copied into a local array because sg_io_hdr's cmdp is not a const pointer.
// A short transfer is reported through *received rather than as an error, as long as resid stays
// within 0..dataLen.
uint32_t DMTransmit_UDISK_(int fd, const uint8_t cdb[10], bool dataIn, uint8_t* data, uint32_t dataLen,
                           uint32_t* received) {
  uint8_t block[10];
  std::memcpy(block, cdb, sizeof block);
  uint8_t sense[kSenseLen] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  io.cmd_len = sizeof block;
  io.cmdp = block;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.dxfer_len = dataLen;
  io.dxferp = data;
  io.timeout = kScsiTimeoutMs;
  int rc = deviceIo().ioctl(fd, SG_IO, &io);
  // The request failed when the call did, or when the device, the host
  // adapter or the driver reported an error (a timeout among them).
  if (rc != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK || io.resid < 0 || unsigned(io.resid) > dataLen) {
    ZVLOG(zvlog::E, ZVC_PASS_THROUGH_ERR, "DeviceIoControl ERR status=%02x host=%04x driver=%04x sense=%02x%02x%02x",
          io.status, io.host_status, io.driver_status, sense[0], sense[2], sense[12]);
    return ZVC_PASS_THROUGH_ERR;
  }
  // The resid check above keeps this from wrapping: e.g. dataLen 1024 and resid 1000 give 24 bytes
  // received.
  if (received) *received = dataLen - uint32_t(io.resid);
  return kOk;
}

// The name is ignored; the node comes from the context's record path. On failure ZV_Device_Create
// leaves hDevHandle at -1.
uint32_t DMConnectDev_UDISK(const char* /*name*/, DMDeviceContext* ctx) {
  if (!ctx) return kWinInvalidParameter;
  return ZV_Device_Create(ctx->record.devicePath, &ctx->hDevHandle);
}

// Always succeeds; a null context is ignored and a closed handle stays -1.
uint32_t DMDisconnectDev_UDISK(DMDeviceContext* ctx) {
  if (ctx) ZV_Device_Destroy(&ctx->hDevHandle);
  return kOk;
}

uint32_t DMTransmit_UDISK(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                          int* answerLen, int* cosState) {
  // A null command is allowed only with a zero length.
  if (!ctx || ctx->hDevHandle < 0 || commandLen < 0 || (!command && commandLen > 0)) {
    ZVLOG(zvlog::E, kWinInvalidParameter, "hDev=%p, hDev->hDevHandle=%d", static_cast<void*>(ctx),
          ctx ? ctx->hDevHandle : -1);
    return kWinInvalidParameter;
  }
  size_t resLen = kReceiveBuffer;
  // The frame adds 5 bytes around the data. For a larger capacity the buffer becomes capacity plus
  // 9, capped at the largest possible frame: e.g. *answerLen 2000 gives 2009.
  if (answerLen && int64_t(*answerLen) + 5 > int64_t(kReceiveBuffer)) {
    ZVLOG(zvlog::D, 0, "*pdwRetBufLen+5(%lld) > ulResLen(%zu)", (long long)*answerLen + 5, resLen);
    resLen = std::min(size_t(*answerLen) + 9, kLargestFrame);
  }
  ChannelBytes res;
  if (!sizeChannelBytes(res, resLen)) return ZVC_MALLOC_ERR;
  ZVLOG(zvlog::D, 0, "ulCCdbLen=%d", commandLen);
  // The send request only reads the buffer, so the const_cast does not lead to the command being
  // written.
  uint32_t rc = DMTransmit_UDISK_(ctx->hDevHandle, kCdbSend, false, const_cast<uint8_t*>(command),
                                  uint32_t(commandLen), nullptr);
  if (rc) return rc;
  uint32_t got = 0;
  if ((rc = DMTransmit_UDISK_(ctx->hDevHandle, kCdbReceive, true, res.data(), uint32_t(resLen), &got))) return rc;
  ZVLOG(zvlog::D, 0, "pulRecLen=%u", got);
  // A frame needs more than 4 bytes (3 header bytes plus the 2-byte status word), and its declared
  // length must equal got - 3. For example, got 7 with bytes 00 00 04 .. .. 90 00 passes.
  if (got <= 4 || answerLength(res) != int(got) - 3) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "ulResLen=%u, (byRes[1]*256+byRes[2])=%d", got,
          got >= 3 ? answerLength(res) : -1);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  // The data excludes the 3 header bytes and the trailing status word: got 7 leaves 2 data bytes.
  int dataLen = int(got) - 5;
  int sw = res[got - 2] * 256 + res[got - 1];
  if (!answerLen) {
    // No capacity given: only the status word is returned.
    if (cosState) *cosState = sw;
    return kOk;
  }
  // The needed size goes back in *answerLen. Nothing is copied and cosState is left untouched, so
  // the caller can retry with a larger buffer.
  if (dataLen > *answerLen) {
    ZVLOG(zvlog::E, ZVC_BUFFER_TOO_SMALL, "*pdwRetBufLen=%d", dataLen);
    *answerLen = dataLen;
    return ZVC_BUFFER_TOO_SMALL;
  }
  // A null answer still yields the length and the status word.
  if (answer) std::memcpy(answer, res.data() + 3, size_t(dataLen));
  *answerLen = dataLen;
  if (cosState) *cosState = sw;
  ZVLOG(zvlog::D, 0, "pdwRetBufLen=%d pdwCosState=%04x", dataLen, sw);
  return kOk;
}

// The reset answer carries no status word: everything after the 3-byte header is the ATR. That is
// why 3 bytes (an empty ATR) already pass the length check, unlike transmit.
uint32_t DMReset_UDISK(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  if (!ctx || ctx->hDevHandle < 0) return kWinInvalidParameter;
  ChannelBytes res;
  if (!sizeChannelBytes(res, kResetBuffer)) return ZVC_MALLOC_ERR;
  uint32_t got = 0;
  if (uint32_t rc = DMTransmit_UDISK_(ctx->hDevHandle, kCdbReset, true, res.data(), kResetBuffer, &got)) return rc;
  if (got <= 2 || answerLength(res) != int(got) - 3) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "nATRLen=%u, bATR[1]*256+bATR[2])=%d", got,
          got >= 3 ? answerLength(res) : -1);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  int n = int(got) - 3;
  if (atrLen) *atrLen = n;
  if (atr) std::memcpy(atr, res.data() + 3, size_t(n));
  return kOk;
}

// Uses the context's transmit entry, not DMTransmit_UDISK directly, so the same code works for
// whichever kind's transmit sits in ctx->ops.
uint32_t DMGetATR_UDISK(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  if (!ctx || !ctx->ops.transmit) return kWinInvalidParameter;
  ChannelBytes ans;
  if (!sizeChannelBytes(ans, kGetAtrAnswer)) return ZVC_MALLOC_ERR;
  // len starts as the capacity and comes back as the data length, without the status word.
  int len = kGetAtrAnswer, sw = 0;
  uint32_t rc = ctx->ops.transmit(ctx, kGetAtrCommand, sizeof kGetAtrCommand, ans.data(), &len, &sw);
  if (rc) {
    ZVLOG(zvlog::E, rc, "hDMTransmit ERR");
    return rc;
  }
  if (sw != kSwOk) {
    ZVLOG(zvlog::E, ZVC_COS_STATE_BASE + uint32_t(sw), "hDMTransmit nCosState ERR");
    return ZVC_COS_STATE_BASE + uint32_t(sw);
  }
  // The first data byte gives the ATR length, which must fit in the remaining len - 1 bytes: e.g.
  // len 20 allows up to 19.
  int n = len > 0 ? ans[0] : -1;
  ZVLOG(zvlog::D, 0, "nATRLen=%d", n);
  if (n < 0 || n > len - 1) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "ATR length %d, answer %d", n, len);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  const uint8_t* a = ans.data() + 1;
  uint8_t out[kGetAtrAnswer];
  size_t outLen = size_t(n);
  // A true result from GetCardProtocol (logged as T = 1) selects the shortened 17-byte form;
  // otherwise the ATR is returned whole.
  if (GetCardProtocol(a, size_t(n))) {
    // The key's T=1 ATR: its first four bytes and the thirteen before the check byte.
    ZVLOG(zvlog::D, 0, "T = 1");
    // The copy below reads the 13 bytes that end one before the last byte, so at least 14 bytes
    // are needed. With n 20 it takes a[6] to a[18].
    if (size_t(n) < 13 + 1) {
      ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "T=1 ATR of %d bytes too short", n);
      return ZVC_ANSWER_LENGTH_ERR;
    }
    std::memcpy(out, a, 4);
    std::memcpy(out + 4, a + n - 14, 13);
    outLen = kT1AtrLen;
  } else {
    ZVLOG(zvlog::D, 0, "T = 0");
    // n is at most len - 1, which is at most 47, so it fits the 48-byte buffer.
    std::memcpy(out, a, outLen);
  }
  if (atrLen) *atrLen = int(outLen);
  if (atr) std::memcpy(atr, out, outLen);
  return kOk;
}

}  // namespace linkry

namespace linkry {

// Waits up to 5000 ms for the key's named mutex. With no cell, ZV_Mutex_TimedLock reports an
// invalid handle.
uint32_t DMBeginTransaction_UDISK(DMDeviceContext* ctx) {
  if (!ctx) return kWinInvalidParameter;
  zvplat::NamedMutex* m = ctx->mutexCell ? ctx->mutexCell->get() : nullptr;
  uint32_t rc = ZV_Mutex_TimedLock(m, kTransactionWaitMs);
  if (rc) ZVLOG(zvlog::E, rc, "ZV_Mutex_TimedLock ERR");
  return rc;
}

// When unlocking finds no mutex, the key's mutex is reopened into the cell. The reopened mutex is
// not held, and the open's status is returned instead of the unlock's.
uint32_t DMEndTransaction_UDISK(DMDeviceContext* ctx) {
  if (!ctx) return kWinInvalidParameter;
  zvplat::NamedMutex* m = ctx->mutexCell ? ctx->mutexCell->get() : nullptr;
  uint32_t rc = ZV_Mutex_UnLock(m);
  if (rc == kWinInvalidHandle && ctx->mutexCell) {
    // The handle is gone: open the key's mutex into its cell again.
    rc = openDeviceMutex(ctx->record.devicePath, *ctx->mutexCell);
    if (rc) ZVLOG(zvlog::E, rc, "####ZV_Mutex_Create ERR");
    return rc;
  }
  if (rc) ZVLOG(zvlog::E, rc, "ZV_Mutex_UnLock ERR");
  return rc;
}

// The initialiser is positional, so the functions must stay in the order of KindOps's members.
const KindOps& udiskOps() {
  static const KindOps ops = {DMConnectDev_UDISK,       DMDisconnectDev_UDISK, DMTransmit_UDISK, DMBeginTransaction_UDISK,
                              DMEndTransaction_UDISK, DMReset_UDISK,         DMGetATR_UDISK};
  return ops;
}

}  // namespace linkry
