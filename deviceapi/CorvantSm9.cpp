// SM9 on the key: a key set for a user identity in a container, signature
// and its check, encryption and decryption, key encapsulation with an outside
// master public key and its opening with a container's key. The host only
// frames the card commands; all SM9 work is the key's.
#include <cstring>

#include "CorvantContainer.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosSM9Fun.h"
#include "CorvantCore.h"

namespace {

using kx::ContainerImage;

// Key files of container i (DF 6F04): master public, master private, user
// private; the signature set shares its first two bases with SM2's
// signature pair, the encryption set with the exchange pair.
constexpr uint32_t kSignUserEF = 0x7FC0, kEncUserEF = 0x7FD0;
constexpr uint32_t kExtMasterPubEF = 0x7F7A;  // the outside master public key of an encapsulation
constexpr uint32_t kNoKeyPair = 0x88000052;
constexpr uint32_t kPubFileType = 10, kMasterPriLen = 32;
constexpr uint32_t kSignMasterPubLen = 128, kEncMasterPubLen = 64;
constexpr uint32_t kSignUserLen = 64, kEncUserLen = 128;
constexpr uint32_t kCipherOverhead = 96;  // C1 (64) and C3 (32) around the plaintext
constexpr uint32_t kEncapsulationLen = 64;
constexpr uint32_t kSignatureRoom = 100;
constexpr uint32_t kNoDefault = 0xFFFFFFFF;

uint32_t slotId(uint32_t base, int i) { return base + static_cast<uint32_t>(i); }

// The files of one key set of container i.
struct KeySet {
  uint32_t bit, masterPub, masterPri, user, masterPubLen, userLen;
};

KeySet keySetOf(uint32_t dwKeySpec, int i) {
  if (dwKeySpec == 2)
    return {kx::kBitSignature, slotId(kx::kSignPubEF, i), slotId(kx::kSignPriEF, i), slotId(kSignUserEF, i),
            kSignMasterPubLen, kSignUserLen};
  return {kx::kBitExchange, slotId(kx::kExchPubEF, i), slotId(kx::kExchPriEF, i), slotId(kEncUserEF, i),
          kEncMasterPubLen, kEncUserLen};
}

// Container lookup; the container must hold the key set of that bit.
uint32_t lookupWith(KXCardContext* hCard, const char* name, uint32_t bit, int* slot) {
  ContainerImage img;
  KX_TRY(kx::OpenContainer(hCard, name, false, &img, slot));
  return (img.record(*slot).keyBits() & bit) ? 0 : kNoKeyPair;
}

// Replaces the files of a key set: old ones deleted (missing is fine), the
// public file, then the two private files with the type by COS version.
uint32_t renewKeySetFiles(void* dev, const KeySet& k) {
  for (uint32_t fid : {k.masterPub, k.masterPri, k.user}) kx::DeleteEFIfPresent(dev, fid);
  KX_TRY(MRC_CreateEF(dev, k.masterPub, kPubFileType, 0x0F1F, k.masterPubLen));
  uint32_t type = 0;
  KX_TRY(kx::PrivateFileType(dev, &type));
  KX_TRY(MRC_CreateEF(dev, k.masterPri, type, 0x1F1F, kMasterPriLen));
  return MRC_CreateEF(dev, k.user, type, 0x1F1F, k.userLen);
}

}  // namespace

extern "C" {

uint32_t KXGenSM9KeyPair(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                         const uint8_t* pbUserID, uint32_t dwIDLen, uint8_t* pbPubKey, uint32_t* pdwPubKeyLen) {
  KX_BEGIN;
  if (!szContainerName || !pbPubKey || !pdwPubKeyLen || (dwIDLen != 0 && !pbUserID)) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  if (!img.used(i)) KX_RETURN(kNoKeyPair);
  const KeySet k = keySetOf(dwKeySpec, i);
  if (*pdwPubKeyLen < k.masterPubLen) {
    *pdwPubKeyLen = k.masterPubLen;
    KX_RETURN(kx::kShortBuffer);
  }
  ContainerImage before = img;
  kx::ContainerRecord r = img.record(i);
  r.setKeyBits(r.keyBits() | k.bit);
  r.setCertLen(k.bit == kx::kBitSignature ? 2 : 1, 0);
  r.data()[0] = 9;
  if (img.defaultSlot() == static_cast<uint32_t>(i)) img.setDefaultSlot(kNoDefault);
  void* const dev = hCard->hDev;
  uint32_t rc = renewKeySetFiles(dev, k);
  if (rc == 0)
    rc = MRC_GenSM9Key(dev, dwKeySpec, k.masterPub, k.masterPri, k.user, pbUserID, dwIDLen, pbPubKey, pdwPubKeyLen);
  if (rc != 0) {
    kx::ForgetReplacedPair(hCard, before, i, k.bit);
    KX_RETURN(rc);
  }
  KX_RETURN(kx::WriteBackContainers(hCard, img, i));
  KX_END;
}

uint32_t KXSM9SignByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                        uint32_t dwInDataLen, uint8_t* pbSignature, uint32_t* pdwSignatureLen) {
  KX_BEGIN;
  if (!szContainerName || !pbInData || !pbSignature || !pdwSignatureLen) KX_BAD_ARG();
  int i = -1;
  KX_TRY(lookupWith(hCard, szContainerName, kx::kBitSignature, &i));
  uint8_t sig[kSignatureRoom];
  uint32_t n = sizeof sig;
  KX_TRY(MRC_SM9Singnature(hCard->hDev, slotId(kx::kSignPubEF, i), slotId(kSignUserEF, i), pbInData, dwInDataLen,
                           sig, &n));
  if (*pdwSignatureLen < n) {
    *pdwSignatureLen = n;
    KX_RETURN(kx::kShortBuffer);
  }
  std::memcpy(pbSignature, sig, n);
  *pdwSignatureLen = n;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSM9VerifyByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                          uint32_t dwInDataLen, const uint8_t* pbUserID, uint32_t dwIDLen, const uint8_t* pbSignature,
                          uint32_t dwSignatureLen) {
  KX_BEGIN;
  if (!szContainerName || !pbInData || !pbUserID || !pbSignature) KX_BAD_ARG();
  int i = -1;
  KX_TRY(lookupWith(hCard, szContainerName, kx::kBitSignature, &i));
  KX_RETURN(MRC_SM9VerifySignature(hCard->hDev, slotId(kx::kSignPubEF, i), pbInData, dwInDataLen, pbUserID, dwIDLen,
                                   pbSignature, dwSignatureLen));
  KX_END;
}

