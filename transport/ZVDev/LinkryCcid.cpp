/*
 * Drives a smart-card reader through the PC/SC table returned by pcsc(). Connect stores a context
 * and a card handle in the device context, and every later call works on that handle. Transmit
 * first asks for the card status, reconnecting with a reset when that fails, and then sends with
 * the protocol it learned. It retries lost data and reconnects once more when the handle reports a
 * card event. Answers lose their T=1 lead bytes and are split into data and status word; reset and
 * get-ATR share one status-based ATR read.
 */
#include "ZVDev/LinkryCcid.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "LinkryKinds.h"
#include "LinkryStatus.h"
#include "ZVDev/LinkryChannelBuffer.h"
#include "ZVOSWin/LinkryPcscApi.h"
#include "zvlog.h"

namespace linkry {

namespace {

// Default receive capacity, grown only when the caller's answer plus framing would not fit.
constexpr size_t kFixedBuffer = 1024;
// ATR scratch size; readAtr copies up to this many bytes, so callers' ATR buffers must hold 48.
constexpr DWORD kAtrBuffer = 48;
// Both protocols are offered on every connect and reconnect, and the protocol actually chosen is
// read back afterwards.
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// Nothing longer crosses a reader: larger caller lengths are only capacities.
constexpr int kMaxApdu = MAX_BUFFER_SIZE_EXTENDED;

SCARDHANDLE card(const DMDeviceContext* ctx) { return SCARDHANDLE(ctx->hCardHandle); }

// Accepts only the two PC/SC kinds, and only when the reader name begins with that kind's
// kKindPrefix entry, which is indexed by kind.
bool readerOfKind(const DMDeviceContext* ctx) {
  int kind = ctx->record.kind;
  const char* reader = ctx->record.devicePath;
  return (kind == DEVICETYPE_CCID || kind == DEVICETYPE_PCSC) &&
         std::strncmp(reader, kKindPrefix[kind], std::strlen(kKindPrefix[kind])) == 0;
}

// A card handle that pcscd flagged (card reset, taken out and put back, or powered
// down) is connected again with a reset.
bool cardEvent(LONG rv) {
  // Only these three warnings lead Transmit to reconnect and resend; any other failure ends the
  // call.
  return rv == SCARD_W_RESET_CARD || rv == SCARD_W_REMOVED_CARD || rv == SCARD_W_UNPOWERED_CARD;
}

// Reconnects with a card reset, then queries status so *protocol holds what was negotiated; the
// ATR read here is discarded.
uint32_t reconnectWithReset(DMDeviceContext* ctx, DWORD* protocol) {
  DWORD state = 0, atrLen = kAtrBuffer;
  BYTE atr[kAtrBuffer];
  LONG rv = pcsc().reconnect(card(ctx), SCARD_SHARE_SHARED, kProtocols, SCARD_RESET_CARD, protocol);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_RECONNECT_ERR, "SCardReconnect ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_RECONNECT_ERR;
  }
  rv = pcsc().status(card(ctx), &state, protocol, atr, &atrLen);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_STATUS_ERR, "SCardStatus ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_STATUS_ERR;
  }
  return kOk;
}

// Card state and protocol; a card reset or taken away in between is connected
// again with a reset first.
uint32_t statusWithReconnect(DMDeviceContext* ctx, DWORD* protocol) {
  DWORD state = 0, atrLen = kAtrBuffer;
  BYTE atr[kAtrBuffer];
  // Any status failure, not only a card event, leads to the reset reconnect below.
  LONG rv = pcsc().status(card(ctx), &state, protocol, atr, &atrLen);
  if (rv == SCARD_S_SUCCESS) return kOk;
  ZVLOG(zvlog::W, 0, "SCardStatus ERR %08lx", (unsigned long)rv);
  return reconnectWithReset(ctx, protocol);
}

uint32_t readAtr(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  DWORD state = 0, protocol = 0, len = kAtrBuffer;
  BYTE buf[kAtrBuffer];
  LONG rv = pcsc().status(card(ctx), &state, &protocol, buf, &len);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_STATUS_ERR, "SCardStatus ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_STATUS_ERR;
  }
  ZVLOG(zvlog::D, 0, "nATRLen=%lu", (unsigned long)len);
  if (atrLen) *atrLen = int(len);
  // Copies len bytes, which status bounds by kAtrBuffer, so atr needs room for 48; *atrLen is
  // filled even when atr is null.
  if (atr) std::memcpy(atr, buf, len);
  return kOk;
}

}  // namespace

