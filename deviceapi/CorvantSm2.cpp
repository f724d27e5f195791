// SM2 on the key: key pairs in containers, signature and decryption by
// container, the caller's own keys through the temporary key files of DF
// 6F04, key agreement, session keys, key imports, public-key export, the seal
// symmetric key and the electronic-seal data. All SM2 work is the key's.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CorvantContainer.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosSM2Fun.h"
#include "CorvantCore.h"

namespace {

using kx::ContainerImage;

// Written as dwAlgID into every public key this file generates.
constexpr uint32_t kSm2AlgId = 0x00020100;
// Temporary EFs for keys the caller passes in. The two private ones are created and deleted around
// each use; kCallerPubEF stays behind after a verify or an agreement.
constexpr uint32_t kCallerSignPriEF = 0x7F3A, kCallerPubEF = 0x7F4A;
constexpr uint32_t kCallerDecPriEF = 0x7F6A, kCallerEncPubEF = 0x7F7A;
// kSealKeyEF is created once and kept; kSealDataEF is recreated at the exact size on every write.
constexpr uint32_t kSealKeyEF = 0x00A2, kSealDataEF = 0x0100;
constexpr uint32_t kNoKeyPair = 0x88000052, kNotSm2 = 0x88000046;
// A public file holds a 65-byte point in 68 bytes of room; a private file holds a 32-byte scalar
// in 36.
constexpr uint32_t kPubFileType = 10, kPubFileLen = 68, kPriFileLen = 36;
constexpr uint32_t kMaxPlain = 256;     // C2 room of the ciphertext record
constexpr uint32_t kMaxKeyPairBlock = 119;  // one short APDU of at most 128 bytes
// kPoint is 1 + 32 + 32, which is 0x04 followed by x and y; kPointRoom matches the public file
// length, so a whole-file read fits.
constexpr size_t kScalar = 32, kPoint = 65, kPointRoom = 68;
// Written as the default slot when the default container's pair is replaced.
constexpr uint32_t kNoDefault = 0xFFFFFFFF;

// A private scalar or a plaintext held for one call, wiped when it goes.
struct Wiped {
  std::vector<uint8_t> b;
  explicit Wiped(size_t n) : b(n, 0) {}
  ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
  // No copies, so exactly one destructor cleanses each buffer.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  uint8_t* data() { return b.data(); }
};

// Each container's files sit at a base id plus the slot index; slot 3 uses kx::kSignPriEF + 3, for
// example.
uint32_t slotId(uint32_t base, int i) { return base + static_cast<uint32_t>(i); }

// 0x04 || x || y from right-aligned (last 32 bytes) or leading (first 32
// bytes) coordinates of a public-key record.
void pointOf(const zv_SM2_pub_st& k, bool leading, uint8_t out[kPoint]) {
  // Record coordinates are 64-byte fields. Right-aligned reads bytes 32..63, so a value padded
  // with leading zeros yields the bare coordinate. Verify and Encrypt use right-aligned; key
  // agreement and session export use leading.
  const size_t at = leading ? 0 : kScalar;
  out[0] = 0x04;
  std::memcpy(out + 1, k.XCoordinate + at, kScalar);
  std::memcpy(out + 1 + kScalar, k.YCoordinate + at, kScalar);
}

void putPoint(const uint8_t* point, bool leading, zv_SM2_pub_st* k) {
  // Only the chosen 32-byte half is written. GenSM2KeyPair and ExportSM2PubKey zero the fields
  // first; KeyAgreementInit leaves the other half as the caller gave it.
  const size_t at = leading ? 0 : kScalar;
  std::memcpy(k->XCoordinate + at, point + 1, kScalar);
  std::memcpy(k->YCoordinate + at, point + 1 + kScalar, kScalar);
}

// The ciphertext string towards the key: 04 x y, C2, C3.
uint32_t cipherString(const zv_SM2_Pub_Crypto_st& c, std::vector<uint8_t>* out) {
  // C2 must be 1..256 bytes, so the string is 65 + C2 + 32 bytes long; a 16-byte C2 gives 113
  // bytes.
  if (c.dwCipherLen == 0 || c.dwCipherLen > kMaxPlain) return kx::kBadParameter;
  out->assign(1, 0x04);
  // The coordinates come from the right halves of the 64-byte fields, as KXSM2Encrypt stores them.
  out->insert(out->end(), c.XCoordinate + kScalar, c.XCoordinate + 64);
  out->insert(out->end(), c.YCoordinate + kScalar, c.YCoordinate + 64);
  out->insert(out->end(), c.Cipher, c.Cipher + c.dwCipherLen);
  out->insert(out->end(), c.HASH, c.HASH + 32);
  return 0;
}

// Replaces a pair's files: public (type 10, 0F1F, 68) and private (by COS
// version, 1F1F, 36); old files are deleted first, missing ones are fine.
uint32_t renewPairFiles(void* dev, uint32_t pub, uint32_t pri) {
  // Delete results are ignored, so a slot that never had a pair goes straight on to the creates.
  kx::DeleteEFIfPresent(dev, pub);
  kx::DeleteEFIfPresent(dev, pri);
  KX_TRY(MRC_CreateEF(dev, pub, kPubFileType, 0x0F1F, kPubFileLen));
  uint32_t type = 0;
  KX_TRY(kx::PrivateFileType(dev, &type));
  return MRC_CreateEF(dev, pri, type, 0x1F1F, kPriFileLen);
}

// Selects fid, then writes len bytes from offset 0; a failed select stops before any write.
uint32_t writeFile(void* dev, uint32_t fid, const uint8_t* data, uint32_t len) {
  KX_TRY(MRC_SelEF(dev, fid));
  uint32_t n = len;
  return MRC_WriteEF(dev, 0, data, &n);
}

// Reads a public-key file (04 x y).
uint32_t readPoint(void* dev, uint32_t fid, uint8_t point[kPointRoom]) {
  KX_TRY(MRC_SelEF(dev, fid));
  uint32_t got = 0;
  KX_TRY(MRC_ReadEF(dev, 0, kPubFileLen, point, &got));
  // Fewer than 65 bytes back means the file holds no full point, which is reported as
  // kx::kDamaged.
  return got < kPoint ? kx::kDamaged : 0;
}

// Container lookup as every SM2 call does it: the working image, the slot;
// sm2Only refuses a container that is not an SM2 one.
uint32_t lookup(KXCardContext* hCard, const char* name, ContainerImage* img, int* slot, bool sm2Only) {
  KX_TRY(kx::OpenContainer(hCard, name, false, img, slot));
  // Type 2 marks an SM2 container; only the key-agreement calls pass sm2Only.
  if (sm2Only && img->record(*slot).type() != 2) return kNotSm2;
  return 0;
}

// The record after a new exchange pair (imports) or a pair of key kind atSpec.
void markPair(ContainerImage& img, int i, uint32_t bit) {
  kx::ContainerRecord r = img.record(i);
  r.setKeyBits(r.keyBits() | bit);
  // Sets the same value 2 that lookup's sm2Only test compares type() against.
  r.data()[0] = 2;
  // A slot whose pair has just been replaced stops being the default.
  if (img.defaultSlot() == static_cast<uint32_t>(i)) img.setDefaultSlot(kNoDefault);
}

// Writes a caller's private scalar (right-aligned in its field) into a
// temporary file, runs op, and deletes the file again whatever op gave.
template <typename Op>
uint32_t withTempScalar(void* dev, uint32_t fid, uint32_t access, const zv_SM2_pri_st& key, Op op) {
  // The file is made fresh each time, with type 16 and the caller's access bytes; only the right
  // half of the 64-byte PrivateKey field is written.
  kx::DeleteEFIfPresent(dev, fid);
  KX_TRY(MRC_CreateEF(dev, fid, 16, access, kPriFileLen));
  uint32_t rc = writeFile(dev, fid, key.PrivateKey + kScalar, kScalar);
  if (rc == 0) rc = op();
  // The delete runs whatever op returned. op's failure wins, and otherwise the delete's result is
  // returned, so a failed cleanup still shows after a good op.
  const uint32_t del = MRC_DelEF(dev, fid);
  return rc != 0 ? rc : del;
}

// An answer of the key into the caller's buffer: null asks the length (0),
// short gives shortRc and the needed length.
uint32_t giveAnswer(uint8_t* out, uint32_t* outLen, const uint8_t* ans, uint32_t n, uint32_t shortRc) {
  // With 48 answer bytes, a *outLen of 32 gives shortRc and sets 48; a retry with 48 then copies.
  if (!out) {
    *outLen = n;
    return 0;
  }
  if (*outLen < n) {
    *outLen = n;
    return shortRc;
  }
  std::memcpy(out, ans, n);
  *outLen = n;
  return 0;
}

// The caller-key imports (wrapped scalar): files, session key, scalar,
// record. unwrapSession and the scalar's instruction differ.
template <typename Session>
uint32_t importWrapped(KXCardContext* hCard, const char* name, const uint8_t* pbEncPriKey, const uint8_t* pbPubKey,
                       uint8_t scalarIns, Session session) {
  if (!pbEncPriKey || !pbPubKey) return kx::kBadParameter;
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, name, &img, &i, false));
  void* const dev = hCard->hDev;
  // The exchange pair of slot i is replaced; the session key goes to the slot's sign-private file
  // id, which the callback gets.
  const uint32_t pub = slotId(kx::kExchPubEF, i), pri = slotId(kx::kExchPriEF, i);
  KX_TRY(renewPairFiles(dev, pub, pri));
  uint8_t point[kPoint] = {0x04};
  std::memcpy(point + 1, pbPubKey, 64);
  KX_TRY(writeFile(dev, pub, point, kPoint));
  KX_TRY(session(slotId(kx::kSignPriEF, i)));
  // The wrapped scalar goes in the command builder, which wipes it.
  cosapi::Apdu cmd(0xE0, scalarIns, static_cast<uint8_t>(pri >> 8), static_cast<uint8_t>(pri), kScalar);
  cmd.withData(pbEncPriKey, kScalar);
  KX_TRY(kx::Command(dev, cmd, false));
  // The record changes only after the key has accepted the scalar, and then the whole image is
  // written back.
  markPair(img, i, kx::kBitExchange);
  return kx::WriteBackContainers(hCard, img, i);
}

