/*
 * Handles the card's keys and key operations: querying supported algorithms, getting random
 * numbers, writing symmetric keys, generating RSA pairs on the card, writing and reading RSA key
 * files, and raw public or private key operations. The modulus length is not stored anywhere; it
 * is inferred from the key EF's size, which MRC_GetRSAKeyModulLen gets through MRC_GetEFSize. The
 * four file sizes below are therefore tied to the exact images that MRC_WriteRSAPubKey and
 * MRC_WriteRSAPriKey build. Writing or reading a key file selects its EF, leaving it as the
 * current file.
 */
#include "CosAPI/CosRsaFun.h"

#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosAPI/CosFileFun.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

constexpr uint32_t kMod1024 = 128, kMod2048 = 256;
// Image sizes: public 1024 is 8 head + 3 tag + 128 N + 3 tag + 4 E = 146; public 2048 is 256 + 4 =
// 260; private 1024 is 8 + 5 × (3 + 64) = 343; private 2048 is 5 × 128 = 640.
constexpr uint32_t kPub1024File = 146, kPub2048File = 260, kPri1024File = 343, kPri2048File = 640;
constexpr uint32_t kExponentLen = 4;
// A 6-byte key head plus at most 249 key bytes keeps Lc at 255, within one byte.
constexpr uint32_t kMaxKeyValue = 249;
constexpr uint32_t kRawAnswer = 512;

bool isModulus(uint32_t m) { return m == kMod1024 || m == kMod2048; }

// Writes a key-file image into the EF dwEFID of the current DF.
uint32_t writeKeyFile(void* hCard, uint32_t dwEFID, const cosapi::Bytes& image) {
  if (!image.allocated()) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  if (!image.ok()) return COS_BAD_ARG();
  uint32_t rc = MRC_SelEF(hCard, dwEFID);
  if (rc != 0) return COS_FAIL(rc);
  uint32_t len = static_cast<uint32_t>(image.size());
  rc = MRC_WriteEF(hCard, 0, image.data(), &len);
  if (rc != 0) return COS_FAIL(rc);
  return 0;
}

// The modulus length of a key file from its size; the size query's own
// failure is not passed on (the length is then not an RSA one).
uint32_t modulusOf(void* hCard, uint32_t dwEFID) {
  // m starts at 0 and MRC_GetRSAKeyModulLen writes it only on success, so any failure yields 0,
  // which callers reject as not an RSA modulus.
  uint32_t m = 0;
  MRC_GetRSAKeyModulLen(hCard, dwEFID, &m);
  return m;
}

// The raw RSA operation INS with key dwKeyID on in (m bytes, or none).
uint32_t rsaRaw(void* hCard, uint8_t ins, uint32_t dwKeyID, uint32_t m, const uint8_t* in, uint32_t inLen,
                uint8_t* out, uint32_t* pdwOutDataLen, bool privateKey) {
  // 1024-bit keys use CLA 80 with a one-byte Lc, and 2048-bit keys use CLA 90 with an extended Lc
  // of 256; P1/P2 carry the key id split into high and low bytes.
  cosapi::Apdu cmd(m == kMod1024 ? 0x80 : 0x90, ins, static_cast<uint8_t>(dwKeyID >> 8),
                   static_cast<uint8_t>(dwKeyID), m);
  if (m == kMod1024) {
    cmd.lc(m);
  } else {
    cmd.lcExt(m);
  }
  cmd.put(in, inLen);
  cosapi::Bytes ans(kRawAnswer);  // wiped: a private operation's result
  ans.zeros(kRawAnswer);
  uint32_t ansLen = kRawAnswer, sw = 0;
  uint32_t rc = cosapi::ExchangeData(hCard, cmd, ans.data(), &ansLen, &sw, m);
  if (rc != 0) return COS_FAIL(rc);
  // Success needs at least m answer bytes; exactly m are copied and reported, so out must hold m
  // bytes.
  if (sw == 0x9000) {
    if (ansLen < m) return COS_FAIL(COS_ERR_STATUS_WORD);
    std::memcpy(out, ans.data(), m);
    *pdwOutDataLen = m;
    return 0;
  }
  // Private-key operations also map 9001 and 9002 to their own codes. For both kinds, 6982 is a
  // security failure and any other status is COS_ERR_STATUS_WORD.
  if (privateKey) {
    rc = cosapi::MapSw(sw, {Sw(0x9001, COS_ERR_WAIT_CONFIRM), Sw(0x9002, COS_ERR_SW_9002), Sw(0x6982, COS_ERR_SECURITY)},
                       COS_ERR_STATUS_WORD);
  } else {
    rc = cosapi::MapSw(sw, {Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_STATUS_WORD);
  }
  return COS_FAIL(rc);
}

}  // namespace

