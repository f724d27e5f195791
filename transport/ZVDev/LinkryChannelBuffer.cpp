/*
 * Wipes each block a channel buffer releases, then hands it to the hook if one is set; the hook is
 * held in an atomic pointer.
 */
#include "ZVDev/LinkryChannelBuffer.h"

#include <atomic>

namespace linkry {

namespace {
std::atomic<ReleasedBlockHook> g_hook{nullptr};
}

void wipeChannelMemory(void* p, size_t n) {
  if (!p || !n) return;
  zvsecret::wipeMemory(p, n);
  if (ReleasedBlockHook hook = g_hook.load(std::memory_order_acquire)) hook(p, n);
}

void setReleasedBlockHook(ReleasedBlockHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace linkry
