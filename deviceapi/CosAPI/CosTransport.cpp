#include "CosAPI/CosTransport.h"

#include <cstring>

namespace cosapi {

const char* const kTransportEntryNames[kTransportEntryCount] = {
    "DMConnectDev",       "DMGetMaxTransmitLen",     "DMDisconnectDev",        "DMBeginTransaction",
    "DMEndTransaction",   "DMWaitForDevEvent",       "DMCancelWaitForDevEvent", "DMGetDevState",
    "DMListReaders",      "DMReset",                 "DMGetSerialNum",         "DMTransmit",
    "DMGetATR",           "DMSetDevChgFunc",         "DMSetDevChgFuncParam",   "KXGetConfigValueInt",
    "KXGetConfigValueString", "KXSetConfigValueInt", "KXSetConfigValueString",
};

namespace {
CosTransport g_transport;

template <typename F>
void take(F& slot, void* p) {
  static_assert(sizeof(F) == sizeof(void*));
  std::memcpy(&slot, &p, sizeof p);
}
}  // namespace

uint32_t BindTransport(void* (*resolve)(void* ctx, const char* name), void* ctx, CosTransport* out) {
  CosTransport t;
  void* p[kTransportEntryCount];
  for (size_t i = 0; i < kTransportEntryCount; ++i) p[i] = resolve ? resolve(ctx, kTransportEntryNames[i]) : nullptr;
  size_t i = 0;
  take(t.DMConnectDev, p[i++]);
  take(t.DMGetMaxTransmitLen, p[i++]);
  take(t.DMDisconnectDev, p[i++]);
  take(t.DMBeginTransaction, p[i++]);
  take(t.DMEndTransaction, p[i++]);
  take(t.DMWaitForDevEvent, p[i++]);
  take(t.DMCancelWaitForDevEvent, p[i++]);
  take(t.DMGetDevState, p[i++]);
  take(t.DMListReaders, p[i++]);
  take(t.DMReset, p[i++]);
  take(t.DMGetSerialNum, p[i++]);
  take(t.DMTransmit, p[i++]);
  take(t.DMGetATR, p[i++]);
  take(t.DMSetDevChgFunc, p[i++]);
  take(t.DMSetDevChgFuncParam, p[i++]);
  take(t.KXGetConfigValueInt, p[i++]);
  take(t.KXGetConfigValueString, p[i++]);
  take(t.KXSetConfigValueInt, p[i++]);
  take(t.KXSetConfigValueString, p[i++]);
  if (out) *out = t;
  return (t.DMConnectDev && t.DMListReaders) ? 0 : kTransportNotBound;
}

void SetTransport(const CosTransport& table) { g_transport = table; }
const CosTransport& Transport() { return g_transport; }

}  // namespace cosapi