// Fills pdwArithmetic with algorithm codes but writes no count or terminator; at most seven
// entries are written.
uint32_t MRC_GetSymSupport(void* hCard, uint32_t* pdwArithmetic) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pdwArithmetic = 0x%llX", LogPtr(hCard), LogPtr(pdwArithmetic));
  if (!hCard || !pdwArithmetic) return COS_BAD_ARG();
  uint8_t ans[128] = {};
  uint32_t ansLen = sizeof ans, sw = 0;
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x1D, 0x01, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  // If the first GET DATA is refused, the alternative one is tried, and only its status counts
  // from here on.
  if (sw != 0x9000) {
    ansLen = sizeof ans;
    rc = cosapi::GetData(hCard, 0x01, 0x0E, 0x01, ans, &ansLen, &sw);
    if (rc != 0) return rc;
  }
  if (sw != 0x9000 || ansLen < 1) return COS_FAIL(COS_ERR_STATUS_WORD);
  // Each of the low four bits adds one code, in bit order: f = 05 gives 16, then 48. FF sets all
  // four bits, giving 16, 96, 48 and 80; 1F gives those four and then 5.
  const uint8_t f = ans[0];
  size_t n = 0;
  if ((f & 0x01) || f == 0xFF) pdwArithmetic[n++] = 16;
  if (f & 0x02) pdwArithmetic[n++] = 96;
  if (f & 0x04) pdwArithmetic[n++] = 48;
  if (f & 0x08) pdwArithmetic[n++] = 80;
  if (f == 0x1F) {
    pdwArithmetic[n++] = 5;
    ZVLOG(zvlog::D, 0, "Support SM4");
  }
  ansLen = sizeof ans;
  rc = cosapi::GetData(hCard, 0x00, 0x06, 0x01, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000 || ansLen < 1) return COS_FAIL(COS_ERR_STATUS_WORD);
  // The second query adds 64 for 10 or 30, and 65 only for 30.
  if (ans[0] == 0x10 || ans[0] == 0x30) pdwArithmetic[n++] = 64;
  if (ans[0] == 0x30) pdwArithmetic[n++] = 65;
  return 0;
}

uint32_t MRC_GetRSAKeyModulLen(void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X , pdwKeyModulLen = 0x%llX", LogPtr(hCard), dwEFID,
               LogPtr(pdwKeyModulLen));
  if (!hCard || !pdwKeyModulLen) return COS_BAD_ARG();
  uint32_t size = 0;
  uint32_t rc = MRC_GetEFSize(hCard, dwEFID, &size);
  if (rc != 0) return COS_FAIL(rc);
  ZVLOG(zvlog::D, 0, " dwEFID = 0x%0X dwFileSize = 0x%0X", dwEFID, size);
  // Only the four exact key-file sizes are recognized: 146 or 343 bytes mean 128, and 260 or 640
  // mean 256. Any other size returns COS_ERR_RSA_FILE_SIZE.
  if (size == kPub1024File || size == kPri1024File) {
    *pdwKeyModulLen = kMod1024;
  } else if (size == kPub2048File || size == kPri2048File) {
    *pdwKeyModulLen = kMod2048;
  } else {
    rc = COS_ERR_RSA_FILE_SIZE;
    ZVLOG(zvlog::E, rc, "return ERROR dwRet = 0x%0X , dwKeyModulLen = %d , 0x%X", rc, *pdwKeyModulLen,
          *pdwKeyModulLen);
    return rc;
  }
  return 0;
}

