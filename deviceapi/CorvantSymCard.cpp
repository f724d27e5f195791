// Symmetric ciphers computed by the key: writing keys into it, ECB with the
// stored keys, session keys loaded for one call (ECB, OFB, SM1 CBC), SM4 CBC
// with a loaded key and diversified SM4; random bytes; and the software SM4
// exports. Key bytes are never logged.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "CorvantSym.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CosAPI/CosSM1Fun.h"
#include "CosAPI/CosSymFun.h"
#include "CosAPI/SoftSM.h"

namespace {

// kKeyDF is selected before keys are written into the card or used by their stored ids;
// kContainerDF is selected before the session-key, CBC and diversified calls.
constexpr uint32_t kKeyDF = 0x6F00, kContainerDF = 0x6F04;
constexpr uint32_t kNoCapability = 0x88000046;
constexpr uint32_t kBadSessionType = 0x801000A8;
constexpr size_t kCapabilities = 260;
// These are the card key types that writeKey and sessionKeyCheck compare with KeyInfo::dwKeyType;
// the stream code passes 3 and 4 to SymEcb for SSF33 and SM1.
constexpr uint32_t kSsf33 = 3, kSm1 = 4, kSm4 = 5, k3Des = 2, k3Des16 = 6, kDes = 1;

// Mode 1 encrypts and 2 decrypts throughout this file; any other value is refused.
bool goodMode(uint32_t m) { return m == 1 || m == 2; }

// The card can run SSF33 and SM1 when its capability list holds 0x10 or 0x11.
uint32_t checkCapability(void* dev) {
  // The list is 260 zeroed entries that the card fills. One entry of 0x10 or 0x11 is enough. A
  // failing query returns the card's own code, not kNoCapability.
  std::vector<uint32_t> caps(kCapabilities, 0);
  const uint32_t rc = MRC_GetSymSupport(dev, caps.data());
  if (rc) return rc;
  for (uint32_t c : caps)
    if (c == 0x10 || c == 0x11) return 0;
  return kNoCapability;
}

// One row per writable key type. len is the whole KeyInfo key length. A row with second set is
// written in two MRC_WriteKey calls of partLen bytes each.
struct KeyWrite {
  uint32_t type;
  uint32_t len;
  uint8_t head1[4];  // key id, key-type byte, two bytes; then use and change bytes
  bool second;
  uint8_t head2[4];
  bool secondUse;     // the second header takes the use byte (else 0F)
  uint32_t secondAt;  // offset of the second write's key bytes
  uint32_t partLen;   // bytes per write
};
// Only SM1 splits its key (secondAt 16): bytes 0-15 go under the first header and bytes 16-31
// under the second. 3DES, SSF33 and 3DES16 write the same 16 bytes twice under two headers. DES
// writes 8 bytes once.
constexpr KeyWrite kKeyWrites[] = {
    {kDes, 8, {0x16, 0x0C, 0x01, 0x01}, false, {}, false, 0, 8},
    {k3Des, 16, {0x01, 0x0C, 0x00, 0x33}, true, {0x01, 0x0C, 0x00, 0x33}, false, 0, 16},
    {kSsf33, 16, {0x57, 0x0E, 0x00, 0x01}, true, {0x9C, 0x0F, 0x00, 0x01}, true, 0, 16},
    {kSm1, 32, {0x90, 0x14, 0x00, 0x01}, true, {0x90, 0x15, 0x00, 0x01}, true, 16, 16},
    {k3Des16, 16, {0x00, 0x1B, 0x00, 0x33}, true, {0x01, 0x1B, 0x00, 0x33}, false, 0, 16},
};

// dwUseRight 2 gives 0x1F, 1 gives 0x3F and anything else 0x0F. KXWriteKey refuses values above 2
// before this is reached.
uint8_t useByte(uint32_t right) { return (right & 2) ? 0x1F : (right & 1) ? 0x3F : 0x0F; }

uint32_t writeKey(void* dev, const KeyInfo& k) {
  const KeyWrite* w = nullptr;
  for (const auto& e : kKeyWrites)
    if (e.type == k.dwKeyType) w = &e;
  // An unknown type, or a length other than the row's, is rejected before anything reaches the
  // card; for example, an SM1 key of 16 bytes is refused.
  if (!w || k.dwKeyLen != w->len) return kx::kBadParameter;
  // The header is the four table bytes, then the use byte taken from dwUseRight, then 0x0F.
  uint8_t head[6] = {w->head1[0], w->head1[1], w->head1[2], w->head1[3], useByte(k.dwUseRight), 0x0F};
  // For 3DES16 the first header byte is the low byte of dwKeyID instead of the table value; the
  // second header keeps its table byte.
  if (k.dwKeyType == k3Des16) head[0] = static_cast<uint8_t>(k.dwKeyID);
  uint32_t rc = MRC_WriteKey(dev, head, k.pbKey, w->partLen);
  // Stops after a failed first write, and also for DES, which has no second part.
  if (rc || !w->second) return rc;
  // Only SSF33 and SM1 (secondUse) put the use byte into the second header; the 3DES types get
  // 0x0F in that place.
  const uint8_t head2[6] = {w->head2[0], w->head2[1], w->head2[2], w->head2[3],
                            w->secondUse ? useByte(k.dwUseRight) : uint8_t{0x0F}, 0x0F};
  return MRC_WriteKey(dev, head2, k.pbKey + w->secondAt, w->partLen);
}

// Loads the session key of a KeyInfo (SSF33 16, SM1 32, SM4 16 bytes).
uint32_t sessionKeyCheck(const KeyInfo& k) {
  // Only validates. Any type other than SSF33, SM1 or SM4 gives kBadSessionType before the length
  // is looked at. A null key or a length that does not match the type gives kBadParameter.
  const uint32_t need = k.dwKeyType == kSsf33 ? 16 : k.dwKeyType == kSm1 ? 32 : k.dwKeyType == kSm4 ? 16 : 0;
  if (need == 0) return kBadSessionType;
  return k.dwKeyLen == need && k.pbKey ? 0 : kx::kBadParameter;
}

// Callers run sessionKeyCheck first, so the default branch is reached only for SM4. SM1 always
// imports 32 bytes, which the check has already required.
uint32_t importSession(void* dev, const KeyInfo& k) {
  switch (k.dwKeyType) {
    case kSsf33: return MRC_SSF33ImportKey(dev, k.pbKey, k.dwKeyLen);
    case kSm1: return MRC_SM1ImportKey(dev, k.pbKey, 32);
    default: return MRC_SM4ImportKey(dev, k.pbKey, k.dwKeyLen);
  }
}

// ECB of a card algorithm with key id 0 (the session key).
uint32_t sessionEcb(void* dev, uint32_t type, bool enc, const uint8_t* in, uint32_t len, uint8_t* out) {
  // Each call uses key id 0 and 1 as its third argument, as the ECB calls in SymEcb do. n receives
  // the card's output length but is not passed back.
  uint32_t n = len;
  switch (type) {
    case kSsf33: return enc ? MRC_SSF33Enc(dev, 0, 1, nullptr, in, len, out, &n) : MRC_SSF33Dec(dev, 0, 1, nullptr, in, len, out, &n);
    case kSm1: return enc ? MRC_SM1Enc(dev, 0, 1, nullptr, in, len, out, &n) : MRC_SM1Dec(dev, 0, 1, nullptr, in, len, out, &n);
    default: return enc ? MRC_SM4Enc(dev, 0, 1, nullptr, in, len, out, &n) : MRC_SM4Dec(dev, 0, 1, nullptr, in, len, out, &n);
  }
}

}  // namespace