// Arguments and the length question of the decryptions by container: the
// plaintext is as long as C2, so a null or short buffer is answered before
// the key is reached (answered set).
uint32_t lengthQuestion(const char* name, const zv_SM2_Pub_Crypto_st* c, const uint8_t* out, uint32_t* outLen,
                        bool* answered) {
  if (!name || !c || !outLen || c->dwCipherLen == 0 || c->dwCipherLen > kMaxPlain) return kx::kBadParameter;
  // Only a buffer at least as long as C2 goes on to the key. With a 100-byte C2 and *outLen 64,
  // the result is kx::kShortBuffer and *outLen 100, with no key access.
  if (out && *outLen >= c->dwCipherLen) return 0;
  *answered = true;
  const bool sizing = !out;
  *outLen = c->dwCipherLen;
  return sizing ? 0 : kx::kShortBuffer;
}

void logHex(const char* caption, const uint8_t* p, size_t n) {
  ZVLOG_HEX(zvlog::D, p, static_cast<int>(n), caption);
}

}  // namespace

extern "C" {

uint32_t KXGenSM2KeyPair(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                         zv_SM2_pub_st* pPubKey) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "hCard = 0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hCard)));
  if (!szContainerName || !pPubKey) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  // A slot that is not in use gives kNoKeyPair before any file is touched.
  if (!img.used(i)) KX_RETURN(kNoKeyPair);
  // Only 2 selects the signing pair; any other value, 0 included, makes an exchange pair.
  const bool sign = dwKeySpec == 2;
  const uint32_t bit = sign ? kx::kBitSignature : kx::kBitExchange;
  const uint32_t pub = slotId(sign ? kx::kSignPubEF : kx::kExchPubEF, i);
  const uint32_t pri = slotId(sign ? kx::kSignPriEF : kx::kExchPriEF, i);
  void* const dev = hCard->hDev;
  // The untouched copy goes to ForgetReplacedPair on failure, because by then the old pair files
  // may already be gone.
  ContainerImage before = img;
  kx::ContainerRecord r = img.record(i);
  // Argument 2 is the signing side and 1 the exchange side; the certificate length of the pair
  // being replaced is set to 0.
  r.setCertLen(sign ? 2 : 1, 0);
  markPair(img, i, dwKeySpec);
  uint8_t point[kPointRoom] = {};
  // Each step runs only while rc is 0, so rc holds the first failure.
  uint32_t rc = renewPairFiles(dev, pub, pri);
  if (rc == 0) rc = MRC_GenSM2Key(dev, pub, pri);
  if (rc == 0) rc = readPoint(dev, pub, point);
  if (rc != 0) {
    kx::ForgetReplacedPair(hCard, before, i, bit);
    KX_RETURN(rc);
  }
  pPubKey->dwAlgID = kSm2AlgId;
  pPubKey->dwBits = 256;
  std::memset(pPubKey->XCoordinate, 0, 64);
  std::memset(pPubKey->YCoordinate, 0, 64);
  // The key's point goes right-aligned into the zeroed fields, bytes 32..63.
  putPoint(point, false, pPubKey);
  // Containers are written back only after the new public key has been read.
  KX_RETURN(kx::WriteBackContainers(hCard, img, i));
  KX_END;
}

