// A transport library of our own for the device API's start-up tests. Built in
// three forms: with every entry point the device API takes, without
// DMListReaders (a required name), and without DMTransmit (an optional one).
// DMTransmit and DMGetSerialNum forward to a card the test installs.
#include "CosAPI/CosTransport.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
PFN_DMTransmit g_transmit = nullptr;
PFN_DMGetSerialNum g_serial = nullptr;
constexpr uint32_t kNoCard = 0xE0020001;
}  // namespace

STANDIN_EXPORT void StandinSetCard(PFN_DMTransmit transmit, PFN_DMGetSerialNum serial) {
  g_transmit = transmit;
  g_serial = serial;
}

STANDIN_EXPORT uint32_t DMConnectDev(const char*, void** phDev) {
  if (phDev) *phDev = nullptr;
  return kNoCard;
}

#ifndef STANDIN_NO_LIST
STANDIN_EXPORT uint32_t DMListReaders(char* names, int32_t* len, int32_t* count) {
  if (names && len && *len > 0) names[0] = 0;
  if (len) *len = 1;
  if (count) *count = 0;
  return 0;
}
#endif

#ifndef STANDIN_NO_TRANSMIT
STANDIN_EXPORT uint32_t DMTransmit(void* hDev, const uint8_t* cmd, int32_t cmdLen, uint8_t* ans, int32_t* ansLen,
                                   int32_t* cosState) {
  return g_transmit ? g_transmit(hDev, cmd, cmdLen, ans, ansLen, cosState) : kNoCard;
}
#endif

STANDIN_EXPORT uint32_t DMGetSerialNum(void* hDev, uint8_t* serial) {
  return g_serial ? g_serial(hDev, serial) : kNoCard;
}
