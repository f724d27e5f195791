/*
 * Enumerates keys of the four kinds and keeps each kind's four slots in the shared table in step.
 * HID and mass-storage interfaces come from the platform's lists, filtered on a vendor id and a
 * per-kind product-id digit at fixed offsets of the instance id. CCID and PC/SC slots come from
 * pcsc reader names that carry the kind's prefix and a slot number. SynDevList applies a list
 * inside one updateTable call: it clears slots whose device is gone, then places new devices.
 * RefreshReaders runs every kind in turn, logs failures and always returns success.
 */
#include "ZVOSWin/LinkryDev.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "LinkryKinds.h"
#include "LinkryStatus.h"
#include "ZVIPC/ShmTable.h"
#include "ZVOSWin/LinkryPcscApi.h"
#include "zvlog.h"
#include "zvplat/devices.h"

namespace linkry {

namespace {

// The product-id digit of each kind and the makers' vendor ids.
constexpr char kPidDigit[kKindCount] = {'4', '3', '9', '1'};
constexpr const char* kVendorIds[] = {"VID_565A", "VID_R449"};
constexpr size_t kVidAt = 4, kVidLen = 8, kPidDigitAt = 20;
constexpr size_t kReaderListBuffer = 1024;
constexpr size_t kPreservedAt = offsetof(DMShareDevRecord, preserved);

// The id must reach the digit's offset. The first vendor id that matches decides the result.
bool idMatches(const std::string& id, char digit) {
  if (id.size() <= kPidDigitAt) return false;
  for (const char* v : kVendorIds)
    if (id.compare(kVidAt, kVidLen, v) == 0) return id[kPidDigitAt] == digit;
  return false;
}

// Needs only enough characters to hold the vendor id, not the product digit.
bool hasVendorId(const std::string& id) {
  if (id.size() < kVidAt + kVidLen) return false;
  for (const char* v : kVendorIds)
    if (id.compare(kVidAt, kVidLen, v) == 0) return true;
  return false;
}

// snprintf cuts the text at cap - 1 bytes and always terminates it.
void copyText(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

// Two hex digits give their value, e.g. "1A" gives 26; anything else gives -1.
int hexByte(const char* p) {
  if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
    return -1;
  char buf[3] = {p[0], p[1], 0};
  return int(std::strtol(buf, nullptr, 16));
}

bool pathInList(const char* path, const DeviceList& list) {
  for (const auto& e : list)
    if (e.devicePath[0] && sameText(e.devicePath, path)) return true;
  return false;
}

// Keeping the preserved bytes zeroes only the 1216 bytes in front of them and leaves the last 640
// bytes of the slot.
void clearRecord(DMShareDevRecord& r, bool keepPreserved) {
  std::memset(&r, 0, keepPreserved ? kPreservedAt : sizeof r);
}

// Reads the reader multi-string; an empty list when pcscd has no readers.
uint32_t readReaderList(SCARDCONTEXT ctx, std::vector<char>& out) {
  DWORD len = 0;
  // The first call asks only for the needed length; the second fills the buffer.
  LONG rv = pcsc().listReaders(ctx, nullptr, &len);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    // Two zero bytes form an empty multi-string, so callers see no readers rather than an error.
    out.assign(2, '\0');
    return kOk;
  }
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_LIST_ERR, "SCardListReaders ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_LIST_ERR;
  }
  if (len >= kReaderListBuffer) ZVLOG(zvlog::D, 0, "sizeof(szBuf)-1 < nLen(%lu)", (unsigned long)len);
  // The two extra zero bytes end the multi-string even if the reader returns fewer bytes than
  // announced.
  out.assign(size_t(len) + 2, '\0');
  rv = pcsc().listReaders(ctx, out.data(), &len);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    out.assign(2, '\0');
    return kOk;
  }
  if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_LIST_ERR, "SCardListReaders ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_LIST_ERR;
  }
  return kOk;
}

bool cardPresent(SCARDCONTEXT ctx, const char* reader) {
  SCARD_READERSTATE rs{};
  rs.szReader = reader;
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  // A zero time-out with the unaware state returns the reader's current state at once. Any failure
  // counts as no card.
  if (pcsc().getStatusChange(ctx, 0, &rs, 1) != SCARD_S_SUCCESS) return false;
  return (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
}

uint32_t refreshUdiskHid(int kind) {
  DeviceList list{};
  int count = 0;
  if (!ListUdiskHidDev(kind, list, &count)) {
    ZVLOG(zvlog::E, ZVC_ENUM_ERR, "ListUdiskHidDev ERR");
    return ZVC_ENUM_ERR;
  }
  // The list is synced even when empty, so absent keys clear their slots; the loop below only logs
  // the result.
  uint32_t rc = SynDevList(kind, list);
  if (ShmContext* t = shmContext())
    for (int i = 0; i < MAX_DEVICE_NUM; ++i)
      ZVLOG(zvlog::D, 0, "%s[%d]:%s", kind == DEVICETYPE_HID ? "HID" : "UDISK", i,
            t->records[recordIndex(kind, i)].slotName);
  return rc;
}

}  // namespace

