// SM3 (GB/T 32905) and SM4 (GB/T 32907) in software, for the device API's
// hash contexts, the SM2 Z value and its software SM4 exports. Nothing here
// talks to the key; nothing allocates.
#pragma once

#include <cstdint>

// The state of one SM3 computation. It holds no pointers and may be copied.
struct SoftSM3Context {
  uint32_t V[8];          // chaining value
  uint32_t T[2];          // round constants of rounds 0-15 and 16-63
  uint8_t digest[32];     // the last digest
  uint8_t block[64];      // bytes waiting for a full block
  int32_t blockLen;       // how many
  uint64_t total;         // bytes hashed
};

void SoftSM3Init(SoftSM3Context* ctx);
void SoftSM3Update(SoftSM3Context* ctx, const uint8_t* data, uint32_t length);
// Writes the 32-byte digest to out and returns 32; the context is not reset.
uint32_t SoftSM3Final(uint8_t* out, SoftSM3Context* ctx);
// out (32 bytes) holding the digest of data, or null for null out, or null
// data with a non-zero length.
uint8_t* SoftSM3Digest(const uint8_t* data, uint32_t length, uint8_t* out);

constexpr uint32_t kSoftSM4Encrypt = 1, kSoftSM4Decrypt = 2;

// key: 16 bytes (keyLen 16); length not 0; 0 or 87. ECB and CBC encryption
// fill a last partial block with 16 - c bytes of value 16 - c and write
// whole blocks; decryption needs whole blocks and removes no fill.
uint32_t SoftSM4CryptECB(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint32_t direction,
                         uint8_t* out, uint32_t* pdwOutLen);
uint32_t SoftSM4CryptCBC(const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t ivLen, const uint8_t* in,
                         uint32_t length, uint32_t direction, uint8_t* out, uint32_t* pdwOutLen);
// CFB with 128-bit feedback; no fill, out holds length bytes.
uint32_t SoftSM4CryptCFB(const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t ivLen, const uint8_t* in,
                         uint32_t length, uint32_t direction, uint8_t* out, uint32_t* pdwOutLen);
// OFB with the built-in IV (sixteen bytes 00); both directions compute the same.
uint32_t SoftSM4CryptOFB(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint32_t direction,
                         uint8_t* out, uint32_t* pdwOutLen);
