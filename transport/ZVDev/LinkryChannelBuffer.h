// Working buffers of the channels. They hold commands (the PIN of a plain
// VERIFY, key blocks) and answers on their way to and from the key, so their
// memory is wiped before it goes back to the allocator, also when a buffer
// grows into a new block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace linkry {

// Wipes n bytes at p that a channel is about to give back.
void wipeChannelMemory(void* p, size_t n);

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    wipeChannelMemory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const {
    return false;
  }
};

// A channel buffer: zero-filled when sized, wiped when freed.
using ChannelBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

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
