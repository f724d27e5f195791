/*
 * Resolves the transport entry points by name into a table of function pointers, and keeps one
 * process-wide copy that SetTransport replaces and Transport reads.
 */
#include "CosAPI/CosTransport.h"

#include <cstring>

namespace cosapi {

#define COS_TRANSPORT_NAME(name) #name,
const char* const kTransportEntryNames[kTransportEntryCount] = {COS_TRANSPORT_ENTRIES(COS_TRANSPORT_NAME)};
#undef COS_TRANSPORT_NAME
#define COS_TRANSPORT_ONE(name) +1
// Fails to compile if the entry list and the count disagree.
static_assert(0 COS_TRANSPORT_ENTRIES(COS_TRANSPORT_ONE) == kTransportEntryCount);
#undef COS_TRANSPORT_ONE

namespace {
CosTransport g_transport;

template <typename F>
void take(F& slot, void* p) {
  static_assert(sizeof(F) == sizeof(void*));
  // Copies the pointer bits, because an object pointer cannot be cast to a function pointer
  // directly.
  std::memcpy(&slot, &p, sizeof p);
}
}  // namespace

uint32_t BindTransport(void* (*resolve)(void* ctx, const char* name), void* ctx, CosTransport* out) {
  CosTransport t;
  void* p[kTransportEntryCount];
  for (size_t i = 0; i < kTransportEntryCount; ++i) p[i] = resolve ? resolve(ctx, kTransportEntryNames[i]) : nullptr;
  size_t i = 0;
#define COS_TRANSPORT_TAKE(name) take(t.name, p[i++]);
  COS_TRANSPORT_ENTRIES(COS_TRANSPORT_TAKE)
#undef COS_TRANSPORT_TAKE
  if (out) *out = t;
  // Only the connect and list-readers entries are required; out gets the table even when they are
  // missing.
  return (t.DMConnectDev && t.DMListReaders) ? 0 : kTransportNotBound;
}

void SetTransport(const CosTransport& table) { g_transport = table; }
const CosTransport& Transport() { return g_transport; }

}  // namespace cosapi
