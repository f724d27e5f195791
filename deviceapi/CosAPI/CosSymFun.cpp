/*
 * Wraps the card's SM4, SSF33 and 3DES cipher commands and its key commands as exported entry
 * points that log and check their arguments, build one or more APDUs and check the status word.
 * Data goes from the caller's buffer through a chunk loop into an answer buffer, then into the
 * caller's output. The loops are EcbChunks for the short ECB forms, sm4Ext for the
 * four-byte-length SM4 forms, and a per-segment key stream request for OFB, whose XOR is done
 * here. The output length is zeroed before work starts and, in the local loops, raised after each
 * finished chunk, so after a failure it shows how much was done.
 */
#include "CosAPI/CosSymFun.h"

#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosCipher.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

// Session keys for import must be exactly this many bytes; the import helper rejects any other
// length.
constexpr uint32_t kKeyLen = 16;
// Size of an RSA-wrapped key block: import sends this many bytes and export copies this many out.
constexpr uint32_t kEncKeyLen = 128;
// Fixed data size per command for the SM4 ECB loop; the SSF33 loop asks the card for its size
// instead.
constexpr uint32_t kSm4Chunk = 224;
// Largest data part of one four-byte-length SM4 command: 5000 bytes go as 2048, 2048 and 904.
constexpr uint32_t kExtChunk = 2048;
// OFB fetches at most 96 key stream bytes per command into a 128-byte buffer, which has room for
// the 32 bytes asked when a segment is 16.
constexpr uint32_t kOfbSegment = 96, kOfbBuffer = 128;
constexpr uint32_t kDesBlock = 8;
// The only dwMode values des3 accepts; any other ends with not implemented.
constexpr uint32_t kModeEcb = 1, kModeCbc = 2;

