#include "MidState.h"

#include <openssl/crypto.h>

#include <cstring>

namespace mid {

namespace {
uint32_t g_lastError = 0;
char g_cachedPin[64] = {};
}  // namespace

std::recursive_mutex& ExportLock() {
  static std::recursive_mutex m;
  return m;
}

uint32_t LastError() { return g_lastError; }
void SetLastError(uint32_t code) { g_lastError = code; }

void CachePin(const char* pin) {
  ClearCachedPin();
  if (!pin) return;
  // A PIN that does not fit is not kept at all: a cut one would be wrong.
  size_t n = strnlen(pin, sizeof g_cachedPin);
  if (n >= sizeof g_cachedPin) return;
  std::memcpy(g_cachedPin, pin, n);
}

void ClearCachedPin() { OPENSSL_cleanse(g_cachedPin, sizeof g_cachedPin); }

void CopyCachedPin(char* out, size_t cap) {
  if (!out || cap == 0) return;
  size_t n = std::strlen(g_cachedPin);
  if (n >= cap) n = cap - 1;
  std::memcpy(out, g_cachedPin, n);
  out[n] = '\0';
}

}  // namespace mid
