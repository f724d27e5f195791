// RSA key pairs of 1,024 and 2,048 bits in the containers of the key:
// generation on the key, imports (DER and records), public-key export, and
// the four operations. Private-key operations run on the key; public-key
// operations run here over the public key read back from the key file.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <iterator>
#include <thread>
#include <memory>
#include <vector>

#include "CorvantContainer.h"
#include "CorvantDisplay.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CorvantCore.h"
#include "CorvantSettings.h"

namespace {

using kx::ContainerImage;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr uint32_t kNoKeyPair = 0x88000052, kLengthMismatch = 0x88000021, kCheckFailed = 0x88000020;
constexpr uint32_t kShortFile = 0x8800003F, kNo2048 = 0x801000C5;
// These are the values of dwPadMode; kOaep is accepted only by KXRSADecrypt.
constexpr uint32_t kZeroPad = 0, kPkcs1 = 1, kNoPad = 3, kOaep = 4;

struct Files {
  uint32_t pub, pri;
};
// Each container slot i owns files at a fixed offset from the base ids. Key spec 2 picks the
// signature pair and any other value the exchange pair, so slot 3 of spec 2 uses kSignPubEF + 3
// and kSignPriEF + 3.
Files filesOf(int i, uint32_t atSpec) {
  const uint32_t s = static_cast<uint32_t>(i);
  return atSpec == 2 ? Files{kx::kSignPubEF + s, kx::kSignPriEF + s} : Files{kx::kExchPubEF + s, kx::kExchPriEF + s};
}
// Returns the record bit that claims the pair; as in filesOf, spec 2 means signature.
uint32_t bitOf(uint32_t atSpec) { return atSpec == 2 ? kx::kBitSignature : kx::kBitExchange; }

// A public key: modulus and 4-byte exponent, big-endian.
struct RsaPublic {
  std::vector<uint8_t> n;
  // Holds exactly the four bytes stored in the public file, leading zeros included.
  uint8_t e[4] = {};
};

// Builds an OpenSSL public key from n and e through an OSSL_PARAM list. Any failed step leaves the
// result empty, and every intermediate object is freed on all paths.
Pkey toPkey(const RsaPublic& k) {
  Pkey out(nullptr, EVP_PKEY_free);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(k.n.data(), static_cast<int>(k.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(k.e, 4, nullptr);
  OSSL_PARAM* params = nullptr;
  if (b && n && e && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(b)) != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1)
      out.reset(key);
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(e);
  return out;
}

// Reads the public-key file (146 bytes for 1,024 bits, 260 for 2,048).
uint32_t readPublic(void* dev, uint32_t fid, RsaPublic* k) {
  uint32_t size = 0;
  KX_TRY(MRC_GetEFSize(dev, fid, &size));
  // The file size picks the layout. 256 bytes or more means a 260-byte file with n at offset 0 and
  // e at 256; otherwise it is a 146-byte file with n at 11 and e at 142.
  const bool big = size >= 256;
  const uint32_t want = big ? 260 : 146;
  std::vector<uint8_t> f(want);
  uint32_t got = 0;
  KX_TRY(MRC_SelEF(dev, fid));
  KX_TRY(MRC_ReadEF(dev, 0, want, f.data(), &got));
  // A file shorter than its layout gives kShortFile before any field is copied.
  if (got < want) return kShortFile;
  const size_t nAt = big ? 0 : 11, nLen = big ? 256 : 128, eAt = big ? 256 : 142;
  k->n.assign(f.begin() + static_cast<long>(nAt), f.begin() + static_cast<long>(nAt + nLen));
  std::memcpy(k->e, f.data() + eAt, 4);
  return 0;
}

// The container, with its slot in use and (when needBit) the pair present.
uint32_t openPair(KXCardContext* hCard, const char* name, uint32_t atSpec, bool needBit, ContainerImage* img, int* i) {
  KX_TRY(kx::OpenContainer(hCard, name, false, img, i));
  // A free slot holds no pair. needBit also requires the record bit of this key spec; write paths
  // pass false because they set that bit themselves.
  if (!img->used(*i)) return kNoKeyPair;
  if (needBit && !(img->record(*i).keyBits() & bitOf(atSpec))) return kNoKeyPair;
  return 0;
}

uint32_t modulusOfPrivate(void* dev, uint32_t fid, uint32_t* n) {
  uint32_t size = 0;
  KX_TRY(MRC_GetEFSize(dev, fid, &size));
  *n = size >= 400 ? 256 : 128;
  return 0;
}

// The record after a new pair of this key kind (atSpec; type byte unchanged).
void markPair(ContainerImage& img, int i, uint32_t atSpec) {
  kx::ContainerRecord r = img.record(i);
  r.setKeyBits(r.keyBits() | bitOf(atSpec));
  // setCertLen gets 2 for spec 2 and 1 otherwise, with length 0. A slot that was the default slot
  // has the default set to 0xFFFFFFFF.
  r.setCertLen(atSpec == 2 ? 2 : 1, 0);
  if (img.defaultSlot() == static_cast<uint32_t>(i)) img.setDefaultSlot(0xFFFFFFFF);
}

uint32_t priFileType(void* dev, uint32_t* type) {
  COSDEVINFO info{};
  KX_TRY(MRC_GetDevInfo(dev, &info));
  *type = info.dwCosVersion >= 0x4100 ? 16 : 11;
  return 0;
}

uint32_t renewFiles(void* dev, const Files& f, bool big, bool withPrivate, uint32_t priType) {
  // The old files are deleted first, whether or not they exist. Without private values, the
  // existing private file stays in place.
  kx::DeleteEFIfPresent(dev, f.pub);
  if (withPrivate) kx::DeleteEFIfPresent(dev, f.pri);
  // The public file size matches the two layouts readPublic expects, 260 or 146 bytes.
  KX_TRY(MRC_CreateEF(dev, f.pub, 10, 0x0F1F, big ? 260 : 146));
  if (!withPrivate) return 0;
  return MRC_CreateEF(dev, f.pri, priType, 0x1F1F, big ? 640 : 343);
}

// Key values for writing: each a big-endian string without padding
// requirements beyond what the file format takes.
struct RsaPair {
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
  ~RsaPair() {
    // Only the private components are wiped; n and e are public.
    for (auto* v : {&d, &p, &q, &dp, &dq, &qinv}) OPENSSL_cleanse(v->data(), v->size());
  }
};

// Writes a pair (or, without private values, the public key alone) into the
// container and the record.
uint32_t writePair(KXCardContext* hCard, const char* name, uint32_t atSpec, const RsaPair& k, bool withPrivate) {
  ContainerImage img;
  int i = -1;
  // markPair only changes the image, and the image is written back after both key files are
  // written.
  KX_TRY(openPair(hCard, name, atSpec, false, &img, &i));
  markPair(img, i, atSpec);
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelDF(dev, kx::kContainerDF, nullptr, 0));
  uint32_t state = 0;
  if (withPrivate) KX_TRY(MRC_GetDevSafeState(dev, &state));
  const Files f = filesOf(i, atSpec);
  // A 256-byte modulus selects the 2,048-bit file sizes, and any other length takes the 1,024-bit
  // ones.
  const bool big = k.n.size() == 256;
  KX_TRY(renewFiles(dev, f, big, withPrivate, 11));
  KX_TRY(MRC_WriteRSAPubKey(dev, f.pub, k.n.data(), static_cast<uint32_t>(k.n.size()), k.e.data(),
                            static_cast<uint32_t>(k.e.size())));
  if (withPrivate) {
    auto len = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); };
    KX_TRY(MRC_WriteRSAPriKey(dev, f.pri, k.n.data(), len(k.n), k.e.data(), len(k.e), k.d.data(), len(k.d),
                              k.p.data(), len(k.p), k.q.data(), len(k.q), k.dp.data(), len(k.dp), k.dq.data(),
                              len(k.dq), k.qinv.data(), len(k.qinv)));
  }
  return kx::WriteBackContainers(hCard, img, i);
}

