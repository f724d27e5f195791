/*
 * Wraps the card's SM9 commands, all with class byte F0: key generation, signing and verification,
 * identity-based encryption and decryption, and packing and unpacking an encapsulated key. Ids and
 * lengths go into the data field as 2-byte words, followed by raw byte strings, with the total
 * summed in size_t. Commands that return data go through answerTo into the caller's buffer.
 * Verification and unpacking go through noAnswer, which reads the answer into a throwaway buffer,
 * so only the status decides the result. 6982 maps to COS_ERR_SECURITY on both paths, and noAnswer
 * also maps 6901 to COS_ERR_VERIFY_SIGNATURE.
 */
#include "CosAPI/CosSM9Fun.h"

#include "CosAPI/CosApdu.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

constexpr uint8_t kCla = 0xF0;
constexpr size_t kAnswer128 = 128, kAnswer256 = 256, kAnswer512 = 512;
// Input limit for withIdentity: 1 to 256 bytes.
constexpr uint32_t kMaxIn = 256;

bool outputOk(const uint8_t* out, const uint32_t* len) { return out && len && *len != 0; }

// Copies the answer into the caller's buffer, mapping 6982 to COS_ERR_SECURITY.
uint32_t answerTo(void* hCard, const cosapi::Apdu& cmd, size_t cap, uint8_t* out, uint32_t* outLen) {
  return cosapi::AnswerInto(hCard, cmd, cap, out, outLen, {Sw(0x6982, COS_ERR_SECURITY)});
}

// A command whose answer is not returned.
uint32_t noAnswer(void* hCard, const cosapi::Apdu& cmd, size_t cap) {
  // A zero-filled scratch buffer of cap bytes receives the answer. A failed allocation gives
  // COS_ERR_NOT_ENOUGH_MEMORY before any exchange.
  cosapi::Bytes scratch(cap);
  uint32_t room = static_cast<uint32_t>(cap);
  if (!scratch.zeros(cap)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  return cosapi::AnswerInto(hCard, cmd, cap, scratch.data(), &room,
                            {Sw(0x6901, COS_ERR_VERIFY_SIGNATURE), Sw(0x6982, COS_ERR_SECURITY)});
}

}  // namespace

