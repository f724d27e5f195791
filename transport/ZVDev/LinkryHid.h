// HID channel of kind 1 over hidraw: command APDUs in 65-byte interrupt
// reports with an XOR checksum, or, when the key has feature reports, in one
// feature report of the smallest fitting size (answer always in the largest).
// Begin, end and get-ATR are the mass-storage channel's.
#pragma once

#include <cstdint>

#include "LinkryContext.h"

namespace linkry {

constexpr int kHidReportLen = 65;
constexpr int kHidPayload = 64;
constexpr int kHidFirstPayload = 61;
constexpr int kHidWaitMs = 25000;
constexpr int kHidRetryWaitMs = 300;
constexpr uint8_t kHidCommand = 0xA1;
constexpr uint8_t kHidReset = 0xA0;
// Largest transfer with interrupt reports.
constexpr int kHidBulkMaxSend = 249;
constexpr int kHidBulkMaxRecv = 1600;

uint32_t DMConnectDev_HID(const char* name, DMDeviceContext* ctx);
uint32_t DMDisconnectDev_HID(DMDeviceContext* ctx);
uint32_t DMTransmit_HID(DMDeviceContext* ctx, const uint8_t* command, int commandLen, uint8_t* answer,
                        int* answerLen, int* cosState);
uint32_t DMReset_HID(DMDeviceContext* ctx, uint8_t* atr, int* atrLen);

// Largest command and answer of one transmit.
void hidMaxTransmitLen(const DMDeviceContext* ctx, int* maxSend, int* maxRecv);

const KindOps& hidOps();

}  // namespace linkry
