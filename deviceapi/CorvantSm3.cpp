// SM3 for outside callers: host hash contexts, the SM2 user value Z and the
// SM3 digest computed by the key in pieces of 192 bytes.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "CorvantHash.h"
#include "CosAPI/CosSM2Fun.h"
#include "CorvantCore.h"
#include "zvplat/hex.h"

namespace {

// Length of an SM3 digest in bytes; it is the size reported to callers for both the digest and Z.
constexpr uint32_t kSm3Len = 32;
// ENTL is two bytes holding the ID length in bits, so idLen * 8 must stay below 65536; the
// 512-byte cap gives at most 4096.
constexpr uint32_t kMaxIdLen = 512;
constexpr uint32_t kPiece = 192;
// Mode values for MRC_SM3Digest: one command for the whole input, or the first, a middle and the
// last of a chain of pieces.
constexpr uint32_t kOnePiece = 0x81, kFirstPiece = 1, kNextPiece = 2, kLastPiece = 3;

// a, b, Gx and Gy of the recommended 256-bit SM2 curve.
constexpr uint8_t kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y).
uint32_t computeZ(const zv_SM2_pub_st* key, const uint8_t* id, uint32_t idLen, uint8_t* z) {
  // A null key or ID, or an empty ID, is rejected before anything is hashed; an ID that is too
  // long gets kShortBuffer instead.
  if (!id || !key || idLen == 0) return kx::kBadParameter;
  if (idLen > kMaxIdLen) return kx::kShortBuffer;
  std::vector<uint8_t> s;
  // 194 is the 2 ENTL bytes, the 128 curve bytes and 32 bytes each of x and y.
  s.reserve(idLen + 194);
  // For example, a 16-byte ID gives 128 bits, so ENTL is the bytes 0x00 0x80.
  const uint32_t bits = idLen * 8;
  s.push_back(static_cast<uint8_t>(bits >> 8));
  s.push_back(static_cast<uint8_t>(bits));
  s.insert(s.end(), id, id + idLen);
  s.insert(s.end(), kCurve, kCurve + sizeof kCurve);
  // Each coordinate field is 64 bytes with the 32-byte value in its second half, so only bytes 32
  // to 63 are taken.
  s.insert(s.end(), key->XCoordinate + 32, key->XCoordinate + 64);
  s.insert(s.end(), key->YCoordinate + 32, key->YCoordinate + 64);
  // The caller must have checked that z has room for 32 bytes.
  SoftSM3Digest(s.data(), static_cast<uint32_t>(s.size()), z);
  return 0;
}

// The key's SM3 of data: one command up to 192 bytes, else pieces of 192
// (first, next..., last with the rest).
uint32_t cardDigest(void* dev, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen) {
  // Input of up to 192 bytes, including an empty one, goes in a single command.
  if (len <= kPiece) return MRC_SM3Digest(dev, kOnePiece, data, len, out, outLen);
  // Rounded-up piece count. For example, 500 bytes give 3 pieces of 192, 192 and 116 bytes with
  // modes first, next and last, and 384 bytes give just first and last.
  const uint32_t n = (len + kPiece - 1) / kPiece;
  // The caller's room is read once, before any command can change *outLen.
  const uint32_t room = *outLen;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t mode = i == 0 ? kFirstPiece : i + 1 == n ? kLastPiece : kNextPiece;
    const uint32_t size = i + 1 == n ? len - kPiece * (n - 1) : kPiece;
    // Every piece gets the caller's room; the digest comes with the last.
    *outLen = room;
    const uint32_t rc = MRC_SM3Digest(dev, mode, data + size_t{kPiece} * i, size, out, outLen);
    // The first failing piece ends the chain with its code.
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

// The context returned is allocated on the heap and stays the caller's until KXHashFinalSM3
// deletes it; hCard is only logged.
KX_API uint32_t KXHashInitSM3(KXCardContext* hCard, void** phHash) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "hCard = 0x%08x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hCard)));
  if (!phHash) KX_BAD_ARG();
  auto* ctx = new (std::nothrow) kx::HashContext;
  // An allocation failure is reported as kShortBuffer.
  if (!ctx) KX_RETURN(kx::kShortBuffer);
  SoftSM3Init(&ctx->sm3);
  *phHash = ctx;
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXHashUpdateSM3(void* hHash, const uint8_t* pbData, uint32_t dwDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwDataLen [in] = %d , 0x%08x ", static_cast<int>(dwDataLen), dwDataLen);
  // A null data pointer is allowed only with a length of zero.
  if (!hHash || (!pbData && dwDataLen)) KX_BAD_ARG();
  SoftSM3Update(&static_cast<kx::HashContext*>(hHash)->sm3, pbData, dwDataLen);
  KX_RETURN(0u);
  KX_END;
}

// The context is freed on every path after the handle check, so the handle is dead after this call
// even if it fails.
KX_API uint32_t KXHashFinalSM3(void* hHash, uint8_t* pHashData, uint32_t* pdwHashLen) {
  KX_BEGIN;
  if (!hHash) KX_BAD_ARG();
  auto* ctx = static_cast<kx::HashContext*>(hHash);
  // The context goes in any case; the digest only into a buffer of 32.
  SoftSM3Final(ctx->digest, &ctx->sm3);
  uint32_t rc = 0;
  if (!pHashData || !pdwHashLen) {
    rc = kx::kBadParameter;
  } else if (*pdwHashLen < kSm3Len) {
    rc = kx::kShortBuffer;
  } else {
    std::memcpy(pHashData, ctx->digest, kSm3Len);
  }
  // The length is reported as 32 whenever the pointer is given, including after a short-buffer
  // error.
  if (pdwHashLen) *pdwHashLen = kSm3Len;
  delete ctx;
  KX_RETURN(rc);
  KX_END;
}

KX_API uint32_t KXGetZ(KXCardContext* hCard, const zv_SM2_pub_st* pKey, const uint8_t* pbData, uint32_t dwIDLen,
                       uint8_t* pbZData, uint32_t* pdwZDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwIDLen [in] = %d , 0x%08x", static_cast<int>(dwIDLen), dwIDLen);
  KX_TRY(kx::CheckHandle(hCard));
  if (!pdwZDataLen) KX_BAD_ARG();
  uint32_t rc = 0;
  // A null output buffer is a size query: it returns 0 with *pdwZDataLen set to 32.
  if (!pbZData) {
    rc = 0;
  } else if (*pdwZDataLen < kSm3Len) {
    rc = kx::kShortBuffer;
  } else {
    // The key and ID are checked only here, after the buffer size.
    rc = computeZ(pKey, pbData, dwIDLen, pbZData);
  }
  *pdwZDataLen = kSm3Len;
  KX_RETURN(rc);
  KX_END;
}

KX_API uint32_t KXHashDataSM3(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHashData,
                              uint32_t* pdwHashLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwDataLen [in] = %d , 0x%08x", static_cast<int>(dwDataLen), dwDataLen);
  KX_TRY(kx::CheckHandle(hCard));
  if (!pbData || dwDataLen == 0 || !pdwHashLen) KX_BAD_ARG();
  // pbHashData is not checked here and goes straight to the card commands.
  KX_RETURN(cardDigest(hCard->hDev, pbData, dwDataLen, pbHashData, pdwHashLen));
  KX_END;
}

}  // extern "C"