uint32_t KXSM2SignByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbData,
                        uint32_t dwDataLen, zv_SM2_sig_st* pSignature) {
  KX_BEGIN;
  if (!szContainerName || !pSignature || !pbData) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  // The record must carry the signature bit. The slot's sign-private file is always the one used.
  if (!(img.record(i).keyBits() & kx::kBitSignature)) KX_RETURN(kNoKeyPair);
  uint8_t sig[100];
  uint32_t n = sizeof sig;
  // The key answers r||s; fewer than 64 bytes is treated as damaged.
  KX_TRY(MRC_SM2Singnature(hCard->hDev, slotId(kx::kSignPriEF, i), pbData, dwDataLen, sig, &n));
  if (n < 2 * kScalar) KX_RETURN(kx::kDamaged);
  std::memset(pSignature, 0, sizeof *pSignature);
  // r and s land right-aligned in zeroed 64-byte fields, the layout KXSM2Verify reads back.
  std::memcpy(pSignature->r + kScalar, sig, kScalar);
  std::memcpy(pSignature->s + kScalar, sig + kScalar, kScalar);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSM2DecryptByCon(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                           const zv_SM2_Pub_Crypto_st* pCipher, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  bool answered = false;
  const uint32_t pre = lengthQuestion(szContainerName, pCipher, pbOutData, pdwOutDataLen, &answered);
  // Only kBadParameter becomes KX_BAD_ARG; a length answer (0 or kShortBuffer) returns as it is,
  // before the lookup.
  if (pre == kx::kBadParameter) KX_BAD_ARG();
  if (answered) KX_RETURN(pre);
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  std::vector<uint8_t> c;
  KX_TRY(cipherString(*pCipher, &c));
  // The buffer is sized to the 256-byte C2 cap and wiped on return.
  Wiped plain(kMaxPlain);
  uint32_t n = kMaxPlain;
  // Key spec 2 decrypts with the sign-private file; any other value uses the exchange one.
  KX_TRY(MRC_SM2Dec(hCard->hDev, slotId(dwKeySpec == 2 ? kx::kSignPriEF : kx::kExchPriEF, i), c.data(),
                    static_cast<uint32_t>(c.size()), plain.data(), &n));
  KX_RETURN(giveAnswer(pbOutData, pdwOutDataLen, plain.data(), n, kx::kShortBuffer));
  KX_END;
}

uint32_t KXSM2Sign(KXCardContext* hCard, const zv_SM2_pri_st* pPriKey, const uint8_t* pbData, uint32_t dwDataLen,
                   zv_SM2_sig_st* pSignature) {
  KX_BEGIN;
  if (!pPriKey || !pbData || !pSignature) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // The transaction spans creating the temporary scalar file, signing and deleting it.
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  // The temporary EFs live in kx::kContainerDF, which is selected first.
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  uint8_t sig[100];
  uint32_t n = sizeof sig;
  // Access 0x0F1F here; KXSM2Decrypt's temporary file uses 0x0F0F.
  KX_TRY(withTempScalar(dev, kCallerSignPriEF, 0x0F1F, *pPriKey,
                        [&] { return MRC_SM2Singnature(dev, kCallerSignPriEF, pbData, dwDataLen, sig, &n); }));
  if (n < 2 * kScalar) KX_RETURN(kx::kDamaged);
  std::memset(pSignature, 0, sizeof *pSignature);
  std::memcpy(pSignature->r + kScalar, sig, kScalar);
  std::memcpy(pSignature->s + kScalar, sig + kScalar, kScalar);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSM2Verify(KXCardContext* hCard, const zv_SM2_pub_st* pPubKey, const uint8_t* pbData, uint32_t dwDataLen,
                     const zv_SM2_sig_st* pSignature) {
  KX_BEGIN;
  if (!pPubKey || !pbData || !pSignature) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  // The caller-public EF is reused if it is present and created only when the select reports
  // COS_ERR_EF_NOT_FOUND; each call overwrites it and leaves it in place.
  const uint32_t sel = MRC_SelEF(dev, kCallerPubEF);
  if (sel == COS_ERR_EF_NOT_FOUND) KX_TRY(MRC_CreateEF(dev, kCallerPubEF, kPubFileType, 0x0F0F, kPubFileLen));
  else if (sel != 0) KX_RETURN(sel);
  uint8_t point[kPoint];
  pointOf(*pPubKey, false, point);
  KX_TRY(writeFile(dev, kCallerPubEF, point, kPoint));
  uint8_t rs[2 * kScalar];
  // The signature halves come from bytes 32..63 of r and s, matching what the sign calls produce.
  std::memcpy(rs, pSignature->r + kScalar, kScalar);
  std::memcpy(rs + kScalar, pSignature->s + kScalar, kScalar);
  logHex("SM2 Verify bPubKey  = %s", point, kPoint);
  logHex("bSignature  = %s", rs, sizeof rs);
  logHex("pbInData  = %s", pbData, dwDataLen);
  KX_RETURN(MRC_SM2VerifySignature(dev, kCallerPubEF, pbData, dwDataLen, rs, sizeof rs));
  KX_END;
}

uint32_t KXSM2Encrypt(KXCardContext* hCard, const zv_SM2_pub_st* pPubKey, const uint8_t* pbData, uint32_t dwDataLen,
                      zv_SM2_Pub_Crypto_st* pCipher) {
  KX_BEGIN;
  if (!pPubKey || !pbData || !pCipher) KX_BAD_ARG();
  logHex("pzv_SM2_pub_st->XCoordinate [in] = %s", pPubKey->XCoordinate, 64);
  logHex("pzv_SM2_pub_st->YCoordinate [in] = %s", pPubKey->YCoordinate, 64);
  ZVLOG(zvlog::D, 0, "dwInDataLen [in] = %d, 0x%08x", static_cast<int>(dwDataLen), dwDataLen);
  // The length is checked after logging: 1..256, so C2 fits the record's Cipher field.
  if (dwDataLen == 0 || dwDataLen > kMaxPlain) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  // Unlike Verify, a fresh file is made on every call.
  kx::DeleteEFIfPresent(dev, kCallerEncPubEF);
  KX_TRY(MRC_CreateEF(dev, kCallerEncPubEF, kPubFileType, 0x0F0F, kPubFileLen));
  uint8_t point[kPoint];
  pointOf(*pPubKey, false, point);
  std::vector<uint8_t> ans(1024);
  uint32_t n = static_cast<uint32_t>(ans.size());
  uint32_t rc = writeFile(dev, kCallerEncPubEF, point, kPoint);
  if (rc == 0) rc = MRC_SM2Enc(dev, kCallerEncPubEF, pbData, dwDataLen, ans.data(), &n);
  // The answer must be exactly 65 + data + 32 bytes; 16 bytes in gives 113.
  if (rc == 0 && n != dwDataLen + 97) rc = kx::kDamaged;
  // The delete runs after any failure too, but its result counts only when every earlier step
  // succeeded.
  const uint32_t del = MRC_DelEF(dev, kCallerEncPubEF);
  if (rc == 0) rc = del;
  if (rc != 0) KX_RETURN(rc);
  std::memset(pCipher->XCoordinate, 0, 64);
  std::memset(pCipher->YCoordinate, 0, 64);
  // The answer 04 x y, C2, C3 is mapped back: the coordinates right-aligned, C2 into Cipher and C3
  // into HASH.
  std::memcpy(pCipher->XCoordinate + kScalar, ans.data() + 1, kScalar);
  std::memcpy(pCipher->YCoordinate + kScalar, ans.data() + 1 + kScalar, kScalar);
  std::memcpy(pCipher->Cipher, ans.data() + kPoint, dwDataLen);
  std::memcpy(pCipher->HASH, ans.data() + kPoint + dwDataLen, 32);
  pCipher->dwCipherLen = dwDataLen;
  logHex("pzv_SM2_pub_st->XCoordinate [out] = %s", pCipher->XCoordinate, 64);
  logHex("pzv_SM2_pub_st->XCoordinate [out] = %s", pCipher->YCoordinate, 64);
  logHex("pzv_SM2_pub_st->XCoordinate [out] = %s", pCipher->Cipher, 64);
  logHex("pzv_SM2_pub_st->XCoordinate [out] = %s", pCipher->HASH, 32);
  ZVLOG(zvlog::D, 0, "pzv_SM2_Pub_Crypto_st->dwCipherLen [out] = %d, 0x%08x", static_cast<int>(dwDataLen),
        dwDataLen);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSM2Decrypt(KXCardContext* hCard, const zv_SM2_pri_st* pPriKey, const zv_SM2_Pub_Crypto_st* pCipher,
                      uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!pPriKey || !pCipher || !pdwOutDataLen) KX_BAD_ARG();
  std::vector<uint8_t> c;
  // A C2 of 0 or more than 256 bytes is a bad argument, reported before the handle check.
  if (cipherString(*pCipher, &c) != 0) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  Wiped plain(1024);
  uint32_t n = 1024;
  KX_TRY(withTempScalar(dev, kCallerDecPriEF, 0x0F0F, *pPriKey, [&] {
    return MRC_SM2Dec(dev, kCallerDecPriEF, c.data(), static_cast<uint32_t>(c.size()), plain.data(), &n);
  }));
  // Unlike the decryption by container, the length question is answered only after the key has
  // decrypted, and a short buffer gives COS_ERR_MORE_DATA.
  KX_RETURN(giveAnswer(pbOutData, pdwOutDataLen, plain.data(), n, COS_ERR_MORE_DATA));
  KX_END;
}

uint32_t KXSM2KeyAgreementInit(KXCardContext* hCard, const char* szContainerName, zv_SM2_pub_st* pTempPubKey,
                               void* pReserved, uint8_t* pbID, uint32_t* pdwIDLen) {
  KX_BEGIN;
  (void)pReserved;
  if (!szContainerName || !pTempPubKey || !pbID || !pdwIDLen) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, true));
  uint8_t point[kPointRoom] = {};
  uint32_t n = sizeof point;
  const uint32_t rc = MRC_GenSM2TempKey(hCard->hDev, point, &n);
  // The temporary point is copied leading-aligned, and only when the key gave at least 65 bytes.
  if (rc == 0 && n >= kPoint) putPoint(point, true, pTempPubKey);
  // pbID is filled with the bytes 0..15 and its length set to 16 whatever the key answered, so the
  // caller's buffer must hold 16 bytes.
  for (uint8_t k = 0; k < 16; ++k) pbID[k] = k;
  *pdwIDLen = 16;
  // A failed generation takes precedence over the length check.
  KX_RETURN(rc != 0 ? rc : (n < kPoint ? kx::kDamaged : 0));
  KX_END;
}

