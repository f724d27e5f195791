// The transport's device interface behind the DM* exports: names and slots,
// device contexts, transactions (a flag per thread), transmit with its retry,
// ATR and serial number, device events and change callbacks.
#pragma once

#include <cstdint>

#include "LinkryRegistry.h"

namespace linkry {

constexpr int kReaderListLen = 152;
constexpr int kBulkRetries = 5;
constexpr int kBulkRetryWaitMs = 200;
constexpr int kAtrLen = 48;
constexpr int kSerialLen = 8;

// Runs the start-up (Init with the enumeration and the monitor).
uint32_t dmInit();

uint32_t dmListReaders(char* names, int* namesLen, int* count);
uint32_t dmGetDevState(const char* name, int* state);
uint32_t dmConnectDev(const char* name, void** handle);
uint32_t dmDisconnectDev(void* handle);
uint32_t dmTransmit(void* handle, const uint8_t* command, int commandLen, uint8_t* answer, int* answerLen,
                    int* cosState);
uint32_t dmBeginTransaction(void* handle);
uint32_t dmEndTransaction(void* handle);
uint32_t dmReset(void* handle, uint8_t* atr, int* atrLen);
uint32_t dmGetAtr(void* handle, uint8_t* atr, int* atrLen);
uint32_t dmGetSerialNum(void* handle, uint8_t* serial);
uint32_t dmRefreshReaders();
uint32_t dmWaitForDevEvent(char* name, int* nameLen, int* event);
uint32_t dmCancelWaitForDevEvent();
uint32_t dmSetDevChgFunc(const char* name, DevChgCallback onInsert, DevChgCallback onRemove, void* param,
                         uint64_t* handle);
uint32_t dmGetMaxTransmitLen(void* handle, int* maxSend, int* maxRecv);
uint32_t dmTransDeviceName2KeyName(const char* devicePath, char* name, int* nameLen);

}  // namespace linkry