namespace kx {

// Runs ECB with keys already written by KXWriteKey, chosen by type; no key is passed in.
uint32_t SymEcb(void* dev, uint32_t keyType, uint32_t mode, const uint8_t* in, uint32_t len, uint8_t* out) {
  if (!goodMode(mode) || !in || !out || len == 0) return kBadParameter;
  if (keyType != k3Des && keyType != kSsf33 && keyType != kSm1 && keyType != k3Des16) return kBadParameter;
  // The container DF is selected and the device info read before the length and capability checks,
  // so a card error here is returned ahead of a bad length.
  uint32_t rc = MRC_SelDF(dev, kContainerDF, nullptr, 0);
  COSDEVINFO info{};
  if (rc == 0) rc = MRC_GetDevInfo(dev, &info);
  if (rc) return rc;
  const bool des = keyType == k3Des || keyType == k3Des16;
  // DES types need whole 8-byte blocks and SSF33 and SM1 whole 16-byte blocks: 24 bytes passes for
  // 3DES but not for SM1.
  if (len % (des ? 8 : 16) != 0) return kBadParameter;
  if (!des && (rc = checkCapability(dev)) != 0) return rc;
  // The key DF, the same DF that KXWriteKey writes into, is selected just before the cipher call.
  if ((rc = MRC_SelDF(dev, kKeyDF, nullptr, 0)) != 0) return rc;
  const bool enc = mode == 1;
  uint32_t n = len;
  switch (keyType) {
    case kSsf33:
      // SSF33 encrypts with id 0x57 and decrypts with 0x9C, the first header bytes of its two
      // writes in kKeyWrites; SM1 uses 0x90 in both directions, its table byte.
      return enc ? MRC_SSF33Enc(dev, 0x57, 1, nullptr, in, len, out, &n) : MRC_SSF33Dec(dev, 0x9C, 1, nullptr, in, len, out, &n);
    case kSm1: return enc ? MRC_SM1Enc(dev, 0x90, 1, nullptr, in, len, out, &n) : MRC_SM1Dec(dev, 0x90, 1, nullptr, in, len, out, &n);
    default: {
      // The card is given 0 for k3Des and 1 for k3Des16; both types go through the same 3DES
      // calls.
      const uint8_t flag = keyType == k3Des ? 0 : 1;
      return enc ? MRC_3DESEnc(dev, flag, 1, nullptr, in, len, out, &n) : MRC_3DESDec(dev, flag, 1, nullptr, in, len, out, &n);
    }
  }
}

// Of the session types, only SM4 actually runs in OFB, and only for SM4 is the IV checked.
uint32_t SessionOfb(void* dev, const KeyInfo& key, uint32_t mode, const uint8_t* iv, uint32_t ivLen,
                    const uint8_t* in, uint32_t len, uint8_t* out) {
  if (!goodMode(mode) || !in || !out || len == 0) return kBadParameter;
  uint32_t rc = sessionKeyCheck(key);
  if (rc) return rc;
  // SSF33 and SM1 keys go to sessionEcb and run as ECB, so iv and ivLen are ignored for them.
  if (key.dwKeyType != kSm4) return sessionEcb(dev, key.dwKeyType, mode == 1, in, len, out);
  if (!iv || ivLen < 16) return kBadParameter;
  if ((rc = importSession(dev, key)) != 0) return rc;
  uint32_t n = len;
  // OFB encryption and decryption are the same operation, so mode is only validated and the
  // encrypt call serves both directions.
  return MRC_SM4OFBEnc(dev, 0, 1, 1, iv, in, len, out, &n);
}

// SM1 CBC with a key loaded for this call: the MF and then the container DF are selected, the key
// is imported, then the data are run.
uint32_t Scb2Cbc(void* dev, const KeyInfo& key, const uint8_t iv[16], uint32_t mode, const uint8_t* in, uint32_t len,
                 uint8_t* out) {
  uint32_t rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_SelDF(dev, kContainerDF, nullptr, 0);
  if (rc) return rc;
  uint8_t block[32] = {};
  // The key goes into a zeroed 32-byte block and is cut at 32 bytes. A 16-byte key, as
  // processBlocks passes, is imported followed by 16 zero bytes.
  std::memcpy(block, key.pbKey, key.dwKeyLen > 32 ? 32 : key.dwKeyLen);
  rc = MRC_SM1ImportKey(dev, block, sizeof block);
  // The copy of the key is wiped as soon as the import call returns, whether or not it worked.
  OPENSSL_cleanse(block, sizeof block);
  if (rc) return rc;
  // Only whole 16-byte blocks are accepted; the IV is taken as 16 bytes by its parameter type.
  if (len % 16 != 0) return kBadParameter;
  uint32_t n = len;
  // The third argument is 2 here, with the IV, where the ECB calls pass 1 and no IV.
  return mode == 1 ? MRC_SM1Enc(dev, 0, 2, iv, in, len, out, &n) : MRC_SM1Dec(dev, 0, 2, iv, in, len, out, &n);
}

}  // namespace kx