uint32_t KXSM2KeyAgreement(KXCardContext* hCard, uint32_t dwKeyType, uint32_t dwInitiator,
                           const char* szContainerName, const zv_SM2_pub_st* pPeerPubKey,
                           const zv_SM2_pub_st* pPeerTempPubKey) {
  KX_BEGIN;
  if (!szContainerName || !pPeerPubKey || !pPeerTempPubKey) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, true));
  kx::KeyTransaction t(hCard);
  KX_TRY(t.begin());
  void* const dev = hCard->hDev;
  // User ID of both Z values: 16 zero bytes, then "1234567812345678".
  uint8_t id[32] = {};
  std::memcpy(id + 16, "1234567812345678", 16);
  uint8_t ownZ[48], peerZ[48];
  uint32_t ownZLen = sizeof ownZ, peerZLen = sizeof peerZ;
  // Own Z comes from the slot's signing public file.
  KX_TRY(MRC_SM2CalculateZ(dev, slotId(kx::kSignPubEF, i), id, sizeof id, ownZ, &ownZLen));
  // The peer's public key is written to a recreated caller-public EF, so the key can compute the
  // peer's Z from that file.
  kx::DeleteEFIfPresent(dev, kCallerPubEF);
  KX_TRY(MRC_CreateEF(dev, kCallerPubEF, kPubFileType, 0x0F1F, kPubFileLen));
  uint8_t peer[kPoint], peerTemp[kPoint];
  pointOf(*pPeerPubKey, true, peer);
  pointOf(*pPeerTempPubKey, true, peerTemp);
  KX_TRY(writeFile(dev, kCallerPubEF, peer, kPoint));
  KX_TRY(MRC_SM2CalculateZ(dev, kCallerPubEF, id, sizeof id, peerZ, &peerZLen));
  // dwInitiator 1 passes 1 and any other value 0. The slot's sign-private file is the own
  // long-term key; the peer's temporary point goes in directly.
  KX_RETURN(MRC_SM2ExchangeKey(dev, dwKeyType, dwInitiator == 1 ? 1u : 0u, slotId(kx::kSignPriEF, i), ownZ, ownZLen,
                               peer, kPoint, peerTemp, kPoint, peerZ, peerZLen));
  KX_END;
}