std::vector<uint8_t> bnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  std::vector<uint8_t> out;
  // A missing parameter gives an empty vector. BN_num_bytes drops leading zeros, so the result can
  // be shorter than the field it fills.
  if (EVP_PKEY_get_bn_param(k, name, &v) == 1) {
    out.resize(static_cast<size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
  }
  BN_clear_free(v);
  return out;
}

// Left-pads a value to n bytes (values longer than n are refused earlier).
std::vector<uint8_t> padTo(const std::vector<uint8_t>& v, size_t n) {
  // Example: a 3-byte v with n = 4 gives 00 followed by v. A v of n bytes or more comes back
  // unpadded.
  std::vector<uint8_t> out(n - std::min(n, v.size()), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// padTo for a private value: the unpadded copy is wiped before it is freed.
void padPrivate(std::vector<uint8_t>* v, size_t n) {
  std::vector<uint8_t> padded = padTo(*v, n);
  // The unpadded bytes are wiped before swap hands their buffer to the temporary that frees it.
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  v->swap(padded);
}

std::vector<uint8_t> field(const uint8_t* p, size_t room, size_t take) {
  // Takes the last take bytes of a right-aligned field of room bytes; room 256 with take 128
  // copies bytes 128 to 255.
  return std::vector<uint8_t>(p + room - take, p + room);
}

// Host public-key operation: encrypt (to the key) or recover (from a
// signature) with an OpenSSL padding.
uint32_t publicOp(const RsaPublic& k, bool recover, int padding, const uint8_t* in, size_t inLen,
                  std::vector<uint8_t>* out) {
  Pkey key = toPkey(k);
  if (!key) return kCheckFailed;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  // out starts at the modulus size, the most either operation can write. OpenSSL then sets n to
  // the real length, and out shrinks to it.
  size_t n = k.n.size();
  out->assign(n, 0);
  bool ok = ctx && (recover ? EVP_PKEY_verify_recover_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  if (ok) ok = (recover ? EVP_PKEY_verify_recover(ctx, out->data(), &n, in, inLen)
                        : EVP_PKEY_encrypt(ctx, out->data(), &n, in, inLen)) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return kCheckFailed;
  out->resize(n);
  return 0;
}

void stripZeros(std::vector<uint8_t>* v) {
  size_t z = 0;
  while (z < v->size() && (*v)[z] == 0) ++z;
  v->erase(v->begin(), v->begin() + static_cast<long>(z));
}

uint32_t giveOut(uint8_t* out, uint32_t* outLen, const std::vector<uint8_t>& v) {
  return kx::GiveBytes(out, outLen, v.data(), static_cast<uint32_t>(v.size()));
}

uint32_t genPair(KXCardContext* hCard, const char* name, uint32_t atSpec, bool big) {
  ContainerImage img;
  int i = -1;
  KX_TRY(openPair(hCard, name, atSpec, false, &img, &i));
  void* const dev = hCard->hDev;
  uint32_t caps[8] = {};
  KX_TRY(MRC_GetSymSupport(dev, caps));
  // A 2,048-bit pair needs 0x41 among the eight capability words the key reports; without it the
  // call returns kNo2048 before any file is touched.
  if (big && std::find(std::begin(caps), std::end(caps), 0x41u) == std::end(caps)) return kNo2048;
  uint32_t type = 0;
  KX_TRY(priFileType(dev, &type));
  const Files f = filesOf(i, atSpec);
  // The old files are deleted and recreated before generation, so the previous pair is gone
  // whether MRC_GenRSA succeeds or not.
  uint32_t rc = renewFiles(dev, f, big, true, type);
  if (rc == 0) rc = MRC_GenRSA(dev, big ? 2 : 1, f.pub, f.pri);
  if (rc != 0) {
    // The old pair is gone: the record no longer claims it.
    kx::ContainerRecord r = img.record(i);
    if (r.keyBits() & bitOf(atSpec)) {
      r.setKeyBits(r.keyBits() & ~bitOf(atSpec));
      // The result of the write-back is ignored, so the generation error is what reaches the
      // caller.
      kx::WriteBackContainers(hCard, img, i);
    }
    return rc;
  }
  markPair(img, i, atSpec);
  return kx::WriteBackContainers(hCard, img, i);
}

// Refuses a null name or one whose container-name length is 0.
bool nameOk(const char* name) { return name && kx::ContainerNameLen(name) != 0; }

// The confirmed signature: the data (when given) goes to the key's display,
// then the key signs with the private file once the user confirms. A display
// the key refused is returned: the key would otherwise sign an older text.
uint32_t confirmedSign(void* dev, uint32_t priFid, const uint8_t* data, uint32_t len, std::vector<uint8_t>* sig) {
  // The display takes at most 255 bytes. A zero length skips the display step and goes straight to
  // the confirmed signature.
  if (len > 255) return kx::kBadParameter;
  if (len > 0) KX_TRY(kx::ShowOnKey(dev, 0x01, data, len));
  return kx::FetchConfirmedSignature(dev, priFid, sig);
}

// GM/T 0016 RSA private-key blob: id, bits, n[256], e[4], d[256], p, q, dp,
// dq, qinv [128 each].
constexpr size_t kBlobLen = 4 + 4 + 256 + 4 + 256 + 5 * 128;
// The blob is 4 + 4 + 256 + 4 + 256 + 5 * 128 = 1,164 bytes. Wrapped input from that size up to
// 2,048 bytes is accepted and decrypted into a 2,048-byte buffer.
constexpr uint32_t kMaxWrapped = 2048;

uint32_t importWrapped(KXCardContext* hCard, const char* name, uint32_t atSpec, const uint8_t* enc, uint32_t encLen,
                       const uint8_t* session, uint32_t keyType, uint32_t keyLen) {
  if (!name || !enc || !session || encLen < kBlobLen || encLen > kMaxWrapped) return kx::kBadParameter;
  KX_TRY(kx::CheckHandle(hCard));
  // The keyLen session-key bytes are copied so that this copy can be wiped right after decryption.
  std::vector<uint8_t> keyBytes(session, session + keyLen);
  KeyInfo info{keyType, 0, keyBytes.data(), keyLen, 0};
  std::vector<uint8_t> plain(kMaxWrapped);
  // Mode 2 is passed to KXSymSessionEcb for the unwrap, and the plain output is read below at
  // fixed offsets.
  uint32_t rc = KXSymSessionEcb(hCard, &info, 2, enc, encLen, plain.data());
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  zvcsp_rsa_st rec;
  std::memset(&rec, 0, sizeof rec);
  if (rc == 0) {
    const uint8_t* b = plain.data();
    // The bit length is read little-endian from offset 4.
    const uint32_t bits = kx::GetLE32(b + 4);
    rec.pub.dwbits = rec.pri.dwbits = bits;
    const size_t n = bits == 1024 ? 128 : 256, h = n / 2;
    // Other bit lengths leave every key field zero, and KXImportRSAEx then refuses the record
    // because dwbits is neither 1,024 nor 2,048.
    if (bits == 1024 || bits == 2048) {
      // take copies the last len bytes of a srcRoom field into the last len bytes of a room field.
      // For 1,024 bits, n = 128 and h = 64, so blob bytes 136 to 263 land in byModulus[128..255].
      auto take = [](uint8_t* dst, size_t room, const uint8_t* src, size_t srcRoom, size_t len) {
        std::memcpy(dst + room - len, src + srcRoom - len, len);
      };
      take(rec.pub.byModulus, 256, b + 8, 256, n);
      std::memcpy(rec.pub.bypublicExponent, b + 264, 4);
      take(rec.pri.byexponent, 256, b + 268, 256, n);
      take(rec.pri.byprime[0], 128, b + 524, 128, h);
      take(rec.pri.byprime[1], 128, b + 652, 128, h);
      take(rec.pri.byprimeExponent[0], 128, b + 780, 128, h);
      take(rec.pri.byprimeExponent[1], 128, b + 908, 128, h);
      take(rec.pri.bycoefficient, 128, b + 1036, 128, h);
    }
    rc = KXImportRSAEx(hCard, name, atSpec, &rec);
  }
  // Both the decrypted blob and the record are wiped on every path.
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(&rec, sizeof rec);
  return rc;
}

}  // namespace

extern "C" {

uint32_t KXGenRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec) {
  KX_BEGIN;
  if (!szContainerName || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  // KXGenRSA always makes a 1,024-bit pair.
  KX_RETURN(genPair(hCard, szContainerName, dwKeySpec, false));
  KX_END;
}

uint32_t KXGenRSAEx(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwKeyBitLen) {
  KX_BEGIN;
  if (!szContainerName || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  if (dwKeyBitLen != 1024 && dwKeyBitLen != 2048) KX_BAD_ARG();
  KX_RETURN(genPair(hCard, szContainerName, dwKeySpec, dwKeyBitLen == 2048));
  KX_END;
}

uint32_t KXExportRSAPubKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint8_t* pbPubKey,
                           uint32_t* pdwPubKeyLen) {
  KX_BEGIN;
  if (!szContainerName || !pdwPubKeyLen || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  // needBit is true, so exporting requires the record to claim a pair of this spec.
  KX_TRY(openPair(hCard, szContainerName, dwKeySpec, true, &img, &i));
  RsaPublic k;
  KX_TRY(readPublic(hCard->hDev, filesOf(i, dwKeySpec).pub, &k));
  Pkey key = toPkey(k);
  if (!key) KX_RETURN(kCheckFailed);
  // i2d_PublicKey runs twice, first for the length and then to write; a second length that differs
  // gives kDamaged.
  const int n = i2d_PublicKey(key.get(), nullptr);
  if (n <= 0) KX_RETURN(kCheckFailed);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  if (i2d_PublicKey(key.get(), &p) != n) KX_RETURN(kx::kDamaged);
  KX_RETURN(giveOut(pbPubKey, pdwPubKeyLen, der));
  KX_END;
}

uint32_t KXExportRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, zvcsp_rsa_st* pKey) {
  KX_BEGIN;
  if (!szContainerName || !pKey || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  std::memset(pKey, 0, sizeof *pKey);
  ContainerImage img;
  int i = -1;
  // Unlike the DER export, this does not require the record bit. Only the public part is filled,
  // and the private part stays zero from the memset.
  KX_TRY(openPair(hCard, szContainerName, dwKeySpec, false, &img, &i));
  RsaPublic k;
  KX_TRY(readPublic(hCard->hDev, filesOf(i, dwKeySpec).pub, &k));
  pKey->pub.dwbits = static_cast<uint32_t>(k.n.size() * 8);
  // The modulus is right-aligned in the 256-byte field, so a 128-byte modulus starts at offset
  // 128; dwbits is its byte length times 8.
  std::memcpy(pKey->pub.byModulus + 256 - k.n.size(), k.n.data(), k.n.size());
  std::memcpy(pKey->pub.bypublicExponent, k.e, 4);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXImportRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwKeyType,
                     const uint8_t* pbKeyData, uint32_t dwKeyDataLen) {
  KX_BEGIN;
  if (!szContainerName || !pbKeyData || dwKeyDataLen == 0 || (dwKeySpec != 1 && dwKeySpec != 2) ||
      (dwKeyType != 1 && dwKeyType != 2))
    KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const unsigned char* p = pbKeyData;
  // Key type 1 parses public DER, and type 2 parses private DER.
  Pkey key(dwKeyType == 1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(dwKeyDataLen))
                          : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(dwKeyDataLen)),
           EVP_PKEY_free);
  if (!key) KX_RETURN(kx::kDamaged);
  RsaPair k;
  k.n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  k.e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (k.n.size() != 128 && k.n.size() != 256) KX_RETURN(kx::kBadParameter);
  if (k.n.size() != 128 || k.e.empty() || k.e.size() > 4) KX_RETURN(kCheckFailed);
  const bool priv = dwKeyType == 2;
  if (priv) {
    k.d = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
    k.p = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qinv = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Both primes must be exactly 64 bytes. The CRT values may be shorter, since BN_num_bytes
    // drops leading zeros, and are padded back to 64 bytes, with d padded to 128.
    if (k.p.size() != 64 || k.q.size() != 64) KX_RETURN(kCheckFailed);
    for (auto* v : {&k.dp, &k.dq, &k.qinv})
      if (v->empty() || v->size() > 64) KX_RETURN(kCheckFailed);
    padPrivate(&k.d, 128);
    for (auto* v : {&k.dp, &k.dq, &k.qinv}) padPrivate(v, 64);
  }
  // e is padded to the 4 bytes the public file stores.
  k.e = padTo(k.e, 4);
  KX_RETURN(writePair(hCard, szContainerName, dwKeySpec, k, priv));
  KX_END;
}

uint32_t KXImportRSAEx(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                       const zvcsp_rsa_st* pKey) {
  KX_BEGIN;
  if (!nameOk(szContainerName) || !pKey || (dwKeySpec != 1 && dwKeySpec != 2)) KX_BAD_ARG();
  const uint32_t bits = pKey->pub.dwbits;
  // A nonzero private bit length means the record carries private values, and it must equal the
  // public bit length.
  const bool priv = pKey->pri.dwbits != 0;
  if ((bits != 1024 && bits != 2048) || (priv && pKey->pri.dwbits != bits)) KX_BAD_ARG();
  // For 2,048 bits, n = 256 and half = 128, so the fields are taken whole; for 1,024 bits only
  // their right halves are taken.
  const size_t n = bits / 8, half = n / 2;
  RsaPair k;
  k.n = field(pKey->pub.byModulus, 256, n);
  k.e.assign(pKey->pub.bypublicExponent, pKey->pub.bypublicExponent + 4);
  if (priv) {
    const zv_RSA_pri_st& r = pKey->pri;
    k.d = field(r.byexponent, 256, n);
    k.p = field(r.byprime[0], 128, half);
    k.q = field(r.byprime[1], 128, half);
    k.dp = field(r.byprimeExponent[0], 128, half);
    k.dq = field(r.byprimeExponent[1], 128, half);
    k.qinv = field(r.bycoefficient, 128, half);
  }
  KX_RETURN(writePair(hCard, szContainerName, dwKeySpec, k, priv));
  KX_END;
}

uint32_t KXRSAEncrypt(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwPadMode,
                      const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!nameOk(szContainerName) || !pbInData || !pdwOutDataLen || (dwKeySpec != 1 && dwKeySpec != 2) ||
      dwInDataLen == 0 || dwInDataLen > 256 || (dwPadMode != kZeroPad && dwPadMode != kPkcs1 && dwPadMode != kNoPad))
    KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(openPair(hCard, szContainerName, dwKeySpec, true, &img, &i));
  RsaPublic k;
  KX_TRY(readPublic(hCard->hDev, filesOf(i, dwKeySpec).pub, &k));
  const size_t n = k.n.size();
  // Length rules per mode: PKCS#1 needs 11 spare bytes (so at most 117 for a 128-byte modulus), no
  // padding needs exactly n, and zero padding allows at most n.
  const bool fits = dwPadMode == kPkcs1 ? dwInDataLen + 11 <= n : dwPadMode == kNoPad ? dwInDataLen == n
                                                                                      : dwInDataLen <= n;
  if (!fits) KX_RETURN(kLengthMismatch);
  std::vector<uint8_t> in(pbInData, pbInData + dwInDataLen), out;
  // Zero padding is done here by left-filling to n bytes, followed by a raw RSA operation.
  if (dwPadMode == kZeroPad) in = padTo(in, n);
  KX_TRY(publicOp(k, false, dwPadMode == kPkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING, in.data(), in.size(), &out));
  // The output is returned as n bytes, left-filled with zeros if OpenSSL wrote fewer.
  KX_RETURN(giveOut(pbOutData, pdwOutDataLen, padTo(out, n)));
  KX_END;
}

uint32_t KXRSAVerify(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwPadMode,
                     const uint8_t* pbSignature, uint32_t dwSignatureLen, uint8_t* pbOutData,
                     uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!nameOk(szContainerName) || !pbSignature || !pdwOutDataLen || (dwKeySpec != 1 && dwKeySpec != 2) ||
      (dwSignatureLen != 128 && dwSignatureLen != 256) ||
      (dwPadMode != kZeroPad && dwPadMode != kPkcs1 && dwPadMode != kNoPad))
    KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(openPair(hCard, szContainerName, dwKeySpec, true, &img, &i));
  RsaPublic k;
  KX_TRY(readPublic(hCard->hDev, filesOf(i, dwKeySpec).pub, &k));
  // A signature length that does not match this key's modulus gives kLengthMismatch.
  if (dwSignatureLen != k.n.size()) KX_RETURN(kLengthMismatch);
  std::vector<uint8_t> out;
  KX_TRY(publicOp(k, true, dwPadMode == kPkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING, pbSignature, dwSignatureLen,
                  &out));
  // In zero-pad mode, leading zeros are stripped from the recovered block, so an all-zero block
  // gives empty output.
  if (dwPadMode == kZeroPad) stripZeros(&out);
  KX_RETURN(giveOut(pbOutData, pdwOutDataLen, out));
  KX_END;
}