// A device whose own instance id has a known vendor id is judged by the digit of the requested
// kind. Otherwise only the mass-storage kind can match, through the parent USB device's id.
bool IsDemlon(const std::string& instanceId, int kind, const std::string& parentInstanceId) {
  if (kind < 0 || kind >= kKindCount) return false;
  bool rv;
  if (hasVendorId(instanceId))
    rv = idMatches(instanceId, kPidDigit[kind]);
  else
    rv = kind == DEVICETYPE_UDISK && idMatches(parentInstanceId, kPidDigit[DEVICETYPE_UDISK]);
  ZVLOG(zvlog::D, 0, "brv=%d", rv ? 1 : 0);
  return rv;
}

bool ListUdiskHidDev(int kind, DeviceList& list, int* count) {
  list = DeviceList{};
  int n = 0;
  if (kind != DEVICETYPE_UDISK && kind != DEVICETYPE_HID) return false;
  auto itfs = kind == DEVICETYPE_HID ? zvplat::listHidInterfaces() : zvplat::listScsiGenericInterfaces();
  for (const auto& itf : itfs) {
    // At most four devices are kept; later matches are ignored.
    if (n == MAX_DEVICE_NUM) break;
    if (!IsDemlon(itf.instanceId, kind, itf.usb.instanceId)) continue;
    ZVLOG(zvlog::D, 0, "%s is Demlon", itf.instanceId.c_str());
    // Entries get no slot name here, so SynDevList puts each one in the first free slot.
    DMShareDevRecord& rec = list[static_cast<size_t>(n)];
    copyText(rec.devicePath, kDevicePathLen, itf.devicePath);
    copyText(rec.instanceId, kDevicePathLen, itf.instanceId);
    ++n;
  }
  if (count) *count = n;
  return true;
}

int pcscReaderSlot(const char* reader, int kind) {
  if (!reader || kind < DEVICETYPE_CCID || kind >= kKindCount) return -1;
  size_t plen = std::strlen(kKindPrefix[kind]);
  if (std::strncmp(reader, kKindPrefix[kind], plen) != 0) return -1;
  const char* rest = reader + plen;
  int slot = -1;
  if (std::strlen(rest) == 5 && rest[2] == ' ') {  // pcsclite: "XX YY"
    int r = hexByte(rest), s = hexByte(rest + 3);
    if (r >= 0 && s >= 0) slot = r + s;
  } else if (std::strlen(rest) == 1 && std::isdigit(static_cast<unsigned char>(rest[0]))) {
    slot = rest[0] - '0';
  }
  return slot >= 0 && slot < MAX_DEVICE_NUM ? slot : -1;
}

bool ListCcidPcscDev(SCARDCONTEXT ctx, int kind, const char* readers, DeviceList& list, int* count) {
  list = DeviceList{};
  int n = 0;
  if (kind != DEVICETYPE_CCID && kind != DEVICETYPE_PCSC) return false;
  for (const char* r = readers; r && *r; r += std::strlen(r) + 1) {
    int slot = pcscReaderSlot(r, kind);
    if (slot < 0) continue;
    DMShareDevRecord& rec = list[static_cast<size_t>(slot)];
    // The first reader found for a slot keeps it.
    if (rec.devicePath[0]) continue;
    // Names that would be cut in the 260-byte field are skipped instead of being stored shortened.
    if (std::strlen(r) >= kDevicePathLen) continue;
    if (kind == DEVICETYPE_PCSC && !cardPresent(ctx, r)) continue;
    // The slot name is set here, so SynDevList keeps the reader at this same slot index.
    makeSlotName(rec.slotName, kind, slot);
    copyText(rec.devicePath, kDevicePathLen, r);
    copyText(rec.instanceId, kDevicePathLen, r);
    ++n;
  }
  if (count) *count = n;
  return true;
}

// Runs as one writer update: the first pass clears slots whose path is missing from the list, and
// the second places list entries whose path is not already in a slot. Returns updateTable's
// status.
uint32_t SynDevList(int kind, const DeviceList& list) {
  const bool pcscKind = kind == DEVICETYPE_CCID || kind == DEVICETYPE_PCSC;
  return updateTable([&](ShmContext& t) {
    DMShareDevRecord* recs = &t.records[recordIndex(kind, 0)];
    for (int i = 0; i < MAX_DEVICE_NUM; ++i) {
      if (!recs[i].devicePath[0]) continue;
      if (pathInList(recs[i].devicePath, list)) {
        ZVLOG(zvlog::D, 0, "Same Device1:%s", recs[i].devicePath);
      } else {
        ZVLOG(zvlog::I, 0, "Not Found,Del:%s", recs[i].devicePath);
        // The PC/SC kinds clear the whole record; the HID and mass-storage kinds keep the
        // preserved bytes.
        clearRecord(recs[i], !pcscKind);
      }
    }
    for (int e = 0; e < MAX_DEVICE_NUM; ++e) {
      const DMShareDevRecord& entry = list[static_cast<size_t>(e)];
      if (!entry.devicePath[0]) continue;
      bool known = false;
      for (int i = 0; i < MAX_DEVICE_NUM && !known; ++i) known = sameText(recs[i].devicePath, entry.devicePath);
      if (known) continue;
      int target = -1;
      // An entry with a slot name goes to its own list index as a whole record. An entry without
      // one takes the first free slot, copying only the bytes before preserved so the slot's
      // preserved bytes stay.
      if (entry.slotName[0]) {
        target = e;
        std::memcpy(&recs[target], &entry, sizeof entry);
      } else {
        for (int i = 0; i < MAX_DEVICE_NUM && target < 0; ++i)
          if (!recs[i].devicePath[0]) target = i;
        if (target < 0) {
          ZVLOG(zvlog::W, 0, "no free slot for %s", entry.devicePath);
          continue;
        }
        std::memcpy(&recs[target], &entry, kPreservedAt);
        makeSlotName(recs[target].slotName, kind, target);
      }
      recs[target].kind = kind;
      ZVLOG(zvlog::I, 0, "Not Found,Add:%s", recs[target].slotName);
      ZVLOG(zvlog::D, 0, "Path:%s", recs[target].devicePath);
    }
  });
}