uint32_t MRC_GetECCKeyModulLen(void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X , pdwKeyModulLen = 0x%llX", LogPtr(hCard), dwEFID,
               LogPtr(pdwKeyModulLen));
  if (!hCard || !pdwKeyModulLen) return COS_BAD_ARG();
  // For ECC the EF size itself is returned as the length, with no mapping.
  uint32_t rc = MRC_GetEFSize(hCard, dwEFID, pdwKeyModulLen);
  if (rc != 0) return COS_FAIL(rc);
  return 0;
}

uint32_t MRC_GenRandom(void* hCard, uint32_t dwRandomLen, uint8_t* pbyRandom) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwRandomLen = 0x%0X , pbyRandom = 0x%llX", LogPtr(hCard), dwRandomLen,
               LogPtr(pbyRandom));
  if (!hCard || !pbyRandom) return COS_BAD_ARG();
  uint8_t ans[128] = {};
  uint32_t ansLen = sizeof ans, sw = 0;
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x1F, 0x01, ans, &ansLen, &sw);
  // The chunk is 16 bytes only when GET DATA succeeds and reports 1; a failed query falls back to
  // 8.
  const uint32_t c = (rc == 0 && sw == 0x9000 && ansLen >= 1 && ans[0] == 1) ? 16 : 8;
  for (uint32_t done = 0; done < dwRandomLen;) {
    cosapi::Apdu cmd(0x00, 0x84, 0x00, 0x00);
    cmd.le(c);
    ansLen = sizeof ans;
    rc = cosapi::Exchange(hCard, cmd, ans, &ansLen, &sw);
    if (rc != 0) return COS_FAIL(rc);
    if (sw != 0x9000) return COS_FAIL(COS_ERR_STATUS_WORD);
    // Fewer bytes than asked are no random number.
    if (ansLen != c) return COS_FAIL(COS_ERR_STATUS_WORD);
    // Each exchange must return exactly c bytes, and only the needed part is kept: 20 bytes with c
    // = 16 takes 16, then 4 of the next 16.
    const uint32_t take = dwRandomLen - done < c ? dwRandomLen - done : c;
    std::memcpy(pbyRandom + done, ans, take);
    done += take;
  }
  return 0;
}

uint32_t MRC_WriteKey(void* hCard, const uint8_t* byKeyHead, const uint8_t* pbyKey, uint32_t byKeyLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyHead = 0x%llX , pbyKey = 0x%llX , byKeyLen = 0x%0X", LogPtr(hCard),
               LogPtr(byKeyHead), LogPtr(pbyKey), byKeyLen);
  if (!hCard || !byKeyHead || !pbyKey || byKeyLen > kMaxKeyValue) return COS_BAD_ARG();
  // The data is the 6-byte key head followed by the key value; a byKeyLen of 0 sends only the
  // head.
  cosapi::Apdu cmd(0x80, 0xD4, 0x00, 0x00, 6 + byKeyLen);
  cmd.lc(6 + byKeyLen);
  cmd.put(byKeyHead, 6);
  cmd.put(pbyKey, byKeyLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_KEY_WRITE);
}