uint32_t KXRSADecrypt(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwPadMode,
                      const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!nameOk(szContainerName) || !pbInData || !pdwOutDataLen || (dwKeySpec != 1 && dwKeySpec != 2) ||
      (dwPadMode != kZeroPad && dwPadMode != kPkcs1 && dwPadMode != kNoPad && dwPadMode != kOaep))
    KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  // Only the container is opened. The size of the private file gives the modulus length, and the
  // input must be exactly that long.
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  const Files f = filesOf(i, dwKeySpec);
  uint32_t n = 0;
  KX_TRY(modulusOfPrivate(dev, f.pri, &n));
  if (dwInDataLen != n) KX_RETURN(kLengthMismatch);
  std::vector<uint8_t> block(n);
  uint32_t got = n;
  KX_TRY(MRC_PriKeyDoRaw(dev, f.pri, pbInData, dwInDataLen, block.data(), &got));
  block.resize(got);
  std::vector<uint8_t> plain(n);
  uint32_t plainLen = n;
  uint32_t rc = 0;
  if (dwPadMode == kZeroPad) {
    plain = block;
    stripZeros(&plain);
    // An all-zero block leaves nothing after stripping and counts as a failed check.
    if (plain.empty()) rc = kCheckFailed;
  } else if (dwPadMode == kNoPad) {
    plain = block;
  } else {
    // PKCS#1 and OAEP padding are removed by KXRSAPad with first argument 4.
    rc = KXRSAPad(4, dwPadMode, n, block.data(), got, plain.data(), &plainLen);
    plain.resize(plainLen);
  }
  // The raw block is wiped before any result is returned.
  OPENSSL_cleanse(block.data(), block.size());
  if (rc == 0) rc = giveOut(pbOutData, pdwOutDataLen, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXRSASign(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwPadMode,
                   const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  if (!nameOk(szContainerName) || !pbInData || !pdwOutDataLen || (dwKeySpec != 1 && dwKeySpec != 2) ||
      dwInDataLen > 256 || (dwPadMode != kZeroPad && dwPadMode != kPkcs1 && dwPadMode != kNoPad))
    KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  // A zero input length selects the confirmed signature with the signature pair's private file,
  // whatever dwKeySpec says.
  if (dwInDataLen == 0) {
    std::vector<uint8_t> sig;
    KX_TRY(confirmedSign(dev, filesOf(i, 2).pri, nullptr, 0, &sig));
    KX_RETURN(giveOut(pbOutData, pdwOutDataLen, sig));
  }
  const Files f = filesOf(i, dwKeySpec);
  uint32_t n = 0;
  KX_TRY(modulusOfPrivate(dev, f.pri, &n));
  const bool fits = dwPadMode == kPkcs1 ? dwInDataLen + 11 <= n : dwPadMode == kNoPad ? dwInDataLen == n
                                                                                      : dwInDataLen <= n;
  if (!fits) KX_RETURN(kLengthMismatch);
  std::vector<uint8_t> block(n);
  if (dwPadMode == kZeroPad) {
    // Zero padding left-fills the data to n bytes. The other modes go through KXRSAPad with first
    // argument 3, which must fill exactly n bytes.
    block = padTo(std::vector<uint8_t>(pbInData, pbInData + dwInDataLen), n);
  } else {
    uint32_t len = n;
    KX_TRY(KXRSAPad(3, dwPadMode, n, pbInData, dwInDataLen, block.data(), &len));
    if (len != n) KX_RETURN(kCheckFailed);
  }
  std::vector<uint8_t> sig(n);
  uint32_t got = n;
  // The private-key operation runs on the key over the full n-byte block.
  KX_TRY(MRC_PriKeyDoRaw(dev, f.pri, block.data(), n, sig.data(), &got));
  sig.resize(got);
  KX_RETURN(giveOut(pbOutData, pdwOutDataLen, sig));
  KX_END;
}

uint32_t KX33ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                       const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey) {
  KX_BEGIN;
  // The three wrapped imports differ only in the key type and session-key length they pass to
  // importWrapped: 3 with 16 bytes, 4 with 32, and 5 with 16.
  KX_RETURN(importWrapped(hCard, szContainerName, dwKeySpec, pbEncKeyData, dwEncKeyDataLen, pbSessionKey, 3, 16));
  KX_END;
}