uint32_t KXSM2ExportSessionKey(KXCardContext* hCard, uint32_t dwKeyType, const zv_SM2_pub_st* pPubKey,
                               uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!pPubKey || !pdwOutDataLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  uint8_t point[kPoint];
  // The public key is taken from the leading halves; the answer can be up to 256 bytes.
  pointOf(*pPubKey, true, point);
  uint8_t ans[256];
  uint32_t n = sizeof ans;
  KX_TRY(MRC_SM2ExportEncSessionKey(dev, dwKeyType, point, kPoint, ans, &n));
  KX_RETURN(giveAnswer(pbOutData, pdwOutDataLen, ans, n, kx::kShortBuffer));
  KX_END;
}

uint32_t KXSM2ImportSessionKey(KXCardContext* hCard, uint32_t dwKeyType, const char* szContainerName,
                               const uint8_t* pbCipher, uint32_t dwCipherLen) {
  KX_BEGIN;
  if (!szContainerName || !pbCipher || dwCipherLen == 0) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  // The key reference is the slot's sign-private file, whatever dwKeyType is.
  KX_RETURN(MRC_SM2ImportEncSessionKey(hCard->hDev, dwKeyType, slotId(kx::kSignPriEF, i), pbCipher, dwCipherLen));
  KX_END;
}

