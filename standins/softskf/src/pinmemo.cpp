/*
 * Remembers the last PIN that matched a stored hash. Rather than the PIN itself, it keeps an HMAC
 * over salt, hash and PIN under a random per-process key. Key, MAC, timestamp and flags share one
 * secret page, mapped once and guarded by one mutex. keep writes the MAC, recalls recomputes it
 * and compares it in constant time within the lifetime, and forget clears the MAC but keeps the
 * key.
 */
#include "pinmemo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mman.h>

#include <ctime>
#include <mutex>

#include "crypto.h"
#include "zvplat/secmem.h"

namespace softskf {
namespace pinmemo {

namespace {

// All of it in one locked page. A child made by fork sees it zeroed: no key,
// no memo.
struct Page {
  uint8_t key[32];
  uint8_t mac[32];
  // nowMs value at the moment keep ran.
  long long keptAt;
  // Nonzero once key holds random bytes; a zeroed page reads as unkeyed.
  uint32_t keyed;
  // Nonzero while mac holds a valid memo.
  uint32_t held;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Page* page() {
  // Mapped once per process; a null page turns every operation into a no-op and every recall into
  // a miss.
  static Page* p = [] {
    size_t mapped = 0;
    auto* q = static_cast<Page*>(zvplat::mapSecretPages(sizeof(Page), &mapped));
#ifdef MADV_WIPEONFORK
    if (q) (void)::madvise(q, mapped, MADV_WIPEONFORK);
#endif
    return q;
  }();
  return p;
}

void append(Secret& to, const uint8_t* p, size_t n) {
  // Each field gets a 4-byte big-endian length, so salt "ab" with PIN "c" hashes differently from
  // salt "a" with PIN "bc".
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
  to.insert(to.end(), p, p + n);
}

// HMAC over the lengths and bytes of salt, hash and PIN; false without a key.
bool macOf(Page& p, const Bytes& salt, const Secret& hash, const std::string& pin, uint8_t out[32]) {
  // The key is drawn on first use, so a page wiped by fork draws a new key.
  if (!p.keyed) {
    if (!crypto::random(p.key, sizeof p.key)) return false;
    p.keyed = 1;
  }
  Secret msg;
  msg.reserve(12 + salt.size() + hash.size() + pin.size());
  append(msg, salt.data(), salt.size());
  append(msg, hash.data(), hash.size());
  append(msg, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  unsigned outLen = 0;
  return HMAC(EVP_sha256(), p.key, sizeof p.key, msg.data(), msg.size(), out, &outLen) && outLen == 32;
}

}  // namespace

long long nowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool recalls(const Bytes& salt, const Secret& hash, const std::string& pin, long long now) {
  std::lock_guard<std::mutex> g(lock());
  Page* p = page();
  // Misses when the clock reads earlier than keptAt or more than kLifetimeMs later: kept at 5000,
  // a check at 15000 passes, one at 15001 fails.
  if (!p || !p->held || now < p->keptAt || now - p->keptAt > kLifetimeMs) return false;
  uint8_t mac[32];
  bool same = macOf(*p, salt, hash, pin, mac) && CRYPTO_memcmp(mac, p->mac, sizeof mac) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return same;
}

void keep(const Bytes& salt, const Secret& hash, const std::string& pin, long long now) {
  std::lock_guard<std::mutex> g(lock());
  Page* p = page();
  if (!p) return;
  // If the MAC cannot be made, held stays 0 and the page remembers nothing.
  p->held = macOf(*p, salt, hash, pin, p->mac) ? 1 : 0;
  p->keptAt = now;
}

void forget() {
  std::lock_guard<std::mutex> g(lock());
  if (Page* p = page()) {
    OPENSSL_cleanse(p->mac, sizeof p->mac);
    p->held = 0;
  }
}

}  // namespace pinmemo
}  // namespace softskf