uint32_t KXSM1ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                        const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey) {
  KX_BEGIN;
  KX_RETURN(importWrapped(hCard, szContainerName, dwKeySpec, pbEncKeyData, dwEncKeyDataLen, pbSessionKey, 4, 32));
  KX_END;
}

uint32_t KXSM4ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                        const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey) {
  KX_BEGIN;
  KX_RETURN(importWrapped(hCard, szContainerName, dwKeySpec, pbEncKeyData, dwEncKeyDataLen, pbSessionKey, 5, 16));
  KX_END;
}

uint32_t KXRSASignBD(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                     uint32_t dwInDataLen) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  if (!pbInData && dwInDataLen != 0) KX_BAD_ARG();
  {
    const zvsecret::SecretBuffer pin = corvant::Secret("sign_bd_pin");
    uint32_t retry = 0;
    // The user PIN is verified with the stored text before the container name is checked, and the
    // text's buffer goes out of scope right after.
    KX_TRY(KXVerifyUserPin(hCard, pin.data(), &retry));
  }
  if (!nameOk(szContainerName)) KX_BAD_ARG();
  ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  std::vector<uint8_t> sig;
  uint32_t rc = 0;
  // Each round repeats the display and the request, 100 ms apart, while the key answers
  // COS_ERR_WAIT_CONFIRM; only the final status is returned.
  while ((rc = confirmedSign(hCard->hDev, filesOf(i, 2).pri, pbInData, dwInDataLen, &sig)) == COS_ERR_WAIT_CONFIRM)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  KX_RETURN(rc);
  KX_END;
}

}  // extern "C"
