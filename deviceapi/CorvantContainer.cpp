// Containers: the cache image in named shared memory, the loader that fills
// it from the card, and the container exports.
#include "CorvantContainer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "zvplat/ipc.h"

namespace kx {

namespace {

// Each shared mapping is opened with this size, and cached reads and writes are bounded by it. The
// 49,936-byte image fits inside.
constexpr size_t kMappingSize = 0x100000;

// Mappings this process opened stay open for its life, as the cache must
// outlive the call that made it.
std::mutex g_mapMu;
// Keyed by mapping name and guarded by g_mapMu. Entries are never erased, so a pointer handed out
// stays valid for the life of the process.
std::map<std::string, std::unique_ptr<zvplat::SharedMemory>> g_maps;

// Gives the mapping named "con_info_" plus the serial text, opening it on first use, or else the
// fallback name. Gives null when neither can be opened. The lock is held throughout, so two
// threads never open the same name twice.
zvplat::SharedMemory* mapping(const std::string& serialText) {
  const std::string name = "con_info_" + serialText;
  std::lock_guard<std::mutex> g(g_mapMu);
  auto it = g_maps.find(name);
  if (it != g_maps.end()) return it->second.get();
  std::unique_ptr<zvplat::SharedMemory> m = zvplat::SharedMemory::open(name, kMappingSize);
  if (!m) {
    // A name this user may not use: the fallback name of the key's cache.
    const std::string alt = name + "CSP5.0_IE_PM_ON";
    it = g_maps.find(alt);
    if (it != g_maps.end()) return it->second.get();
    m = zvplat::SharedMemory::open(alt, kMappingSize);
    if (!m) return nullptr;
    return (g_maps[alt] = std::move(m)).get();
  }
  return (g_maps[name] = std::move(m)).get();
}

// A record must be longer than its 24-byte head and no longer than 24 + 64 = 88 bytes, so 25 to 88
// pass.
bool goodRecordLen(uint32_t len) { return len > kRecordHead && len <= kRecordHead + kMaxContainerName; }

// Needs DF 6F04 to be current; LoadContainers selects it. The 40-byte directory fills the start of
// the image, then each used slot's record file is read into its record.
uint32_t loadFromCard(KXCardContext* hCard, ContainerImage& img) {
  void* const dev = hCard->hDev;
  uint32_t got = 0;
  uint32_t rc = MRC_SelEF(dev, kDirectoryEF);
  if (rc == 0) rc = MRC_ReadEF(dev, 0, kDirLen, img.b.data(), &got);
  if (rc != 0) return rc;
  // A directory that reads short is refused rather than parsed from partly stale bytes.
  if (got < kDirLen) return kShortRecord;
  for (int i = 0; i < kSlots; ++i) {
    ContainerRecord r = img.record(i);
    if (!img.used(i)) {
      std::memset(r.data(), 0, kRecordLen);
      continue;
    }
    const uint32_t len = img.recordLen(i);
    // The card's lengths are bounded before anything is copied.
    if (!goodRecordLen(len)) return kBadDirectory;
    // Each slot has its own record file at kRecordEF plus the slot, for example 0x7F23 for slot 3.
    rc = MRC_SelEF(dev, kRecordEF + static_cast<uint32_t>(i));
    if (rc == 0) rc = MRC_ReadEF(dev, 0, len, r.data(), &got);
    ZVLOG(zvlog::D, rc, "dwRet = 0x%08x", rc);
    if (rc != 0) return rc;
    if (got < len) return kShortRecord;
    const uint32_t n = r.nameLen();
    // The name must fit within the bytes read and must not start with NUL.
    if (n == 0 || n > kMaxContainerName || kRecordHead + n > len || r.name()[0] == 0) return kBadDirectory;
    // Zeroes everything after the name. Since the card part ends by byte 88, this also clears the
    // cache-only certificate flags and copies at 89 and 3161.
    std::memset(r.data() + kRecordHead + n, 0, kRecordLen - kRecordHead - n);
    // Runs for each used slot, so the last used slot wins. With slots 0 and 2 used, the default
    // slot becomes 2.
    img.setDefaultSlot(static_cast<uint32_t>(i));
  }
  // The serial is stamped at offset 49928 so that a later read can tell an image of another key.
  // Writing the image also sets this reader's cache flag.
  std::memcpy(img.b.data() + kImageSerialAt, hCard->bySerial, kSerialLen);
  return KX_WriteCachedData_st(hCard, img.b.data(), static_cast<uint32_t>(kImageLen));
}

}  // namespace

uint32_t KX_ReadCachedData_st(KXCardContext* hCard, uint8_t* buf, uint32_t len) {
  KX_TRY(CheckHandle(hCard));
  if (!buf || len == 0 || len > kMappingSize) return kBadParameter;
  // The cache is read only once the reader's flag was set by a write; until then the caller falls
  // back to the card.
  if (!ContainerCacheFlag(hCard->szReaderName)) return kCacheUntrusted;
  if (hCard->szReaderName[0] == 0) return kBadParameter;
  zvplat::SharedMemory* m = mapping(SerialText(hCard->bySerial));
  if (!m) return kCacheUntrusted;
  // Copies the first len bytes of the mapping, whichever of the two names it was opened under.
  std::memcpy(buf, m->data(), len);
  return 0;
}

uint32_t KX_WriteCachedData_st(KXCardContext* hCard, const uint8_t* image, uint32_t len) {
  if (hCard->szReaderName[0] == 0 || !image || len == 0 || len > kMappingSize) return kBadParameter;
  zvplat::SharedMemory* m = mapping(SerialText(hCard->bySerial));
  if (!m) return kDamaged;
  std::memcpy(m->data(), image, len);
  // The flag is set only after the image was copied in full; a missing mapping gives kDamaged and
  // no flag.
  return SetContainerCacheFlag(hCard->szReaderName);
}

// Only the primary name is looked at here. The fallback name is reached only through mapping()
// when this process already holds the primary.
void ClearContainerCache(const std::string& serialText) {
  if (serialText.empty()) return;
  const std::string name = "con_info_" + serialText;
  {
    std::lock_guard<std::mutex> g(g_mapMu);
    if (g_maps.find(name) == g_maps.end()) {
      // A cache no process made has nothing to blank: none is left behind.
      bool existed = false;
      // Opening tells whether the object existed. An existing cache is blanked, and one that this
      // call just created is unlinked, so clearing never leaves a new cache behind.
      std::unique_ptr<zvplat::SharedMemory> m = zvplat::SharedMemory::open(name, kMappingSize, &existed);
      if (m && existed) std::memset(m->data(), 0, kImageLen);
      if (m && !existed) zvplat::unlinkNamedObject("shm", name);
      return;
    }
  }
  // The lock is released first because mapping() takes g_mapMu itself, and a std::mutex cannot be
  // locked twice by one thread.
  if (zvplat::SharedMemory* m = mapping(serialText)) std::memset(m->data(), 0, kImageLen);
}

uint32_t KX_GetContainerInfo_st(KXCardContext* hCard, uint8_t* image, uint32_t* len) {
  ZVLOG(zvlog::D, 0, "KX_GetContainerInfo_st");
  KX_TRY(CheckHandle(hCard));
  if (!image || !len || *len < kImageLen) return kBadParameter;
  ContainerImage img;
  uint32_t rc = KX_ReadCachedData_st(hCard, img.b.data(), static_cast<uint32_t>(kImageLen));
  // An image of another key (the same serial text maps to one cache, but a
  // damaged or stale image may carry another) is read again from the card.
  if (rc != 0 || std::memcmp(img.b.data() + kImageSerialAt, hCard->bySerial, kSerialLen) != 0) {
    // The image is zeroed before the card load, so no bytes of the rejected cache image are left
    // in it.
    std::fill(img.b.begin(), img.b.end(), 0);
    rc = loadFromCard(hCard, img);
  }
  // The caller's buffer and length change only on success.
  if (rc == 0) {
    std::memcpy(image, img.b.data(), kImageLen);
    *len = static_cast<uint32_t>(kImageLen);
  }
  return rc;
}

uint32_t LoadContainers(KXCardContext* hCard, ContainerImage* img) {
  KX_TRY(MRC_SelDF(hCard->hDev, kContainerDF, nullptr, 0));
  uint32_t len = static_cast<uint32_t>(kImageLen);
  return KX_GetContainerInfo_st(hCard, img->b.data(), &len);
}

// The lowest matching slot wins. With usedOnly false, a slot whose mask bit is clear still matches
// when its record holds the name.
int FindContainer(ContainerImage& img, const char* name, size_t len, bool usedOnly) {
  for (int i = 0; i < kSlots; ++i) {
    if (usedOnly && !img.used(i)) continue;
    if (img.record(i).sameName(name, len)) return i;
  }
  return -1;
}

uint32_t WriteBackContainers(KXCardContext* hCard, ContainerImage& img, int slot) {
  void* const dev = hCard->hDev;
  uint32_t n = 0;
  if (slot >= 0) {
    // The length is clamped to 88 bytes, so only the card part is written and never the cache-only
    // certificate copies.
    n = std::min<uint32_t>(img.recordLen(slot), static_cast<uint32_t>(kRecordHead + kMaxContainerName));
    KX_TRY(MRC_SelEF(dev, kRecordEF + static_cast<uint32_t>(slot)));
    KX_TRY(MRC_WriteEF(dev, 0, img.record(slot).data(), &n));
  }
  n = static_cast<uint32_t>(kDirLen);
  KX_TRY(MRC_SelEF(dev, kDirectoryEF));
  KX_TRY(MRC_WriteEF(dev, 0, img.b.data(), &n));
  // The cache is written only after both card writes succeed. When one fails, the cache keeps its
  // earlier image.
  std::memcpy(img.b.data() + kImageSerialAt, hCard->bySerial, kSerialLen);
  return KX_WriteCachedData_st(hCard, img.b.data(), static_cast<uint32_t>(kImageLen));
}

uint32_t OpenContainer(KXCardContext* hCard, const char* name, bool usedOnly, ContainerImage* img, int* slot) {
  KX_TRY(CheckHandle(hCard));
  const size_t n = ContainerNameLen(name);
  // The name is checked before any card access.
  if (n == 0) return kBadParameter;
  KX_TRY(LoadContainers(hCard, img));
  *slot = FindContainer(*img, name, n, usedOnly);
  return *slot < 0 ? kNoContainer : 0;
}

uint32_t NewContainerRecord(ContainerImage& img, int i, const char* name, size_t len) {
  ContainerRecord r = img.record(i);
  // Clears the whole record, including the certificate flags and copies left by an earlier
  // container. The name length goes at offset 20 and the record length is name + 24; for example,
  // "abc" gives 27.
  std::memset(r.data(), 0, kRecordLen);
  PutLE32(r.data() + 20, static_cast<uint32_t>(len));
  std::memcpy(r.data() + kRecordHead, name, len);
  img.setMask(img.mask() | (1u << i));
  const uint32_t recordLen = static_cast<uint32_t>(len + kRecordHead);
  img.setRecordLen(i, recordLen);
  return recordLen;
}

size_t ContainerNameLen(const char* name) {
  const size_t n = BoundedLen(name, kMaxContainerName);
  return n > kMaxContainerName ? 0 : n;
}

// Only COS_ERR_EF_NOT_FOUND is treated as success; every other error is passed on.
uint32_t DeleteEFIfPresent(void* dev, uint32_t fid) {
  const uint32_t rc = MRC_DelEF(dev, fid);
  return rc == COS_ERR_EF_NOT_FOUND ? 0 : rc;
}

uint32_t PrivateFileType(void* dev, uint32_t* type) {
  COSDEVINFO info{};
  KX_TRY(MRC_GetDevInfo(dev, &info));
  *type = info.dwCosVersion >= 0x4100 ? 16 : 11;
  return 0;
}

void ForgetReplacedPair(KXCardContext* hCard, ContainerImage& before, int slot, uint32_t bit) {
  ContainerRecord old = before.record(slot);
  // When the bit is already clear, nothing is written. The result of the write is not reported.
  if (!(old.keyBits() & bit)) return;
  old.setKeyBits(old.keyBits() & ~bit);
  WriteBackContainers(hCard, before, slot);
}

}  // namespace kx

