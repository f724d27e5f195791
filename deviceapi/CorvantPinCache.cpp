// The PIN cache: one KXPinCache record per key, shared by the processes of
// the user through the kernel's user keyring ("user" keys named
// "VorsanCached" + the key's serial text, readable and writable by the owner
// only). The record never lies in a file or in shared memory.
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CorvantCore.h"
#include "zvplat/keyring.h"

static_assert(sizeof(KXPinCache) == 280, "the PIN cache record is 280 bytes");

namespace {

constexpr uint32_t kCacheMissing = 0x88000067;
constexpr size_t kCopied = 276;  // what a read gives back
const char kPrefix[] = "VorsanCached";

// The record's serial text: NUL-terminated within its field and not empty.
bool serialField(const char* s, std::string* out) {
  const size_t n = strnlen(s, sizeof(KXPinCache::szSerial));
  if (n == 0 || n >= sizeof(KXPinCache::szSerial)) return false;
  out->assign(s, n);
  return true;
}

bool hexSerial(const std::string& s) {
  if (s.size() != kx::kSerialTextLen) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string description(const std::string& serial) { return kPrefix + serial; }

uint32_t failure(zvplat::KeyringResult r) {
  return r == zvplat::KeyringResult::Missing ? kCacheMissing : kx::kNoPinValue;
}

// Empties the PIN field of the key's record (the record stays).
uint32_t clearSerial(const std::string& serial) {
  KXPinCache rec;
  const zvplat::KeyringResult r = zvplat::keyringLoad(description(serial), &rec, sizeof rec);
  if (r == zvplat::KeyringResult::Missing) return 0;
  if (r != zvplat::KeyringResult::Ok) return kx::kNoPinValue;
  OPENSSL_cleanse(rec.szPin, sizeof rec.szPin);
  const zvplat::KeyringResult w = zvplat::keyringStore(description(serial), &rec, sizeof rec);
  OPENSSL_cleanse(&rec, sizeof rec);
  return w == zvplat::KeyringResult::Ok ? 0 : kx::kNoPinValue;
}

uint32_t clearReader(const char* reader) {
  std::string serial;
  if (kx::SerialOfReader(reader, &serial) != 0 || !kx::SerialListed(serial)) return kx::kNotFound;
  return clearSerial(serial);
}

}  // namespace

extern "C" {

uint32_t KXWriteCachedPin(const KXPinCache* pCache) {
  KX_BEGIN;
  std::string serial;
  if (!pCache || !serialField(pCache->szSerial, &serial)) KX_BAD_ARG();
  // Only the serial of a connected key, and a terminated PIN text.
  if (!hexSerial(serial) || strnlen(pCache->szPin, sizeof pCache->szPin) >= sizeof pCache->szPin)
    KX_RETURN(kx::kBadParameter);
  if (!kx::SerialListed(serial)) KX_RETURN(kx::kNotFound);
  KX_RETURN(zvplat::keyringStore(description(serial), pCache, sizeof *pCache) == zvplat::KeyringResult::Ok
                ? 0
                : kx::kNoPinValue);
  KX_END;
}

uint32_t KXReadCachedPin(KXPinCache* pCache) {
  KX_BEGIN;
  std::string serial;
  if (!pCache || !serialField(pCache->szSerial, &serial)) KX_BAD_ARG();
  KXPinCache rec;
  const zvplat::KeyringResult r = zvplat::keyringLoad(description(serial), &rec, sizeof rec);
  if (r != zvplat::KeyringResult::Ok) KX_RETURN(failure(r));
  std::memcpy(pCache, &rec, kCopied);
  const bool empty = rec.szPin[0] == 0;
  OPENSSL_cleanse(&rec, sizeof rec);
  KX_RETURN(empty ? kx::kNoPinValue : 0);
  KX_END;
}

uint32_t KXClearPin(const char* pszDeviceName) {
  KX_BEGIN;
  if (!pszDeviceName) KX_BAD_ARG();
  KX_RETURN(clearReader(pszDeviceName));
  KX_END;
}

uint32_t KXClearAllPin(void) {
  KX_BEGIN;
  std::vector<char> list(1024, 0);
  int32_t len = static_cast<int32_t>(list.size()), count = 0;
  KX_TRY(kx::Call(kx::Dm().DMListReaders, list.data(), &len, &count));
  list.back() = 0;
  for (const char* p = list.data(); *p && p < list.data() + list.size() - 1; p += std::strlen(p) + 1) {
    int32_t state = 0;
    KX_TRY(kx::Call(kx::Dm().DMGetDevState, p, &state));
    if (state != KX_STATE_PRESENT) continue;
    // A present key this process never connected has no known serial:
    // nothing of it can be cleared here, and the others still are.
    const uint32_t rc = clearReader(p);
    if (rc != 0 && rc != kx::kNotFound) KX_RETURN(rc);
  }
  KX_RETURN(0);
  KX_END;
}

}  // extern "C"
