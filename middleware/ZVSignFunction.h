// Signing, verification, SM2 and symmetric encryption, and random bytes,
// all computed by the key through the SKF library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvskf/SkfHandles.h"

// Random bytes from the key by the key-count rule; on success the
// connection is kept for the unblock that follows.
uint32_t ZVSecMiddlewarePubFunc_GenRandom(unsigned char* out, uint32_t len);
