// The PC/SC calls of the transport, through one table so that tests can put a
// scripted reader behind them. The table in use is pcsclite's unless replaced.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace linkry {

struct PcscApi {
  LONG (*establishContext)(DWORD scope, SCARDCONTEXT* ctx);
  LONG (*releaseContext)(SCARDCONTEXT ctx);
  LONG (*listReaders)(SCARDCONTEXT ctx, char* readers, DWORD* len);
  LONG (*connect)(SCARDCONTEXT ctx, const char* reader, DWORD share, DWORD protocols, SCARDHANDLE* card,
                  DWORD* protocol);
  LONG (*reconnect)(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, DWORD* protocol);
  LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
  LONG (*status)(SCARDHANDLE card, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLen);
  LONG (*transmit)(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLen, BYTE* recv, DWORD* recvLen);
  LONG (*beginTransaction)(SCARDHANDLE card);
  LONG (*endTransaction)(SCARDHANDLE card, DWORD disposition);
  LONG (*getStatusChange)(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
  LONG (*cancel)(SCARDCONTEXT ctx);
};

const PcscApi& pcsc();
// Replaces the table; null restores pcsclite's. For tests, while no PC/SC
// call runs.
void setPcscApi(const PcscApi* api);

}  // namespace linkry
