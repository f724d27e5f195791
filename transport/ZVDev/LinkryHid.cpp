/*
 * Talks to an HID key through the hidraw table of hidIo(). Connect opens the key's node and parses
 * its report descriptor into report lengths and feature report information, which are kept in the
 * context. Every transmit closes and reopens the node, runs one exchange and closes the node
 * again. The exchange uses feature reports when the descriptor has any, otherwise interrupt
 * reports framed with a length and an XOR checksum. Reset sends a fixed reset command through
 * transmit and returns the answer as the ATR.
 */
#include "ZVDev/LinkryHid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "LinkryStatus.h"
#include "ZVDev/LinkryChannelBuffer.h"
#include "ZVDev/LinkryHidDesc.h"
#include "ZVDev/LinkryHidIo.h"
#include "ZVDev/LinkryUdisk.h"
#include "ZVIPC/ZVDevice.h"
#include "zvlog.h"

namespace linkry {

namespace {

// Status word reported for a reset, whose answer carries none.
constexpr int kSwOk = 0x9000;
// Its first byte, kHidReset, sends both exchanges down the reset path; the remaining bytes are
// never sent.
constexpr uint8_t kResetCommand[5] = {kHidReset, kHidReset, 0x00, 0x00, 0x00};
constexpr int kAtrBuffer = 48;

// An empty node from keyNodeOf counts as a failed open. On success the new fd overwrites
// hDevHandle without closing an earlier one, so callers close first.
uint32_t openDevice(DMDeviceContext* ctx) {
  std::string node = keyNodeOf(ctx->record.devicePath);
  int fd = node.empty() ? -1 : hidIo().open(node.c_str(), O_RDWR);
  if (fd < 0) {
    ZVLOG(zvlog::E, ZVC_CREATE_FILE_ERR, "ZV_Device_Create ERR");
    return ZVC_CREATE_FILE_ERR;
  }
  ctx->hDevHandle = fd;
  return kOk;
}

// -1 marks the handle as closed, so a repeated call does nothing.
void closeDevice(DMDeviceContext* ctx) {
  if (ctx->hDevHandle >= 0) hidIo().close(ctx->hDevHandle);
  ctx->hDevHandle = -1;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Two tries, kHidRetryWaitMs apart; a short write counts as a failure, the same as an error.
uint32_t writeReport(int fd, const uint8_t* report) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) pause(kHidRetryWaitMs);
    if (hidIo().write(fd, report, kHidReportLen) == kHidReportLen) return kOk;
  }
  ZVLOG(zvlog::E, ZVC_HID_WRITE_ERR, "WriteFile ERR errno=%d", errno);
  return ZVC_HID_WRITE_ERR;
}

// One input report into report[0..64], report[0] being the id (0).
uint32_t readReport(const DMDeviceContext* ctx, uint8_t* report) {
  // Zeroed first, so an unnumbered device's id byte reads 0 and the rest of a short report stays
  // 0.
  std::memset(report, 0, kHidReportLen);
  const bool numbered = ctx->hid.numbered;
  // Numbered devices return the id in byte 0. Unnumbered ones are read into report+1, so both give
  // the same layout.
  ssize_t n = hidIo().read(ctx->hDevHandle, numbered ? report : report + 1, numbered ? kHidReportLen : kHidPayload,
                           kHidWaitMs);
  if (n < 0) {
    // A poll time-out after kHidWaitMs is reported separately from a read error.
    uint32_t rc = errno == ETIMEDOUT ? uint32_t(ZVC_EVENT_TIMEOUT) : uint32_t(ZVC_HID_READ_ERR);
    ZVLOG(zvlog::E, rc, "ReadFile ERR errno=%d", errno);
    return rc;
  }
  return kOk;
}

