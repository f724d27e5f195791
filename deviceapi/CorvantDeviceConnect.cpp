// Readers, device events, connections and transactions.
//
// Lock order, taken in this order and left in reverse: the process-wide
// transaction lock (re-entrant; held by a thread from KXBeginTransaction to
// KXEndTransaction, and briefly by every handle check), the reader's named
// mutex (other processes on the same reader), the transport's transaction.
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosFileFun.h"
#include "CorvantContainer.h"
#include "CorvantCore.h"
#include "zvplat/ipc.h"

namespace kx {

namespace {

// When DMGetMaxTransmitLen answers this, KXConnectDev sets both transfer limits to
// kDefaultTransferLen and treats the query as having succeeded.
constexpr uint32_t kNoQuery = 0x1000000D;  // the kind of key has no transfer-size query
// The size of the zeroed buffer KXListReaders gives the transport; a length it reports above this,
// or below zero, is answered with 87.
constexpr uint32_t kWorkList = 1024;
// The transport may write up to 64 name characters; the work buffer has one more zero byte, so
// strnlen over 64 always finds an end.
constexpr int32_t kEventName = 64;
const char kMutexSuffix[] = "_ZVCSPApi_Mutex_Name_5.0";

// Built on first use and holding addresses only: the set never owns or frees a record, and every
// use here runs under the transaction lock.
std::set<const KXCardContext*>& registry() {
  static std::set<const KXCardContext*> live;
  return live;
}
// The count goes down only when erase removed an address, so an Unregister of an address that is
// not listed leaves it unchanged.
int g_connectNum = 0;

zvplat::NamedMutex* deviceMutex(const KXCardContext* h) { return static_cast<zvplat::NamedMutex*>(h->hDevMutex); }

// Ends the record's transaction: transport, reader mutex, transaction lock.
uint32_t endTransaction(KXCardContext* h) {
  // The status is the transport's; the flag, the reader mutex and the transaction lock are
  // released even when it fails. The unlock balances the lock() taken in KXBeginTransaction, so
  // only the thread that began the transaction may reach this.
  const uint32_t rc = Call(Dm().DMEndTransaction, h->hDev);
  h->bInTransaction = 0;
  LeaveDeviceMutex(h);
  corvant::TransactionLock().unlock();
  return rc;
}

}  // namespace

void Register(KXCardContext* h) {
  std::lock_guard<std::recursive_mutex> g(corvant::TransactionLock());
  registry().insert(h);
  ++g_connectNum;
  ZVLOG(zvlog::I, 0, "g_dwConnectNum = %d , 0x%08x ", g_connectNum, static_cast<unsigned>(g_connectNum));
}

void Unregister(KXCardContext* h) {
  std::lock_guard<std::recursive_mutex> g(corvant::TransactionLock());
  if (registry().erase(h)) --g_connectNum;
}

// Only pointer membership in the set is tested, so a null or unlisted address is rejected without
// being dereferenced.
uint32_t CheckHandle(const KXCardContext* h) {
  std::lock_guard<std::recursive_mutex> g(corvant::TransactionLock());
  if (h && registry().count(h)) return 0;
  ZVLOG(zvlog::E, kBadParameter, "hCard is not a live connection");
  return kBadParameter;
}

// A record that already holds its reader mutex returns 0 without waiting, so a second entry by the
// same record cannot block on itself. A failed open and a failed wait both come back as 6.
uint32_t EnterDeviceMutex(KXCardContext* h) {
  if (h->hDevMutex) return 0;
  ZVLOG(zvlog::D, 0, "before CreateMutex_SD");
  bool existed = false;
  std::unique_ptr<zvplat::NamedMutex> m = zvplat::NamedMutex::open(std::string(h->szReaderName) + kMutexSuffix, &existed);
  if (!m) {
    ZVLOG(zvlog::E, kNoMemory, "CreateMutex_SD failed");
    return kNoMemory;
  }
  if (existed) ZVLOG(zvlog::D, 0, "CreateMutex_SD ERROR_ALREADY_EXISTS");
  // An abandoned mutex counts as taken.
  const zvplat::WaitResult w = m->lock(zvplat::kInfinite);
  if (w != zvplat::WaitResult::Ok && w != zvplat::WaitResult::Abandoned) {
    ZVLOG(zvlog::E, kNoMemory, "WaitForSingleObject failed");
    return kNoMemory;
  }
  ZVLOG(zvlog::D, 0, "after WaitForSingleObject");
  // The record owns the mutex from here until LeaveDeviceMutex unlocks and deletes it.
  h->hDevMutex = m.release();
  return 0;
}

void LeaveDeviceMutex(KXCardContext* h) {
  zvplat::NamedMutex* m = deviceMutex(h);
  // Does nothing when the record holds no mutex, so failure paths may call it whether or not the
  // enter succeeded.
  if (!m) return;
  ZVLOG(zvlog::D, 0, "KX_LeaveCriticalSection");
  m->unlock();
  delete m;
  h->hDevMutex = nullptr;
}

}  // namespace kx