namespace {

// The software SM4 exports: lengths multiples of 16, mode 1 or 2; the output
// holds the input's length. True when the call may go on; else *rc is the
// answer (a null output asks for the length).
bool softSm4Ready(const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t ivLen, bool needIv,
                  const uint8_t* in, uint32_t len, uint32_t mode, const uint8_t* out, uint32_t* outLen, uint32_t* rc) {
  ZVLOG(zvlog::I, 0, "dwKeyLen [in] = %u, dwIVLen [in] = %u, dwInDataLen [in] = %u, dwMode [in] = %u", keyLen, ivLen,
        len, mode);
  *rc = kx::kBadParameter;
  // Each refusal up to this point returns false with *rc still kBadParameter. The IV is checked
  // only when needIv is set, so the ECB and OFB exports accept a null IV.
  if (!key || !in || !outLen || (needIv && !iv)) return false;
  // The key, the data and, when needed, the IV must be non-empty multiples of 16; a 24-byte key or
  // 15 bytes of data are refused.
  if (keyLen == 0 || keyLen % 16 || len == 0 || len % 16 || (needIv && (ivLen == 0 || ivLen % 16)) || !goodMode(mode))
    return false;
  // The caller's room is read before *outLen is overwritten with the needed length, which every
  // path past the checks reports.
  const uint32_t room = *outLen;
  *outLen = len;
  *rc = !out ? 0 : room < len ? kx::kShortBuffer : 0;
  // Example: len 48 with *outLen 32 sets *outLen to 48 and *rc to kShortBuffer and returns false.
  // A null out gives *rc 0 as the answer to a size query.
  return out && room >= len;
}

using Sm4IvFn = uint32_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t,
                             uint8_t*, uint32_t*);