uint32_t bulkExchange(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                      int* answerLen, int* cosState) {
  const bool reset = command[0] == kHidReset;
  const int fd = ctx->hDevHandle;
  ChannelBytes buffer(kHidReportLen, 0);
  uint8_t* report = buffer.data();
  // A reset is a single report holding only 0xA0 after the id byte.
  if (reset) {
    report[1] = kHidReset;
    if (uint32_t rc = writeReport(fd, report)) return rc;
  } else {
    ChannelBytes msg;
    msg.reserve(size_t(commandLen) + 4);
    msg.push_back(kHidCommand);
    // The length counts the command plus the checksum byte; the frame is A1, length high, length
    // low, the command, then the XOR of the command bytes.
    msg.push_back(uint8_t((commandLen + 1) >> 8));
    msg.push_back(uint8_t(commandLen + 1));
    uint8_t sum = 0;
    for (int i = 0; i < commandLen; ++i) {
      msg.push_back(command[i]);
      sum ^= command[i];
    }
    msg.push_back(sum);
    // Example: commandLen 5 makes a 9-byte message that fits in one report, while 249 makes 253
    // bytes spread over four 64-byte payloads.
    const size_t reports = (msg.size() + kHidPayload - 1) / kHidPayload;
    ZVLOG(zvlog::D, 0, "dwCommandLen=%d, nLoop=%zu", commandLen, reports);
    ZVLOG(zvlog::D, 0, "bCheckSum=%d", sum);
    for (size_t r = 0; r < reports; ++r) {
      std::memset(report, 0, kHidReportLen);
      size_t off = r * kHidPayload, n = std::min<size_t>(kHidPayload, msg.size() - off);
      std::memcpy(report + 1, msg.data() + off, n);
      if (uint32_t rc = writeReport(fd, report)) return rc;
    }
  }
  // The answer reuses the same report buffer: byte 1 is the status and bytes 2 and 3 are the
  // payload length p.
  if (uint32_t rc = readReport(ctx, report)) return rc;
  const uint8_t status = report[1];
  if (reset && status != 0) {
    ZVLOG(zvlog::E, ZVC_RESET_REFUSED, "byResBlock[1]=%d", status);
    return ZVC_RESET_REFUSED;
  }
  const int p = report[2] * 256 + report[3];
  if (p < (reset ? 2 : 3)) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "nAllReadLen=%d", p);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  // The last payload byte is the checksum, and a command answer has the status word just before
  // it. Example: p=10 gives 7 data bytes, the status word at payload[7..8] and the checksum at
  // payload[9].
  const int dataLen = reset ? p - 1 : p - 3;
  ChannelBytes payload(static_cast<size_t>(p), 0);
  uint8_t sum = status ^ report[2] ^ report[3];
  // The first report carries up to 61 payload bytes after its 3 header bytes, and each further
  // report up to 64, so p=100 reads 61 and then 39.
  int got = std::min(p, kHidFirstPayload);
  std::memcpy(payload.data(), report + 4, size_t(got));
  for (int i = 1; got < p; ++i) {
    if (uint32_t rc = readReport(ctx, report)) return rc;
    int n = std::min(p - got, kHidPayload);
    ZVLOG(zvlog::D, 0, "i=%d", i);
    std::memcpy(payload.data() + got, report + 1, size_t(n));
    got += n;
  }
  // This is checked before the checksum, so a corrupt answer can still report a needed length.
  if (dataLen > *answerLen) {
    ZVLOG(zvlog::E, ZVC_BUFFER_TOO_SMALL, "*pdwRetBufLen=%d", dataLen);
    *answerLen = dataLen;
    return ZVC_BUFFER_TOO_SMALL;
  }
  // The XOR of the status, both length bytes and the whole payload, checksum byte included, must
  // come to 0.
  for (uint8_t b : payload) sum ^= b;
  if (sum) {
    ZVLOG(zvlog::E, ZVC_HID_CHECKSUM_ERR, "bCheckSum=%d", sum);
    return ZVC_HID_CHECKSUM_ERR;
  }
  *cosState = reset ? kSwOk : payload[size_t(p - 3)] * 256 + payload[size_t(p - 2)];
  if (answer) std::memcpy(answer, payload.data(), size_t(dataLen));
  *answerLen = dataLen;
  return kOk;
}

// Retries once, after kHidRetryWaitMs, when the ioctl fails.
int ioctlRetry(int fd, unsigned long request, uint8_t* buf) {
  int rc = hidIo().ioctl(fd, request, buf);
  if (rc < 0) {
    pause(kHidRetryWaitMs);
    rc = hidIo().ioctl(fd, request, buf);
  }
  return rc;
}

