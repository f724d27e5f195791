/*
 * Wraps the card's SM2 key, encryption, signature and key-exchange commands and the SM3 digest,
 * all with class byte E0. Each entry point logs its arguments, rejects null pointers and zero
 * lengths, and appends its parameters to a cosapi::Apdu in a fixed order. The command then goes to
 * SimpleCommand when only the status word matters, or to AnswerInto when the answer is copied into
 * the caller's buffer and length. Key ids travel either in P1/P2, split by hi and lo, or as 2-byte
 * words in the data field. Where listed, status 6982 becomes COS_ERR_SECURITY and 6901 becomes
 * COS_ERR_VERIFY_SIGNATURE; in SimpleCommand calls, other non-9000 words give COS_ERR_STATUS_WORD.
 */
#include "CosAPI/CosSM2Fun.h"

#include "CosAPI/CosApdu.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

// Answer capacities passed to AnswerInto, chosen per command.
constexpr size_t kAnswer128 = 128, kAnswer256 = 256, kAnswer512 = 512;
// Input limits: 256 bytes for SM2 encryption, and 400 for decryption and seal-key import. Lengths
// outside 1 to the limit are reported by name.
constexpr uint32_t kMaxEncIn = 256, kMaxDecIn = 400;
constexpr uint8_t kCla = 0xE0;

// Key ids go into P1/P2 as their high and low bytes, keeping only the low 16 bits; for example,
// 0x0102 gives P1 01, P2 02.
uint8_t hi(uint32_t id) { return static_cast<uint8_t>(id >> 8); }
uint8_t lo(uint32_t id) { return static_cast<uint8_t>(id); }

// E0 ins id id Lc data: the answer to the caller's output.
uint32_t dataCommand(void* hCard, uint8_t ins, uint32_t id, const uint8_t* in, uint32_t len, size_t cap,
                     uint8_t* out, uint32_t* pdwOutDataLen) {
  cosapi::Apdu cmd(kCla, ins, hi(id), lo(id), len);
  cmd.lcFit(len);
  cmd.put(in, len);
  // 6982 becomes COS_ERR_SECURITY. An answer of up to cap bytes is copied to out, and its length
  // to *pdwOutDataLen.
  return cosapi::AnswerInto(hCard, cmd, cap, out, pdwOutDataLen, {Sw(0x6982, COS_ERR_SECURITY)});
}

// The output buffer must exist and have a non-zero stated capacity; a zero *len counts as a bad
// argument.
bool outputOk(const uint8_t* out, const uint32_t* len) { return out && len && *len != 0; }

// The session-key algorithm byte of type 3 (01), 4 (00) and, where allowed, 5 (02).
bool algorithmByte(uint32_t type, bool allowSm4, uint8_t* b) {
  switch (type) {
    case 3: *b = 0x01; return true;
    case 4: *b = 0x00; return true;
    // Type 5 still writes its byte when not allowed; the false return is what makes callers reject
    // it.
    case 5: *b = 0x02; return allowSm4;
    default: return false;
  }
}

}  // namespace

uint32_t MRC_GenSM2Key(void* hCard, uint32_t dwPubKeyID, uint32_t dwPriKeyID) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , dwPriKeyID = 0x%0X", LogPtr(hCard), dwPubKeyID, dwPriKeyID);
  if (!hCard) return COS_BAD_ARG();
  cosapi::Apdu cmd(kCla, 0x02, 0x00, 0x00, 4);
  cmd.lc(4);
  // The private id comes before the public id in the 4-byte data.
  cmd.putWord(dwPriKeyID);
  cmd.putWord(dwPubKeyID);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_GenSM2TempKey(void* hCard, uint8_t* pbyOut, uint32_t* pdwOutLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyOut = 0x%llX , pdwOutLen = 0x%llX", LogPtr(hCard), LogPtr(pbyOut),
               LogPtr(pdwOutLen));
  if (!hCard || !outputOk(pbyOut, pdwOutLen)) return COS_BAD_ARG();
  // P2 01 with no data asks for a temporary key pair. Le 41 requests that many answer bytes, which
  // fits the 128-byte capacity.
  cosapi::Apdu cmd(kCla, 0x02, 0x00, 0x01);
  cmd.le(0x41);
  return cosapi::AnswerInto(hCard, cmd, kAnswer128, pbyOut, pdwOutLen, {Sw(0x6982, COS_ERR_SECURITY)});
}