uint32_t KXImportSM2(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbEncSessionKey,
                     const uint8_t* pbEncPriKey, const uint8_t* pbPubKey) {
  KX_BEGIN;
  if (!szContainerName || !pbEncSessionKey) KX_BAD_ARG();
  // Instruction 0x0C carries the wrapped scalar; the session key goes in through a raw E0 0A
  // command.
  KX_RETURN(importWrapped(hCard, szContainerName, pbEncPriKey, pbPubKey, 0x0C, [&](uint32_t signPri) {
    // 04, the 112 bytes of the enciphered session key, 00.
    cosapi::Apdu cmd(0xE0, 0x0A, static_cast<uint8_t>(signPri >> 8), static_cast<uint8_t>(signPri), 114);
    // Lc 114 is 1 + 112 + 1.
    cmd.lc(114);
    cmd.put(0x04);
    cmd.put(pbEncSessionKey, 112);
    cmd.put(0x00);
    return kx::Command(hCard->hDev, cmd, false);
  }));
  KX_END;
}

uint32_t KXImportSM2BySM4Enc(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbEncSessionKey,
                             const uint8_t* pbEncPriKey, const uint8_t* pbPubKey) {
  KX_BEGIN;
  if (!szContainerName || !pbEncSessionKey) KX_BAD_ARG();
  KX_RETURN(importWrapped(hCard, szContainerName, pbEncPriKey, pbPubKey, 0x0D, [&](uint32_t signPri) {
    // The session key goes through MRC with key type 5 and a fixed 112 bytes; the scalar uses
    // instruction 0x0D.
    return MRC_SM2ImportEncSessionKey(hCard->hDev, 5, signPri, pbEncSessionKey, 112);
  }));
  KX_END;
}

