// KXSymInit / KXSymUpdate / KXSymFinal: a symmetric context that routes each
// algorithm to an OpenSSL cipher (DES, 3DES, RC2, RC4), to software SM4 or to
// the key (SM1, SSF33, SM4 OFB). The card and SM4 algorithms keep up to 16
// bytes pending between calls; encryption ends with PKCS#7 padding (a whole
// block of 16 when the data fill their blocks) and decryption checks every
// pad byte before it removes them.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CorvantSym.h"
#include "CosAPI/SoftSM.h"

namespace {

// These are the algorithm ids of the stream interface, not the card key types; processBlocks maps
// SM1 and SSF33 to card types 4 and 3.
constexpr uint32_t kDes = 113, k3Des = 114, k3Des112 = 115, kRc2 = 116, kRc4 = 117;
constexpr uint32_t kSm1 = 145, kSsf33 = 146, kSm4Ecb = 0x401, kSm4Cbc = 0x402, kSm4Ofb = 0x408;
constexpr uint32_t kEcb = 1, kCbc = 2, kOfb = 3, kCts = 5;
constexpr uint32_t kEncrypt = 1, kDecrypt = 2;
// pending holds at most one block; KXSymInit caps the key and the IV at 32 bytes each.
constexpr uint32_t kBlock = 16, kMaxIv = 32, kMaxKey = 32;

// Holds the state between KXSymInit and KXSymFinal. evp is used only by the host algorithms and
// pending only by the others.
struct SymContext {
  uint32_t alg = 0;
  EVP_CIPHER_CTX* evp = nullptr;
  uint32_t mode = 0, dir = 0, padding = 0;
  uint8_t iv[kMaxIv] = {};
  uint32_t ivLen = 0;
  uint8_t key[kMaxKey] = {};
  uint32_t keyLen = 0;
  uint8_t pending[kBlock] = {};
  uint32_t pendingLen = 0;
  // Runs when KXSymFinal deletes the context, or when KXSymInit's owner gives it up on a refusal.
  ~SymContext() {
    EVP_CIPHER_CTX_free(evp);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pending, sizeof pending);
  }
};

// Ids 113 to 117 (DES, 3DES, two-key 3DES, RC2 and RC4) all run on OpenSSL.
bool hostAlg(uint32_t a) { return a >= kDes && a <= kRc4; }

struct HostCipher {
  uint32_t mode, alg, bits;
  const char* name;
  uint32_t keyBytes;  // set on the context when the cipher's own length differs
};
// Rows are keyed by mode, algorithm and key bits. RC2-ECB serves three lengths, so keyBytes and
// the effective-bits control set its size, while the RC2 CBC names carry their own length. RC4 is
// listed only under mode 5, and mode 3 has no row.
constexpr HostCipher kHostCiphers[] = {
    {kEcb, kDes, 64, "DES-ECB", 0},          {kEcb, k3Des, 192, "DES-EDE3-ECB", 0},
    {kEcb, k3Des112, 128, "DES-EDE-ECB", 0}, {kEcb, kRc2, 40, "RC2-ECB", 5},
    {kEcb, kRc2, 64, "RC2-ECB", 8},          {kEcb, kRc2, 128, "RC2-ECB", 16},
    {kCbc, kDes, 64, "DES-CBC", 0},          {kCbc, k3Des, 192, "DES-EDE3-CBC", 0},
    {kCbc, k3Des112, 128, "DES-EDE-CBC", 0}, {kCbc, kRc2, 40, "RC2-40-CBC", 0},
    {kCbc, kRc2, 64, "RC2-64-CBC", 0},       {kCbc, kRc2, 128, "RC2-CBC", 0},
    {kCts, kRc4, 40, "RC4-40", 0},           {kCts, kRc4, 128, "RC4", 0},
};