uint32_t MRC_SM2Enc(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen,
                    uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyId = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPubKeyId, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // The length is checked after the pointers, so a null buffer reports the generic bad argument
  // rather than the named one.
  if (dwInDataLen == 0 || dwInDataLen > kMaxEncIn) return COS_BAD_ARG_NAMED("dwInDataLen");
  return dataCommand(hCard, 0x05, dwPubKeyId, pbyInData, dwInDataLen, kAnswer512, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM2Dec(void* hCard, uint32_t dwPrvKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen,
                    uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPrvKeyId = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPrvKeyId, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Decryption accepts up to 400 bytes, more than encryption's 256.
  if (dwInDataLen == 0 || dwInDataLen > kMaxDecIn) return COS_BAD_ARG_NAMED("dwInDataLen");
  return dataCommand(hCard, 0x06, dwPrvKeyId, pbyInData, dwInDataLen, kAnswer512, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM2CalculateZ(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen,
                           uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyId = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPubKeyId, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || dwInDataLen == 0 || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // The Z computation uses instruction 00 with a 256-byte answer capacity and has no upper input
  // limit here.
  return dataCommand(hCard, 0x00, dwPubKeyId, pbyInData, dwInDataLen, kAnswer256, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM2Singnature(void* hCard, uint32_t dwPrvKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen,
                           uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPrvKeyID = 0x%0X , pbyEData = 0x%llX , dwEDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPrvKeyID, LogPtr(pbyEData), dwEDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyEData || dwEDataLen == 0 || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Signing uses instruction 03, with the private key id in P1/P2.
  return dataCommand(hCard, 0x03, dwPrvKeyID, pbyEData, dwEDataLen, kAnswer256, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM2VerifySignature(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen,
                                const uint8_t* pbySignedData, uint32_t dwSignedDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pbyEData = 0x%llX , dwEDataLen = 0x%0X , "
               "pbySignedData = 0x%llX , dwSignedDataLen = 0x%0X",
               LogPtr(hCard), dwPubKeyID, LogPtr(pbyEData), dwEDataLen, LogPtr(pbySignedData), dwSignedDataLen);
  if (!hCard || !pbyEData || !pbySignedData || dwEDataLen == 0 || dwSignedDataLen == 0) return COS_BAD_ARG();
  // The data is the digest followed by the signature, summed in size_t. A card rejection with 6901
  // returns COS_ERR_VERIFY_SIGNATURE, distinct from COS_ERR_SECURITY.
  const size_t n = size_t{dwEDataLen} + dwSignedDataLen;
  cosapi::Apdu cmd(kCla, 0x04, hi(dwPubKeyID), lo(dwPubKeyID), n);
  cmd.lcFit(n);
  cmd.put(pbyEData, dwEDataLen);
  cmd.put(pbySignedData, dwSignedDataLen);
  return cosapi::SimpleCommand(
      hCard, cmd, {Sw(0x9000, 0), Sw(0x6901, COS_ERR_VERIFY_SIGNATURE), Sw(0x6982, COS_ERR_SECURITY)},
      COS_ERR_STATUS_WORD);
}

uint32_t MRC_SM2ImportTempKey(void* hCard, const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen,
                              const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyPubKeyData = 0x%llX , dwPubKeyDataLen = 0x%0X , pbyPriKeyData = 0x%llX , "
               "dwPriKeyDataLen = 0x%0X",
               LogPtr(hCard), LogPtr(pbyPubKeyData), dwPubKeyDataLen, LogPtr(pbyPriKeyData), dwPriKeyDataLen);
  // A part counts as given only with both a pointer and a non-zero length, and at least one part
  // must be given.
  const bool pub = pbyPubKeyData && dwPubKeyDataLen, pri = pbyPriKeyData && dwPriKeyDataLen;
  if (!hCard || (!pub && !pri)) return COS_BAD_ARG();
  const struct {
    bool given;
    const uint8_t* p;
    uint32_t n;
  } parts[] = {{pub, pbyPubKeyData, dwPubKeyDataLen}, {pri, pbyPriKeyData, dwPriKeyDataLen}};
  // The public part is sent before the private one, each as its own 0B command; if the public
  // import fails, the private one is not sent.
  for (const auto& part : parts) {
    if (!part.given) continue;
    cosapi::Apdu cmd(kCla, 0x0B, 0x00, 0x00, part.n);
    cmd.lcFit(part.n);
    cmd.put(part.p, part.n);
    uint32_t rc = cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t MRC_SM2ImportEncKey(void* hCard, uint32_t dwEncArithmeticType, uint32_t dwPubKeyID,
                             const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen, uint32_t dwPriKeyID,
                             const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEncArithmeticType = 0x%0X , dwPubKeyID = 0x%0X , pbyPubKeyData = 0x%llX , "
               "dwPubKeyDataLen = 0x%0X , dwPriKeyID = 0x%0X , pbyPriKeyData = 0x%llX , dwPriKeyDataLen = 0x%0X",
               LogPtr(hCard), dwEncArithmeticType, dwPubKeyID, LogPtr(pbyPubKeyData), dwPubKeyDataLen, dwPriKeyID,
               LogPtr(pbyPriKeyData), dwPriKeyDataLen);
  if (!hCard || !pbyPubKeyData || !pbyPriKeyData || dwPubKeyDataLen == 0 || dwPriKeyDataLen == 0)
    return COS_BAD_ARG();
  // The layout is private key, public key, then the private and public ids as two 2-byte words,
  // which accounts for the extra 4.
  const size_t n = size_t{dwPriKeyDataLen} + dwPubKeyDataLen + 4;
  cosapi::Apdu cmd(kCla, 0x0C, 0x00, 0x00, n);
  cmd.lcFit(n);
  cmd.put(pbyPriKeyData, dwPriKeyDataLen);
  cmd.put(pbyPubKeyData, dwPubKeyDataLen);
  cmd.putWord(dwPriKeyID);
  cmd.putWord(dwPubKeyID);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_SM2ExportEncSessionKey(void* hCard, uint32_t dwArithmeticType, const uint8_t* pbyPubKeyData,
                                    uint32_t dwPubKeyDataLen, uint8_t* pbySessionKeyData,
                                    uint32_t* pdwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwArithmeticType = 0x%0X , pbyPubKeyData = 0x%llX , dwPubKeyDataLen = 0x%0X , "
               "pbySessionKeyData = 0x%llX",
               LogPtr(hCard), dwArithmeticType, LogPtr(pbyPubKeyData), dwPubKeyDataLen, LogPtr(pbySessionKeyData));
  uint8_t alg = 0;
  // Export accepts only types 3 and 4; type 5 is refused here.
  if (!hCard || !pbyPubKeyData || dwPubKeyDataLen == 0 || !outputOk(pbySessionKeyData, pdwSessionKeyDataLen) ||
      !algorithmByte(dwArithmeticType, false, &alg))
    return COS_BAD_ARG();
  // The algorithm byte goes in P1.
  cosapi::Apdu cmd(kCla, 0x09, alg, 0x00, dwPubKeyDataLen);
  cmd.lcFit(dwPubKeyDataLen);
  cmd.put(pbyPubKeyData, dwPubKeyDataLen);
  return cosapi::AnswerInto(hCard, cmd, kAnswer512, pbySessionKeyData, pdwSessionKeyDataLen, {});
}

uint32_t MRC_SM2ImportEncSessionKey(void* hCard, uint32_t dwArithmeticType, uint32_t dwPriKeyID,
                                    const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwArithmeticType = 0x%0X , dwPriKeyID = 0x%0X , pbySessionKeyData = 0x%llX , "
               "dwSessionKeyDataLen = 0x%0X",
               LogPtr(hCard), dwArithmeticType, dwPriKeyID, LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  uint8_t alg = 0;
  // Import also accepts type 5 (byte 02).
  if (!hCard || !pbySessionKeyData || dwSessionKeyDataLen == 0 || !algorithmByte(dwArithmeticType, true, &alg))
    return COS_BAD_ARG();
  // Two extra bytes: a leading 04 and the trailing algorithm byte. For example, 112 bytes of key
  // data give 114.
  const size_t n = size_t{dwSessionKeyDataLen} + 2;
  cosapi::Apdu cmd(kCla, 0x0A, hi(dwPriKeyID), lo(dwPriKeyID), n);
  cmd.lcFit(n);
  cmd.put(0x04);
  cmd.put(pbySessionKeyData, dwSessionKeyDataLen);
  cmd.put(alg);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_SM2ExchangeKey(void* hCard, uint32_t dwArithmeticType, uint32_t bIsSender, uint32_t dwOwnPriKeyID,
                            const uint8_t* pbyOwnZData, uint32_t dwOwnZDataLen, const uint8_t* pbyOppoPubKey,
                            uint32_t dwOppoPubKeyLen, const uint8_t* pbyOppoTempPubKey, uint32_t dwOppoTempPubKeyLen,
                            const uint8_t* pbyOppoZData, uint32_t dwOppoZDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwArithmeticType = 0x%0X , bIsSender = 0x%0X , dwOwnPriKeyID = 0x%0X , "
               "dwOwnZDataLen = 0x%0X , dwOppoPubKeyLen = 0x%0X , dwOppoTempPubKeyLen = 0x%0X , dwOppoZDataLen = 0x%0X",
               LogPtr(hCard), dwArithmeticType, bIsSender, dwOwnPriKeyID, dwOwnZDataLen, dwOppoPubKeyLen,
               dwOppoTempPubKeyLen, dwOppoZDataLen);
  uint8_t alg = 0;
  if (!hCard || !pbyOwnZData || !pbyOppoPubKey || !pbyOppoTempPubKey || !pbyOppoZData || dwOwnZDataLen == 0 ||
      dwOppoPubKeyLen == 0 || dwOppoTempPubKeyLen == 0 || dwOppoZDataLen == 0 ||
      !algorithmByte(dwArithmeticType, false, &alg))
    return COS_BAD_ARG();
  // The extra 2 is the own private key id word. Wire order is own id, peer public key, peer
  // temporary key, own Z, then peer Z, which differs from the parameter order.
  const size_t n = size_t{dwOwnZDataLen} + dwOppoPubKeyLen + dwOppoTempPubKeyLen + dwOppoZDataLen + 2;
  // The algorithm byte goes in P1, and only the low byte of bIsSender goes in P2.
  cosapi::Apdu cmd(kCla, 0x07, alg, static_cast<uint8_t>(bIsSender), n);
  cmd.lcFit(n);
  cmd.putWord(dwOwnPriKeyID);
  cmd.put(pbyOppoPubKey, dwOppoPubKeyLen);
  cmd.put(pbyOppoTempPubKey, dwOppoTempPubKeyLen);
  cmd.put(pbyOwnZData, dwOwnZDataLen);
  cmd.put(pbyOppoZData, dwOppoZDataLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_SM3Digest(void* hCard, uint32_t dwBlockType, const uint8_t* pbyInData, uint32_t dwInDataLen,
                       uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwBlockType = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwBlockType, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || dwInDataLen == 0 || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Only the low byte of dwBlockType is sent, in P1.
  cosapi::Apdu cmd(kCla, 0x08, static_cast<uint8_t>(dwBlockType), 0x00, dwInDataLen);
  cmd.lcExt4(dwInDataLen);
  cmd.put(pbyInData, dwInDataLen);
  return cosapi::AnswerInto(hCard, cmd, kAnswer512, pbyOutData, pdwOutDataLen, {});
}

uint32_t MRC_SM2ImportSealSymKey(void* hCard, uint32_t dwPrvKeyId, uint8_t byMode, const uint8_t* pbyInData,
                                 uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPrvKeyId = 0x%0X , byMode = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , "
               "pbyOutData = 0x%llX",
               LogPtr(hCard), dwPrvKeyId, byMode, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  if (dwInDataLen == 0 || dwInDataLen > kMaxDecIn) return COS_BAD_ARG_NAMED("dwInDataLen");
  // One extra byte for the mode, which follows the input.
  const size_t n = size_t{dwInDataLen} + 1;
  cosapi::Apdu cmd(kCla, 0x0E, hi(dwPrvKeyId), lo(dwPrvKeyId), n);
  cmd.lcFit(n);
  cmd.put(pbyInData, dwInDataLen);
  cmd.put(byMode);
  // AnswerInto works on a copy of the capacity, and the caller's length is replaced only on
  // success, so a failed call leaves *pdwOutDataLen as given.
  uint32_t ansLen = *pdwOutDataLen;
  uint32_t rc = cosapi::AnswerInto(hCard, cmd, kAnswer512, pbyOutData, &ansLen, {Sw(0x6982, COS_ERR_SECURITY)});
  // Logs at error level on failure and at debug level on success.
  ZVLOG(rc ? zvlog::E : zvlog::D, rc, "dwCosState = 0x%8X", rc);
  if (rc == 0) *pdwOutDataLen = ansLen;
  return rc;
}

uint32_t MRC_SM2CalculateE(void*) {
  COS_LOG_IN();
  // "This interface is not implemented." (GBK)
  ZVLOG(zvlog::E, COS_ERR_NOT_IMPLEMENTED,
        "\xD5\xE2\xB8\xF6\xBD\xD3\xBF\xDA\xD4\xDD\xB2\xBB\xCA\xB5\xCF\xD6. return ERROR dwRet = 0x%0X",
        COS_ERR_NOT_IMPLEMENTED);
  // No card exchange and no handle check; it only logs and returns the code.
  return COS_ERR_NOT_IMPLEMENTED;
}
