// Pages for secrets: locked in RAM where the memory-lock limit allows, kept
// out of core dumps, wiped before they are given back.
#pragma once

#include <cstddef>

namespace zvplat {

// At least bytes of zeroed memory, a whole number of pages (*mapped). Null
// when no memory could be mapped.
void* mapSecretPages(size_t bytes, size_t* mapped);
// Wipes, unlocks and unmaps what mapSecretPages gave; a null p does nothing.
void unmapSecretPages(void* p, size_t mapped);

}  // namespace zvplat
