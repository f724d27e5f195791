/*
 * Stands in for the PC/SC API. The constructor installs a table of the local functions through
 * linkry::setPcscApi and stores itself in a static pointer, and each function reaches the live
 * instance through that pointer. The functions take the instance's mutex, log their names into
 * calls, and take scripted return codes from per-call queues, which give success once they are
 * empty. Reader names, present cards, protocol, ATR and an optional transmit handler are all read
 * from the instance's fields. The destructor uninstalls the table and clears the pointer, so no
 * instance may be used after it is destroyed.
 */
#include "fake_pcsc.h"

#include <algorithm>
#include <cstring>

namespace linkry_test {

FakePcsc* FakePcsc::current = nullptr;

namespace {

FakePcsc& F() { return *FakePcsc::current; }

// Pops the next scripted code, so a queue of one failure makes only the first call fail; an empty
// queue means success.
LONG next(std::deque<LONG>& q) {
  if (q.empty()) return SCARD_S_SUCCESS;
  LONG rv = q.front();
  q.pop_front();
  return rv;
}

// The context is written even when establishRv is a failure; the tests use that code to make the
// service appear or vanish.
LONG fEstablish(DWORD, SCARDCONTEXT* ctx) {
  std::lock_guard<std::mutex> g(F().mu);
  *ctx = 7;
  return F().establishRv;
}
LONG fRelease(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
// Builds the multi-string from the readers, for example "A" and "B" give "A\0B\0\0" of 5 bytes. A
// null out only reports that size, and a buffer that is too short is refused without being
// changed.
LONG fList(SCARDCONTEXT, char* out, DWORD* len) {
  std::lock_guard<std::mutex> g(F().mu);
  if (F().readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::string multi;
  for (const auto& r : F().readers) multi += r + '\0';
  multi += '\0';
  if (out) {
    if (*len < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, multi.data(), multi.size());
  }
  *len = DWORD(multi.size());
  return SCARD_S_SUCCESS;
}
// A reader succeeds only if it is listed in cards, so a reader without a card fails here, while
// the list call still shows it.
LONG fConnect(SCARDCONTEXT, const char* reader, DWORD, DWORD, SCARDHANDLE* card, DWORD* proto) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("connect");
  if (!F().cards.count(reader)) return SCARD_E_NO_SMARTCARD;
  F().connectedReader = reader;
  *card = 9;
  *proto = F().protocol;
  return SCARD_S_SUCCESS;
}
// The init disposition is appended to the log entry so tests can tell a reset from a plain
// reconnect.
LONG fReconnect(SCARDHANDLE, DWORD, DWORD, DWORD init, DWORD* proto) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("reconnect:" + std::to_string(init));
  *proto = F().protocol;
  return SCARD_S_SUCCESS;
}
LONG fDisconnect(SCARDHANDLE, DWORD) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("disconnect");
  return SCARD_S_SUCCESS;
}
// The scripted failure is returned before any output is written; on success the ATR is copied only
// if the caller's buffer holds all of it.
LONG fStatus(SCARDHANDLE, DWORD* state, DWORD* proto, BYTE* atr, DWORD* atrLen) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("status");
  LONG rv = next(F().statusRv);
  if (rv) return rv;
  *state = SCARD_SPECIFIC;
  *proto = F().protocol;
  if (*atrLen < F().atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(atr, F().atr.data(), F().atr.size());
  *atrLen = DWORD(F().atr.size());
  return SCARD_S_SUCCESS;
}
// The handler is copied under the lock but run after the lock is released, so a handler can itself
// lock the fake or block without a deadlock. The command and the offered receive size are recorded
// first, even when the call then fails.
LONG fTransmit(SCARDHANDLE, DWORD, const BYTE* send, DWORD sendLen, BYTE* recv, DWORD* recvLen) {
  std::function<LONG(const FakePcsc::Bytes&, FakePcsc::Bytes&)> fn;
  FakePcsc::Bytes cmd(send, send + sendLen), answer;
  LONG rv;
  bool t0;
  {
    std::lock_guard<std::mutex> g(F().mu);
    F().calls.push_back("transmit");
    F().sent.push_back(cmd);
    F().recvOffered.push_back(*recvLen);
    rv = next(F().transmitRv);
    fn = F().onTransmit;
    t0 = F().protocol == SCARD_PROTOCOL_T0;
  }
  if (rv) return rv;
  if (fn) {
    rv = fn(cmd, answer);
    if (rv) return rv;
  } else {
    // With no handler, the call answers a bare 90 00 under T=0 and prefixes two zero bytes under
    // any other protocol.
    answer = t0 ? FakePcsc::Bytes{0x90, 0x00} : FakePcsc::Bytes{0x00, 0x00, 0x90, 0x00};
  }
  if (answer.size() > *recvLen) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(answer.begin(), answer.end(), recv);
  *recvLen = DWORD(answer.size());
  return SCARD_S_SUCCESS;
}
LONG fBegin(SCARDHANDLE) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("begin");
  return next(F().beginRv);
}
LONG fEnd(SCARDHANDLE, DWORD) {
  std::lock_guard<std::mutex> g(F().mu);
  F().calls.push_back("end");
  return SCARD_S_SUCCESS;
}
// Ignores the states it is given and reports each reader as present or empty from cards alone.
LONG fStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  {
    std::lock_guard<std::mutex> g(F().mu);
    for (DWORD i = 0; i < count; ++i)
      states[i].dwEventState = F().cards.count(states[i].szReader) ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  }
  // The monitor's long waits end only through its cancel.
  return timeout == 0 ? SCARD_S_SUCCESS : SCARD_E_CANCELLED;
}
LONG fCancel(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

}  // namespace

FakePcsc::FakePcsc() {
  current = this;
  api_ = linkry::PcscApi{fEstablish, fRelease,  fList,  fConnect, fReconnect,    fDisconnect,
                         fStatus,    fTransmit, fBegin, fEnd,     fStatusChange, fCancel};
  linkry::setPcscApi(&api_);
}

FakePcsc::~FakePcsc() {
  linkry::setPcscApi(nullptr);
  current = nullptr;
}

}  // namespace linkry_test
