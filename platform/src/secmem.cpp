#include "zvplat/secmem.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zvplat {

void* mapSecretPages(size_t bytes, size_t* mapped) {
  long page = ::sysconf(_SC_PAGESIZE);
  size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t n = (bytes == 0 ? 1 : bytes + unit - 1) / unit * unit;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Locking may be refused by the memory-lock limit; the pages are still wiped.
  (void)::mlock(p, n);
  (void)::madvise(p, n, MADV_DONTDUMP);
  *mapped = n;
  return p;
}

void unmapSecretPages(void* p, size_t mapped) {
  if (!p) return;
  OPENSSL_cleanse(p, mapped);
  ::munlock(p, mapped);
  ::munmap(p, mapped);
}

}  // namespace zvplat