using kx::Call;
using kx::Dm;

extern "C" {

uint32_t KXListReaders(char* szReaderName, uint32_t* pdwReaderNameLen, uint32_t* pdwReaderNum) {
  KX_BEGIN;
  if (!pdwReaderNameLen || !pdwReaderNum) KX_BAD_ARG();
  ZVLOG(zvlog::D, 0, "*pdwReaderNameLen [in] = %d, 0x%08x", static_cast<int>(*pdwReaderNameLen), *pdwReaderNameLen);
  std::vector<char> work(kx::kWorkList, 0);
  // len goes in as the buffer size and comes back as the byte count of the reader list, which
  // becomes the needed length handed to GiveBytes.
  int32_t len = static_cast<int32_t>(kx::kWorkList), num = 0;
  KX_TRY(Call(Dm().DMListReaders, work.data(), &len, &num));
  *pdwReaderNum = static_cast<uint32_t>(num < 0 ? 0 : num);
  if (len < 0 || static_cast<uint32_t>(len) > kx::kWorkList) KX_RETURN(kx::kBadParameter);
  const uint32_t rc = kx::GiveBytes(szReaderName, pdwReaderNameLen, work.data(), static_cast<uint32_t>(len));
  ZVLOG(zvlog::D, 0, "*pdwReaderNameLen [out] = %d, 0x%08x , *pdwReaderNum = %d", static_cast<int>(*pdwReaderNameLen),
        *pdwReaderNameLen, static_cast<int>(*pdwReaderNum));
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXWaitForDevEvent(char* szDevName, uint32_t* pdwDevNameLen, uint32_t* pdwEvent) {
  KX_BEGIN;
  if (!szDevName || !pdwDevNameLen || !pdwEvent) KX_BAD_ARG();
  // The caller's buffer is cleared over its stated length before the wait, so every path,
  // including a cancelled wait, leaves it zeroed.
  std::memset(szDevName, 0, *pdwDevNameLen);
  char work[kx::kEventName + 1] = {};
  int32_t len = kx::kEventName, event = 0;
  KX_TRY(Call(Dm().DMWaitForDevEvent, work, &len, &event));
  *pdwEvent = static_cast<uint32_t>(event);
  // Any event other than insert or remove is reported with status 0 and a name length of 0.
  if (event != KX_DEVICE_INSERT && event != KX_DEVICE_REMOVE) {
    // The wait was cancelled: no name.
    *pdwDevNameLen = 0;
    KX_RETURN(0);
  }
  // The needed length counts the terminating zero: a 5-character reader name needs 6 bytes.
  const uint32_t needed = static_cast<uint32_t>(strnlen(work, kx::kEventName)) + 1;
  const uint32_t rc = kx::GiveBytes(szDevName, pdwDevNameLen, work, needed);
  if (rc != 0) KX_RETURN(rc);
  // On removal, the serial is looked up before the table entry's cache flag is cleared, so the
  // container cache of that key can still be found and dropped.
  if (event == KX_DEVICE_REMOVE) {
    std::string serialText;
    if (kx::SerialOfReader(work, &serialText) == 0) kx::ClearContainerCache(serialText);
    kx::ForgetRemoved(work);
  }
  ZVLOG(zvlog::D, 0, "szDevName = %s , *pdwDevNameLen = %d", work, static_cast<int>(*pdwDevNameLen));
  ZVLOG(zvlog::D, 0, event == KX_DEVICE_INSERT ? "*pdwEvent = KX_DEVICE_INSERT" : "*pdwEvent = KX_DEVICE_REMOVE");
  KX_RETURN(0);
  KX_END;
}

uint32_t KXCancelWaitForDevEvent(void) {
  KX_BEGIN;
  KX_RETURN(Call(Dm().DMCancelWaitForDevEvent));
  KX_END;
}

uint32_t KXSetDevChgEvent(const char* szReaderName, KXDevChgCallback pfnInsert, KXDevChgCallback pfnRemove,
                          void* pParam, int32_t* pHandle) {
  KX_BEGIN;
  uint64_t handle = 0;
  const uint32_t rc = Call(Dm().DMSetDevChgFunc, szReaderName, pfnInsert, pfnRemove, pParam, &handle);
  // pHandle is optional; the transport's handle is stored only when one is given.
  if (pHandle) *pHandle = static_cast<int32_t>(handle);
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXSetDevChgEventParam(void*, void*, void*, void*) {
  KX_BEGIN;
  KX_RETURN(Call(Dm().DMSetDevChgFuncParam));
  KX_END;
}

uint32_t KXGetDevState(const char* szReaderName, uint32_t* pdwState) {
  KX_BEGIN;
  // A null reader name is logged as "(null)" and still passed to the transport.
  ZVLOG(zvlog::D, 0, "szReaderName = %s", szReaderName ? szReaderName : "(null)");
  if (!pdwState) KX_BAD_ARG();
  int32_t state = 0;
  KX_TRY(Call(Dm().DMGetDevState, szReaderName, &state));
  *pdwState = static_cast<uint32_t>(state);
  if (state == KX_STATE_PRESENT) ZVLOG(zvlog::D, 0, "*pdwState = KX_STATE_PRESENT");
  if (state == KX_STATE_EMPTY) ZVLOG(zvlog::D, 0, "*pdwState = KX_STATE_EMPTY");
  KX_RETURN(0);
  KX_END;
}

uint32_t KXConnectDev(const char* szDevName, KXCardContext** phCard) {
  KX_BEGIN;
  ZVLOG(zvlog::D, 0, "szDevName = %s", szDevName ? szDevName : "(null)");
  if (!szDevName || !phCard) KX_BAD_ARG();
  // BoundedLen answers max + 1 for a longer text, so the check below refuses any name that leaves
  // no room for a zero. For example, with a 64-byte field a 64-character name gives 64 and is
  // refused.
  const size_t nameLen = kx::BoundedLen(szDevName, sizeof(KXCardContext::szReaderName) - 1);
  if (nameLen == 0 || nameLen >= sizeof(KXCardContext::szReaderName)) KX_RETURN(kx::kBadParameter);
  // The record is value-initialised, so the bytes after the copied name stay zero and terminate
  // it.
  std::unique_ptr<KXCardContext> rec(new (std::nothrow) KXCardContext());
  if (!rec) KX_RETURN(kx::kNoMemory);
  std::memcpy(rec->szReaderName, szDevName, nameLen);
  // The table is reloaded before each connect so that EnterSerial below can find this reader's
  // name; an unlisted name fails the connect with 1.
  KX_TRY(kx::LoadDeviceTable());
  KX_TRY(Call(Dm().DMConnectDev, szDevName, &rec->hDev));
  // The reader mutex is held across the MF selection, the serial read, the size query and the
  // table update, and it is released before the record is registered.
  uint32_t rc = kx::EnterDeviceMutex(rec.get());
  if (rc == 0) {
    rc = MRC_SelMF(rec->hDev);
    if (rc == COS_ERR_MF_NOT_FOUND) rc = 0;  // a key that was never formatted
  }
  if (rc == 0) rc = Call(Dm().DMGetSerialNum, rec->hDev, rec->bySerial);
  // MaxSendLen and MaxRecvLen are shared by all connections, so the latest successful connect sets
  // them. When the transport lacks the query, they keep their values.
  if (rc == 0 && Dm().DMGetMaxTransmitLen) {
    int32_t send = 0, recv = 0;
    rc = Dm().DMGetMaxTransmitLen(rec->hDev, &send, &recv);
    if (rc == kx::kNoQuery) {
      MaxSendLen = MaxRecvLen = kDefaultTransferLen;
      rc = 0;
    } else if (rc == 0) {
      MaxSendLen = static_cast<uint32_t>(send);
      MaxRecvLen = static_cast<uint32_t>(recv);
    }
  }
  if (rc == 0) rc = kx::EnterSerial(szDevName, kx::SerialText(rec->bySerial));
  kx::LeaveDeviceMutex(rec.get());
  // Any failure after the transport connected closes that connection, and the unique_ptr frees the
  // record.
  if (rc != 0) {
    // A failed connect keeps nothing: the transport connection is closed.
    Call(Dm().DMDisconnectDev, rec->hDev);
    KX_RETURN(rc);
  }
  // A record becomes a live handle only after every step succeeded.
  kx::Register(rec.get());
  *phCard = rec.release();
  ZVLOG(zvlog::D, 0, "*phCard [out] = 0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(*phCard)));
  KX_RETURN(0);
  KX_END;
}

uint32_t KXDisconnectDev(KXCardContext* hCard) {
  KX_BEGIN;
  // The whole disconnect runs under the re-entrant lock, so no other thread's handle check or
  // transaction can interleave with the teardown. The nested lock in CheckHandle and the unlock in
  // endTransaction stay balanced against it.
  std::lock_guard<std::recursive_mutex> g(corvant::TransactionLock());
  KX_TRY(kx::CheckHandle(hCard));
  // An open transaction of this record ends first.
  if (hCard->bInTransaction) kx::endTransaction(hCard);
  // If the transport disconnect fails, the record stays registered and is not freed.
  KX_TRY(Call(Dm().DMDisconnectDev, hCard->hDev));
  kx::Unregister(hCard);
  delete hCard;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXBeginTransaction(KXCardContext* hCard) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  // Transactions do not nest: a second begin on the same record returns 0 and adds nothing, so one
  // KXEndTransaction ends it.
  if (hCard->bInTransaction) KX_RETURN(0);
  // On success this lock stays held after the export returns, until KXEndTransaction or
  // KXDisconnectDev releases it.
  corvant::TransactionLock().lock();
  uint32_t rc = 0;
  // If EnterDeviceMutex throws, the lock taken above is released before the frame catches the
  // exception and answers 8.
  try {
    rc = kx::EnterDeviceMutex(hCard);
  } catch (...) {
    corvant::TransactionLock().unlock();
    throw;
  }
  if (rc == 0) rc = Call(Dm().DMBeginTransaction, hCard->hDev);
  // A failure releases what was taken, in reverse order.
  if (rc != 0) {
    kx::LeaveDeviceMutex(hCard);
    corvant::TransactionLock().unlock();
    hCard->bInTransaction = 0;
    KX_RETURN(rc);
  }
  hCard->bInTransaction = 1;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXEndTransaction(KXCardContext* hCard) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  // Ending a record that has no open transaction answers 0.
  if (!hCard->bInTransaction) KX_RETURN(0);
  KX_RETURN(kx::endTransaction(hCard));
  KX_END;
}

}  // extern "C"