uint32_t KXImportSM2KeyPair(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbKeyPair,
                            uint32_t dwKeyPairLen) {
  KX_BEGIN;
  // At most 119 bytes, so with the 4 file-id bytes Lc is 123 and the APDU with its 5-byte header
  // is 128 bytes.
  if (!szContainerName || !pbKeyPair || dwKeyPairLen == 0 || dwKeyPairLen > kMaxKeyPairBlock) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  void* const dev = hCard->hDev;
  const uint32_t pub = slotId(kx::kExchPubEF, i), pri = slotId(kx::kExchPriEF, i);
  KX_TRY(renewPairFiles(dev, pub, pri));
  // The key pair, then the private and the public file ids.
  cosapi::Apdu cmd(0xE0, 0x0C, 0x00, 0x00, dwKeyPairLen + 4);
  cmd.lc(dwKeyPairLen + 4);
  cmd.put(pbKeyPair, dwKeyPairLen);
  cmd.putWord(pri);
  cmd.putWord(pub);
  KX_RETURN(kx::Command(dev, cmd, true));
  KX_END;
}

uint32_t KXExportSM2PubKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                           zv_SM2_pub_st* pPubKey) {
  KX_BEGIN;
  if (!szContainerName || !pPubKey) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  // The key spec is checked after the lookup, so an unknown container is reported first; only 1
  // and 2 are accepted.
  if (dwKeySpec != 1 && dwKeySpec != 2) KX_RETURN(kx::kBadParameter);
  uint8_t point[kPointRoom] = {};
  KX_TRY(readPoint(hCard->hDev, slotId(dwKeySpec == 2 ? kx::kSignPubEF : kx::kExchPubEF, i), point));
  std::memset(pPubKey->XCoordinate, 0, 64);
  std::memset(pPubKey->YCoordinate, 0, 64);
  putPoint(point, false, pPubKey);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSM2ImportSealSymKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                               uint32_t dwModeByte, const zv_SM2_Pub_Crypto_st* pCipher, uint8_t* pbOutData,
                               uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  bool answered = false;
  const uint32_t pre = lengthQuestion(szContainerName, pCipher, pbOutData, pdwOutDataLen, &answered);
  if (pre == kx::kBadParameter) KX_BAD_ARG();
  if (answered) KX_RETURN(pre);
  ContainerImage img;
  int i = -1;
  KX_TRY(lookup(hCard, szContainerName, &img, &i, false));
  void* const dev = hCard->hDev;
  // The seal key EF (type 9, 2560 bytes) is created if missing; COS_ERR_EF_EXISTS counts as
  // success, so later calls keep it.
  const uint32_t made = MRC_CreateEF(dev, kSealKeyEF, 9, 0x0F0F, 2560);
  if (made != 0 && made != COS_ERR_EF_EXISTS) KX_RETURN(made);
  std::vector<uint8_t> c;
  KX_TRY(cipherString(*pCipher, &c));
  Wiped ans(256);
  uint32_t n = 256;
  // Only the low byte of dwModeByte reaches the key.
  KX_TRY(MRC_SM2ImportSealSymKey(dev, slotId(dwKeySpec == 2 ? kx::kSignPriEF : kx::kExchPriEF, i),
                                 static_cast<uint8_t>(dwModeByte), c.data(), static_cast<uint32_t>(c.size()),
                                 ans.data(), &n));
  KX_RETURN(giveAnswer(pbOutData, pdwOutDataLen, ans.data(), n, kx::kShortBuffer));
  KX_END;
}

