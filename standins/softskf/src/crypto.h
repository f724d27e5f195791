// The algorithms of the software key, all through OpenSSL 3.
#pragma once

#include <skf.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "bytes.h"

namespace softskf {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// SM2 cipher text in its parts: C1 = (x, y), C3 = hash, C2 = cipher.
struct Sm2Cipher {
  uint8_t x[32] = {}, y[32] = {}, hash[32] = {};
  Bytes c2;
};

namespace crypto {

bool random(uint8_t* out, size_t n);

// SM2 keys: the private key as its 32-byte scalar, the public key as X || Y.
bool sm2Generate(Secret& priv, Bytes& pub);
PKey sm2Private(const Secret& priv);  // null when the scalar is not a valid key
PKey sm2Public(const uint8_t pub[64]);
bool sm2PublicOf(const Secret& priv, Bytes& pub);
// Signature over a ready 32-byte digest; rs = r || s (32 bytes each).
bool sm2SignDigest(EVP_PKEY* key, const uint8_t digest[32], uint8_t rs[64]);
bool sm2VerifyDigest(EVP_PKEY* key, const uint8_t digest[32], const uint8_t rs[64]);
bool sm2Encrypt(EVP_PKEY* key, const uint8_t* in, size_t n, Sm2Cipher& out);
bool sm2Decrypt(EVP_PKEY* key, const Sm2Cipher& in, Secret& out);
// The DER form OpenSSL reads and writes (SEQUENCE {x, y, hash, cipher}).
Bytes sm2CipherToDer(const Sm2Cipher& c);
bool sm2CipherFromDer(const uint8_t* der, size_t n, Sm2Cipher& out);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
bool sm2Z(const uint8_t pub[64], const uint8_t* id, size_t idLen, uint8_t z[32]);

// SM4 in ECB over whole blocks (n a multiple of 16).
bool sm4Ecb(bool encrypt, const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out);

// An SM4 key set up once for one mode (ECB or CBC) and direction: a run of
// passes under one key (a file taken 1024 bytes at a time) loads only the
// chaining value on each pass, not the key schedule. The cipher is fetched
// once per process. A pass that goes on from where the last one ended loads
// nothing.
class Sm4Key {
 public:
  Sm4Key() = default;
  ~Sm4Key();
  Sm4Key(const Sm4Key&) = delete;
  Sm4Key& operator=(const Sm4Key&) = delete;

  // Sets the key for the mode and direction; false when OpenSSL fails (the
  // key is then unset).
  bool set(bool cbc, bool encrypt, const uint8_t key[16]);
  bool isSetFor(bool cbc, bool encrypt) const { return ctx_ && cbc_ == cbc && encrypt_ == encrypt; }
  // Whole blocks without padding (n a multiple of 16); in and out may be one
  // buffer. CBC: iv is the chaining value in and out; ECB: iv is not used.
  bool run(uint8_t iv[16], const uint8_t* in, size_t n, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool cbc_ = false;
  bool encrypt_ = false;
  uint8_t chain_[16] = {};  // CBC: the chaining value the context goes on from
  bool chainKnown_ = false;
};

// RSA keys, kept as DER (PKCS#8 private key).
PKey rsaGenerate(unsigned bits);
Secret rsaToDer(EVP_PKEY* key);
PKey rsaFromDer(const Secret& der);
bool rsaPublicBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob);
PKey rsaFromPrivateBlob(const RSAPRIVATEKEYBLOB& blob);
bool rsaDecryptPkcs1(EVP_PKEY* key, const uint8_t* in, size_t n, Secret& out);

// PBKDF2-HMAC-SHA256 (RFC 8018); empty on zero iterations or length.
Secret pbkdf2Sha256(const uint8_t* pass, size_t passLen, const uint8_t* salt, size_t saltLen,
                    unsigned iterations, size_t outLen);

// Salted hash under which PINs are kept: PBKDF2-HMAC-SHA256, 2048 rounds, 32 bytes.
constexpr unsigned kPinIterations = 2048;
constexpr size_t kPinHashSize = 32;
Secret pinHash(const std::string& pin, const Bytes& salt);

}  // namespace crypto
}  // namespace softskf