namespace {

using kx::ContainerImage;

// Parameter bits of one key pair: present with a readable public key of a
// known size, and its certificate.
uint32_t pairBits(void* dev, ContainerImage& img, int i, uint32_t atSpec, uint32_t* bits) {
  kx::ContainerRecord r = img.record(i);
  // Exchange flags go in the low 16 bits and signature flags in the high 16 bits. For example, a
  // signature pair with a 260-byte public key and a certificate gives (0x1|0x20|0x2)<<16 =
  // 0x00230000.
  const uint32_t bit = atSpec == 1 ? kx::kBitExchange : kx::kBitSignature;
  if (!(r.keyBits() & bit)) return 0;
  const uint32_t shift = atSpec == 1 ? 0 : 16;
  uint32_t size = 0;
  const uint32_t pub = (atSpec == 1 ? kx::kExchPubEF : kx::kSignPubEF) + static_cast<uint32_t>(i);
  // When the size cannot be read, the presence bit stays clear, but the certificate bit is still
  // set from the record. A size other than 146, 260 or 68 is kDamaged.
  if (MRC_GetEFSize(dev, pub, &size) == 0) {
    *bits |= 0x1u << shift;
    if (size == 146) *bits |= 0x10u << shift;
    else if (size == 260) *bits |= 0x20u << shift;
    else if (size == 68) *bits |= 0x40u << shift;
    else return kx::kDamaged;
  }
  if (r.certLen(atSpec) != 0) *bits |= 0x2u << shift;
  return 0;
}

uint32_t paramBits(void* dev, ContainerImage& img, int i, uint32_t* bits) {
  *bits = 0;
  // The exchange pair is done first, and its failure skips the signature pair.
  KX_TRY(pairBits(dev, img, i, 1, bits));
  return pairBits(dev, img, i, 2, bits);
}

// Deletes the files of one key pair (and its certificate); the first
// failure is kept, a missing file is fine.
void deletePair(void* dev, int i, uint32_t atSpec, bool hasCert, uint32_t* first) {
  const uint32_t slot = static_cast<uint32_t>(i);
  const uint32_t pub = atSpec == 1 ? kx::kExchPubEF : kx::kSignPubEF;
  const uint32_t pri = atSpec == 1 ? kx::kExchPriEF : kx::kSignPriEF;
  const uint32_t cert = atSpec == 1 ? kx::kExchCertEF : kx::kSignCertEF;
  // Public key, then private key, then certificate. Each file id is its base plus the slot, and
  // every file is tried even after a failure.
  for (uint32_t fid : {pub, pri, cert}) {
    if (fid == cert && !hasCert) continue;
    const uint32_t rc = kx::DeleteEFIfPresent(dev, fid + slot);
    if (rc != 0 && *first == 0) *first = rc;
  }
}

uint32_t refuseSafeState1(void* dev) {
  uint32_t state = 0;
  const uint32_t rc = MRC_GetDevSafeState(dev, &state);
  if (rc != 0) return rc;
  return state == 1 ? kx::kSafeStateRefused : 0;
}

}  // namespace