uint32_t KXWriteESealData(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen) {
  KX_BEGIN;
  // The old data goes only once the new data can take its place.
  if (!pbData || dwDataLen == 0 || dwDataLen > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  // The EF is recreated at exactly dwDataLen, so a read later returns this write's size.
  kx::DeleteEFIfPresent(dev, kSealDataEF);
  KX_TRY(MRC_CreateEF(dev, kSealDataEF, 0, 0x0F0F, dwDataLen));
  KX_RETURN(writeFile(dev, kSealDataEF, pbData, dwDataLen));
  KX_END;
}

uint32_t KXReadESealData(KXCardContext* hCard, uint32_t dwRecordNo, void* pReserved, uint8_t* pbData,
                         uint32_t* pdwDataLen) {
  KX_BEGIN;
  (void)pReserved;
  if (!pdwDataLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  uint32_t size = 0;
  KX_TRY(MRC_GetEFSize(dev, kSealDataEF, &size));
  // A null pbData asks the size of the seal data EF.
  if (!pbData) {
    *pdwDataLen = size;
    KX_RETURN(0);
  }
  // A short buffer gives kShortBuffer and leaves *pdwDataLen unchanged.
  if (*pdwDataLen < size) KX_RETURN(kx::kShortBuffer);
  MRC_SelEF(dev, kSealDataEF);
  uint32_t got = 0;
  // dwRecordNo picks what is read; *pdwDataLen then gets the count actually read.
  KX_TRY(MRC_ReadSealData(dev, dwRecordNo, size, pbData, &got));
  *pdwDataLen = got;
  KX_RETURN(0);
  KX_END;
}

}  // extern "C"