uint32_t initHost(SymContext& c, uint32_t bits) {
  const HostCipher* h = nullptr;
  for (const auto& e : kHostCiphers)
    if (e.mode == c.mode && e.alg == c.alg && e.bits == bits) h = &e;
  if (!h) return kx::kBadParameter;
  const EVP_CIPHER* cipher = kx::HostCipher(h->name);
  if (!cipher) return kx::kCipherFailure;
  const int ivNeed = EVP_CIPHER_get_iv_length(cipher);
  // A cipher with an IV needs at least that many IV bytes: DES-CBC needs 8, so a 4-byte IV is
  // refused.
  if (ivNeed > 0 && c.ivLen < static_cast<uint32_t>(ivNeed)) return kx::kBadParameter;
  const int enc = c.dir == kEncrypt ? 1 : 0;
  c.evp = EVP_CIPHER_CTX_new();
  bool ok = c.evp && EVP_CipherInit_ex(c.evp, cipher, nullptr, nullptr, nullptr, enc) == 1;
  // Only the RC2-ECB rows have keyBytes, so only they set a key length and RC2 effective bits
  // between the two inits.
  if (ok && h->keyBytes) {
    ok = EVP_CIPHER_CTX_set_key_length(c.evp, static_cast<int>(h->keyBytes)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.evp, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(bits), nullptr) == 1;
  }
  // ECB and RC4 take no IV, so none is passed. On failure c.evp is left for the destructor to
  // free.
  ok = ok && EVP_CipherInit_ex(c.evp, nullptr, nullptr, c.key, ivNeed > 0 ? c.iv : nullptr, enc) == 1;
  return ok ? 0 : kx::kCipherFailure;
}

// Processes whole blocks of the card and SM4 algorithms; advances the IV of
// the chained and OFB modes.
uint32_t processBlocks(SymContext& c, KXCardContext* hCard, const uint8_t* in, uint32_t len, uint8_t* out) {
  const bool enc = c.dir == kEncrypt;
  uint32_t n = len, rc = 0;
  switch (c.alg) {
    case kSm4Ecb: return SoftSM4CryptECB(c.key, kBlock, in, len, c.dir, out, &n);
    case kSm4Cbc:
      rc = SoftSM4CryptCBC(c.key, kBlock, c.iv, kBlock, in, len, c.dir, out, &n);
      // The next IV is the last ciphertext block: the output when encrypting, the input when
      // decrypting.
      if (rc == 0) std::memcpy(c.iv, (enc ? out : in) + len - kBlock, kBlock);
      return rc;
    case kSm4Ofb: {
      if ((rc = kx::CheckHandle(hCard)) != 0) return rc;
      KeyInfo k{5, 0, c.key, kBlock, 0};
      // Runs as encryption whatever dir is, since both OFB directions are the same operation.
      rc = kx::SessionOfb(hCard->hDev, k, kEncrypt, c.iv, kBlock, in, len, out);
      // The stream goes on from its last block (output XOR input).
      if (rc == 0)
        for (uint32_t i = 0; i < kBlock; ++i) c.iv[i] = out[len - kBlock + i] ^ in[len - kBlock + i];
      return rc;
    }
    default: break;
  }
  // The SM4 ECB and CBC cases above run without a card handle.
  if ((rc = kx::CheckHandle(hCard)) != 0) return rc;
  if (c.alg == kSm1 && c.mode == kCbc) {
    // Passes the first 16 bytes of the 32-byte key; Scb2Cbc pads them back to 32 with zeros.
    uint8_t key[16];
    std::memcpy(key, c.key, sizeof key);
    KeyInfo k{4, 0, key, 16, 0};
    rc = kx::Scb2Cbc(hCard->hDev, k, c.iv, c.dir, in, len, out);
    OPENSSL_cleanse(key, sizeof key);
    if (rc == 0) std::memcpy(c.iv, (enc ? out : in) + len - kBlock, kBlock);
    return rc;
  }
  // SSF33, and SM1 in any mode but CBC, run as ECB on the keys stored in the card; the context's
  // key is not used.
  return kx::SymEcb(hCard->hDev, c.alg == kSm1 ? 4 : 3, c.dir, in, len, out);
}

}  // namespace