uint32_t featureExchange(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                         int* answerLen, int* cosState) {
  const HidReportInfo& h = ctx->hid;
  const int f = h.featureReportSize;
  const bool reset = command[0] == kHidReset;
  // Rejects a command whose 4 header bytes (id, tag, length) would not fit within f minus one, and
  // any key with no feature items.
  if (commandLen + 4 > f - 1 || h.count == 0) {
    ZVLOG(zvlog::E, ZVC_BUFFER_TOO_SMALL, "dwCommandLen+4(%d) > nResBlockSize(%d)", commandLen + 4, f);
    return ZVC_BUFFER_TOO_SMALL;
  }
  // The smallest report that holds the command; the first is kept for other uses.
  const int need = commandLen + 3;
  int pick = h.count - 1;
  // Scans from index 1 (index 0 when only one report exists) in descriptor order and takes the
  // first report large enough. That is the smallest only when the sizes ascend; if none fits, the
  // last report is used.
  for (int i = h.count > 1 ? 1 : 0; i < h.count; ++i)
    if (h.reportSizes[i] >= need) {
      pick = i;
      break;
    }
  // The +1 holds the report id, since descriptor sizes exclude it.
  ChannelBytes out(size_t(h.reportSizes[pick]) + 1, 0);
  out[0] = h.reportIds[pick];
  out[1] = reset ? kHidReset : kHidCommand;
  if (!reset) {
    // Unlike the interrupt frame, the length is the bare command length, and no checksum follows.
    out[2] = uint8_t(commandLen >> 8);
    out[3] = uint8_t(commandLen);
    std::memcpy(out.data() + 4, command, size_t(commandLen));
  }
  if (ioctlRetry(ctx->hDevHandle, HIDIOCSFEATURE(out.size()), out.data()) < 0) {
    ZVLOG(zvlog::E, ZVC_HID_WRITE_ERR, "HidD_SetFeature ERR errno=%d", errno);
    return ZVC_HID_WRITE_ERR;
  }
  // The answer always comes from the last feature report, sized by featureReportSize, with its id
  // placed in byte 0 for HIDIOCGFEATURE.
  ChannelBytes in(size_t(f), 0);
  in[0] = h.reportIds[h.count - 1];
  if (ioctlRetry(ctx->hDevHandle, HIDIOCGFEATURE(in.size()), in.data()) < 0) {
    ZVLOG(zvlog::E, ZVC_HID_READ_ERR, "HidD_GetFeature ERR errno=%d", errno);
    return ZVC_HID_READ_ERR;
  }
  if (reset && in[1] != 0) {
    ZVLOG(zvlog::E, ZVC_RESET_REFUSED, "byResBlock[1]=%d", in[1]);
    return ZVC_RESET_REFUSED;
  }
  // Data starts at in[3], and the last two of its l bytes are the status word. Example: l=12 gives
  // 10 data bytes at in[3..12] and the status word at in[13..14].
  const int l = in[1] * 256 + in[2];
  // The upper bound keeps in[l+2] inside the f-byte buffer.
  if (l < 2 || l + 3 > f - 1) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "nAllReadLen=%d", l);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  // A reset answer has no status word, so all l bytes are the ATR.
  const int dataLen = reset ? l : l - 2;
  if (dataLen > *answerLen) {
    ZVLOG(zvlog::E, ZVC_BUFFER_TOO_SMALL, "*pdwRetBufLen=%d", dataLen);
    *answerLen = dataLen;
    return ZVC_BUFFER_TOO_SMALL;
  }
  *cosState = reset ? kSwOk : in[size_t(l + 1)] * 256 + in[size_t(l + 2)];
  if (answer) std::memcpy(answer, in.data() + 3, size_t(dataLen));
  *answerLen = dataLen;
  return kOk;
}

}  // namespace

