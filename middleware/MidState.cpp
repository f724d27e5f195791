#include "MidState.h"

#include <cstring>

#include "zvlog.h"
#include "zvsecret.h"

namespace mid {

namespace {
uint32_t g_lastError = 0;
constexpr size_t kPinCacheRoom = 64;

// The cached PIN lives in the secret buffer: locked, out of core dumps, wiped.
zvsecret::SecretBuffer& cachedPin() {
  static zvsecret::SecretBuffer pin(kPinCacheRoom);
  return pin;
}
}  // namespace

std::recursive_mutex& ExportLock() {
  static std::recursive_mutex m;
  return m;
}

namespace {
thread_local int t_held = 0;  // how often this thread holds the export lock
}  // namespace

ExportGuard::ExportGuard() {
  ExportLock().lock();
  ++t_held;
}

ExportGuard::~ExportGuard() {
  --t_held;
  ExportLock().unlock();
}

ExportUnlocked::ExportUnlocked() : held_(t_held) {
  zvlog::writeHeldLines();  // the lines so far are not kept back for the wait
  for (int i = 0; i < held_; ++i) ExportLock().unlock();
  t_held = 0;
}

ExportUnlocked::~ExportUnlocked() {
  for (int i = 0; i < held_; ++i) ExportLock().lock();
  t_held = held_;
}

uint32_t LastError() { return g_lastError; }
void SetLastError(uint32_t code) { g_lastError = code; }

void CachePin(const char* pin) {
  ClearCachedPin();
  if (!pin) return;
  // A PIN that does not fit is not kept at all: a cut one would be wrong.
  size_t n = strnlen(pin, kPinCacheRoom);
  if (n >= kPinCacheRoom) return;
  cachedPin().assign(pin, n);
}

void ClearCachedPin() { cachedPin().wipe(); }

void CopyCachedPin(char* out, size_t cap) {
  if (!out || cap == 0) return;
  const zvsecret::SecretBuffer& pin = cachedPin();
  size_t n = pin.size();
  if (n >= cap) n = cap - 1;
  std::memcpy(out, pin.data(), n);
  out[n] = '\0';
}

}  // namespace mid
