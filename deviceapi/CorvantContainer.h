// The containers of a key (DF 6F04) and their image, kept in named shared
// memory per key and user so that every process of the session sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CorvantCore.h"

namespace kx {

constexpr uint32_t kContainerDF = 0x6F04;
constexpr uint32_t kDirectoryEF = 0x7F02;
constexpr uint32_t kRecordEF = 0x7F20;
constexpr uint32_t kSignPriEF = 0x7F30, kSignPubEF = 0x7F40, kSignCertEF = 0x7F50;
constexpr uint32_t kExchPriEF = 0x7F60, kExchPubEF = 0x7F70, kExchCertEF = 0x7F80;
constexpr int kSlots = 8;
constexpr size_t kMaxContainerName = 64;
constexpr size_t kDirLen = 40;
constexpr size_t kRecordLen = 6236;
constexpr size_t kRecordHead = 24;
constexpr size_t kImageLen = 49936;
constexpr size_t kImageSerialAt = 49928;
constexpr uint32_t kBitExchange = 1, kBitSignature = 2;

constexpr uint32_t kNoContainer = 0x88000068;
constexpr uint32_t kContainerExists = 0x88000050;
constexpr uint32_t kNoFreeSlot = 0x88000039;
constexpr uint32_t kDamaged = 0x88000008;
constexpr uint32_t kBadDirectory = 0x8800003A;
constexpr uint32_t kShortRecord = 0x8800003F;
constexpr uint32_t kSafeStateRefused = 0x88000043;
constexpr uint32_t kCacheUntrusted = 0x88000067;

inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record of the image: the card's first 24 + n bytes, then the cache-only
// certificate copies.
class ContainerRecord {
 public:
  explicit ContainerRecord(uint8_t* p) : p_(p) {}
  uint8_t* data() const { return p_; }
  uint8_t type() const { return p_[0]; }
  uint32_t keyBits() const { return GetLE32(p_ + 8); }
  void setKeyBits(uint32_t v) { PutLE32(p_ + 8, v); }
  // Certificate length of key kind atSpec (1 exchange, 2 signature).
  uint32_t certLen(uint32_t atSpec) const { return GetLE32(p_ + (atSpec == 1 ? 12 : 16)); }
  void setCertLen(uint32_t atSpec, uint32_t v) { PutLE32(p_ + (atSpec == 1 ? 12 : 16), v); }
  uint32_t nameLen() const { return GetLE32(p_ + 20); }
  const char* name() const { return reinterpret_cast<const char*>(p_ + 24); }
  bool sameName(const char* n, size_t len) const {
    return nameLen() == len && len >= 1 && len <= kMaxContainerName && std::memcmp(name(), n, len) == 0;
  }
  // The cache area of the certificate of key kind atSpec: flag byte, then room bytes.
  uint8_t* certFlag(uint32_t atSpec) const { return p_ + (atSpec == 1 ? 89 : 3161); }
  uint8_t* certArea(uint32_t atSpec) const { return p_ + (atSpec == 1 ? 90 : 3162); }
  static constexpr size_t certRoom(uint32_t atSpec) { return atSpec == 1 ? 3071 : 3034; }

 private:
  uint8_t* p_;
};

// The whole image (49,936 bytes): directory, 8 records, the key's serial.
struct ContainerImage {
  std::vector<uint8_t> b = std::vector<uint8_t>(kImageLen, 0);
  uint32_t mask() const { return GetLE32(b.data()); }
  void setMask(uint32_t v) { PutLE32(b.data(), v); }
  uint32_t defaultSlot() const { return GetLE32(b.data() + 4); }
  void setDefaultSlot(uint32_t v) { PutLE32(b.data() + 4, v); }
  uint32_t recordLen(int i) const { return GetLE32(b.data() + 8 + 4 * i); }
  void setRecordLen(int i, uint32_t v) { PutLE32(b.data() + 8 + 4 * i, v); }
  bool used(int i) const { return (mask() >> i) & 1u; }
  ContainerRecord record(int i) { return ContainerRecord(b.data() + kDirLen + kRecordLen * static_cast<size_t>(i)); }
};

// The cache of the key of a connection.
uint32_t KX_ReadCachedData_st(KXCardContext* hCard, uint8_t* buf, uint32_t len);
uint32_t KX_WriteCachedData_st(KXCardContext* hCard, const uint8_t* image, uint32_t len);
// Loads the key's image from the cache or, when this process does not trust
// the cache or it holds another key's image, from the card (DF 6F04 current).
uint32_t KX_GetContainerInfo_st(KXCardContext* hCard, uint8_t* image, uint32_t* len);
// Writes an all-zero image into the cache of the key with this serial text.
void ClearContainerCache(const std::string& serialText);

// Selects DF 6F04 and loads the image.
uint32_t LoadContainers(KXCardContext* hCard, ContainerImage* img);
// The slot of a named container (usedOnly: slots with their mask bit set);
// -1 when none.
int FindContainer(ContainerImage& img, const char* name, size_t len, bool usedOnly);
// Writes the record of slot i (its directory length) when i >= 0, the
// directory, and stores the image in the cache.
uint32_t WriteBackContainers(KXCardContext* hCard, ContainerImage& img, int slot);
// Checks the handle and the name (1 to 64 characters, else 87), loads the
// image and finds the container (usedOnly as FindContainer; none gives
// 0x88000068).
uint32_t OpenContainer(KXCardContext* hCard, const char* name, bool usedOnly, ContainerImage* img, int* slot);
// Makes slot i a new empty container of that name in the image (mask bit,
// record and its length); gives the record's length.
uint32_t NewContainerRecord(ContainerImage& img, int i, const char* name, size_t len);
// A container name argument: 1 to 64 characters; its length, or 0.
size_t ContainerNameLen(const char* name);
// Deletes an EF of the current DF; a missing file counts as deleted.
uint32_t DeleteEFIfPresent(void* dev, uint32_t fid);
// The type of a private-key file: 16 from COS version 0x4100 on, else 11.
uint32_t PrivateFileType(void* dev, uint32_t* type);
// After a failed key generation whose old key files are gone: the image as
// it was before, less the key-pair bit of the replaced pair, written back.
void ForgetReplacedPair(KXCardContext* hCard, ContainerImage& before, int slot, uint32_t bit);

}  // namespace kx
