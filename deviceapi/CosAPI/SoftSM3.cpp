/*
 * Software SM3 hash. Init loads the initial value, and Update buffers input and compresses each
 * full 64-byte block. Final pads a copy of the state to give the 32-byte digest without ending the
 * context, and SoftSM3Digest runs all three over one buffer.
 */
#include <cstring>

#include "CosAPI/SoftSM.h"
#include "CosEndian.h"

namespace {

constexpr uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
constexpr uint32_t kT0 = 0x79CC4519, kT1 = 0x7A879D8A;

// Masking keeps both shift counts below 32, so n = 0 returns x.
constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }
using cosapi::LoadBE32;
using cosapi::StoreBE32;

// Tj rotated left by j, for j = 0..63.
struct RoundConstants {
  uint32_t k[64];
  constexpr RoundConstants() : k() {
    // Rounds 0-15 use T0 and rounds 16-63 use T1; the rotation count wraps, so j = 33 rotates by
    // 1.
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl(j < 16 ? kT0 : kT1, j);
  }
};
constexpr RoundConstants kK;

// Majority of the three words, the form used in rounds 16-63.
inline uint32_t ff1(uint32_t a, uint32_t b, uint32_t c) { return (a & b) | ((a | b) & c); }
// Takes bits of f where e is set and bits of g elsewhere.
inline uint32_t gg1(uint32_t e, uint32_t f, uint32_t g) { return ((f ^ g) & e) ^ g; }

// One round with the roles of the eight words passed in their rotated order:
// instead of moving every word, the callers rename them.
template <bool Low>
__attribute__((always_inline)) inline void round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f, uint32_t g,
                  uint32_t& h, uint32_t k, uint32_t wi, uint32_t wj) {
  const uint32_t a12 = rotl(a, 12);
  const uint32_t ss1 = rotl(a12 + e + k, 7);
  const uint32_t tt1 = (Low ? a ^ b ^ c : ff1(a, b, c)) + d + (ss1 ^ a12) + wj;
  const uint32_t tt2 = (Low ? e ^ f ^ g : gg1(e, f, g)) + h + ss1 + wi;
  // Only b, d, f and h are written: b becomes the new C, d the new A, f the new G and h the new E,
  // and the next round is called with the words in shifted order.
  b = rotl(b, 9);
  d = tt1;
  f = rotl(f, 19);
  h = p0(tt2);
}

// Each round shifts the names one step, so after four rounds every word is back under its own
// name.
template <bool Low>
__attribute__((always_inline)) inline void fourRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                       uint32_t& h, const uint32_t* w, int j) {
  // The last argument is W' = W[j] xor W[j+4].
  round<Low>(a, b, c, d, e, f, g, h, kK.k[j], w[j], w[j] ^ w[j + 4]);
  round<Low>(d, a, b, c, h, e, f, g, kK.k[j + 1], w[j + 1], w[j + 1] ^ w[j + 5]);
  round<Low>(c, d, a, b, g, h, e, f, kK.k[j + 2], w[j + 2], w[j + 2] ^ w[j + 6]);
  round<Low>(b, c, d, a, f, g, h, e, kK.k[j + 3], w[j + 3], w[j + 3] ^ w[j + 7]);
}

inline void expand(uint32_t* w, int i) {
  w[i] = p1(w[i - 16] ^ w[i - 9] ^ rotl(w[i - 3], 15)) ^ rotl(w[i - 13], 7) ^ w[i - 6];
}

