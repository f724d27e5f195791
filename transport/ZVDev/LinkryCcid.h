// PC/SC channel of kinds 2 and 3, over pcsclite (through the table of
// ZVOSWin/LinkryPcscApi.h). Under T=1 a command goes out behind one byte 00
// and its answer carries two leading bytes before the data; under T=0 both are
// plain. The card reset is SCardReconnect with SCARD_RESET_CARD.
#pragma once

#include <cstdint>

#include "LinkryContext.h"

namespace linkry {

constexpr int kCommDataLostRetries = 5;
constexpr int kCommDataLostWaitMs = 20;

uint32_t DMConnectDev_CCID(const char* name, DMDeviceContext* ctx);
uint32_t DMDisconnectDev_CCID(DMDeviceContext* ctx);
uint32_t DMTransmit_CCID(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                         int* answerLen, int* cosState);
uint32_t DMReset_CCID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
uint32_t DMGetATR_CCID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);
uint32_t DMBeginTransaction_CCID(DMDeviceContext* ctx);
uint32_t DMEndTransaction_CCID(DMDeviceContext* ctx);

// The seven operations of kinds 2 and 3.
const KindOps& ccidOps();

}  // namespace linkry
