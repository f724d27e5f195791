// Host ciphers of the device API: DES and triple DES in ECB and CBC, and the
// cipher table behind KXSymInit, from a library context of our own in which
// the legacy provider (DES, RC2, RC4) is loaded beside the default one, so
// that the process's own OpenSSL configuration is left as it is.
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>
#include <string>
#include <vector>

#include "CorvantSym.h"

namespace {

// One library context per process, loaded with the default and legacy providers, plus a cache of
// fetched ciphers that mu guards.
struct Providers {
  OSSL_LIB_CTX* ctx = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, EVP_CIPHER*>> fetched;
  Providers() {
    ctx = OSSL_LIB_CTX_new();
    // If the context cannot be made, ctx stays null and HostCipher returns null for every name.
    if (ctx) {
      OSSL_PROVIDER_load(ctx, "default");
      OSSL_PROVIDER_load(ctx, "legacy");
    }
  }
};

Providers& providers() {
  // Because this object is never deleted, the ciphers that HostCipher hands out stay valid until
  // the process ends.
  static Providers* p = new Providers;  // kept for the life of the process
  return *p;
}

constexpr uint32_t kEcb = 1, kCbc = 2;

}  // namespace

namespace kx {

// Looks the name up in the cache under the lock and fetches only on a miss, so every caller gets
// the same pointer for a name. A failed fetch is not cached and is tried again next time.
const EVP_CIPHER* HostCipher(const char* name) {
  Providers& p = providers();
  std::lock_guard<std::mutex> lock(p.mu);
  for (const auto& f : p.fetched)
    if (f.first == name) return f.second;
  EVP_CIPHER* c = p.ctx ? EVP_CIPHER_fetch(p.ctx, name, nullptr) : nullptr;
  if (c) p.fetched.emplace_back(name, c);
  return c;
}

uint32_t RunHostCipher(const EVP_CIPHER* c, const uint8_t* key, uint32_t keyBytes, const uint8_t* iv, int enc,
                       bool pad, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // Two-step init: the cipher is set first so the key length can be changed before the second call
  // applies the key and IV. The first failing step skips all later ones.
  bool ok = ctx && c && EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc) == 1 &&
            (keyBytes == 0 || EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyBytes)) == 1) &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(inLen)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Any failure, including a null cipher or a final step that rejects the padding, gives
  // kCipherFailure and leaves *outLen unchanged.
  if (!ok) return kCipherFailure;
  *outLen = static_cast<uint32_t>(n + m);
  return 0;
}

}  // namespace kx

namespace {

// The key length picks the variant: 8 bytes single DES, 16 two-key and 24 three-key triple DES.
// Any other length gives null, which the callers refuse.
const char* desName(uint32_t keyLen, uint32_t mode) {
  switch (keyLen) {
    case 8: return mode == kEcb ? "DES-ECB" : "DES-CBC";
    case 16: return mode == kEcb ? "DES-EDE-ECB" : "DES-EDE-CBC";
    case 24: return mode == kEcb ? "DES-EDE3-ECB" : "DES-EDE3-CBC";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

KX_API uint32_t KXDESEcb(const uint8_t* pbKey, uint32_t dwKeyLen, uint32_t dwMode, const uint8_t* pbInData,
                         uint32_t dwInDataLen, uint8_t* pbOutData) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwKeyLen [in] = %u, dwMode [in] = %u, dwInDataLen [in] = %u", dwKeyLen, dwMode, dwInDataLen);
  // Without padding the output is exactly the input length, which must be whole 8-byte blocks; n
  // is not needed.
  if (!pbKey || !pbInData || !pbOutData || dwKeyLen == 0 || dwInDataLen == 0 || dwInDataLen % 8 != 0) KX_BAD_ARG();
  const char* name = desName(dwKeyLen, kEcb);
  if (!name || (dwMode != 1 && dwMode != 2)) KX_BAD_ARG();
  uint32_t n = 0;
  KX_RETURN(kx::RunHostCipher(kx::HostCipher(name), pbKey, 0, nullptr, dwMode == 1, false, pbInData, dwInDataLen,
                              pbOutData, &n));
  KX_END;
}

KX_API uint32_t KXDESCbc(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* bIV, uint32_t dwMode,
                         const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwKeyLen [in] = %u, dwMode [in] = %u, dwInDataLen [in] = %u", dwKeyLen, dwMode, dwInDataLen);
  if (!pbKey || !bIV || !pbInData || !pdwOutDataLen || dwInDataLen == 0) KX_BAD_ARG();
  const char* name = desName(dwKeyLen, kCbc);
  if (!name || (dwMode != 1 && dwMode != 2)) KX_BAD_ARG();
  // Padding can add a whole 8-byte block when encrypting, so the work buffer is inLen + 8, as
  // RunHostCipher requires.
  std::vector<uint8_t> work(size_t{dwInDataLen} + 8);
  uint32_t n = 0;
  const uint32_t rc = kx::RunHostCipher(kx::HostCipher(name), pbKey, 0, bIV, dwMode == 1, true, pbInData,
                                        dwInDataLen, work.data(), &n);
  // A cipher error is returned as it is; otherwise kx::GiveBytes receives the n result bytes. The
  // work buffer is wiped on both paths.
  const uint32_t out = rc ? rc : kx::GiveBytes(pbOutData, pdwOutDataLen, work.data(), n);
  OPENSSL_cleanse(work.data(), work.size());
  KX_RETURN(out);
  KX_END;
}

}  // extern "C"