// The name is ignored; the reader is ctx->record.devicePath. On success the context owns both
// handles until DMDisconnectDev_CCID.
uint32_t DMConnectDev_CCID(const char* /*name*/, DMDeviceContext* ctx) {
  if (!ctx || !readerOfKind(ctx)) return kWinInvalidParameter;
  SCARDCONTEXT sc = 0;
  LONG rv = pcsc().establishContext(SCARD_SCOPE_USER, &sc);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_CONTEXT_ERR, "SCardEstablishContext ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_CONTEXT_ERR;
  }
  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  // The negotiated protocol is dropped here; Transmit reads it again from status before each send.
  rv = pcsc().connect(sc, ctx->record.devicePath, SCARD_SHARE_SHARED, kProtocols, &h, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_CONNECT_ERR, "SCardConnect ERR %08lx", (unsigned long)rv);
    pcsc().releaseContext(sc);
    return ZVC_SCARD_CONNECT_ERR;
  }
  ctx->hCardContext = intptr_t(sc);
  ctx->hCardHandle = intptr_t(h);
  return kOk;
}

// Releases the handle, then the context, zeroing each, so a second call returns kOk. The result is
// the SCardDisconnect code; the result of releasing the context is not reported.
uint32_t DMDisconnectDev_CCID(DMDeviceContext* ctx) {
  if (!ctx) return kWinInvalidParameter;
  uint32_t rc = kOk;
  if (ctx->hCardHandle) {
    ZVLOG(zvlog::D, 0, "Release hDev->hCardHandle");
    LONG rv = pcsc().disconnect(card(ctx), SCARD_LEAVE_CARD);
    ZVLOG(zvlog::D, 0, "SCardDisconnect:%ld", (long)rv);
    rc = uint32_t(rv);
    ctx->hCardHandle = 0;
  }
  if (ctx->hCardContext) {
    ZVLOG(zvlog::D, 0, "Release hDev->hCardContext");
    pcsc().releaseContext(SCARDCONTEXT(ctx->hCardContext));
    ctx->hCardContext = 0;
  }
  return rc;
}

uint32_t DMTransmit_CCID(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                         int* answerLen, int* cosState) {
  // commandLen must stay below kMaxApdu because T=1 adds one byte. A null answerLen is allowed and
  // yields only the status word, while cosState is required.
  if (!ctx || !command || commandLen <= 0 || commandLen >= kMaxApdu || (answerLen && *answerLen < 0) ||
      !cosState)
    return kWinInvalidParameter;
  // Send buffer: 00 and the command (T=1 framing).
  ChannelBytes send;
  // The buffer is zero-filled, so byte 0 already holds the 00 prefix and only the command is
  // copied after it.
  if (!sizeChannelBytes(send, size_t(commandLen) + 1)) return ZVC_MALLOC_ERR;
  std::memcpy(send.data() + 1, command, size_t(commandLen));
  // Receive buffer: room for the caller's answer and the framing.
  DWORD recvCap = kFixedBuffer;
  // Computed in 64 bits so a large *answerLen cannot overflow. Example: 1019 keeps 1024, since
  // 1024 is not greater; 1020 gives 1025 > 1024 and a capacity of 1029.
  if (answerLen && int64_t(*answerLen) + 5 > int64_t(kFixedBuffer)) {
    ZVLOG(zvlog::D, 0, "*pdwRetBufLen(%d)+5 > ulResLen(%zu)", *answerLen, kFixedBuffer);
    // Capped at kMaxApdu plus 9 framing bytes; an answerLen of 2000 (below kMaxApdu) gives 2009.
    recvCap = DWORD(std::min(*answerLen, kMaxApdu) + 9);
  }
  ChannelBytes recv;
  if (!sizeChannelBytes(recv, recvCap)) return ZVC_MALLOC_ERR;
  DWORD protocol = 0;
  // Must come before the send, because protocol is filled here and decides the framing.
  if (uint32_t rc = statusWithReconnect(ctx, &protocol)) return rc;
  DWORD got = 0;
  // Captures protocol by reference, so after a reconnect the second call frames for the newly
  // negotiated protocol.
  auto sendAll = [&] {
    const bool t1 = protocol != SCARD_PROTOCOL_T0;
    LONG rv = SCARD_E_COMM_DATA_LOST;
    // Up to kCommDataLostRetries+1 attempts, repeated only while the reader reports lost data;
    // with 5 and 20 ms that is six sends spread over at least 100 ms.
    for (int attempt = 0; attempt <= kCommDataLostRetries && rv == SCARD_E_COMM_DATA_LOST; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(kCommDataLostWaitMs));
      // Transmit overwrites got with the received length, so the capacity is restored before every
      // attempt.
      got = recvCap;
      rv = pcsc().transmit(card(ctx), protocol, t1 ? send.data() : command, DWORD(commandLen) + (t1 ? 1 : 0),
                           recv.data(), &got);
      if (rv == SCARD_E_COMM_DATA_LOST) ZVLOG(zvlog::W, 0, "SCardTransmit ERR");
    }
    return rv;
  };
  LONG rv = sendAll();
  // Only one reconnect-and-resend is tried; a second card event ends as a transmit error.
  if (cardEvent(rv)) {
    // pcscd flagged the handle between the status query and the send (the key
    // was put back or reset meanwhile): take the card back and send once more.
    ZVLOG(zvlog::W, 0, "SCardTransmit ERR %08lx", (unsigned long)rv);
    if (uint32_t rc = reconnectWithReset(ctx, &protocol)) return rc;
    rv = sendAll();
  }
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_TRANSMIT_ERR, "SCardTransmit ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_TRANSMIT_ERR;
  }
  const bool t1 = protocol != SCARD_PROTOCOL_T0;
  const DWORD lead = t1 ? 2 : 0;
  // Under T=1 the two lead bytes plus the two-byte status word must arrive; under T=0 only the
  // status word is required.
  if (got < lead + 2 || got > recvCap) {
    ZVLOG(zvlog::E, ZVC_ANSWER_LENGTH_ERR, "ulResLen(%lu)<3", (unsigned long)got);
    return ZVC_ANSWER_LENGTH_ERR;
  }
  // Example under T=1: got=10 gives 6 data bytes at recv[2..7] and the status word 90 00 at
  // recv[8..9], so *cosState becomes 0x9000.
  const int dataLen = int(got - lead - 2);
  *cosState = recv[got - 2] * 256 + recv[got - 1];
  if (!answerLen) return kOk;  // no capacity given: only the status word
  // The status word is already set, and the caller learns the needed length in *answerLen so it
  // can retry with a larger buffer.
  if (dataLen > *answerLen) {
    ZVLOG(zvlog::E, ZVC_BUFFER_TOO_SMALL, "*pdwRetBufLen=%d", dataLen);
    *answerLen = dataLen;
    return ZVC_BUFFER_TOO_SMALL;
  }
  // A null answer with a capacity still reports the length without copying anything.
  if (answer) std::memcpy(answer, recv.data() + lead, size_t(dataLen));
  *answerLen = dataLen;
  ZVLOG(zvlog::D, 0, "*pdwRetBufLen=%d *pdwCosState=%d", dataLen, *cosState);
  return kOk;
}