uint32_t MRC_GenSM9Key(void* hCard, uint32_t dwKeyType, uint32_t dwPubKeyID, uint32_t dwPriKeyID,
                       uint32_t dwUserPriKeyID, const uint8_t* pbyData, uint32_t dwDataLen, uint8_t* pbyOutData,
                       uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwKeyType = 0x%0X , dwPubKeyID = 0x%0X , dwPriKeyID = 0x%0X , "
               "dwUserPriKeyID = 0x%0X , pbyData = 0x%llX , dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwKeyType, dwPubKeyID, dwPriKeyID, dwUserPriKeyID, LogPtr(pbyData), dwDataLen,
               LogPtr(pbyOutData));
  if (!hCard || (dwDataLen && !pbyData) || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Key type 2 selects P1 00 / P2 01; any other value selects P1 01 / P2 03.
  const bool sign = dwKeyType == 2;
  // Six bytes hold the private, public and user private ids ahead of the data. A zero dwDataLen
  // with null pbyData is allowed.
  const size_t n = size_t{dwDataLen} + 6;
  cosapi::Apdu cmd(kCla, 0x12, sign ? 0x00 : 0x01, sign ? 0x01 : 0x03, n);
  cmd.lcFit(n);
  cmd.putWord(dwPriKeyID);
  cmd.putWord(dwPubKeyID);
  cmd.putWord(dwUserPriKeyID);
  cmd.put(pbyData, dwDataLen);
  return answerTo(hCard, cmd, kAnswer128, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM9Singnature(void* hCard, uint32_t dwFirstKeyID, uint32_t dwSecondKeyID, const uint8_t* pbyEData,
                           uint32_t dwEDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwFirstKeyID = 0x%0X , dwSecondKeyID = 0x%0X , pbyEData = 0x%llX , "
               "dwEDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwFirstKeyID, dwSecondKeyID, LogPtr(pbyEData), dwEDataLen, LogPtr(pbyOutData));
  if (!hCard || !pbyEData || dwEDataLen == 0 || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Four bytes hold the two key ids ahead of the digest.
  const size_t n = size_t{dwEDataLen} + 4;
  cosapi::Apdu cmd(kCla, 0x13, 0x00, 0x00, n);
  cmd.lcFit(n);
  cmd.putWord(dwFirstKeyID);
  cmd.putWord(dwSecondKeyID);
  cmd.put(pbyEData, dwEDataLen);
  return answerTo(hCard, cmd, kAnswer256, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM9VerifySignature(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen,
                                const uint8_t* pbySignedData, uint32_t dwSignedDataLen, const uint8_t* pbyThird,
                                uint32_t dwThirdLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pbyEData = 0x%llX , dwEDataLen = 0x%0X , "
               "pbySignedData = 0x%llX , dwSignedDataLen = 0x%0X , pbyThird = 0x%llX , dwThirdLen = 0x%0X",
               LogPtr(hCard), dwPubKeyID, LogPtr(pbyEData), dwEDataLen, LogPtr(pbySignedData), dwSignedDataLen,
               LogPtr(pbyThird), dwThirdLen);
  // Digest and signature lengths must fit the 2-byte length words written below. The digest may
  // have length 0, but its pointer must still be non-null.
  if (!hCard || !pbyEData || !pbySignedData || !pbyThird || dwSignedDataLen == 0 || dwThirdLen == 0 ||
      dwEDataLen > 0xFFFF || dwSignedDataLen > 0xFFFF)
    return COS_BAD_ARG();
  // Six extra bytes: the key id and two length words. The third part has no length word and fills
  // the rest of the data.
  const size_t n = size_t{dwEDataLen} + dwSignedDataLen + dwThirdLen + 6;
  cosapi::Apdu cmd(kCla, 0x14, 0x00, 0x01, n);
  cmd.lcFit(n);
  cmd.putWord(dwPubKeyID);
  cmd.putWord(dwEDataLen);
  cmd.put(pbyEData, dwEDataLen);
  cmd.putWord(dwSignedDataLen);
  cmd.put(pbySignedData, dwSignedDataLen);
  cmd.put(pbyThird, dwThirdLen);
  // The answer is discarded; the status alone decides, with 6901 giving COS_ERR_VERIFY_SIGNATURE.
  return noAnswer(hCard, cmd, kAnswer256);
}

namespace {

// F0 ins 00 p2: key id, ID length, ID, data.
uint32_t withIdentity(void* hCard, uint8_t ins, uint8_t p2, uint32_t keyId, const uint8_t* id, uint32_t idLen,
                      const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  // idLen must fit its 2-byte length word.
  if (!hCard || !id || !in || idLen > 0xFFFF || !outputOk(out, outLen)) return COS_BAD_ARG();
  if (inLen == 0 || inLen > kMaxIn) return COS_BAD_ARG_NAMED("dwInDataLen");
  // Four extra bytes for the key id and ID length words. For example, a 16-byte ID and 32 bytes of
  // input give 52 bytes of data.
  const size_t n = size_t{idLen} + inLen + 4;
  cosapi::Apdu cmd(kCla, ins, 0x00, p2, n);
  cmd.lcFit(n);
  cmd.putWord(keyId);
  cmd.putWord(idLen);
  cmd.put(id, idLen);
  cmd.put(in, inLen);
  return answerTo(hCard, cmd, kAnswer512, out, outLen);
}

}  // namespace

uint32_t MRC_SM9Enc(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyID, uint32_t dwIDLen, const uint8_t* pbyInData,
                    uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyId = 0x%0X , pbyID = 0x%llX , dwIDLen = 0x%0X , pbyInData = 0x%llX , "
               "dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwPubKeyId, LogPtr(pbyID), dwIDLen, LogPtr(pbyInData), dwInDataLen, LogPtr(pbyOutData));
  // Encryption uses instruction 1A with P2 03; decryption below uses 1B with P2 00.
  return withIdentity(hCard, 0x1A, 0x03, dwPubKeyId, pbyID, dwIDLen, pbyInData, dwInDataLen, pbyOutData,
                      pdwOutDataLen);
}

uint32_t MRC_SM9Dec(void* hCard, uint32_t dwUserPriKeyId, const uint8_t* pbyID, uint32_t dwIDLen,
                    const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwUserPriKeyId = 0x%0X , pbyID = 0x%llX , dwIDLen = 0x%0X , pbyInData = 0x%llX , "
               "dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwUserPriKeyId, LogPtr(pbyID), dwIDLen, LogPtr(pbyInData), dwInDataLen,
               LogPtr(pbyOutData));
  return withIdentity(hCard, 0x1B, 0x00, dwUserPriKeyId, pbyID, dwIDLen, pbyInData, dwInDataLen, pbyOutData,
                      pdwOutDataLen);
}

// The unnamed second argument is ignored.
uint32_t MRC_EncapsulePack(void* hCard, uint32_t, uint32_t dwUserPriKeyId, const uint8_t* pbyData, uint32_t dwDataLen,
                           uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwUserPriKeyId = 0x%0X , pbyData = 0x%llX , dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), dwUserPriKeyId, LogPtr(pbyData), dwDataLen, LogPtr(pbyOutData));
  if (!hCard || (dwDataLen && !pbyData) || !outputOk(pbyOutData, pdwOutDataLen)) return COS_BAD_ARG();
  // Two extra bytes for the key id word; the data may be empty.
  const size_t n = size_t{dwDataLen} + 2;
  cosapi::Apdu cmd(kCla, 0x17, 0x00, 0x03, n);
  cmd.lcFit(n);
  cmd.putWord(dwUserPriKeyId);
  cmd.put(pbyData, dwDataLen);
  return answerTo(hCard, cmd, kAnswer512, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_EncapsuleUnPack(void* hCard, uint32_t, uint32_t dwUserPriKeyId, const uint8_t* pbyFirst,
                             uint32_t dwFirstLen, const uint8_t* pbyInData, uint32_t dwInDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwUserPriKeyId = 0x%0X , pbyFirst = 0x%llX , dwFirstLen = 0x%0X , "
               "pbyInData = 0x%llX , dwInDataLen = 0x%0X",
               LogPtr(hCard), dwUserPriKeyId, LogPtr(pbyFirst), dwFirstLen, LogPtr(pbyInData), dwInDataLen);
  // The first part may be empty, but its length must fit its 2-byte word; the second part must be
  // non-empty.
  if (!hCard || (dwFirstLen && !pbyFirst) || !pbyInData || dwInDataLen == 0 || dwFirstLen > 0xFFFF)
    return COS_BAD_ARG();
  const size_t n = size_t{dwFirstLen} + dwInDataLen + 4;
  cosapi::Apdu cmd(kCla, 0x18, 0x00, 0x00, n);
  cmd.lcFit(n);
  cmd.putWord(dwUserPriKeyId);
  cmd.putWord(dwFirstLen);
  cmd.put(pbyFirst, dwFirstLen);
  cmd.put(pbyInData, dwInDataLen);
  // The answer is read into a 512-byte scratch buffer and discarded.
  return noAnswer(hCard, cmd, kAnswer512);
}