uint32_t KXSM9EncryptByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbUserID,
                           uint32_t dwIDLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                           uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!pdwOutDataLen || dwInDataLen > 0xFFFF) KX_BAD_ARG();
  const uint32_t needed = dwInDataLen + kCipherOverhead;
  if (!pbOutData || *pdwOutDataLen < needed) {
    *pdwOutDataLen = needed;
    KX_RETURN(pbOutData ? kx::kShortBuffer : 0);
  }
  if (!szContainerName || !pbUserID || !pbInData) KX_BAD_ARG();
  int i = -1;
  KX_TRY(lookupWith(hCard, szContainerName, kx::kBitExchange, &i));
  KX_RETURN(MRC_SM9Enc(hCard->hDev, slotId(kx::kExchPubEF, i), pbUserID, dwIDLen, pbInData, dwInDataLen, pbOutData,
                       pdwOutDataLen));
  KX_END;
}

uint32_t KXSM9DecryptByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbUserID,
                           uint32_t dwIDLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                           uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  // A ciphertext holds C1 and C3 besides the message: nothing shorter is one.
  if (!pdwOutDataLen || dwInDataLen <= kCipherOverhead) KX_BAD_ARG();
  const uint32_t needed = dwInDataLen - kCipherOverhead;
  if (!pbOutData || *pdwOutDataLen < needed) {
    *pdwOutDataLen = needed;
    KX_RETURN(pbOutData ? kx::kShortBuffer : 0);
  }
  if (!szContainerName || !pbUserID || !pbInData) KX_BAD_ARG();
  int i = -1;
  KX_TRY(lookupWith(hCard, szContainerName, kx::kBitExchange, &i));
  KX_RETURN(MRC_SM9Dec(hCard->hDev, slotId(kEncUserEF, i), pbUserID, dwIDLen, pbInData, dwInDataLen, pbOutData,
                       pdwOutDataLen));
  KX_END;
}

uint32_t KXSM9EncapsulePackByExtPubKey(KXCardContext* hCard, uint32_t dwReserved, const uint8_t* pbUserID,
                                       uint32_t dwIDLen, const uint8_t* pbMasterPubKey, uint32_t dwMasterPubKeyLen,
                                       uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!pbUserID || !pbMasterPubKey || !pbOutData || !pdwOutDataLen || dwMasterPubKeyLen == 0 ||
      dwMasterPubKeyLen > kEncMasterPubLen)
    KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  kx::DeleteEFIfPresent(dev, kExtMasterPubEF);
  KX_TRY(MRC_CreateEF(dev, kExtMasterPubEF, kPubFileType, 0x0F1F, kEncMasterPubLen));
  KX_TRY(MRC_SelEF(dev, kExtMasterPubEF));
  uint32_t n = dwMasterPubKeyLen;
  KX_TRY(MRC_WriteEF(dev, 0, pbMasterPubKey, &n));
  KX_RETURN(MRC_EncapsulePack(dev, dwReserved, kExtMasterPubEF, pbUserID, dwIDLen, pbOutData, pdwOutDataLen));
  KX_END;
}

uint32_t KXSM9EncapsuleUnPackByCon(KXCardContext* hCard, const char* szContainerName, uint32_t dwReserved,
                                   const uint8_t* pbUserID, uint32_t dwIDLen, const uint8_t* pbCipher,
                                   uint32_t dwCipherLen) {
  KX_BEGIN;
  if (dwCipherLen != kEncapsulationLen || !szContainerName || !pbUserID || !pbCipher) KX_BAD_ARG();
  int i = -1;
  KX_TRY(lookupWith(hCard, szContainerName, kx::kBitExchange, &i));
  KX_RETURN(MRC_EncapsuleUnPack(hCard->hDev, dwReserved, slotId(kEncUserEF, i), pbUserID, dwIDLen, pbCipher,
                                kEncapsulationLen));
  KX_END;
}

}  // extern "C"