using Sm4PlainFn = uint32_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t*, uint32_t*);

// Validates and then hands every argument unchanged to the software routine.
uint32_t softSm4Iv(Sm4IvFn fn, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t ivLen,
                   const uint8_t* in, uint32_t len, uint32_t mode, uint8_t* out, uint32_t* outLen) {
  uint32_t rc = 0;
  if (!softSm4Ready(key, keyLen, iv, ivLen, true, in, len, mode, out, outLen, &rc)) return rc;
  return fn(key, keyLen, iv, ivLen, in, len, mode, out, outLen);
}

// Same as softSm4Iv, for the routines that take no IV.
uint32_t softSm4Plain(Sm4PlainFn fn, const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len,
                      uint32_t mode, uint8_t* out, uint32_t* outLen) {
  uint32_t rc = 0;
  if (!softSm4Ready(key, keyLen, nullptr, 0, false, in, len, mode, out, outLen, &rc)) return rc;
  return fn(key, keyLen, in, len, mode, out, outLen);
}

// Returns true when either pointer is null, so only a given buffer with a given length is
// measured; a null pointer is passed on to the card call.
bool needRoom(const uint8_t* out, const uint32_t* outLen, uint32_t need) { return !out || !outLen || *outLen >= need; }

}  // namespace

extern "C" {

KX_API uint32_t KXWriteKey(KXCardContext* hCard, const KeyInfo* pKeyInfo) {
  KX_BEGIN;
  // The key pointer is checked here; the key length is checked against kKeyWrites in writeKey.
  if (!pKeyInfo || !pKeyInfo->pbKey) KX_BAD_ARG();
  ZVLOG(zvlog::I, 0, "dwKeyType [in] = %u, dwKeyLen [in] = %u, dwUseRight [in] = %u", pKeyInfo->dwKeyType,
        pKeyInfo->dwKeyLen, pKeyInfo->dwUseRight);
  // Only use rights 0, 1 and 2 are allowed; useByte maps each of them.
  if (pKeyInfo->dwUseRight > 2) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* dev = hCard->hDev;
  // The key DF selected here stays selected for writeKey.
  KX_TRY(MRC_SelDF(dev, kKeyDF, nullptr, 0));
  COSDEVINFO info{};
  KX_TRY(MRC_GetDevInfo(dev, &info));
  // Only SSF33 and SM1 need the card's capability; DES and 3DES keys are written without this
  // check.
  if (pKeyInfo->dwKeyType == kSsf33 || pKeyInfo->dwKeyType == kSm1) KX_TRY(checkCapability(dev));
  KX_RETURN(writeKey(dev, *pKeyInfo));
  KX_END;
}

KX_API uint32_t KXSymEcb(KXCardContext* hCard, uint32_t dwKeyType, uint32_t dwMode, const uint8_t* pbData,
                         uint32_t dwDataLen, uint8_t* pbOutData) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwKeyType [in] = %u, dwMode [in] = %u, dwDataLen [in] = %u", dwKeyType, dwMode, dwDataLen);
  // These checks run before the handle check. SymEcb repeats them and adds the key type and
  // block-length checks.
  if (!goodMode(dwMode) || !pbData || dwDataLen == 0 || !pbOutData) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(kx::SymEcb(hCard->hDev, dwKeyType, dwMode, pbData, dwDataLen, pbOutData));
  KX_END;
}

