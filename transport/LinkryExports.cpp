// The exported functions: entry and exit logged, no exception leaves.
#include <new>

#include "Linkry.h"
#include "LinkryConfig.h"
#include "LinkryStatus.h"
#include "linkry.h"
#include "zvlog.h"

#define LINKRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The frame of every export: entry and exit lines stamped with the export's
// name and the caller's file and line, and the wall that keeps exceptions in.
template <typename Fn>
uint32_t guarded(const char* name, Fn fn, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  zvlog::Trace trace(zvlog::Variant::Transport, name, file, line);
  try {
    return trace.done(fn());
  } catch (const std::bad_alloc&) {
    return trace.done(linkry::ZVC_MALLOC_ERR);
  } catch (...) {
    return trace.done(linkry::kWinGenFailure);
  }
}

}  // namespace

LINKRY_EXPORT uint32_t KXGetConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile) {
  return guarded(__func__, [&] { return linkry::getConfigValueInt(key, value, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXGetConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                                              const char* dataFile) {
  return guarded(__func__,
                 [&] { return linkry::getConfigValueString(key, value, length, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueInt(const char* key, int value, const char* dataFile) {
  return guarded(__func__, [&] { return linkry::setConfigValueInt(key, value, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueString(const char* key, const char* value, int length,
                                              const char* dataFile) {
  return guarded(__func__, [&] { return linkry::setConfigValueString(key, value, length, dataFile); });
}

LINKRY_EXPORT uint32_t DMListReaders(char* pszReaderName, int* pdwReaderNameLen, int* count) {
  return guarded(__func__, [&] { return linkry::dmListReaders(pszReaderName, pdwReaderNameLen, count); });
}

LINKRY_EXPORT uint32_t DMGetDevState(const char* szReaderName, int* state) {
  return guarded(__func__, [&] { return linkry::dmGetDevState(szReaderName, state); });
}

LINKRY_EXPORT uint32_t DMConnectDev(const char* szReaderName, void** phDev) {
  return guarded(__func__, [&] { return linkry::dmConnectDev(szReaderName, phDev); });
}

LINKRY_EXPORT uint32_t DMDisconnectDev(void* hDev) {
  return guarded(__func__, [&] { return linkry::dmDisconnectDev(hDev); });
}

LINKRY_EXPORT uint32_t DMTransmit(void* hDev, const unsigned char* pbCommand, int dwCommandLen,
                                  unsigned char* pbRetBuf, int* pdwRetBufLen, int* pdwCosState) {
  return guarded(__func__, [&] {
    return linkry::dmTransmit(hDev, pbCommand, dwCommandLen, pbRetBuf, pdwRetBufLen, pdwCosState);
  });
}

LINKRY_EXPORT uint32_t DMBeginTransaction(void* hDev) {
  return guarded(__func__, [&] { return linkry::dmBeginTransaction(hDev); });
}

LINKRY_EXPORT uint32_t DMEndTransaction(void* hDev) {
  return guarded(__func__, [&] { return linkry::dmEndTransaction(hDev); });
}

LINKRY_EXPORT uint32_t DMReset(void* hDev, unsigned char* pbATR, int* pdwATRLen) {
  return guarded(__func__, [&] { return linkry::dmReset(hDev, pbATR, pdwATRLen); });
}

LINKRY_EXPORT uint32_t DMGetATR(void* hDev, unsigned char* pbATR, int* pdwATRLen) {
  return guarded(__func__, [&] { return linkry::dmGetAtr(hDev, pbATR, pdwATRLen); });
}

LINKRY_EXPORT uint32_t DMGetSerialNum(void* hDev, unsigned char* pbSerial) {
  return guarded(__func__, [&] { return linkry::dmGetSerialNum(hDev, pbSerial); });
}

LINKRY_EXPORT uint32_t DMRefreshReaders(void) {
  return guarded(__func__, [&] { return linkry::dmRefreshReaders(); });
}

LINKRY_EXPORT uint32_t DMWaitForDevEvent(char* szDevName, int* pdwNameLen, int* pdwEvent) {
  return guarded(__func__, [&] { return linkry::dmWaitForDevEvent(szDevName, pdwNameLen, pdwEvent); });
}

LINKRY_EXPORT uint32_t DMCancelWaitForDevEvent(void) {
  return guarded(__func__, [&] { return linkry::dmCancelWaitForDevEvent(); });
}

LINKRY_EXPORT uint32_t DMSetDevChgFunc(const char* szReaderName, DMDevChgCallback onInsert,
                                       DMDevChgCallback onRemove, void* param, uint64_t* handle) {
  return guarded(__func__,
                 [&] { return linkry::dmSetDevChgFunc(szReaderName, onInsert, onRemove, param, handle); });
}

LINKRY_EXPORT uint32_t DMSetDevChgFuncParam(void) {
  return guarded(__func__, [&] { return uint32_t(linkry::ZVC_NOT_SUPPORTED); });
}

LINKRY_EXPORT uint32_t DMGetMaxTransmitLen(void* hDev, int* maxCommand, int* maxAnswer) {
  return guarded(__func__, [&] { return linkry::dmGetMaxTransmitLen(hDev, maxCommand, maxAnswer); });
}

LINKRY_EXPORT uint32_t DMTransDeviceName2KeyName(const char* devicePath, char* name, int* nameLen) {
  return guarded(__func__, [&] { return linkry::dmTransDeviceName2KeyName(devicePath, name, nameLen); });
}

LINKRY_EXPORT uint32_t ZV_GetCapabilities(void) {
  return guarded(__func__, [&] { return uint32_t(linkry::ZVC_NOT_SUPPORTED); });
}

LINKRY_EXPORT uint32_t ZV_DaemonToKillUnsafeRemoveDlg(void) {
  return guarded(__func__, [&] { return uint32_t(linkry::kOk); });
}