extern "C" {

KX_API uint32_t KXSymInit(KXCardContext* hCard, uint32_t dwAlgID, const uint8_t* pbKey, uint32_t dwKeyBitLen,
                          const uint8_t* pbIV, uint32_t dwIVLen, const uint8_t* pbSalt, uint32_t dwSaltLen,
                          uint32_t dwModeOperation, uint32_t dwEncrypt, uint32_t dwPadding, void** phSymCtx) {
  KX_BEGIN;
  (void)pbSalt;
  ZVLOG(zvlog::I, 0,
        "dwAlgID [in] = %d , 0x%08x, dwKeyBitLen [in] = %u, dwIVLen [in] = %u, dwSaltLen [in] = %u, "
        "dwModeOperation [in] = %u, dwEncrypt [in] = %u",
        static_cast<int>(dwAlgID), dwAlgID, dwKeyBitLen, dwIVLen, dwSaltLen, dwModeOperation, dwEncrypt);
  const bool modeOk = dwModeOperation == kEcb || dwModeOperation == kCbc || dwModeOperation == kOfb ||
                      dwModeOperation == kCts;
  if (!modeOk || (dwEncrypt != kEncrypt && dwEncrypt != kDecrypt) || !hCard || !pbKey || !phSymCtx) KX_BAD_ARG();
  // The context holds at most 32 bytes of key and IV; the key is whole bytes.
  if (dwKeyBitLen == 0 || dwKeyBitLen % 8 || dwKeyBitLen / 8 > kMaxKey || dwIVLen > kMaxIv || (dwIVLen && !pbIV))
    KX_BAD_ARG();
  auto* c = new (std::nothrow) SymContext;
  if (!c) KX_RETURN(kx::kShortBuffer);
  std::unique_ptr<SymContext> owner(c);
  c->alg = dwAlgID;
  c->mode = dwModeOperation;
  c->dir = dwEncrypt;
  c->padding = dwPadding;
  if (dwIVLen) std::memcpy(c->iv, pbIV, dwIVLen);
  c->ivLen = dwIVLen;
  c->keyLen = dwKeyBitLen / 8;
  std::memcpy(c->key, pbKey, c->keyLen);
  // The key and IV are already copied when the checks below run; owner deletes the context
  // whenever the function is left before release.
  switch (dwAlgID) {
    case kSm1:
      if (dwKeyBitLen != 256) KX_BAD_ARG();
      if (c->mode == kCbc && dwIVLen < kBlock) KX_BAD_ARG();
      break;
    case kSsf33:
      if (dwKeyBitLen != 128) KX_BAD_ARG();
      break;
    case kSm4Ecb:
    case kSm4Cbc:
    case kSm4Ofb:
      if (dwKeyBitLen != 128) KX_BAD_ARG();
      if (dwAlgID != kSm4Ecb && dwIVLen < kBlock) KX_BAD_ARG();
      // For SM4 the algorithm id sets the mode and replaces dwModeOperation; a longer IV is used
      // only up to 16 bytes.
      c->mode = dwAlgID == kSm4Ecb ? kEcb : dwAlgID == kSm4Cbc ? kCbc : kOfb;
      if (dwAlgID != kSm4Ecb) c->ivLen = kBlock;
      break;
    default:
      if (!hostAlg(dwAlgID)) KX_BAD_ARG();
      // Host algorithms build their OpenSSL context now, so a key size with no table row fails
      // here and not at the first update.
      KX_TRY(initHost(*c, dwKeyBitLen));
  }
  *phSymCtx = owner.release();
  ZVLOG(zvlog::I, 0, "*hSymCtx = 0x%08x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*phSymCtx)));
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXSymUpdate(KXCardContext* hCard, void* hSymCtx, const uint8_t* pbInData, uint32_t dwInDataLen,
                            uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwInDataLen [in] = %u", dwInDataLen);
  if (!pbInData || !pdwOutDataLen || !hCard || dwInDataLen == 0 || !hSymCtx) KX_BAD_ARG();
  auto& c = *static_cast<SymContext*>(hSymCtx);
  // Size query: the input plus one block is enough for every path.
  if (!pbOutData) {
    *pdwOutDataLen = dwInDataLen + kBlock;
    KX_RETURN(0u);
  }
  if (hostAlg(c.alg)) {
    const int block = EVP_CIPHER_CTX_get_block_size(c.evp);
    // An update can return up to one block more than it was given. RC4 reports a block size of 1,
    // so it needs only the input length.
    const uint32_t need = dwInDataLen + (block > 1 ? static_cast<uint32_t>(block) : 0);
    if (*pdwOutDataLen < need) {
      *pdwOutDataLen = need;
      KX_RETURN(kx::kShortBuffer);
    }
    int n = 0;
    if (EVP_CipherUpdate(c.evp, pbOutData, &n, pbInData, static_cast<int>(dwInDataLen)) != 1)
      KX_RETURN(kx::kCipherFailure);
    *pdwOutDataLen = static_cast<uint32_t>(n);
    KX_RETURN(0u);
  }
  // The sum is 64-bit, so a very large input cannot wrap before the comparison.
  const uint64_t joined = uint64_t{c.pendingLen} + dwInDataLen;
  // While the total is at most one block, the bytes are only buffered and nothing is written.
  if (joined <= kBlock) {
    std::memcpy(c.pending + c.pendingLen, pbInData, dwInDataLen);
    c.pendingLen = static_cast<uint32_t>(joined);
    *pdwOutDataLen = 0;
    KX_RETURN(0u);
  }
  // The last 1 to 16 bytes are always held back, a whole block when the data end on a boundary, so
  // KXSymFinal has a block to pad or unpad. Example: 10 pending and 30 new make 40, tail 8, head
  // 32; 0 and 32 give tail 16, head 16.
  const uint32_t tail = joined % kBlock ? static_cast<uint32_t>(joined % kBlock) : kBlock;
  const uint32_t head = static_cast<uint32_t>(joined) - tail;
  if (*pdwOutDataLen < head) {
    *pdwOutDataLen = head;
    KX_RETURN(kx::kShortBuffer);
  }
  std::vector<uint8_t> work(joined);
  std::memcpy(work.data(), c.pending, c.pendingLen);
  std::memcpy(work.data() + c.pendingLen, pbInData, dwInDataLen);
  // head is at least 16 because joined is above 16, and the IV updates in processBlocks read the
  // last 16 bytes.
  const uint32_t rc = processBlocks(c, hCard, work.data(), head, pbOutData);
  // On failure, pending and *pdwOutDataLen are left as they were.
  if (rc == 0) {
    std::memcpy(c.pending, work.data() + head, tail);
    c.pendingLen = tail;
    *pdwOutDataLen = head;
  }
  OPENSSL_cleanse(work.data(), work.size());
  KX_RETURN(rc);
  KX_END;
}

KX_API uint32_t KXSymFinal(KXCardContext* hCard, void* hSymCtx, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!pdwOutDataLen || !hCard || !hSymCtx) KX_BAD_ARG();
  auto* c = static_cast<SymContext*>(hSymCtx);
  // The size query answers 32, the most the block path can write.
  if (!pbOutData) {
    *pdwOutDataLen = 2 * kBlock;
    KX_RETURN(0u);
  }
  // 3DES contexts ask for 8 bytes of room, every other algorithm for 32.
  const uint32_t need = c->alg == k3Des || c->alg == k3Des112 ? 8 : 2 * kBlock;
  if (*pdwOutDataLen < need) {
    *pdwOutDataLen = need;
    KX_RETURN(kx::kShortBuffer);
  }
  uint32_t rc = 0, outLen = 0;
  if (hostAlg(c->alg)) {
    int n = 0;
    if (EVP_CipherFinal_ex(c->evp, pbOutData, &n) != 1) KX_RETURN(kx::kCipherFailure);
    outLen = static_cast<uint32_t>(n);
  } else if (c->dir == kEncrypt) {
    // PKCS#7: the pending bytes and a fill of 16 - n bytes of 16 - n, or a
    // whole block of sixteen 16 after a full pending block.
    uint8_t last[2 * kBlock];
    std::memcpy(last, c->pending, c->pendingLen);
    // With 5 pending bytes the fill is 11 and the total 16.
    const uint32_t total = c->pendingLen == kBlock ? 2 * kBlock : kBlock;
    const uint8_t fill = static_cast<uint8_t>(total - c->pendingLen);
    std::memset(last + c->pendingLen, fill, fill);
    rc = processBlocks(*c, hCard, last, total, pbOutData);
    OPENSSL_cleanse(last, sizeof last);
    outLen = total;
  } else {
    // Decryption needs exactly one held-back block. KXSymUpdate keeps a whole block when the data
    // end on a boundary, so any other count means the data were not whole blocks.
    if (c->pendingLen != kBlock) KX_RETURN(kx::kCipherFailure);
    rc = processBlocks(*c, hCard, c->pending, kBlock, pbOutData);
    outLen = kBlock;
    const bool sm4 = c->alg == kSm4Ecb || c->alg == kSm4Cbc || c->alg == kSm4Ofb;
    // Padding is stripped only for SM4 with dwPadding 1; SM1 and SSF33 return the whole decrypted
    // last block.
    if (rc == 0 && sm4 && c->padding == 1) {
      const uint8_t p = pbOutData[kBlock - 1];
      // Example: a block ending in five bytes of 05 gives p 5; those bytes are zeroed and 11 bytes
      // are reported. A last byte of 00 or above 16, or any differing pad byte, fails.
      bool good = p >= 1 && p <= kBlock;
      for (uint32_t i = 0; good && i < p; ++i) good = pbOutData[kBlock - 1 - i] == p;
      if (!good) {
        // Nothing can be made of the context any more: it goes, too.
        OPENSSL_cleanse(pbOutData, kBlock);
        *pdwOutDataLen = 0;
        delete c;
        KX_RETURN(kx::kBadParameter);
      }
      std::memset(pbOutData + kBlock - p, 0, p);
      outLen = kBlock - p;
    }
  }
  // A failing cipher call returns before the delete, so the context stays allocated. After success
  // it is freed and the handle must not be used again.
  if (rc) KX_RETURN(rc);
  *pdwOutDataLen = outLen;
  delete c;
  KX_RETURN(0u);
  KX_END;
}

}  // extern "C"
