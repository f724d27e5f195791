/*
 * Allocates SecureText storage as whole pages of anonymous memory and asks the kernel to keep them
 * in RAM and out of core dumps. The pages are cleared with OPENSSL_cleanse on wipe and on
 * destruction.
 */
#include "secure_text.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace dialex {

SecureText::SecureText(size_t capacity) : cap_(capacity) {
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  // Rounds up to whole pages: capacity 256 with 4096-byte pages maps 4096.
  mapped_ = (capacity + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Locking may be refused by the memory-lock limit; the text is still wiped.
  (void)::mlock(p, mapped_);
  (void)::madvise(p, mapped_, MADV_DONTDUMP);
  data_ = static_cast<char*>(p);
}

SecureText::~SecureText() {
  OPENSSL_cleanse(data_, mapped_);
  ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

void SecureText::setSize(size_t n) {
  // Clamps so the terminating zero always fits: with capacity 256, n 300 gives size 255.
  size_ = n < cap_ ? n : cap_ - 1;
  data_[size_] = '\0';
}

bool SecureText::assign(const char* s, size_t n) {
  wipe();
  if (n >= cap_) return false;
  std::memcpy(data_, s, n);
  setSize(n);
  return true;
}

void SecureText::wipe() {
  OPENSSL_cleanse(data_, cap_);
  size_ = 0;
}

}  // namespace dialex
