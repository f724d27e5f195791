// The host hash context behind a hash handle (KXHashInit / KXHashInitSM3).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "CosAPI/SoftSM.h"

namespace kx {

struct HashContext {
  uint32_t algId = 0;              // KX_HASH_*; 0 for the SM3 contexts
  EVP_MD_CTX* md = nullptr;        // SHA-1, SHA-256, SHA-512, MD5 (the MD5 half of id 5)
  EVP_MD_CTX* sha1 = nullptr;      // the SHA-1 half of id 5
  uint8_t digest[32] = {};
  SoftSM3Context sm3{};
  ~HashContext() {
    EVP_MD_CTX_free(md);
    EVP_MD_CTX_free(sha1);
  }
};

// Digest length of a hash id (1, 2, 4, 5, 6, 7); 0 for another id.
uint32_t HashLength(uint32_t algId);

}  // namespace kx
