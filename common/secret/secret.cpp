/*
 * Implements SecretBuffer on pages from zvplat::mapSecretPages, which reports the mapped length in
 * mapped_; wipe() cleanses, and the destructor unmaps, that length rather than cap_.
 */
#include "zvsecret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "zvplat/secmem.h"

namespace zvsecret {

SecretBuffer::SecretBuffer(size_t capacity) : cap_(capacity) {
  data_ = static_cast<char*>(zvplat::mapSecretPages(capacity, &mapped_));
  if (!data_) throw std::bad_alloc();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), cap_(other.cap_), mapped_(other.mapped_), size_(other.size_) {
  other.data_ = nullptr;
  other.cap_ = other.mapped_ = other.size_ = 0;
}

SecretBuffer::~SecretBuffer() { zvplat::unmapSecretPages(data_, mapped_); }

void SecretBuffer::setSize(size_t n) {
  // A zero capacity, as in a moved-from buffer, leaves no byte for the terminator.
  if (cap_ == 0) return;
  // Clamps so the zero stays inside: capacity 16 and n 20 give size 15.
  size_ = n < cap_ ? n : cap_ - 1;
  data_[size_] = '\0';
}

bool SecretBuffer::assign(const char* s, size_t n) {
  wipe();
  // One byte is kept for the terminator, so capacity 8 refuses 8 bytes, which assignBytes accepts.
  if (n >= cap_) return false;
  if (n) std::memcpy(data_, s, n);
  setSize(n);
  return true;
}

bool SecretBuffer::assignBytes(const void* p, size_t n) {
  wipe();
  if (n > cap_) return false;
  if (n) std::memcpy(data_, p, n);
  size_ = n;
  return true;
}

void wipeMemory(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

void SecretBuffer::wipe() {
  OPENSSL_cleanse(data_, mapped_);
  size_ = 0;
}

}  // namespace zvsecret
