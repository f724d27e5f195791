// Working buffers of the channels. They hold commands (the PIN of a plain
// VERIFY, key blocks) and answers on their way to and from the key, so their
// memory is wiped before it goes back to the allocator, also when a buffer
// grows into a new block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "zvsecret.h"

namespace linkry {

// Wipes n bytes at p that a channel is about to give back.
void wipeChannelMemory(void* p, size_t n);

// A channel buffer: zero-filled when sized, wiped when freed.
using ChannelBytes = std::vector<uint8_t, zvsecret::WipingAllocator<uint8_t, &wipeChannelMemory>>;

// Sizes b to n zero bytes (its old block wiped); false when no memory is left.
inline bool sizeChannelBytes(ChannelBytes& b, size_t n) noexcept {
  try {
    b.assign(n, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Called with every block a channel gives back, after it was wiped (tests).
using ReleasedBlockHook = void (*)(const void* p, size_t n);
void setReleasedBlockHook(ReleasedBlockHook hook);

}  // namespace linkry