void compress(uint32_t v[8], const uint8_t* block) {
  // The message words are expanded four at a time just before the rounds
  // that need them (a separate expansion loop ends up slower, vectorised).
  uint32_t w[68];
  for (int j = 0; j < 16; ++j) w[j] = LoadBE32(block + 4 * j);
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
#pragma GCC unroll 16
  for (int j = 0; j < 64; j += 4) {
    // At j = 48 the last words w[64..67] are made, which rounds 60-63 read as w[j+4..j+7].
    if (j < 52) {
      expand(w, j + 16);
      expand(w, j + 17);
      expand(w, j + 18);
      expand(w, j + 19);
    }
    if (j < 16) {
      fourRounds<true>(a, b, c, d, e, f, g, h, w, j);
    } else {
      fourRounds<false>(a, b, c, d, e, f, g, h, w, j);
    }
  }
  // Feed-forward: the new state is the old state XORed with the round output.
  v[0] ^= a;
  v[1] ^= b;
  v[2] ^= c;
  v[3] ^= d;
  v[4] ^= e;
  v[5] ^= f;
  v[6] ^= g;
  v[7] ^= h;
}

}  // namespace

void SoftSM3Init(SoftSM3Context* ctx) {
  if (!ctx) return;
  std::memcpy(ctx->V, kIV, sizeof kIV);
  ctx->T[0] = kT0;
  ctx->T[1] = kT1;
  std::memset(ctx->digest, 0, sizeof ctx->digest);
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->blockLen = 0;
  ctx->total = 0;
}

void SoftSM3Update(SoftSM3Context* ctx, const uint8_t* data, uint32_t length) {
  if (!ctx || !data || length == 0) return;
  if (ctx->blockLen < 0 || ctx->blockLen >= 64) ctx->blockLen = 0;  // a damaged copy holds nothing to keep
  // total counts bytes; Final turns it into the bit length.
  ctx->total += length;
  const uint32_t have = static_cast<uint32_t>(ctx->blockLen);
  // Only fewer than 64 bytes stay buffered; reaching exactly 64 compresses.
  if (have + length < 64) {
    std::memcpy(ctx->block + have, data, length);
    ctx->blockLen = static_cast<int32_t>(have + length);
    return;
  }
  // Example: with 10 bytes buffered and 100 new ones, 54 complete the block and the remaining 46
  // are buffered.
  if (have) {
    const uint32_t fill = 64 - have;
    std::memcpy(ctx->block + have, data, fill);
    compress(ctx->V, ctx->block);
    data += fill;
    length -= fill;
  }
  for (; length >= 64; data += 64, length -= 64) compress(ctx->V, data);
  std::memcpy(ctx->block, data, length);
  ctx->blockLen = static_cast<int32_t>(length);
}

uint32_t SoftSM3Final(uint8_t* out, SoftSM3Context* ctx) {
  if (!out || !ctx) return 0;
  if (ctx->blockLen < 0 || ctx->blockLen >= 64) ctx->blockLen = 0;
  // Pad a copy, so the context can take more data afterwards.
  uint32_t v[8];
  std::memcpy(v, ctx->V, sizeof v);
  uint8_t last[128] = {};
  const uint32_t n = static_cast<uint32_t>(ctx->blockLen);
  std::memcpy(last, ctx->block, n);
  last[n] = 0x80;
  // The 0x80 byte and the 8-byte length fit one block only when n < 56: n = 55 uses one block, n =
  // 56 needs two.
  const uint32_t blocks = n < 56 ? 1 : 2;
  const uint64_t bits = ctx->total * 8;
  // The bit length goes big-endian into the last 8 bytes of the final block.
  for (uint32_t i = 0; i < 8; ++i) last[64 * blocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (uint32_t i = 0; i < blocks; ++i) compress(v, last + 64 * i);
  for (int i = 0; i < 8; ++i) StoreBE32(ctx->digest + 4 * i, v[i]);
  std::memcpy(out, ctx->digest, sizeof ctx->digest);
  // Returns the digest size; null arguments return 0.
  return 32;
}

uint8_t* SoftSM3Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  // A null data pointer is allowed only with length 0, which hashes the empty message.
  if (!out || (!data && length)) return nullptr;
  SoftSM3Context ctx;
  SoftSM3Init(&ctx);
  SoftSM3Update(&ctx, data, length);
  SoftSM3Final(out, &ctx);
  return out;
}