// 90 F2 P1 00 00: the SSF33 key commands without data.
uint32_t ssf33KeyCommand(void* hCard, uint8_t p1) {
  cosapi::Apdu cmd(0x90, 0xF2, p1, 0x00);
  cmd.le(0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

// 90 ins 02 00 10 and the 16-byte session key.
uint32_t importSessionKey(void* hCard, uint8_t ins, const uint8_t* key, uint32_t len) {
  // A null handle or key, or any length but 16, fails before anything is sent.
  if (!hCard || !key || len != kKeyLen) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x90, ins, 0x02, 0x00, kKeyLen);
  cmd.withData(key, kKeyLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

// Shared ECB path: clears the output length, then EcbChunks splits the input into commands of the
// given chunk size.
uint32_t ecb(void* hCard, uint8_t ins, uint8_t p1, uint8_t keyId, uint32_t chunk, const uint8_t* in, uint32_t len,
             uint8_t* out, uint32_t* pdwOutDataLen) {
  *pdwOutDataLen = 0;
  return cosapi::EcbChunks(hCard, ins, p1, keyId, chunk, in, len, out, pdwOutDataLen);
}

// SM4 ECB with INS F7 and fixed 224-byte chunks; P1 comes from the entry point, 01 for encryption
// and 81 for decryption.
uint32_t sm4Ecb(void* hCard, uint8_t p1, uint8_t byKeyID, uint32_t dwMode, const uint8_t* byIV, const uint8_t* in,
                uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwMode = 0x%0X , byIV = 0x%llX , pbyInData = 0x%llX , "
               "dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwMode, LogPtr(byIV), LogPtr(in), len, LogPtr(out));
  if (!hCard || !in || !out || !pdwOutDataLen || len == 0) return COS_BAD_ARG();
  return ecb(hCard, 0xF7, p1, byKeyID, kSm4Chunk, in, len, out, pdwOutDataLen);
}

// SSF33 ECB with INS F4; the chunk size is read from the card on every call, and a failure there
// returns before any data command.
uint32_t ssf33Ecb(void* hCard, uint8_t p1, uint8_t byKeyID, uint32_t dwMode, const uint8_t* byIV, const uint8_t* in,
                  uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwMode = 0x%0X , byIV = 0x%llX , pbyInData = 0x%llX , "
               "dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwMode, LogPtr(byIV), LogPtr(in), len, LogPtr(out));
  if (!hCard || !in || !out || !pdwOutDataLen || len == 0) return COS_BAD_ARG();
  *pdwOutDataLen = 0;
  uint32_t chunk = 0;
  uint32_t rc = cosapi::CipherChunk(hCard, &chunk);
  if (rc != 0) return COS_FAIL(rc);
  return ecb(hCard, 0xF4, p1, byKeyID, chunk, in, len, out, pdwOutDataLen);
}

// SM4 with the four-byte length form: 90 ins P1 keyid 00 L(4), then the
// chaining block (CBC), the chunk and the diversification data. CBC chains
// each chunk from the last cipher block, so chunks give what one command
// over the whole input gives. Each answer must be as long as its chunk.
struct ExtJob {
  uint8_t ins;
  uint8_t p1;  // first chunk
  bool cbc;
  bool decrypt;
};

// The chaining block starts as the caller's IV, or as zeros that are not sent when there is no IV.
// After each CBC chunk the last 16 bytes of cipher text become the next chaining block: the output
// for encryption, the input for decryption. With a null out every chunk is still sent and only the
// length is reported.
uint32_t sm4Ext(void* hCard, const ExtJob& job, uint8_t keyId, const uint8_t* div, uint32_t divLen,
                const uint8_t* iv, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  *pdwOutDataLen = 0;
  uint8_t chain[cosapi::kBlock16] = {};
  if (iv) std::memcpy(chain, iv, sizeof chain);
  bool sendChain = iv != nullptr;
  uint8_t p1 = job.p1;
  cosapi::Bytes ans(cosapi::kCipherAnswer);
  if (!ans.zeros(cosapi::kCipherAnswer)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  for (uint32_t at = 0; at < len;) {
    const uint32_t n = len - at < kExtChunk ? len - at : kExtChunk;
    // Example: CBC with an IV, a 2048-byte chunk and 8 diversification bytes gives 16 + 2048 + 8 =
    // 2072 in the four-byte length; the diversification data goes with every chunk.
    const uint32_t total = (sendChain ? cosapi::kBlock16 : 0) + n + divLen;
    cosapi::Apdu cmd(0x90, job.ins, p1, keyId, total);
    cmd.lcExt4(total);
    if (sendChain) cmd.put(chain, sizeof chain);
    cmd.put(in + at, n);
    cmd.put(div, divLen);
    uint32_t ansLen = cosapi::kCipherAnswer, sw = 0;
    uint32_t rc = cosapi::Exchange(hCard, cmd, ans.data(), &ansLen, &sw);
    if (rc != 0) return rc;
    if (sw != 0x9000) {
      ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwCosState = 0x%0X", sw);
      return COS_ERR_STATUS_WORD;
    }
    // An empty, short or long answer ends the loop: the card did not do the chunk.
    if (ansLen != n) {
      ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR answer %u bytes for %u", ansLen, n);
      return COS_ERR_STATUS_WORD;
    }
    if (out) std::memcpy(out + at, ans.data(), n);
    if (job.cbc && n >= cosapi::kBlock16) {
      const uint8_t* last = (job.decrypt ? in + at : ans.data()) + n - cosapi::kBlock16;
      std::memcpy(chain, last, sizeof chain);
      // Subtracting 1 leaves the 0x40 and 0x80 bits alone, so 0xC2 becomes 0xC1, and it happens
      // only once because sendChain is then true.
      if (!sendChain) p1 = static_cast<uint8_t>(p1 - 0x01);  // 02 -> 01: a chaining block follows now
      sendChain = true;
    }
    // The output length moves only after a chunk has passed both checks and been copied.
    at += n;
    *pdwOutDataLen = at;
  }
  return 0;
}

// Builds P1 for INS FB: 01 with an IV, 02 without, plus 0x40 with diversification data and 0x80 to
// decrypt. Decrypting with diversification data and no IV gives 0xC2.
uint32_t sm4Cbc(void* hCard, bool decrypt, uint8_t keyId, const uint8_t* div, uint32_t divLen, const uint8_t* iv,
                uint32_t ivLen, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , pbyDivData = 0x%llX , dwDivLen = 0x%0X , pbyIV = 0x%llX , "
               "dwIVLen = 0x%0X , pbyInData = 0x%llX , dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), keyId, LogPtr(div), divLen, LogPtr(iv), ivLen, LogPtr(in), len, LogPtr(out));
  // A non-zero divLen needs div, while a null div forces the length to 0 below; out is not checked
  // because sm4Ext skips the copy when it is null.
  if (!hCard || !in || !pdwOutDataLen || len == 0 || (divLen && !div)) return COS_BAD_ARG();
  // An IV, when given, must be exactly one 16-byte block.
  if (iv && ivLen != cosapi::kBlock16) return COS_BAD_ARG_NAMED("dwIVLen");
  if (!div) divLen = 0;
  uint8_t p1 = iv ? 0x01 : 0x02;
  if (divLen) p1 |= 0x40;
  if (decrypt) p1 |= 0x80;
  return sm4Ext(hCard, {0xFB, p1, true, decrypt}, keyId, div, divLen, iv, in, len, out, pdwOutDataLen);
}

// Same four-byte-length loop with INS F7 and no chaining: P1 is 01, or 41 with diversification
// data, plus 0x80 to decrypt.
uint32_t sm4Ex(void* hCard, bool decrypt, uint8_t keyId, const uint8_t* div, uint32_t divLen, const uint8_t* in,
               uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , pbyDivData = 0x%llX , dwDivLen = 0x%0X , pbyInData = 0x%llX , "
               "dwInDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), keyId, LogPtr(div), divLen, LogPtr(in), len, LogPtr(out));
  if (!hCard || !in || !pdwOutDataLen || len == 0 || (divLen && !div)) return COS_BAD_ARG();
  if (!div) divLen = 0;
  uint8_t p1 = divLen ? 0x41 : 0x01;
  if (decrypt) p1 |= 0x80;
  return sm4Ext(hCard, {0xF7, p1, false, decrypt}, keyId, div, divLen, nullptr, in, len, out, pdwOutDataLen);
}

// 3DES as a single data command, so the whole input must fit one answer. CBC first loads the
// 8-byte IV with 80 F8 00 81, then sends the data with bit 0x80 in P1; decryption adds 0x01.
uint32_t des3(void* hCard, bool decrypt, uint8_t byKeyID, uint32_t dwMode, const uint8_t* byIV, const uint8_t* in,
              uint32_t len, uint8_t* out, uint32_t* pdwOutDataLen) {
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwMode = 0x%0X , byIV = 0x%llX , pbyInData = 0x%llX , "
               "dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwMode, LogPtr(byIV), LogPtr(in), len, LogPtr(out));
  if (!hCard || !in || !out || !pdwOutDataLen || len == 0) return COS_BAD_ARG();
  // The answer of the one data command must fit the cipher answer buffer.
  if (len > cosapi::kCipherAnswer) return COS_BAD_ARG_NAMED("dwDataLen");
  *pdwOutDataLen = 0;
  // The mode is checked after the output length is cleared, so an unknown mode leaves it at 0.
  if (dwMode != kModeEcb && dwMode != kModeCbc) return COS_FAIL(COS_ERR_NOT_IMPLEMENTED);
  if (dwMode == kModeCbc) {
    if (!byIV) return COS_BAD_ARG();
    cosapi::Apdu load(0x80, 0xF8, 0x00, 0x81, kDesBlock);
    load.withData(byIV, kDesBlock);
    uint32_t rc = cosapi::SimpleCommand(hCard, load, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
    if (rc != 0) return rc;
  }
  uint8_t p1 = dwMode == kModeCbc ? 0x80 : 0x00;
  uint8_t p2 = 0x01;
  if (decrypt) {
    p1 |= 0x01;
    // ECB decryption puts the caller's key id in P2; every other case sends 01.
    if (dwMode == kModeEcb) p2 = byKeyID;
  }
  cosapi::Apdu cmd(0x80, 0xF8, p1, p2, len);
  cmd.lcExt(len);
  cmd.put(in, len);
  cosapi::Bytes ans(cosapi::kCipherAnswer);
  if (!ans.zeros(cosapi::kCipherAnswer)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  uint32_t ansLen = cosapi::kCipherAnswer, sw = 0;
  // The expected answer length is passed as len; any other length or status word fails below, and
  // nothing is copied out.
  uint32_t rc = cosapi::ExchangeData(hCard, cmd, ans.data(), &ansLen, &sw, len);
  if (rc != 0) return COS_FAIL(rc);
  if (sw != 0x9000 || ansLen != len) {
    ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwCosState = 0x%0X (answer %u of %u bytes)", sw, ansLen, len);
    return COS_ERR_STATUS_WORD;
  }
  std::memcpy(out, ans.data(), len);
  *pdwOutDataLen = len;
  return 0;
}

}  // namespace

// SM4 session key import: INS FD, P1 02, exactly 16 bytes.
uint32_t MRC_SM4ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbySessionKeyData = 0x%llX , dwSessionKeyDataLen = 0x%0X", LogPtr(hCard),
               LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  return importSessionKey(hCard, 0xFD, pbySessionKeyData, dwSessionKeyDataLen);
}

uint32_t MRC_SM4Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  // The decrypt entry differs only by sending 81 instead of 01 in P1.
  return sm4Ecb(hCard, 0x01, byKeyID, dwEncMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM4Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return sm4Ecb(hCard, 0x81, byKeyID, dwDecMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM4EncCBC(void* hCard, uint32_t, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                       const uint8_t* pbyIV, uint32_t dwIVLen, const uint8_t* pbyInData, uint32_t dwInDataLen,
                       uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  // Both CBC entries share sm4Cbc and differ only in the decrypt flag, which sets P1 bit 0x80.
  return sm4Cbc(hCard, false, byKeyID, pbyDivData, dwDivLen, pbyIV, dwIVLen, pbyInData, dwInDataLen, pbyOutData,
                pdwOutDataLen);
}

uint32_t MRC_SM4DecCBC(void* hCard, uint32_t, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                       const uint8_t* pbyIV, uint32_t dwIVLen, const uint8_t* pbyInData, uint32_t dwInDataLen,
                       uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return sm4Cbc(hCard, true, byKeyID, pbyDivData, dwDivLen, pbyIV, dwIVLen, pbyInData, dwInDataLen, pbyOutData,
                pdwOutDataLen);
}

uint32_t MRC_SM4EncEx(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                      const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return sm4Ex(hCard, false, byKeyID, pbyDivData, dwDivLen, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SM4DecEx(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                      const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return sm4Ex(hCard, true, byKeyID, pbyDivData, dwDivLen, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen);
}

// Computes a MAC with INS F5 in one four-byte-length command over the first part, then the second
// part, then the diversification data; P1 is 0x40 when diversification data is present.
uint32_t MRC_SM4DivMac(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                       const uint8_t* pbyFirst, uint32_t dwFirstLen, const uint8_t* pbySecond, uint32_t dwSecondLen,
                       uint8_t* pbyMac, uint32_t* pdwMacLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , pbyDivData = 0x%llX , dwDivLen = 0x%0X , pbyFirst = 0x%llX , "
               "dwFirstLen = 0x%0X , pbySecond = 0x%llX , dwSecondLen = 0x%0X , pbyMac = 0x%llX",
               LogPtr(hCard), byKeyID, LogPtr(pbyDivData), dwDivLen, LogPtr(pbyFirst), dwFirstLen, LogPtr(pbySecond),
               dwSecondLen, LogPtr(pbyMac));
  // Each length needs its pointer; a null pointer with a zero length counts as absent.
  if (!hCard || !pdwMacLen || (dwDivLen && !pbyDivData) || (dwFirstLen && !pbyFirst) ||
      (dwSecondLen && !pbySecond))
    return COS_BAD_ARG();
  if (!pbyDivData) dwDivLen = 0;
  if (!pbyFirst) dwFirstLen = 0;
  if (!pbySecond) dwSecondLen = 0;
  // Summed in 64 bits so three large lengths cannot wrap; the total must lie in 1..65535, so
  // 0xFFFF + 1 fails.
  const uint64_t total = uint64_t{dwFirstLen} + dwSecondLen + dwDivLen;
  if (total == 0 || total > 0xFFFF) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x90, 0xF5, dwDivLen ? 0x40 : 0x00, byKeyID, static_cast<size_t>(total));
  cmd.lcExt4(static_cast<size_t>(total));
  cmd.put(pbyFirst, dwFirstLen);
  cmd.put(pbySecond, dwSecondLen);
  cmd.put(pbyDivData, dwDivLen);
  uint8_t mac[128];
  // Without a caller buffer the MAC lands in a local buffer and only its length reaches the
  // caller.
  uint32_t macLen = pbyMac ? *pdwMacLen : sizeof mac;
  uint32_t rc = cosapi::AnswerInto(hCard, cmd, sizeof mac, pbyMac ? pbyMac : mac, &macLen, {});
  if (rc != 0) return rc;
  *pdwMacLen = macLen;
  return 0;
}

// OFB done on the host: the card returns key stream bytes for each segment and they are XORed with
// the input here. When bIVFlag is set, the first command uses P1 01 and carries the 16-byte IV
// after the 4-byte requested length; every other command uses P1 02 with the length only.
uint32_t MRC_SM4OFBEnc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, uint32_t bIVFlag, const uint8_t* byIV,
                       const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwEncMode = 0x%0X , bIVFlag = 0x%0X , byIV = 0x%llX , "
               "pbyInData = 0x%llX , dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwEncMode, bIVFlag, LogPtr(byIV), LogPtr(pbyInData), dwDataLen,
               LogPtr(pbyOutData));
  if (!hCard || !pbyInData || !pbyOutData || !pdwOutDataLen || dwDataLen == 0 || (bIVFlag && !byIV))
    return COS_BAD_ARG();
  uint32_t bufLen = 0;
  uint32_t rc = GetCosBufLen(hCard, &bufLen);
  if (rc != 0) return COS_FAIL(rc);
  *pdwOutDataLen = 0;
  cosapi::Bytes stream(kOfbBuffer);  // the key stream, wiped when done
  if (!stream.zeros(kOfbBuffer)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  uint32_t previous = kOfbSegment;
  for (uint32_t at = 0; at < dwDataLen;) {
    const bool first = at == 0 && bIVFlag;
    // Segments are 96 bytes except the last: 200 bytes go as 96, 96 and 8.
    uint32_t n = dwDataLen - at < kOfbSegment ? dwDataLen - at : kOfbSegment;
    // A later segment never asks for more than the one before it.
    if (!first && n > previous) n = previous;
    // A 16-byte segment asks for 32 key stream bytes and uses the first 16; 112 bytes go as 96,
    // then 16 with 32 asked.
    const uint32_t ask = n == cosapi::kBlock16 ? 2 * cosapi::kBlock16 : n;
    cosapi::Apdu cmd(0x90, 0xFE, first ? 0x01 : 0x02, 0x10, 4 + cosapi::kBlock16);
    cmd.lc(first ? 4 + cosapi::kBlock16 : 4);
    cmd.putLong(ask);
    if (first) cmd.put(byIV, cosapi::kBlock16);
    uint32_t got = kOfbBuffer, sw = 0;
    rc = cosapi::ExchangeData(hCard, cmd, stream.data(), &got, &sw, ask);
    if (rc != 0) return COS_FAIL(rc);
    // Fewer key stream bytes than asked fail the call, and the output length still shows the
    // segments already done.
    if (sw != 0x9000 || got < ask) {
      ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwCosState = 0x%0X (key stream %u of %u bytes)", sw, got,
            ask);
      return COS_ERR_STATUS_WORD;
    }
    for (uint32_t j = 0; j < n; ++j) pbyOutData[at + j] = static_cast<uint8_t>(pbyInData[at + j] ^ stream.data()[j]);
    at += n;
    previous = n;
    *pdwOutDataLen = at;
  }
  return 0;
}

// The five SSF33 key commands differ only in P1 (03, 06, 07, 08, 09) and carry no data.
uint32_t MRC_SSF33GenKey(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  return ssf33KeyCommand(hCard, 0x03);
}

uint32_t MRC_ClearSSF33Key(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  return ssf33KeyCommand(hCard, 0x06);
}

uint32_t MRC_SSF33GenKeyEEprom(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  return ssf33KeyCommand(hCard, 0x07);
}

uint32_t MRC_GetSSF33KeyEEprom(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  return ssf33KeyCommand(hCard, 0x08);
}

uint32_t MRC_ClearSSF33KeyEEprom(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  return ssf33KeyCommand(hCard, 0x09);
}

// SSF33 session key import uses the same 16-byte command as SM4, with INS F2.
uint32_t MRC_SSF33ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbySessionKeyData = 0x%llX , dwSessionKeyDataLen = 0x%0X", LogPtr(hCard),
               LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  return importSessionKey(hCard, 0xF2, pbySessionKeyData, dwSessionKeyDataLen);
}

namespace cosapi {

// Sends the first 128 bytes of the key, then the two-byte private key id, with P1 05; a longer key
// is accepted, but only 128 bytes go to the card.
uint32_t ImportRsaEncKey(void* hCard, uint8_t ins, uint32_t dwPriKeyID, const uint8_t* key, uint32_t len) {
  if (!hCard || !key || len < kEncKeyLen) return COS_BAD_ARG();
  Apdu cmd(0x90, ins, 0x05, 0x00, kEncKeyLen + 2);
  cmd.lc(kEncKeyLen + 2);
  cmd.put(key, kEncKeyLen);
  cmd.putWord(dwPriKeyID);
  return SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

// Asks with P1 0A and the two-byte public key id; the answer may be up to 135 bytes but must hold
// at least 128, and only the first 128 are copied.
uint32_t ExportRsaEncKey(void* hCard, uint8_t ins, uint32_t dwPubKeyID, uint8_t* out, uint32_t* pdwOutLen) {
  Apdu cmd(0x90, ins, 0x0A, 0x00, 2);
  cmd.lc(2);
  cmd.putWord(dwPubKeyID);
  uint8_t ans[kEncKeyLen + 7];
  uint32_t ansLen = sizeof ans;
  uint32_t rc = AnswerInto(hCard, cmd, sizeof ans, ans, &ansLen, {});
  if (rc != 0) return rc;
  if (ansLen < kEncKeyLen) return COS_FAIL(COS_ERR_STATUS_WORD);
  std::memcpy(out, ans, kEncKeyLen);
  *pdwOutLen = kEncKeyLen;
  return 0;
}

}  // namespace cosapi

uint32_t MRC_SSF33ImportEncKey(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData,
                               uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPriKeyID = 0x%0X , pbySessionKeyData = 0x%llX , dwSessionKeyDataLen = 0x%0X",
               LogPtr(hCard), dwPriKeyID, LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  return cosapi::ImportRsaEncKey(hCard, 0xF2, dwPriKeyID, pbySessionKeyData, dwSessionKeyDataLen);
}

uint32_t MRC_SSF33GenKeyEncExport(void* hCard, uint32_t dwPubKeyID, const uint8_t* pcPubKeyE, uint32_t wELen,
                                  const uint8_t* pcPubKEyN, uint32_t wNLen, uint8_t* pbyEncKeyData,
                                  uint32_t* pdwEncKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , pcPubKeyE = 0x%llX , wELen = 0x%0X , pcPubKEyN = 0x%llX , "
               "wNLen = 0x%0X , pbyEncKeyData = 0x%llX",
               LogPtr(hCard), dwPubKeyID, LogPtr(pcPubKeyE), wELen, LogPtr(pcPubKEyN), wNLen, LogPtr(pbyEncKeyData));
  if (!hCard || !pcPubKeyE || !pcPubKEyN || !pbyEncKeyData || !pdwEncKeyDataLen) return COS_BAD_ARG();
  // The caller's buffer must have room for the 128-byte wrapped key before any command is sent.
  if (*pdwEncKeyDataLen < kEncKeyLen) return COS_BAD_ARG_NAMED("pdwEncKeyDataLen");
  // A new session key is generated first, then exported wrapped under the public key id; a
  // generation failure skips the export.
  uint32_t rc = MRC_SSF33GenKey(hCard);
  if (rc != 0) return rc;
  return cosapi::ExportRsaEncKey(hCard, 0xF2, dwPubKeyID, pbyEncKeyData, pdwEncKeyDataLen);
}

uint32_t MRC_SSF33Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV,
                      const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  // SSF33 P1 is 00 for encryption and 80 for decryption.
  return ssf33Ecb(hCard, 0x00, byKeyID, dwEncMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_SSF33Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV,
                      const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return ssf33Ecb(hCard, 0x80, byKeyID, dwDecMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_3DESEnc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData,
                     uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return des3(hCard, false, byKeyID, dwEncMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}

uint32_t MRC_3DESDec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData,
                     uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  return des3(hCard, true, byKeyID, dwDecMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen);
}
