// PKCS#1 DigestInfo encoding and RSA padding on the host. OpenSSL 3 keeps
// the PKCS#1 padding routines as deprecated ones and dropped the SSLv23
// check, which is done here by hand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "CorvantSym.h"

namespace {

struct DigestInfo {
  uint32_t id;
  uint32_t len;
  std::vector<uint8_t> prefix;  // the DER up to the digest's OCTET STRING contents
};
const DigestInfo kDigestInfos[] = {
    {1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {2, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {3, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {4, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {5, 36, {}},  // the MD5 and SHA-1 pair goes as it is
};

constexpr uint32_t kAddEnc = 1, kCheckSig = 2, kAddSig = 3, kCheckDec = 4;
constexpr uint32_t kPkcs1 = 1, kSslv23 = 2, kNone = 3, kOaep = 4;

// PKCS#1 type 2 check, and then the SSLv23 rule: the eight bytes before the
// zero separator must not all be 03 (a peer that can do better was rolled
// back). from is the block without its first byte; -1 on failure.
int checkSslv23(uint8_t* to, int tlen, const uint8_t* from, int flen, int num) {
  if (flen < 1 || flen != num - 1 || from[0] != 0x02) return -1;
  int zero = -1;
  for (int i = 1; i < flen; ++i) {
    if (from[i] == 0) {
      zero = i;
      break;
    }
  }
  // At least eight bytes of padding, and the last eight not all 03.
  if (zero < 9) return -1;
  int threes = 0;
  for (int i = zero - 8; i < zero; ++i) threes += from[i] == 0x03;
  if (threes == 8) return -1;
  const int n = flen - zero - 1;
  if (n > tlen) return -1;
  std::memcpy(to, from + zero + 1, static_cast<size_t>(n));
  return n;
}

// The padded or unpadded block into out (room rsaLen); its length, or -1.
int pad(uint32_t type, uint32_t mode, int rsaLen, const uint8_t* in, int inLen, uint8_t* out) {
  switch (type * 10 + mode) {
    case kAddEnc * 10 + kPkcs1: return RSA_padding_add_PKCS1_type_2(out, rsaLen, in, inLen) == 1 ? rsaLen : -1;
    case kAddSig * 10 + kPkcs1: return RSA_padding_add_PKCS1_type_1(out, rsaLen, in, inLen) == 1 ? rsaLen : -1;
    case kAddEnc * 10 + kNone:
    case kAddSig * 10 + kNone: return RSA_padding_add_none(out, rsaLen, in, inLen) == 1 ? rsaLen : -1;
    case kCheckSig * 10 + kPkcs1: return RSA_padding_check_PKCS1_type_1(out, rsaLen, in + 1, inLen - 1, rsaLen);
    case kCheckSig * 10 + kNone:
    case kCheckDec * 10 + kNone: return RSA_padding_check_none(out, rsaLen, in, inLen, rsaLen);
    case kCheckDec * 10 + kPkcs1: return RSA_padding_check_PKCS1_type_2(out, rsaLen, in + 1, inLen - 1, rsaLen);
    case kCheckDec * 10 + kSslv23: return checkSslv23(out, rsaLen, in + 1, inLen - 1, rsaLen);
    case kCheckDec * 10 + kOaep:
      return RSA_padding_check_PKCS1_OAEP(out, rsaLen, in + 1, inLen - 1, rsaLen, nullptr, 0);
    default: return -2;
  }
}

}  // namespace

extern "C" {

KX_API uint32_t KXHashPadding(KXCardContext* hCard, uint32_t dwHashAlgID, const uint8_t* pbInData,
                              uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwHashAlgID [in] = %u, dwInDataLen [in] = %u", dwHashAlgID, dwInDataLen);
  if (!pbInData || !pdwOutDataLen || dwInDataLen == 0) KX_BAD_ARG();
  const DigestInfo* d = nullptr;
  for (const auto& e : kDigestInfos)
    if (e.id == dwHashAlgID) d = &e;
  // The input is exactly the digest.
  if (!d || dwInDataLen != d->len) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  std::vector<uint8_t> der(d->prefix);
  der.insert(der.end(), pbInData, pbInData + d->len);
  KX_RETURN(kx::GiveBytes(pbOutData, pdwOutDataLen, der.data(), static_cast<uint32_t>(der.size())));
  KX_END;
}

KX_API uint32_t KXRSAPad(uint32_t dwType, uint32_t dwPadMode, uint32_t dwRSALen, const uint8_t* pbInData,
                         uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen) {
  KX_BEGIN;
  ZVLOG(zvlog::I, 0, "dwType [in] = %u, dwPadMode [in] = %u, dwRSALen [in] = %u, dwInDataLen [in] = %u", dwType,
        dwPadMode, dwRSALen, dwInDataLen);
  if (!pbInData || !pdwOutDataLen) KX_BAD_ARG();
  if (!pbOutData) {
    *pdwOutDataLen = dwRSALen;
    KX_RETURN(0u);
  }
  if (*pdwOutDataLen < dwRSALen) {
    *pdwOutDataLen = dwRSALen;
    KX_RETURN(kx::kShortBuffer);
  }
  if (dwInDataLen == 0 || dwInDataLen > dwRSALen || dwRSALen > 4096) KX_BAD_ARG();
  const int n = pad(dwType, dwPadMode, static_cast<int>(dwRSALen), pbInData, static_cast<int>(dwInDataLen), pbOutData);
  if (n == -2) KX_BAD_ARG();
  if (n < 0) KX_RETURN(kx::kPadFailure);
  *pdwOutDataLen = static_cast<uint32_t>(n);
  KX_RETURN(0u);
  KX_END;
}

}  // extern "C"
