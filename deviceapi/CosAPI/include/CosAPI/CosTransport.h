// The transport's entry points as the card commands and the device API reach
// them: one process-wide table of function pointers, filled once when the
// library starts (by name, from the transport library) or installed directly
// by tests. A pointer left null makes its call fail with 0xE0020007.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef void (*PFN_DMDevChgCallback)(void* param);

typedef uint32_t (*PFN_DMConnectDev)(const char* szReaderName, void** phDev);
typedef uint32_t (*PFN_DMGetMaxTransmitLen)(void* hDev, int32_t* pnMaxSendLen, int32_t* pnMaxRecvLen);
typedef uint32_t (*PFN_DMDisconnectDev)(void* hDev);
typedef uint32_t (*PFN_DMBeginTransaction)(void* hDev);
typedef uint32_t (*PFN_DMEndTransaction)(void* hDev);
typedef uint32_t (*PFN_DMWaitForDevEvent)(char* szDevName, int32_t* pnDevNameLen, int32_t* pnEvent);
typedef uint32_t (*PFN_DMCancelWaitForDevEvent)(void);
typedef uint32_t (*PFN_DMGetDevState)(const char* szReaderName, int32_t* pnState);
typedef uint32_t (*PFN_DMListReaders)(char* pszReaderName, int32_t* pnReaderNameLen, int32_t* pnCount);
typedef uint32_t (*PFN_DMReset)(void* hDev, uint8_t* pbATR, int32_t* pnATRLen);
typedef uint32_t (*PFN_DMGetSerialNum)(void* hDev, uint8_t* pbSerial);
typedef uint32_t (*PFN_DMTransmit)(void* hDev, const uint8_t* pbCommand, int32_t nCommandLen, uint8_t* pbRetBuf,
                                   int32_t* pnRetBufLen, int32_t* pnCosState);
typedef uint32_t (*PFN_DMGetATR)(void* hDev, uint8_t* pbATR, int32_t* pnATRLen);
typedef uint32_t (*PFN_DMSetDevChgFunc)(const char* szReaderName, PFN_DMDevChgCallback pfnInsert,
                                        PFN_DMDevChgCallback pfnRemove, void* pParam, int64_t* phHandle);
// The transport ignores its arguments and answers "not supported".
typedef uint32_t (*PFN_DMSetDevChgFuncParam)(void* pParam);
typedef uint32_t (*PFN_KXGetConfigValueInt)(const char* szKey, int32_t* pnValue, int32_t nDefault,
                                            const char* szDataFile);
typedef uint32_t (*PFN_KXGetConfigValueString)(const char* szKey, char* szValue, int32_t* pnLen,
                                               const char* szDefault, const char* szDataFile);
typedef uint32_t (*PFN_KXSetConfigValueInt)(const char* szKey, int32_t nValue, const char* szDataFile);
typedef uint32_t (*PFN_KXSetConfigValueString)(const char* szKey, const char* szValue, int32_t nLen,
                                               const char* szDataFile);
}

// The 19 entry points in the order they are taken from the transport.
struct CosTransport {
  PFN_DMConnectDev DMConnectDev = nullptr;  // required
  PFN_DMGetMaxTransmitLen DMGetMaxTransmitLen = nullptr;
  PFN_DMDisconnectDev DMDisconnectDev = nullptr;
  PFN_DMBeginTransaction DMBeginTransaction = nullptr;
  PFN_DMEndTransaction DMEndTransaction = nullptr;
  PFN_DMWaitForDevEvent DMWaitForDevEvent = nullptr;
  PFN_DMCancelWaitForDevEvent DMCancelWaitForDevEvent = nullptr;
  PFN_DMGetDevState DMGetDevState = nullptr;
  PFN_DMListReaders DMListReaders = nullptr;  // required
  PFN_DMReset DMReset = nullptr;
  PFN_DMGetSerialNum DMGetSerialNum = nullptr;
  PFN_DMTransmit DMTransmit = nullptr;
  PFN_DMGetATR DMGetATR = nullptr;
  PFN_DMSetDevChgFunc DMSetDevChgFunc = nullptr;
  PFN_DMSetDevChgFuncParam DMSetDevChgFuncParam = nullptr;
  PFN_KXGetConfigValueInt KXGetConfigValueInt = nullptr;
  PFN_KXGetConfigValueString KXGetConfigValueString = nullptr;
  PFN_KXSetConfigValueInt KXSetConfigValueInt = nullptr;
  PFN_KXSetConfigValueString KXSetConfigValueString = nullptr;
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