uint32_t RefreshDev_UDISK() { return refreshUdiskHid(DEVICETYPE_UDISK); }

uint32_t RefreshDev_HID() { return refreshUdiskHid(DEVICETYPE_HID); }

// Tells whether pcscd answers by opening and releasing a user-scope context; success also sets
// scardServiceRunning in the table.
uint32_t StartSCardSrv() {
  SCARDCONTEXT ctx = 0;
  LONG rv = pcsc().establishContext(SCARD_SCOPE_USER, &ctx);
  if (rv == SCARD_S_SUCCESS) {
    pcsc().releaseContext(ctx);
    if (ShmContext* t = shmContext()) __atomic_store_n(&t->scardServiceRunning, 1, __ATOMIC_RELEASE);
    return kOk;
  }
  if (rv == SCARD_E_NO_SERVICE) {
    ZVLOG(zvlog::W, ZVC_START_SERVICE_ERR, "pcscd not running");
    return ZVC_START_SERVICE_ERR;
  }
  ZVLOG(zvlog::E, ZVC_SCARD_CONTEXT_ERR, "SCardEstablishContext ERR %08lx", (unsigned long)rv);
  return ZVC_SCARD_CONTEXT_ERR;
}

uint32_t RefreshDev_CCID_PCSC(int which) {
  uint32_t rc = StartSCardSrv();
  std::vector<char> readers(2, '\0');
  SCARDCONTEXT ctx = 0;
  // A missing pcscd is not fatal: the refresh goes on with an empty reader list, which clears the
  // slots of these kinds.
  if (rc == ZVC_START_SERVICE_ERR) {
    ZVLOG(zvlog::W, rc, "StartSCardSrv ZVC_START_SERVICE_ERR ERR");
  } else if (rc) {
    return rc;
  } else {
    LONG rv = pcsc().establishContext(SCARD_SCOPE_USER, &ctx);
    if (rv == SCARD_E_NO_SERVICE) {
      // No context is held; the empty reader list means cardPresent is never reached with it.
      ctx = 0;  // gone meanwhile: no readers
    } else if (rv != SCARD_S_SUCCESS) {
      ZVLOG(zvlog::E, ZVC_SCARD_CONTEXT_ERR, "SCardEstablishContext ERR %08lx", (unsigned long)rv);
      return ZVC_SCARD_CONTEXT_ERR;
    } else if ((rc = readReaderList(ctx, readers))) {
      pcsc().releaseContext(ctx);
      return rc;
    }
  }
  rc = kOk;
  for (int kind : {int(DEVICETYPE_CCID), int(DEVICETYPE_PCSC)}) {
    // which selects CCID, PC/SC, or both with kRefreshBothPcsc.
    if (which != kind && which != kRefreshBothPcsc) continue;
    DeviceList list{};
    int count = 0;
    if (!ListCcidPcscDev(ctx, kind, readers.data(), list, &count)) {
      ZVLOG(zvlog::E, ZVC_ENUM_ERR, "ListCcidPcscDev %s ERR", kind == DEVICETYPE_CCID ? "CCID" : "PCSC");
      rc = ZVC_ENUM_ERR;
      break;
    }
    // A failed sync does not stop the other kind; the last failing status is returned.
    if (uint32_t s = SynDevList(kind, list)) rc = s;
  }
  if (ctx) pcsc().releaseContext(ctx);
  return rc;
}

// Each kind is refreshed even when an earlier one failed. Failures are logged only, and the result
// is always success.
uint32_t RefreshReaders() {
  if (uint32_t rc = RefreshDev_UDISK()) ZVLOG(zvlog::E, rc, "RefreshDev_UDISK ERR");
  if (uint32_t rc = RefreshDev_HID()) ZVLOG(zvlog::E, rc, "RefreshDev_HID ERR");
  if (uint32_t rc = RefreshDev_CCID_PCSC(kRefreshBothPcsc)) ZVLOG(zvlog::E, rc, "RefreshDev_CCID_PCSC ERR");
  return kOk;
}

}  // namespace linkry
