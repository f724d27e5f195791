// The one buffer for secrets (PINs, keys): its memory is locked in RAM, kept
// out of core dumps and wiped when cleared or freed. Secrets never pass
// through another library's buffer on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace zvsecret {

class SecretBuffer {
 public:
  // Room for capacity bytes; throws std::bad_alloc when no memory is left.
  explicit SecretBuffer(size_t capacity);
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  // Takes the other's memory; the other is left with none (capacity 0).
  SecretBuffer(SecretBuffer&& other) noexcept;

  char* data() { return data_; }
  const char* data() const { return data_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(data_); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data_); }
  size_t capacity() const { return cap_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A text: data()[0..n) and a terminating zero; n < capacity().
  void setSize(size_t n);
  // Copies n bytes and a terminating zero; false (and wiped) when they do not fit.
  bool assign(const char* s, size_t n);
  // Copies n bytes with no terminator; false (and wiped) when they do not fit.
  bool assignBytes(const void* p, size_t n);
  void wipe();

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t mapped_ = 0;
  size_t size_ = 0;
};

// Wipes n bytes at p so that the compiler cannot leave the stores out.
void wipeMemory(void* p, size_t n);

// An allocator whose blocks are wiped before they go back to the heap (also
// the old block when a vector grows), for working buffers that hold secrets
// on their way (commands and answers of the key, decrypted key blocks). Wipe
// is the wiping function; a caller may put its own in front of wipeMemory.
template <class T, void (*Wipe)(void*, size_t) = &wipeMemory>
struct WipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, Wipe>;
  };
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U, Wipe>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U, Wipe>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const WipingAllocator<U, Wipe>&) const {
    return false;
  }
};

}  // namespace zvsecret