extern "C" {

// Builds a list in which each name ends in NUL, with one more NUL after the last; for example, "a"
// and "bc" give "a\0bc\0\0", 6 bytes. With no containers the length is 0. A null buffer asks only
// for the sizes.
uint32_t KXListContainers(KXCardContext* hCard, char* szContainerName, uint32_t* pdwContainersNameLen,
                          uint32_t* pdwContainerNum) {
  KX_BEGIN;
  if (!pdwContainersNameLen || !pdwContainerNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  ContainerImage img;
  KX_TRY(kx::LoadContainers(hCard, &img));
  std::string list;
  uint32_t count = 0;
  for (int i = 0; i < kx::kSlots; ++i) {
    kx::ContainerRecord r = img.record(i);
    const uint32_t n = r.nameLen();
    if (img.recordLen(i) == 0 || !img.used(i) || n < 1 || n > kx::kMaxContainerName) continue;
    ++count;
    list.append(r.name(), strnlen(r.name(), n));
    list.push_back('\0');
  }
  if (count) list.push_back('\0');
  const uint32_t len = static_cast<uint32_t>(list.size());
  if (szContainerName) {
    if (*pdwContainersNameLen < len) KX_RETURN(kx::kShortBuffer);
    std::memcpy(szContainerName, list.data(), len);
  }
  *pdwContainersNameLen = len;
  *pdwContainerNum = count;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetContainerNum(KXCardContext* hCard, uint32_t* pdwContainerNum) {
  KX_BEGIN;
  if (!pdwContainerNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  ContainerImage img;
  KX_TRY(kx::LoadContainers(hCard, &img));
  uint32_t count = 0;
  for (int i = 0; i < kx::kSlots; ++i) {
    // A slot with a record length but a clear mask bit counts as damage rather than being skipped.
    if (img.recordLen(i) == 0) continue;
    if (!img.used(i)) KX_RETURN(kx::kDamaged);
    ++count;
  }
  *pdwContainerNum = count;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetContainerParam(KXCardContext* hCard, const char* pszContainerName, uint32_t* pdwContainerParam) {
  KX_BEGIN;
  if (kx::ContainerNameLen(pszContainerName) == 0 || !pdwContainerParam) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  *pdwContainerParam = 0;
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, pszContainerName, false, &img, &i));
  if (!img.used(i)) KX_RETURN(kx::kDamaged);
  uint32_t bits = 0;
  KX_TRY(paramBits(hCard->hDev, img, i, &bits));
  *pdwContainerParam = bits;
  KX_RETURN(0);
  KX_END;
}

// The index counts slots whose record length is not zero, not slot numbers: with slots 1 and 4 in
// use, index 1 is slot 4. The parameter bits are stored before the buffer check, so kShortBuffer
// still returns them.
uint32_t KXGetContainerName(KXCardContext* hCard, uint32_t dwContainerIndex, char* pszContainerName,
                            uint32_t* pdwContainerNameLen, uint32_t* pdwContainerParam) {
  KX_BEGIN;
  if (!pdwContainerNameLen || !pdwContainerParam || dwContainerIndex > 7) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  *pdwContainerParam = 0;
  ContainerImage img;
  KX_TRY(kx::LoadContainers(hCard, &img));
  int slot = -1;
  uint32_t seen = 0;
  for (int i = 0; i < kx::kSlots && slot < 0; ++i) {
    if (img.recordLen(i) == 0) continue;
    if (!img.used(i)) KX_RETURN(kx::kDamaged);
    if (seen++ == dwContainerIndex) slot = i;
  }
  if (slot < 0) KX_RETURN(kx::kNoContainer);
  kx::ContainerRecord r = img.record(slot);
  const uint32_t n = r.nameLen();
  if (n == 0 || n > kx::kMaxContainerName || r.name()[0] == 0) KX_RETURN(kx::kDamaged);
  uint32_t bits = 0;
  KX_TRY(paramBits(hCard->hDev, img, slot, &bits));
  *pdwContainerParam = bits;
  const std::string name(r.name(), strnlen(r.name(), n));
  // The needed length includes the terminating NUL.
  if (pszContainerName && *pdwContainerNameLen < name.size() + 1) KX_RETURN(kx::kShortBuffer);
  KX_RETURN(kx::GiveBytes(pszContainerName, pdwContainerNameLen, name.c_str(),
                          static_cast<uint32_t>(name.size() + 1)));
  KX_END;
}

uint32_t KXCreateContainer(KXCardContext* hCard, const char* szContainerName) {
  KX_BEGIN;
  if (!szContainerName || !*szContainerName) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const size_t n = kx::ContainerNameLen(szContainerName);
  if (n == 0) KX_BAD_ARG();
  ContainerImage img;
  KX_TRY(kx::LoadContainers(hCard, &img));
  // Only a used slot with the name counts as a duplicate. The lowest free slot is taken.
  if (kx::FindContainer(img, szContainerName, n, true) >= 0) KX_RETURN(kx::kContainerExists);
  int slot = -1;
  for (int i = 0; i < kx::kSlots && slot < 0; ++i)
    if (!img.used(i)) slot = i;
  if (slot < 0) KX_RETURN(kx::kNoFreeSlot);
  const uint32_t len = kx::NewContainerRecord(img, slot, szContainerName, n);
  // The record file is created with the record's exact length before the directory names the slot.
  KX_TRY(MRC_CreateEF(hCard->hDev, kx::kRecordEF + static_cast<uint32_t>(slot), 0, 0x0F0F, len));
  KX_RETURN(kx::WriteBackContainers(hCard, img, slot));
  KX_END;
}

uint32_t KXDelContainer(KXCardContext* hCard, const char* szContainerName) {
  KX_BEGIN;
  if (!szContainerName) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  KX_TRY(refuseSafeState1(dev));
  kx::ContainerRecord r = img.record(i);
  // The key bits and certificate lengths are kept before the record is zeroed, because the file
  // deletions below need them.
  const uint32_t bits = r.keyBits(), exchCert = r.certLen(1), signCert = r.certLen(2);
  img.setRecordLen(i, 0);
  img.setMask(img.mask() & ~(1u << i));
  // The default slot is reset only when it pointed at this container.
  if (img.defaultSlot() == static_cast<uint32_t>(i)) img.setDefaultSlot(0xFFFFFFFF);
  std::memset(r.data(), 0, kx::kRecordLen);
  // The directory and cache drop the container before any file is deleted, so failed deletions
  // never leave a listed container with missing files. The first deletion error is returned, and
  // every file is still tried.
  KX_TRY(kx::WriteBackContainers(hCard, img, -1));
  uint32_t first = kx::DeleteEFIfPresent(dev, kx::kRecordEF + static_cast<uint32_t>(i));
  if (bits & kx::kBitExchange) deletePair(dev, i, 1, exchCert != 0, &first);
  if (bits & kx::kBitSignature) deletePair(dev, i, 2, signCert != 0, &first);
  KX_RETURN(first);
  KX_END;
}

uint32_t KXDelContainerItem(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec) {
  KX_BEGIN;
  if (!szContainerName || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  KX_TRY(refuseSafeState1(dev));
  kx::ContainerRecord r = img.record(i);
  uint32_t first = 0;
  // Files are deleted first; when a deletion fails, the image and the card directory are left
  // unchanged.
  deletePair(dev, i, dwKeySpec, r.certLen(dwKeySpec) != 0, &first);
  if (first != 0) KX_RETURN(first);
  r.setKeyBits(r.keyBits() & ~(dwKeySpec == 1 ? kx::kBitExchange : kx::kBitSignature));
  r.setCertLen(dwKeySpec, 0);
  *r.certFlag(dwKeySpec) = 0;
  // Zeroes the first 8 bytes of the record before the record and directory are written back.
  std::memset(r.data(), 0, 8);
  KX_RETURN(kx::WriteBackContainers(hCard, img, i));
  KX_END;
}

}  // extern "C"
