// The exported functions: entry and exit logged, no exception leaves.
#include "Linkry.h"
#include "LinkryConfig.h"
#include "LinkryStatus.h"
#include "linkry.h"
#include "zvlog.h"
#include "zvwall.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with symbols hidden by default.
#define LINKRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The frame of every export: the common wall, entry and exit lines under the
// export's name; no memory answers ZVC_MALLOC_ERR, any other failure 31.
struct LinkryWall : zvwall::Defaults {
  // These static members are read by zvwall::Run through the LinkryWall type; anything not set
  // here comes from zvwall::Defaults.
  static constexpr zvlog::Variant kVariant = zvlog::Variant::Transport;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kResult;
  static constexpr uint32_t kNoMemory = linkry::ZVC_MALLOC_ERR;
  static constexpr uint32_t kFailure = linkry::kWinGenFailure;
};

// The defaulted builtins are evaluated at each call site, so name is the calling export's own
// name, such as KXGetConfigValueInt, and file and line give its location.
template <typename F>
uint32_t Export(F&& op, const char* name = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) noexcept {
  // op is the export's lambda; every lambda captures by reference, so the caller's pointers reach
  // the linkry function unchanged.
  return zvwall::Run<LinkryWall>({name, file, line}, op);
}

}  // namespace

// The configuration exports forward to LinkryConfig, so a missing data file or entry yields the
// default with status 0, not an error.
LINKRY_EXPORT uint32_t KXGetConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile) {
  return Export([&] { return linkry::getConfigValueInt(key, value, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXGetConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                                              const char* dataFile) {
  return Export(
                 [&] { return linkry::getConfigValueString(key, value, length, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueInt(const char* key, int value, const char* dataFile) {
  return Export([&] { return linkry::setConfigValueInt(key, value, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueString(const char* key, const char* value, int length,
                                              const char* dataFile) {
  return Export([&] { return linkry::setConfigValueString(key, value, length, dataFile); });
}

// Each DM export below only passes its arguments on to the matching linkry function inside the
// wall.
LINKRY_EXPORT uint32_t DMListReaders(char* pszReaderName, int* pdwReaderNameLen, int* count) {
  return Export([&] { return linkry::dmListReaders(pszReaderName, pdwReaderNameLen, count); });
}

LINKRY_EXPORT uint32_t DMGetDevState(const char* szReaderName, int* state) {
  return Export([&] { return linkry::dmGetDevState(szReaderName, state); });
}

// phDev is the out-parameter for the opaque connection handle described with DMDeviceContext.
LINKRY_EXPORT uint32_t DMConnectDev(const char* szReaderName, void** phDev) {
  return Export([&] { return linkry::dmConnectDev(szReaderName, phDev); });
}

LINKRY_EXPORT uint32_t DMDisconnectDev(void* hDev) {
  return Export([&] { return linkry::dmDisconnectDev(hDev); });
}

// Lengths are pointers to int, as the linkry side declares them; pdwCosState is an extra output
// that is passed through untouched here.
LINKRY_EXPORT uint32_t DMTransmit(void* hDev, const unsigned char* pbCommand, int dwCommandLen,
                                  unsigned char* pbRetBuf, int* pdwRetBufLen, int* pdwCosState) {
  return Export([&] {
    return linkry::dmTransmit(hDev, pbCommand, dwCommandLen, pbRetBuf, pdwRetBufLen, pdwCosState);
  });
}

LINKRY_EXPORT uint32_t DMBeginTransaction(void* hDev) {
  return Export([&] { return linkry::dmBeginTransaction(hDev); });
}

LINKRY_EXPORT uint32_t DMEndTransaction(void* hDev) {
  return Export([&] { return linkry::dmEndTransaction(hDev); });
}

LINKRY_EXPORT uint32_t DMReset(void* hDev, unsigned char* pbATR, int* pdwATRLen) {
  return Export([&] { return linkry::dmReset(hDev, pbATR, pdwATRLen); });
}

LINKRY_EXPORT uint32_t DMGetATR(void* hDev, unsigned char* pbATR, int* pdwATRLen) {
  return Export([&] { return linkry::dmGetAtr(hDev, pbATR, pdwATRLen); });
}

LINKRY_EXPORT uint32_t DMGetSerialNum(void* hDev, unsigned char* pbSerial) {
  return Export([&] { return linkry::dmGetSerialNum(hDev, pbSerial); });
}

LINKRY_EXPORT uint32_t DMRefreshReaders(void) {
  return Export([&] { return linkry::dmRefreshReaders(); });
}

LINKRY_EXPORT uint32_t DMWaitForDevEvent(char* szDevName, int* pdwNameLen, int* pdwEvent) {
  return Export([&] { return linkry::dmWaitForDevEvent(szDevName, pdwNameLen, pdwEvent); });
}

LINKRY_EXPORT uint32_t DMCancelWaitForDevEvent(void) {
  return Export([&] { return linkry::dmCancelWaitForDevEvent(); });
}

// Of an entry's registrations, dispatchChange only ever calls registration 0's callbacks.
LINKRY_EXPORT uint32_t DMSetDevChgFunc(const char* szReaderName, DMDevChgCallback onInsert,
                                       DMDevChgCallback onRemove, void* param, uint64_t* handle) {
  return Export(
                 [&] { return linkry::dmSetDevChgFunc(szReaderName, onInsert, onRemove, param, handle); });
}

// This answers ZVC_NOT_SUPPORTED without doing anything, though the call still passes through the
// wall.
LINKRY_EXPORT uint32_t DMSetDevChgFuncParam(void) {
  return Export([&] { return uint32_t(linkry::ZVC_NOT_SUPPORTED); });
}

LINKRY_EXPORT uint32_t DMGetMaxTransmitLen(void* hDev, int* maxCommand, int* maxAnswer) {
  return Export([&] { return linkry::dmGetMaxTransmitLen(hDev, maxCommand, maxAnswer); });
}

LINKRY_EXPORT uint32_t DMTransDeviceName2KeyName(const char* devicePath, char* name, int* nameLen) {
  return Export([&] { return linkry::dmTransDeviceName2KeyName(devicePath, name, nameLen); });
}

// Like DMSetDevChgFuncParam, this is a fixed ZVC_NOT_SUPPORTED answer.
LINKRY_EXPORT uint32_t ZV_GetCapabilities(void) {
  return Export([&] { return uint32_t(linkry::ZVC_NOT_SUPPORTED); });
}

// This succeeds without doing any work.
LINKRY_EXPORT uint32_t ZV_DaemonToKillUnsafeRemoveDlg(void) {
  return Export([&] { return uint32_t(linkry::kOk); });
}