// The name is ignored. The descriptor is read in two steps, size then content, and any failure
// closes the node again.
uint32_t DMConnectDev_HID(const char* /*name*/, DMDeviceContext* ctx) {
  if (!ctx) return kWinInvalidParameter;
  if (uint32_t rc = openDevice(ctx)) return rc;
  int size = 0;
  hidraw_report_descriptor desc{};
  if (hidIo().ioctl(ctx->hDevHandle, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
    ZVLOG(zvlog::E, ZVC_HID_PREPARSED_ERR, "HidD_GetPreparsedData ERR");
    closeDevice(ctx);
    return ZVC_HID_PREPARSED_ERR;
  }
  desc.size = uint32_t(size);
  HidCaps caps;
  if (hidIo().ioctl(ctx->hDevHandle, HIDIOCGRDESC, &desc) < 0 || !ParseReportDescriptor(desc.value, desc.size, caps)) {
    ZVLOG(zvlog::E, ZVC_HID_CAPS_ERR, "HidP_GetCaps ERR");
    closeDevice(ctx);
    return ZVC_HID_CAPS_ERR;
  }
  ctx->inputReportLen = caps.inputReportLen;
  ctx->outputReportLen = caps.outputReportLen;
  // The feature report information decides which exchange every later transmit uses.
  ctx->hid = caps.feature;
  if (ctx->hid.featureReportSize) ZVLOG(zvlog::D, 0, "HidP_GetValueCaps OK;numCaps=%d", ctx->hid.count);
  return kOk;
}

uint32_t DMDisconnectDev_HID(DMDeviceContext* ctx) {
  if (ctx) closeDevice(ctx);
  return kOk;
}

uint32_t DMTransmit_HID(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                        int* answerLen, int* cosState) {
  if (!ctx || !command || commandLen <= 0 || !answerLen || *answerLen < 0 || !cosState) return kWinInvalidParameter;
  // Each transmit opens the node afresh and closes it afterwards, whatever connect left open.
  closeDevice(ctx);
  if (uint32_t rc = openDevice(ctx)) {
    ZVLOG(zvlog::E, rc, "DMConnectDev_HID ERR");
    return rc;
  }
  uint32_t rc = ctx->hid.featureReportSize ? featureExchange(ctx, command, commandLen, answer, answerLen, cosState)
                                           : bulkExchange(ctx, command, commandLen, answer, answerLen, cosState);
  closeDevice(ctx);
  ZVLOG(zvlog::D, 0, "DMDisconnectDev_HID OK");
  return rc;
}

uint32_t DMReset_HID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  // The ATR is limited to 48 bytes; a longer answer ends in ZVC_BUFFER_TOO_SMALL from the
  // exchange.
  ChannelBytes buf(kAtrBuffer, 0);
  int len = kAtrBuffer, sw = 0;
  if (uint32_t rc = DMTransmit_HID(ctx, kResetCommand, sizeof kResetCommand, buf.data(), &len, &sw)) return rc;
  // A status word other than 9000 maps to ZVC_COS_STATE_BASE plus the word.
  if (sw != kSwOk) {
    ZVLOG(zvlog::E, ZVC_COS_STATE_BASE + uint32_t(sw), "DMTransmit_HID nCosState ERR");
    return ZVC_COS_STATE_BASE + uint32_t(sw);
  }
  ZVLOG(zvlog::D, 0, "nATRLen=%d", len);
  if (atrLen) *atrLen = len;
  // Copies len bytes, at most 48, so atr needs that much room.
  if (atr) std::memcpy(atr, buf.data(), size_t(len));
  return kOk;
}

void hidMaxTransmitLen(const DMDeviceContext* ctx, int* maxSend, int* maxRecv) {
  const HidReportInfo& h = ctx->hid;
  int send = kHidBulkMaxSend, recv = kHidBulkMaxRecv;
  // With feature reports, both limits are the last report size minus 32; for example, a size of
  // 256 gives 224.
  if (h.featureReportSize && h.count > 0) send = recv = h.reportSizes[h.count - 1] - 32;
  if (maxSend) *maxSend = send;
  if (maxRecv) *maxRecv = recv;
}

// The transaction and get-ATR entries are the mass-storage channel's.
const KindOps& hidOps() {
  static const KindOps ops = {DMConnectDev_HID,       DMDisconnectDev_HID, DMTransmit_HID, DMBeginTransaction_UDISK,
                              DMEndTransaction_UDISK, DMReset_HID,         DMGetATR_UDISK};
  return ops;
}

}  // namespace linkry