KX_API uint32_t KXSymSessionEcb(KXCardContext* hCard, const KeyInfo* pKeyInfo, uint32_t dwMode, const uint8_t* pbData,
                                uint32_t dwDataLen, uint8_t* pbOutData) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwMode [in] = %u, dwDataLen [in] = %u", dwMode, dwDataLen);
  if (!pKeyInfo || !goodMode(dwMode) || !pbData || !pbOutData || dwDataLen == 0) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // The check must come before the import, because importSession sends any type that is not SSF33
  // or SM1 to the SM4 import.
  KX_TRY(sessionKeyCheck(*pKeyInfo));
  KX_TRY(importSession(hCard->hDev, *pKeyInfo));
  KX_RETURN(sessionEcb(hCard->hDev, pKeyInfo->dwKeyType, dwMode == 1, pbData, dwDataLen, pbOutData));
  KX_END;
}

KX_API uint32_t KXSymSessionOFB(KXCardContext* hCard, const KeyInfo* pKeyInfo, uint32_t dwMode, const uint8_t* pbIV,
                                uint32_t dwIVLen, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbOutData) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwMode [in] = %u, dwIVLen [in] = %u, dwDataLen [in] = %u", dwMode, dwIVLen, dwDataLen);
  // Only the key pointer and the mode are checked here; SessionOfb checks the data, the key and
  // the IV.
  if (!pKeyInfo || !goodMode(dwMode)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(kx::SessionOfb(hCard->hDev, *pKeyInfo, dwMode, pbIV, dwIVLen, pbData, dwDataLen, pbOutData));
  KX_END;
}

