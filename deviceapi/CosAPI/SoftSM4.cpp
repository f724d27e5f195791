/*
 * Implements in software a 32-round block cipher with a 16-byte key and 16-byte blocks, and four
 * modes over it: ECB and CBC with a fill of the last partial block, and CFB and OFB as byte
 * streams. Each exported call checks its arguments with badArgs and builds a KeySchedule on the
 * stack, with round keys reversed for decryption and wiped by its destructor. It then runs
 * cryptBlock on single blocks, or cryptBlocks4 on four independent blocks. Round look-ups use
 * tables computed at compile time from the S-box and the linear transform. Scratch buffers are
 * wiped with OPENSSL_cleanse before returning.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "CosAPI/SoftSM.h"
#include "CosEndian.h"

namespace {

// Returned for any rejected argument, including a decryption length that is not a multiple of 16.
constexpr uint32_t kBadArgument = 87;
constexpr uint32_t kBlock = 16;
// OFB starts from a block filled with this byte; no IV is taken.
constexpr uint8_t kOfbIvByte = 0x00;

constexpr uint8_t kSbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};
// XORed into the four big-endian key words before the 32 schedule steps.
constexpr uint32_t kFK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// Callers pass n between 2 and 24, so neither shift reaches 32.
constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t linear(uint32_t b) { return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24); }
constexpr uint32_t linearKey(uint32_t b) { return b ^ rotl(b, 13) ^ rotl(b, 23); }

// The round function as four tables: byte i of the input through the S-box
// and the linear transform L, already in its place.
struct RoundTables {
  uint32_t t[4][256];
  constexpr RoundTables() : t() {
    for (unsigned x = 0; x < 256; ++x) {
      // The S-box byte is placed in the top byte, so t[0] serves the input's top byte.
      const uint32_t l = linear(static_cast<uint32_t>(kSbox[x]) << 24);
      t[0][x] = l;
      // L commutes with rotation, so the table for a lower byte position is t[0] rotated right by
      // 8, 16 or 24 bits.
      t[1][x] = (l >> 8) | (l << 24);
      t[2][x] = (l >> 16) | (l << 16);
      t[3][x] = (l >> 24) | (l << 8);
    }
  }
};
// constexpr, so the tables are computed at compile time and never at run time.
constexpr RoundTables kT;

// L is linear over XOR, so XORing the four per-byte entries equals L applied to tau(x).
inline uint32_t roundT(uint32_t x) {
  return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^ kT.t[3][x & 0xFF];
}

inline uint32_t tau(uint32_t x) {
  return (static_cast<uint32_t>(kSbox[x >> 24]) << 24) | (static_cast<uint32_t>(kSbox[(x >> 16) & 0xFF]) << 16) |
         (static_cast<uint32_t>(kSbox[(x >> 8) & 0xFF]) << 8) | kSbox[x & 0xFF];
}

using cosapi::LoadBE32;
using cosapi::StoreBE32;

// Round keys, wiped when the call ends; reversed for decryption.
struct KeySchedule {
  uint32_t rk[32];
  KeySchedule(const uint8_t* key, bool decrypt) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadBE32(key + 4 * i) ^ kFK[i];
    for (unsigned i = 0; i < 32; ++i) {
      uint32_t ck = 0;
      // Byte j of ck is (4i+j)*7 mod 256; for i = 0 the bytes are 0, 7, 14, 21, giving 0x00070E15.
      for (unsigned j = 0; j < 4; ++j) ck = (ck << 8) | ((4 * i + j) * 7 & 0xFF);
      const uint32_t next = k[i % 4] ^ linearKey(tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ ck));
      k[i % 4] = next;
      // Storing the keys in reverse order lets the same cryptBlock decrypt.
      rk[decrypt ? 31 - i : i] = next;
    }
    OPENSSL_cleanse(k, sizeof k);
  }
  ~KeySchedule() { OPENSSL_cleanse(rk, sizeof rk); }
  // Copying is deleted so that no copy of the round keys escapes the destructor's wipe.
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
};

void cryptBlock(const KeySchedule& ks, const uint8_t in[kBlock], uint8_t out[kBlock]) {
  uint32_t x0 = LoadBE32(in), x1 = LoadBE32(in + 4), x2 = LoadBE32(in + 8), x3 = LoadBE32(in + 12);
  // The loop is unrolled by four, so each word takes its turn without moving values between
  // variables.
  for (int i = 0; i < 32; i += 4) {
    x0 ^= roundT(x1 ^ x2 ^ x3 ^ ks.rk[i]);
    x1 ^= roundT(x2 ^ x3 ^ x0 ^ ks.rk[i + 1]);
    x2 ^= roundT(x3 ^ x0 ^ x1 ^ ks.rk[i + 2]);
    x3 ^= roundT(x0 ^ x1 ^ x2 ^ ks.rk[i + 3]);
  }
  // The words leave in reverse order, which is the cipher's final swap.
  StoreBE32(out, x3);
  StoreBE32(out + 4, x2);
  StoreBE32(out + 8, x1);
  StoreBE32(out + 12, x0);
}

// Four independent blocks at once: their rounds interleave, which hides the
// latency of the table look-ups of one block behind the others.
constexpr uint32_t kLanes = 4;
// All four blocks are loaded before any store, so out may point at in.
void cryptBlocks4(const KeySchedule& ks, const uint8_t* in, uint8_t* out) {
  uint32_t x0[kLanes], x1[kLanes], x2[kLanes], x3[kLanes];
  for (uint32_t l = 0; l < kLanes; ++l) {
    const uint8_t* p = in + kBlock * l;
    x0[l] = LoadBE32(p);
    x1[l] = LoadBE32(p + 4);
    x2[l] = LoadBE32(p + 8);
    x3[l] = LoadBE32(p + 12);
  }
  for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
    for (uint32_t l = 0; l < kLanes; ++l) x0[l] ^= roundT(x1[l] ^ x2[l] ^ x3[l] ^ ks.rk[i]);
#pragma GCC unroll 4
    for (uint32_t l = 0; l < kLanes; ++l) x1[l] ^= roundT(x2[l] ^ x3[l] ^ x0[l] ^ ks.rk[i + 1]);
#pragma GCC unroll 4
    for (uint32_t l = 0; l < kLanes; ++l) x2[l] ^= roundT(x3[l] ^ x0[l] ^ x1[l] ^ ks.rk[i + 2]);
#pragma GCC unroll 4
    for (uint32_t l = 0; l < kLanes; ++l) x3[l] ^= roundT(x0[l] ^ x1[l] ^ x2[l] ^ ks.rk[i + 3]);
  }
  for (uint32_t l = 0; l < kLanes; ++l) {
    uint8_t* p = out + kBlock * l;
    StoreBE32(p, x3[l]);
    StoreBE32(p + 4, x2[l]);
    StoreBE32(p + 8, x1[l]);
    StoreBE32(p + 12, x0[l]);
  }
}

bool badArgs(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint32_t direction,
             const uint8_t* out, const uint32_t* pdwOutLen) {
  // The key must be exactly 16 bytes; empty input and any direction other than the two named ones
  // are refused.
  return !key || keyLen != kBlock || !in || length == 0 || !out || !pdwOutLen ||
         (direction != kSoftSM4Encrypt && direction != kSoftSM4Decrypt);
}

// The last partial block of an encryption with its fill of 16 - c bytes of value 16 - c.
void fillLast(const uint8_t* in, uint32_t c, uint8_t block[kBlock]) {
  // c is between 1 and 15 here; for c = 4, twelve bytes of 0x0C follow.
  std::memcpy(block, in, c);
  std::memset(block + c, static_cast<int>(kBlock - c), kBlock - c);
}

// ECB and CBC share the fill rule: whole blocks out, a partial one filled.
uint32_t blockMode(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t length, uint32_t direction,
                   uint8_t* out, uint32_t* pdwOutLen) {
  const bool decrypt = direction == kSoftSM4Decrypt;
  // Decryption accepts only whole blocks and returns length bytes with the fill left in place.
  if (decrypt && length % kBlock) return kBadArgument;
  const KeySchedule ks(key, decrypt);
  uint8_t chain[kBlock] = {}, block[kBlock], saved[kBlock];
  if (iv) std::memcpy(chain, iv, kBlock);
  const uint32_t whole = length / kBlock * kBlock;
  // For an encryption of 20 bytes, whole is 16 and total is 32. For 32 bytes, total stays 32 and
  // no fill block is added.
  const uint32_t total = decrypt || length % kBlock == 0 ? length : whole + kBlock;
  uint32_t off = 0;
  // Blocks that do not depend on each other (ECB, CBC decryption) go four at a time.
  if (!iv || decrypt) {
    uint8_t four[kLanes * kBlock];
    // Only whole groups of four blocks go here; for 80 bytes, the group covers bytes 0 to 63 and
    // block 64 falls to the single-block loop.
    for (; off + kLanes * kBlock <= whole; off += kLanes * kBlock) {
      // The copy keeps the ciphertext for CBC chaining even when out is the buffer in.
      std::memcpy(four, in + off, sizeof four);
      cryptBlocks4(ks, four, out + off);
      if (iv) {
        // The first block of the group takes the carried chain; each later block takes the
        // preceding ciphertext block of the group.
        for (uint32_t i = 0; i < kBlock; ++i) out[off + i] ^= chain[i];
        for (uint32_t i = kBlock; i < sizeof four; ++i) out[off + i] ^= four[i - kBlock];
        // The last ciphertext block of the group chains into the next block.
        std::memcpy(chain, four + sizeof four - kBlock, kBlock);
      }
    }
    OPENSSL_cleanse(four, sizeof four);
  }
  for (; off < total; off += kBlock) {
    if (off < whole) {
      std::memcpy(block, in + off, kBlock);
    } else {
      // Reached only in encryption, for the last partial block.
      fillLast(in + off, length - off, block);
    }
    if (decrypt) {
      std::memcpy(saved, block, kBlock);
      cryptBlock(ks, block, out + off);
      if (iv)
        for (uint32_t i = 0; i < kBlock; ++i) out[off + i] ^= chain[i];
      // The next block is XORed with this ciphertext block after its decryption.
      std::memcpy(chain, saved, kBlock);
    } else {
      if (iv)
        for (uint32_t i = 0; i < kBlock; ++i) block[i] ^= chain[i];
      cryptBlock(ks, block, out + off);
      // In CBC encryption, the chain is the ciphertext just written.
      if (iv) std::memcpy(chain, out + off, kBlock);
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(saved, sizeof saved);
  *pdwOutLen = total;
  return 0;
}

}  // namespace

uint32_t SoftSM4CryptECB(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint32_t direction,
                         uint8_t* out, uint32_t* pdwOutLen) {
  if (badArgs(key, keyLen, in, length, direction, out, pdwOutLen)) return kBadArgument;
  return blockMode(key, nullptr, in, length, direction, out, pdwOutLen);
}

uint32_t SoftSM4CryptCBC(const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t, const uint8_t* in,
                         uint32_t length, uint32_t direction, uint8_t* out, uint32_t* pdwOutLen) {
  // iv must hold 16 bytes; its length argument is not read.
  if (badArgs(key, keyLen, in, length, direction, out, pdwOutLen) || !iv) return kBadArgument;
  return blockMode(key, iv, in, length, direction, out, pdwOutLen);
}

uint32_t SoftSM4CryptCFB(const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t, const uint8_t* in,
                         uint32_t length, uint32_t direction, uint8_t* out, uint32_t* pdwOutLen) {
  if (badArgs(key, keyLen, in, length, direction, out, pdwOutLen) || !iv) return kBadArgument;
  const bool decrypt = direction == kSoftSM4Decrypt;
  const KeySchedule ks(key, false);  // CFB enciphers in both directions
  uint8_t feedback[kBlock], stream[kBlock];
  std::memcpy(feedback, iv, kBlock);
  // A final partial block takes only its first n stream bytes; the output length equals the input
  // length.
  for (uint32_t off = 0; off < length; off += kBlock) {
    const uint32_t n = length - off < kBlock ? length - off : kBlock;
    cryptBlock(ks, feedback, stream);
    for (uint32_t i = 0; i < n; ++i) {
      // The feedback is always the ciphertext byte: the input when decrypting, the output when
      // encrypting.
      const uint8_t c = decrypt ? in[off + i] : static_cast<uint8_t>(in[off + i] ^ stream[i]);
      out[off + i] = static_cast<uint8_t>(in[off + i] ^ stream[i]);
      feedback[i] = c;
    }
  }
  OPENSSL_cleanse(stream, sizeof stream);
  *pdwOutLen = length;
  return 0;
}

uint32_t SoftSM4CryptOFB(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint32_t direction,
                         uint8_t* out, uint32_t* pdwOutLen) {
  if (badArgs(key, keyLen, in, length, direction, out, pdwOutLen)) return kBadArgument;
  const KeySchedule ks(key, false);
  uint8_t stream[kBlock];
  std::memset(stream, kOfbIvByte, kBlock);
  for (uint32_t off = 0; off < length; off += kBlock) {
    const uint32_t n = length - off < kBlock ? length - off : kBlock;
    // The stream block is enciphered in place each step, so both directions XOR with the same
    // stream and direction only passes validation.
    cryptBlock(ks, stream, stream);
    for (uint32_t i = 0; i < n; ++i) out[off + i] = static_cast<uint8_t>(in[off + i] ^ stream[i]);
  }
  OPENSSL_cleanse(stream, sizeof stream);
  *pdwOutLen = length;
  return 0;
}