// Needs a connected handle. The reset is a reconnect with SCARD_RESET_CARD, after which the fresh
// ATR is read from status.
uint32_t DMReset_CCID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  if (!ctx || !ctx->hCardHandle) return kWinInvalidParameter;
  DWORD protocol = 0;
  LONG rv = pcsc().reconnect(card(ctx), SCARD_SHARE_SHARED, kProtocols, SCARD_RESET_CARD, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_RECONNECT_ERR, "SCardReconnect ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_RECONNECT_ERR;
  }
  return readAtr(ctx, atr, atrLen);
}

uint32_t DMGetATR_CCID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen) {
  if (!ctx || !ctx->hCardHandle) return kWinInvalidParameter;
  return readAtr(ctx, atr, atrLen);
}

uint32_t DMBeginTransaction_CCID(DMDeviceContext* ctx) {
  if (!ctx || !ctx->hCardHandle) return kWinInvalidParameter;
  LONG rv = pcsc().beginTransaction(card(ctx));
  // Only the reset warning is handled: the card is reconnected as it is, without a new reset, and
  // begin is tried once more. If that reconnect fails, the original warning is reported.
  if (rv == SCARD_W_RESET_CARD) {
    // Another application reset the card: take it back as it is, then begin.
    DWORD protocol = 0;
    if (pcsc().reconnect(card(ctx), SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD, &protocol) == SCARD_S_SUCCESS)
      rv = pcsc().beginTransaction(card(ctx));
  }
  // Begin and end failures both map to ZVC_SCARD_STATUS_ERR.
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_STATUS_ERR, "SCardBeginTransaction ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_STATUS_ERR;
  }
  return kOk;
}

uint32_t DMEndTransaction_CCID(DMDeviceContext* ctx) {
  if (!ctx || !ctx->hCardHandle) return kWinInvalidParameter;
  LONG rv = pcsc().endTransaction(card(ctx), SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_STATUS_ERR, "SCardEndTransaction ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_STATUS_ERR;
  }
  return kOk;
}

// Built once, on first use.
const KindOps& ccidOps() {
  static const KindOps ops = {DMConnectDev_CCID,      DMDisconnectDev_CCID, DMTransmit_CCID, DMBeginTransaction_CCID,
                              DMEndTransaction_CCID, DMReset_CCID,         DMGetATR_CCID};
  return ops;
}

}  // namespace linkry
