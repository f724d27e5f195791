#include "zvplat/heap.h"

#include <malloc.h>

#include <mutex>

namespace zvplat {

void boundRetainedHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, 4);
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);  // a fixed value also stops the allocator raising it
    ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
  });
}

void releaseFreeHeap() { ::malloc_trim(0); }

}  // namespace zvplat
