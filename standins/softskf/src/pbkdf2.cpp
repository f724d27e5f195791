// PBKDF2-HMAC-SHA256 with the HMAC key pads hashed once per derivation.
//
// OpenSSL's own PBKDF2 rekeys its HMAC on every iteration, hashing both key
// pads again each time: half the work of a PIN check. The low-level SHA-256
// context is a plain struct, so the states after the inner and the outer pad
// are computed once and copied for each iteration; the output is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto.h"

namespace softskf {
namespace crypto {

namespace {

struct Wiped {
  SHA256_CTX inner, outer, work;
  uint8_t block[SHA256_CBLOCK];
  uint8_t u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH];
  ~Wiped() { OPENSSL_cleanse(this, sizeof *this); }
};

// HMAC(key, msg) from the two keyed states; out may alias msg.
void hmac(Wiped& w, const uint8_t* msg, size_t n, uint8_t out[SHA256_DIGEST_LENGTH]) {
  w.work = w.inner;
  SHA256_Update(&w.work, msg, n);
  SHA256_Final(out, &w.work);
  w.work = w.outer;
  SHA256_Update(&w.work, out, SHA256_DIGEST_LENGTH);
  SHA256_Final(out, &w.work);
}

}  // namespace

Secret pbkdf2Sha256(const uint8_t* pass, size_t passLen, const uint8_t* salt, size_t saltLen,
                    unsigned iterations, size_t outLen) {
  if (iterations == 0 || outLen == 0 || (pass == nullptr && passLen) || (salt == nullptr && saltLen))
    return {};
  Wiped w;
  std::memset(w.block, 0, sizeof w.block);
  if (passLen > sizeof w.block) {
    SHA256(pass, passLen, w.block);
  } else if (passLen) {
    std::memcpy(w.block, pass, passLen);
  }
  for (auto& b : w.block) b ^= 0x36;
  SHA256_Init(&w.inner);
  SHA256_Update(&w.inner, w.block, sizeof w.block);
  for (auto& b : w.block) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&w.outer);
  SHA256_Update(&w.outer, w.block, sizeof w.block);

  Secret out(outLen, 0);
  size_t done = 0;
  for (uint32_t index = 1; done < outLen; ++index) {
    const uint8_t be[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
    w.work = w.inner;
    SHA256_Update(&w.work, salt, saltLen);
    SHA256_Update(&w.work, be, sizeof be);
    SHA256_Final(w.u, &w.work);
    w.work = w.outer;
    SHA256_Update(&w.work, w.u, sizeof w.u);
    SHA256_Final(w.u, &w.work);
    std::memcpy(w.t, w.u, sizeof w.t);
    for (unsigned i = 1; i < iterations; ++i) {
      hmac(w, w.u, sizeof w.u, w.u);
      for (size_t k = 0; k < sizeof w.t; ++k) w.t[k] ^= w.u[k];
    }
    size_t take = outLen - done < sizeof w.t ? outLen - done : sizeof w.t;
    std::memcpy(out.data() + done, w.t, take);
    done += take;
  }
  return out;
}

}  // namespace crypto
}  // namespace softskf