KX_API uint32_t KXSCB2Cbc(KXCardContext* hCard, const KeyInfo* pKeyInfo, const uint8_t* bIV, uint32_t dwMode,
                          const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwMode [in] = %u, dwInDataLen [in] = %u", dwMode, dwInDataLen);
  // Only key id 0 is accepted. The key's own length is not checked here; Scb2Cbc pads or cuts it
  // to 32 bytes.
  if (!pKeyInfo || !pKeyInfo->pbKey || !bIV || !pbInData || !pdwOutDataLen || !goodMode(dwMode) || dwInDataLen == 0 ||
      pKeyInfo->dwKeyID != 0)
    KX_BAD_ARG();
  // A null output asks for the size. The output is always as long as the input, and no handle is
  // needed to answer.
  if (!pbOutData) {
    *pdwOutDataLen = dwInDataLen;
    KX_RETURN(0u);
  }
  // A buffer that is too small is answered with the needed length and kShortBuffer, before the
  // card is touched.
  if (*pdwOutDataLen < dwInDataLen) {
    *pdwOutDataLen = dwInDataLen;
    KX_RETURN(kx::kShortBuffer);
  }
  KX_TRY(kx::CheckHandle(hCard));
  KX_TRY(kx::Scb2Cbc(hCard->hDev, *pKeyInfo, bIV, dwMode, pbInData, dwInDataLen, pbOutData));
  *pdwOutDataLen = dwInDataLen;
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXGenRandom(KXCardContext* hCard, uint32_t dwRandomLen, uint8_t* pbRandom) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwRandomLen [in] = %u", dwRandomLen);
  // Only pbRandom is checked; the length goes to the card as it is.
  if (!pbRandom) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(MRC_GenRandom(hCard->hDev, dwRandomLen, pbRandom));
  KX_END;
}

