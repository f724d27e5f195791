// Host hashes of the device API: SHA-1, SHA-256, SHA-512, MD5, the MD5 and
// SHA-1 pair of SSL 3 and SM3, one-shot or through a hash handle. Only
// lengths are logged, never the data or its digest.
#include "CorvantHash.h"

#include <openssl/crypto.h>

#include <new>

#include "CorvantCore.h"

namespace {

constexpr uint32_t kSha1 = 1, kSha256 = 2, kMd5 = 4, kSsl3 = 5, kSm3 = 6, kSha512 = 7;
constexpr uint32_t kDigestFailure = 0x88000008;

// Id 5 maps to MD5 here because its SHA-1 half gets a context of its own in KXHashInit. SM3 and
// unknown ids give null, and SM3 is handled apart from EVP.
const EVP_MD* mdOf(uint32_t id) {
  switch (id) {
    case kSha1: return EVP_sha1();
    case kSha256: return EVP_sha256();
    case kMd5: case kSsl3: return EVP_md5();
    case kSha512: return EVP_sha512();
    default: return nullptr;
  }
}

bool evpInit(EVP_MD_CTX** ctx, const EVP_MD* md) {
  *ctx = EVP_MD_CTX_new();
  return *ctx && EVP_DigestInit_ex(*ctx, md, nullptr) == 1;
}

// One-shot digest of a hash id other than 5 into out (HashLength bytes).
bool digestOf(uint32_t id, const uint8_t* data, uint32_t len, uint8_t* out) {
  // SM3 uses the software routine, and every other id uses a one-shot EVP digest.
  if (id == kSm3) return SoftSM3Digest(data, len, out) != nullptr;
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, mdOf(id), nullptr) == 1;
}

}  // namespace

namespace kx {

uint32_t HashLength(uint32_t algId) {
  switch (algId) {
    case kSha1: return 20;
    case kSha256: case kSm3: return 32;
    case kMd5: return 16;
    // 36 is 16 bytes of MD5 followed by 20 bytes of SHA-1.
    case kSsl3: return 36;
    case kSha512: return 64;
    default: return 0;
  }
}

}  // namespace kx

namespace {

uint32_t fixedDigest(uint32_t id, const uint8_t* data, uint32_t len, uint8_t* out) {
  ZVLOG(zvlog::I, 0, "dwDataLen [in] = %u", len);
  // Null buffers and empty data are refused before any digest is taken.
  if (!data || !out || len == 0) KX_BAD_ARG();
  if (!digestOf(id, data, len, out)) KX_RETURN(kDigestFailure);
  KX_RETURN(0u);
}

}  // namespace

extern "C" {

KX_API uint32_t KXSHA1(const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash) {
  KX_BEGIN;
  return fixedDigest(kSha1, pbData, dwDataLen, pbHash);
  KX_END;
}

KX_API uint32_t KXMD5(const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash) {
  KX_BEGIN;
  return fixedDigest(kMd5, pbData, dwDataLen, pbHash);
  KX_END;
}

KX_API uint32_t KXHashData(uint32_t dwAlgID, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash,
                           uint32_t* pdwHashLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwAlgID [in] = %u, dwDataLen [in] = %u", dwAlgID, dwDataLen);
  // Id 5 is refused here, so the MD5 and SHA-1 pair can only be made through a hash handle.
  if (!pbData || !pdwHashLen || dwDataLen == 0 || dwAlgID == kSsl3) KX_BAD_ARG();
  const uint32_t need = kx::HashLength(dwAlgID);
  if (need == 0) KX_BAD_ARG();
  // A null output is a size query: the length is reported and nothing is hashed.
  if (!pbHash) {
    *pdwHashLen = need;
    KX_RETURN(0u);
  }
  // A short buffer gets the needed length and kShortBuffer, and nothing is written to pbHash.
  if (*pdwHashLen < need) {
    *pdwHashLen = need;
    KX_RETURN(kx::kShortBuffer);
  }
  if (!digestOf(dwAlgID, pbData, dwDataLen, pbHash)) KX_RETURN(kDigestFailure);
  *pdwHashLen = need;
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXHashInit(uint32_t dwAlgID, void** phHash) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwAlgID [in] = %u", dwAlgID);
  // A bad id hands out no context.
  if (!phHash || kx::HashLength(dwAlgID) == 0) KX_BAD_ARG();
  auto* ctx = new (std::nothrow) kx::HashContext;
  if (!ctx) KX_RETURN(kx::kShortBuffer);
  ctx->algId = dwAlgID;
  bool ok = true;
  if (dwAlgID == kSm3) {
    SoftSM3Init(&ctx->sm3);
  } else {
    ok = evpInit(&ctx->md, mdOf(dwAlgID));
    // Id 5 needs a second context so that the same data feeds both MD5 and SHA-1.
    if (ok && dwAlgID == kSsl3) ok = evpInit(&ctx->sha1, EVP_sha1());
  }
  // The HashContext destructor frees whichever EVP contexts were created before the failure.
  if (!ok) {
    delete ctx;
    KX_RETURN(kDigestFailure);
  }
  *phHash = ctx;
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXHashUpdate(void* hHash, const uint8_t* pbData, uint32_t dwDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwDataLen [in] = %u", dwDataLen);
  if (!hHash || !pbData || dwDataLen == 0) KX_BAD_ARG();
  auto* ctx = static_cast<kx::HashContext*>(hHash);
  if (ctx->algId == kSm3) {
    SoftSM3Update(&ctx->sm3, pbData, dwDataLen);
    KX_RETURN(0u);
  }
  // A null md is skipped rather than treated as a failure. For id 5 the SHA-1 context is fed the
  // same bytes.
  bool ok = !ctx->md || EVP_DigestUpdate(ctx->md, pbData, dwDataLen) == 1;
  if (ok && ctx->sha1) ok = EVP_DigestUpdate(ctx->sha1, pbData, dwDataLen) == 1;
  KX_RETURN(ok ? 0u : kDigestFailure);
  KX_END;
}

KX_API uint32_t KXHashFinal(void* hHash, uint8_t* pHashData, uint32_t* pdwHashLen) {
  KX_BEGIN;
  if (!hHash || !pdwHashLen) KX_BAD_ARG();
  auto* ctx = static_cast<kx::HashContext*>(hHash);
  const uint32_t need = kx::HashLength(ctx->algId);
  // An id with no known length frees the context at once and reports success without writing a
  // digest.
  if (need == 0) {
    delete ctx;
    KX_RETURN(0u);
  }
  // A size query or a short buffer leaves the context alive, so the caller can call again with
  // enough room.
  if (!pHashData) {
    *pdwHashLen = need;
    KX_RETURN(0u);
  }
  if (*pdwHashLen < need) {
    *pdwHashLen = need;
    KX_RETURN(kx::kShortBuffer);
  }
  bool ok = true;
  if (ctx->algId == kSm3) {
    SoftSM3Final(pHashData, &ctx->sm3);
  } else {
    unsigned int n = 0;
    ok = EVP_DigestFinal_ex(ctx->md, pHashData, &n) == 1;
    // For id 5, MD5 fills bytes 0-15 and SHA-1 fills bytes 16-35 of the output.
    if (ok && ctx->sha1) ok = EVP_DigestFinal_ex(ctx->sha1, pHashData + 16, &n) == 1;
  }
  if (!ok) KX_RETURN(kDigestFailure);
  *pdwHashLen = need;
  // The handle is freed only after a successful final digest and must not be used again.
  delete ctx;
  KX_RETURN(0u);
  KX_END;
}

}  // extern "C"
