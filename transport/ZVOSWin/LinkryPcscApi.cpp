/*
 * Binds the PcscApi table to pcsclite's functions and keeps the table in use behind an atomic
 * pointer. pcsc() reads it on each call, so the PC/SC code always goes through whichever table
 * setPcscApi last stored, and a null store brings back the pcsclite one. The pointer is stored as
 * given, so a replacement table has to outlive its use.
 */
#include "ZVOSWin/LinkryPcscApi.h"

#include <atomic>

namespace linkry {

namespace {

// The two reserved arguments are passed as null.
LONG osEstablish(DWORD scope, SCARDCONTEXT* ctx) { return SCardEstablishContext(scope, nullptr, nullptr, ctx); }
LONG osRelease(SCARDCONTEXT ctx) { return SCardReleaseContext(ctx); }
LONG osList(SCARDCONTEXT ctx, char* readers, DWORD* len) { return SCardListReaders(ctx, nullptr, readers, len); }
LONG osConnect(SCARDCONTEXT ctx, const char* reader, DWORD share, DWORD protocols, SCARDHANDLE* card,
               DWORD* protocol) {
  return SCardConnect(ctx, reader, share, protocols, card, protocol);
}
LONG osReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, DWORD* protocol) {
  return SCardReconnect(card, share, protocols, init, protocol);
}
LONG osDisconnect(SCARDHANDLE card, DWORD disposition) { return SCardDisconnect(card, disposition); }
LONG osStatus(SCARDHANDLE card, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLen) {
  // The reader name is read into this buffer and discarded; callers get only state, protocol and
  // ATR.
  char name[256];
  DWORD nameLen = sizeof name;
  return SCardStatus(card, name, &nameLen, state, protocol, atr, atrLen);
}
LONG osTransmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLen, BYTE* recv, DWORD* recvLen) {
  // T0 uses the T0 header; any other protocol gets the T1 header.
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  // A null receive header means no protocol data is asked back.
  return SCardTransmit(card, pci, send, sendLen, nullptr, recv, recvLen);
}
LONG osBegin(SCARDHANDLE card) { return SCardBeginTransaction(card); }
LONG osEnd(SCARDHANDLE card, DWORD disposition) { return SCardEndTransaction(card, disposition); }
LONG osStatusChange(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  return SCardGetStatusChange(ctx, timeout, states, count);
}
LONG osCancel(SCARDCONTEXT ctx) { return SCardCancel(ctx); }

const PcscApi kPcsclite = {osEstablish, osRelease, osList,  osConnect, osReconnect,    osDisconnect,
                           osStatus,    osTransmit, osBegin, osEnd,     osStatusChange, osCancel};
std::atomic<const PcscApi*> g_api{&kPcsclite};

}  // namespace

const PcscApi& pcsc() { return *g_api.load(); }

void setPcscApi(const PcscApi* api) { g_api.store(api ? api : &kPcsclite); }

}  // namespace linkry