// Software SM4 ECB, which needs no card handle.
KX_API uint32_t KXSoftSM4Ecb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                             uint32_t dwMode, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  KX_RETURN(softSm4Plain(SoftSM4CryptECB, pbKey, dwKeyLen, pbInData, dwInDataLen, dwMode, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXSoftSM4Cbc(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV, uint32_t dwIVLen,
                             const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  KX_RETURN(softSm4Iv(SoftSM4CryptCBC, pbKey, dwKeyLen, pbIV, dwIVLen, pbInData, dwInDataLen, dwMode, pbOutData,
                      pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXSoftSM4Cfb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV, uint32_t dwIVLen,
                             const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  KX_RETURN(softSm4Iv(SoftSM4CryptCFB, pbKey, dwKeyLen, pbIV, dwIVLen, pbInData, dwInDataLen, dwMode, pbOutData,
                      pdwOutDataLen));
  KX_END;
}

// OFB goes through the no-IV path, so only the key, the data and the mode are checked.
KX_API uint32_t KXSoftSM4Ofb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                             uint32_t dwMode, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  KX_RETURN(softSm4Plain(SoftSM4CryptOFB, pbKey, dwKeyLen, pbInData, dwInDataLen, dwMode, pbOutData, pdwOutDataLen));
  KX_END;
}

// SM4 CBC on the card with a key imported for this call. Unlike the software exports it has no
// size query, because a null output is refused.
KX_API uint32_t KXSM4CBC(KXCardContext* hCard, const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV,
                         uint32_t dwIVLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode,
                         uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwKeyLen [in] = %u, dwIVLen [in] = %u, dwInDataLen [in] = %u, dwMode [in] = %u", dwKeyLen,
        dwIVLen, dwInDataLen, dwMode);
  if (!pbKey || !pbIV || !pbInData || !pbOutData || !pdwOutDataLen) KX_BAD_ARG();
  if (dwKeyLen == 0 || dwKeyLen % 16 || dwIVLen == 0 || dwIVLen % 16 || dwInDataLen == 0 || dwInDataLen % 16 ||
      !goodMode(dwMode))
    KX_BAD_ARG();
  // The short-buffer answer comes before the handle check and before any card command.
  if (*pdwOutDataLen < dwInDataLen) {
    *pdwOutDataLen = dwInDataLen;
    KX_RETURN(kx::kShortBuffer);
  }
  KX_TRY(kx::CheckHandle(hCard));
  void* dev = hCard->hDev;
  // The MF, then the container DF, then the key import must all precede the CBC call that uses the
  // key.
  KX_TRY(MRC_SelMF(dev));
  KX_TRY(MRC_SelDF(dev, kContainerDF, nullptr, 0));
  KX_TRY(MRC_SM4ImportKey(dev, pbKey, dwKeyLen));
  // Passes 0 and no diversification data, where KXSM4DivCBC passes 1, a key id and diversification
  // data. The card call writes *pdwOutDataLen.
  KX_RETURN(dwMode == 1 ? MRC_SM4EncCBC(dev, 0, 0, nullptr, 0, pbIV, dwIVLen, pbInData, dwInDataLen, pbOutData, pdwOutDataLen)
                        : MRC_SM4DecCBC(dev, 0, 0, nullptr, 0, pbIV, dwIVLen, pbInData, dwInDataLen, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXSM4DivECB(KXCardContext* hCard, uint32_t dwMode, uint32_t dwKeyID, const uint8_t* pbDivData,
                            uint32_t dwDivLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                            uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "%s IN", ZVLOG_FUNC);
  KX_TRY(kx::CheckHandle(hCard));
  // The handle is checked before the room, so a bad handle is reported ahead of a short buffer.
  if (!needRoom(pbOutData, pdwOutDataLen, dwInDataLen)) {
    *pdwOutDataLen = dwInDataLen;
    KX_RETURN(kx::kShortBuffer);
  }
  MRC_SelDF(hCard->hDev, kContainerDF, nullptr, 0);
  // Only the low byte of dwKeyID reaches the card: 0x105 becomes 0x05.
  const uint8_t id = static_cast<uint8_t>(dwKeyID);
  KX_RETURN(dwMode == 1 ? MRC_SM4EncEx(hCard->hDev, id, pbDivData, dwDivLen, pbInData, dwInDataLen, pbOutData, pdwOutDataLen)
                        : MRC_SM4DecEx(hCard->hDev, id, pbDivData, dwDivLen, pbInData, dwInDataLen, pbOutData, pdwOutDataLen));
  KX_END;
}

KX_API uint32_t KXSM4DivCBC(KXCardContext* hCard, uint32_t dwMode, uint32_t dwKeyID, const uint8_t* pbDivData,
                            uint32_t dwDivLen, const uint8_t* pbIV, uint32_t dwIVLen, const uint8_t* pbInData,
                            uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "%s IN", ZVLOG_FUNC);
  KX_TRY(kx::CheckHandle(hCard));
  if (!needRoom(pbOutData, pdwOutDataLen, dwInDataLen)) {
    *pdwOutDataLen = dwInDataLen;
    KX_RETURN(kx::kShortBuffer);
  }
  MRC_SelDF(hCard->hDev, kContainerDF, nullptr, 0);
  const uint8_t id = static_cast<uint8_t>(dwKeyID);
  // The same call as in KXSM4CBC, with 1, the key id and the diversification data in place of 0, 0
  // and none.
  KX_RETURN(dwMode == 1 ? MRC_SM4EncCBC(hCard->hDev, 1, id, pbDivData, dwDivLen, pbIV, dwIVLen, pbInData, dwInDataLen,
                                        pbOutData, pdwOutDataLen)
                        : MRC_SM4DecCBC(hCard->hDev, 1, id, pbDivData, dwDivLen, pbIV, dwIVLen, pbInData, dwInDataLen,
                                        pbOutData, pdwOutDataLen));
  KX_END;
}

// There is no room check here; the MAC length is handled by MRC_SM4DivMac through pdwMacLen.
KX_API uint32_t KXSM4DivMac(KXCardContext* hCard, uint32_t dwKeyID, const uint8_t* pbFirst, uint32_t dwFirstLen,
                            const uint8_t* pbDivData, uint32_t dwDivLen, const uint8_t* pbSecond, uint32_t dwSecondLen,
                            uint8_t* pbMac, uint32_t* pdwMacLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "%s IN", ZVLOG_FUNC);
  KX_TRY(kx::CheckHandle(hCard));
  MRC_SelDF(hCard->hDev, kContainerDF, nullptr, 0);
  // The arguments are reordered: the diversification data go to the card before the two data
  // parts.
  KX_RETURN(MRC_SM4DivMac(hCard->hDev, static_cast<uint8_t>(dwKeyID), pbDivData, dwDivLen, pbFirst, dwFirstLen, pbSecond,
                          dwSecondLen, pbMac, pdwMacLen));
  KX_END;
}

}  // extern "C"
