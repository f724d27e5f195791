// The transport's entry points as the card commands and the device API reach
// them: one process-wide table of function pointers, filled once when the
// library starts (by name, from the transport library) or installed directly
// by tests. A pointer left null makes its call fail with 0xE0020007.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkry.h"

// The 19 entry points in the order they are taken from the transport.
#define COS_TRANSPORT_ENTRIES(X)                                                                        \
  X(DMConnectDev) /* required */                                                                        \
  X(DMGetMaxTransmitLen) X(DMDisconnectDev) X(DMBeginTransaction) X(DMEndTransaction) X(DMWaitForDevEvent) \
  X(DMCancelWaitForDevEvent) X(DMGetDevState)                                                           \
  X(DMListReaders) /* required */                                                                       \
  X(DMReset) X(DMGetSerialNum) X(DMTransmit) X(DMGetATR) X(DMSetDevChgFunc)                             \
  X(DMSetDevChgFuncParam) /* takes nothing and answers "not supported" */                               \
  X(KXGetConfigValueInt) X(KXGetConfigValueString) X(KXSetConfigValueInt) X(KXSetConfigValueString)

// Each entry point's type is the one linkry.h declares the function with, so
// a call through the table always uses the type of the function it reaches.
typedef DMDevChgCallback PFN_DMDevChgCallback;
#define COS_TRANSPORT_TYPE(name) typedef decltype(&::name) PFN_##name;
COS_TRANSPORT_ENTRIES(COS_TRANSPORT_TYPE)
#undef COS_TRANSPORT_TYPE

struct CosTransport {
#define COS_TRANSPORT_MEMBER(name) PFN_##name name = nullptr;
  COS_TRANSPORT_ENTRIES(COS_TRANSPORT_MEMBER)
#undef COS_TRANSPORT_MEMBER
};

namespace cosapi {

constexpr uint32_t kTransportNotBound = 0xE0020007;
constexpr size_t kTransportEntryCount = 19;

// Names of the entry points, in table order.
extern const char* const kTransportEntryNames[kTransportEntryCount];

// Fills a table by name through resolve (dlsym on the transport library, for
// example); names not found stay null. Returns 0, or 0xE0020007 when
// DMConnectDev or DMListReaders is missing.
uint32_t BindTransport(void* (*resolve)(void* ctx, const char* name), void* ctx, CosTransport* out);

// The process-wide table: installed once at start-up (or by a test).
void SetTransport(const CosTransport& table);
const CosTransport& Transport();

}  // namespace cosapi