uint32_t MRC_GenRSA(void* hCard, uint32_t dwRSAMode, uint32_t dwPubKeyID, uint32_t dwPriKeyID) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwRSAMode = 0x%0X , dwPubKeyID = 0x%0X , dwPriKeyID = 0x%0X", LogPtr(hCard),
               dwRSAMode, dwPubKeyID, dwPriKeyID);
  if (!hCard) return COS_BAD_ARG();
  if (dwRSAMode != 1 && dwRSAMode != 2) return COS_FAIL(COS_ERR_RSA_MODE);
  // Mode 1 uses CLA 80 and mode 2 uses CLA 90; the data is the private key id word, then the
  // public key id word.
  cosapi::Apdu cmd(dwRSAMode == 1 ? 0x80 : 0x90, 0x46, 0x00, 0x00, 4);
  cmd.lc(4);
  cmd.putWord(dwPriKeyID);
  cmd.putWord(dwPubKeyID);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_WriteRSAPubKey(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen,
                            const uint8_t* pbyE, uint32_t dwELen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pbyN = 0x%llX , dwNLen = 0x%0X , pbyE = 0x%llX , dwELen = 0x%0X",
               LogPtr(hCard), dwPubKeyID, LogPtr(pbyN), dwNLen, LogPtr(pbyE), dwELen);
  // The exponent must be exactly 4 bytes, and N exactly 128 or 256.
  if (!hCard || !pbyN || !pbyE || dwELen != kExponentLen || !isModulus(dwNLen)) return COS_BAD_ARG();
  static const uint8_t kHead[8] = {0xC1, 0x06, 0xC0, 0x08, 0x13, 0x00, 0x00, 0x02};
  static const uint8_t kNTag[3] = {0xC1, 0x81, 0x00}, kETag[3] = {0xC1, 0x05, 0x00};
  // Only the 1024-bit image carries the head and tags; the 2048-bit image is just N followed by E.
  const bool small = dwNLen == kMod1024;
  cosapi::Bytes image(small ? kPub1024File : kPub2048File);
  if (small) {
    image.put(kHead, sizeof kHead);
    image.put(kNTag, sizeof kNTag);
  }
  image.put(pbyN, dwNLen);
  if (small) image.put(kETag, sizeof kETag);
  image.put(pbyE, dwELen);
  return writeKeyFile(hCard, dwPubKeyID, image);
}

uint32_t MRC_WriteRSAPriKey(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen,
                            const uint8_t* pbyE, uint32_t dwELen, const uint8_t* pbyD, uint32_t dwDLen,
                            const uint8_t* pbyP, uint32_t dwPLen, const uint8_t* pbyQ, uint32_t dwQLen,
                            const uint8_t* pbyDP, uint32_t dwDPLen, const uint8_t* pbyDQ, uint32_t dwDQLen,
                            const uint8_t* pbyQinV, uint32_t dwQinVLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , dwNLen = 0x%0X , dwELen = 0x%0X , dwDLen = 0x%0X , "
               "dwPLen = 0x%0X , dwQLen = 0x%0X , dwDPLen = 0x%0X , dwDQLen = 0x%0X , dwQinVLen = 0x%0X",
               LogPtr(hCard), dwPubKeyID, dwNLen, dwELen, dwDLen, dwPLen, dwQLen, dwDPLen, dwDQLen, dwQinVLen);
  if (!hCard || !pbyN || !pbyE || !pbyD || !pbyP || !pbyQ || !pbyDP || !pbyDQ || !pbyQinV) return COS_BAD_ARG();
  const uint32_t half = dwPLen;
  // P's length sets the half size, 64 or 128, and Q, QinV, DP and DQ must all match it.
  if ((half != kMod1024 / 2 && half != kMod2048 / 2) || dwQLen != half || dwQinVLen != half || dwDPLen != half ||
      dwDQLen != half)
    return COS_BAD_ARG();
  static const uint8_t kHead[8] = {0xC2, 0x06, 0xC1, 0x08, 0x13, 0x00, 0x00, 0x05};
  static const uint8_t kTag[3] = {0xC2, 0x41, 0x00};
  const bool small = half == kMod1024 / 2;
  cosapi::Bytes image(small ? kPri1024File : kPri2048File);
  if (small) image.put(kHead, sizeof kHead);
  // The parts go in the order Q, P, QinV, DQ, DP, each preceded by the tag in the 1024-bit image.
  for (const uint8_t* part : {pbyQ, pbyP, pbyQinV, pbyDQ, pbyDP}) {
    if (small) image.put(kTag, sizeof kTag);
    image.put(part, half);
  }
  return writeKeyFile(hCard, dwPubKeyID, image);
}

