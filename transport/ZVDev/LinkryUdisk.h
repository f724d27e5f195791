// Mass-storage channel: command APDUs carried in two vendor SCSI commands
// (send FF 02, receive FF 03; reset FF 01) through SG_IO on the key's SCSI
// generic node. Begin, end and get-ATR also serve the HID kind.
#pragma once

#include <cstdint>
#include <string>

#include "LinkryContext.h"

namespace linkry {

// The vendor command blocks.
constexpr uint8_t kCdbReset[10] = {0xFF, 0x01};
constexpr uint8_t kCdbSend[10] = {0xFF, 0x02};
constexpr uint8_t kCdbReceive[10] = {0xFF, 0x03};
constexpr unsigned kScsiTimeoutMs = 25000;
constexpr unsigned kSenseLen = 24;
constexpr int kTransactionWaitMs = 5000;

// One SCSI pass-through request: data out (dataIn false) or in. *received
// (optional) gets the bytes moved. 0 or 0x1000000B.
uint32_t DMTransmit_UDISK_(int fd, const uint8_t cdb[10], bool dataIn, uint8_t* data, uint32_t dataLen,
                           uint32_t* received);

uint32_t DMConnectDev_UDISK(const char* name, DMDeviceContext* ctx);
uint32_t DMDisconnectDev_UDISK(DMDeviceContext* ctx);
uint32_t DMTransmit_UDISK(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                          int* answerLen, int* cosState);
uint32_t DMReset_UDISK(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
uint32_t DMGetATR_UDISK(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
uint32_t DMBeginTransaction_UDISK(DMDeviceContext* ctx);
uint32_t DMEndTransaction_UDISK(DMDeviceContext* ctx);

// The seven operations of kind 0.
const KindOps& udiskOps();

}  // namespace linkry