uint32_t MRC_ReadRSAPubKey(void* hCard, uint32_t dwPubKeyID, uint8_t* pbyN, uint32_t* pdwNLen, uint8_t* pbyE,
                           uint32_t* pdwELen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pbyN = 0x%llX , pdwNLen = 0x%llX , pbyE = 0x%llX , "
               "pdwELen = 0x%llX",
               LogPtr(hCard), dwPubKeyID, LogPtr(pbyN), LogPtr(pdwNLen), LogPtr(pbyE), LogPtr(pdwELen));
  if (!hCard || !pbyN || !pdwNLen || !pbyE || !pdwELen) return COS_BAD_ARG();
  const uint32_t m = modulusOf(hCard, dwPubKeyID);
  if (!isModulus(m)) return COS_FAIL(COS_ERR_RSA_MODE);
  // The modulus decides the layout: N starts after the 8-byte head and 3-byte tag, at offset 11,
  // for 1024, and at 0 for 2048; E is always the last 4 bytes.
  const uint32_t size = m == kMod1024 ? kPub1024File : kPub2048File;
  const uint32_t nAt = m == kMod1024 ? 11 : 0;
  *pdwNLen = m;
  *pdwELen = kExponentLen;
  cosapi::Bytes file(size);
  if (!file.allocated()) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  file.zeros(size);
  uint32_t rc = MRC_SelEF(hCard, dwPubKeyID);
  if (rc != 0) return COS_FAIL(rc);
  uint32_t got = 0;
  rc = MRC_ReadEF(hCard, 0, size, file.data(), &got);
  if (rc != 0) return COS_FAIL(rc);
  // The whole image must arrive; a partial read fails rather than returning a truncated key.
  if (got < size) return COS_FAIL(COS_ERR_READ);
  std::memcpy(pbyN, file.data() + nAt, m);
  std::memcpy(pbyE, file.data() + size - kExponentLen, kExponentLen);
  return 0;
}

uint32_t MRC_RSAPubKeyDoRaw(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyInData, uint32_t dwInDataLen,
                            uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPubKeyID, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !pbyOutData || !pdwOutDataLen || dwInDataLen == 0) return COS_BAD_ARG();
  const uint32_t m = modulusOf(hCard, dwPubKeyID);
  if (!isModulus(m)) {
    ZVLOG(zvlog::E, COS_ERR_RSA_MODE, "return ERROR dwRSAModeLen = %d", m);
    return COS_ERR_RSA_MODE;
  }
  // Public-key input must be exactly one modulus long.
  if (dwInDataLen != m) return COS_BAD_ARG_NAMED("dwInDataLen");
  return rsaRaw(hCard, 0xC4, dwPubKeyID, m, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen, false);
}

uint32_t MRC_PriKeyDoRaw(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbyInData, uint32_t dwInDataLen,
                         uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPriKeyID = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPriKeyID, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !pbyOutData || !pdwOutDataLen) return COS_BAD_ARG();
  const uint32_t m = modulusOf(hCard, dwPriKeyID);
  if (!isModulus(m)) {
    ZVLOG(zvlog::E, COS_ERR_RSA_MODE, "return ERROR dwRSAModeLen = %d", m);
    return COS_ERR_RSA_MODE;
  }
  // Private-key input may also be empty, in which case no data bytes are put after Lc.
  if (dwInDataLen != 0 && dwInDataLen != m) return COS_BAD_ARG_NAMED("dwInDataLen");
  return rsaRaw(hCard, 0xC6, dwPriKeyID, m, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen, true);
}
