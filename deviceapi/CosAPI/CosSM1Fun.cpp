/*
 * Wraps card SM1 operations as APDU exchanges: generating, importing, clearing and storing the
 * session key, exporting it under RSA, moving RSA key data in pieces, and SM1 ECB/CBC encryption
 * and decryption. Each public function logs its entry and arguments, checks pointers and lengths,
 * builds a cosapi::Apdu and passes it to SimpleCommand, AnswerInto or Exchange, which turn the
 * status word into a return code. Multi-step transfers track progress only in local offsets. For
 * RSA key export that means a header query followed by pieces; for import it means pieces followed
 * by a closing command. MRC_SM1Enc and MRC_SM1Dec choose SM1CryptECB or SM1CryptCBC by mode, and
 * both of those ask CipherChunk for the per-command data size before sending anything.
 */
#include "CosAPI/CosSM1Fun.h"

#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosCipher.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

// Smallest output capacity MRC_SM1RSAEncExportSM1Key accepts before it contacts the card; a
// smaller *pdwEncKeyDataLen gets COS_ERR_MORE_DATA with no exchange.
constexpr uint32_t kEncKeyLen = 128;
// Bytes per piece when RSA key data is moved. For example, 300 bytes go as 128, 128 and 44. The
// export answer buffer holds one piece plus 2 bytes.
constexpr uint32_t kPiece = 128;
// Direction codes accepted by SM1CryptECB and SM1CryptCBC; any other value is rejected with
// COS_ERR_ARGUMENT_SET.
constexpr uint32_t kEncrypt = 1, kDecrypt = 2;
// Mode codes for MRC_SM1Enc and MRC_SM1Dec; any other value ends in COS_ERR_NOT_IMPLEMENTED.
constexpr uint32_t kModeEcb = 1, kModeCbc = 2;
// Size of the answer buffer SM1CryptCBC allocates once and reuses for every chunk.
constexpr size_t kCbcAnswer = 5120;

// Sends the no-data command 90 FC p1 00 with Le 0, where P1 alone selects the key operation. Only
// 9000 counts as success; any other status word becomes COS_ERR_STATUS_WORD.
uint32_t keyCommand(void* hCard, uint8_t p1) {
  if (!hCard) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x90, 0xFC, p1, 0x00);
  cmd.le(0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

// Shared body of the two SM2-based export entry points. It checks all pointers first, so a missing
// argument still reports a bad argument. It then logs and returns COS_ERR_NOT_IMPLEMENTED without
// contacting the card.
uint32_t notProvided(const uint8_t* pub, const uint8_t* out, const uint32_t* len, void* hCard) {
  if (!hCard || !pub || !out || !len) return COS_BAD_ARG();
  ZVLOG(zvlog::E, COS_ERR_NOT_IMPLEMENTED, "return ERROR dwRet = 0x%0X", COS_ERR_NOT_IMPLEMENTED);
  return COS_ERR_NOT_IMPLEMENTED;
}

// Accepts an answer only when the status is 9000 and exactly the expected byte count came back.
// For example, 120 bytes with 9000 when 128 were asked for still fails.
uint32_t checkAnswer(uint32_t sw, uint32_t got, uint32_t want) {
  if (sw == 0x9000 && got == want) return 0;
  ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwCosState = 0x%0X (answer %u of %u bytes)", sw, got, want);
  return COS_ERR_STATUS_WORD;
}

}  // namespace

// P1 03 of the key command; the four functions below differ from it only in P1 (06, 07, 08, 09).
uint32_t MRC_SM1GenKey(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  return keyCommand(hCard, 0x03);
}

uint32_t MRC_ClearSM1Key(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  return keyCommand(hCard, 0x06);
}

uint32_t MRC_SM1GenKeyEEPROM(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  return keyCommand(hCard, 0x07);
}

uint32_t MRC_GetSM1KeyEEPROM(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  return keyCommand(hCard, 0x08);
}

uint32_t MRC_ClearSM1KeyEEPROM(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  return keyCommand(hCard, 0x09);
}

uint32_t MRC_SM1ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbySessionKeyData = 0x%llX , dwSessionKeyDataLen = 0x%0X", LogPtr(hCard),
               LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  // The key travels as short Lc data, so its length must fit one byte: 1 to 255. Zero, or 256 and
  // above, is rejected before any exchange.
  if (!hCard || !pbySessionKeyData || dwSessionKeyDataLen == 0 || dwSessionKeyDataLen > 0xFF) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x90, 0xFC, 0x02, 0x00, dwSessionKeyDataLen);
  cmd.withData(pbySessionKeyData, dwSessionKeyDataLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_SCB2ImportEncKey(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData,
                              uint32_t dwSessionKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPriKeyID = 0x%0X , pbySessionKeyData = 0x%llX , dwSessionKeyDataLen = 0x%0X",
               LogPtr(hCard), dwPriKeyID, LogPtr(pbySessionKeyData), dwSessionKeyDataLen);
  // The whole exchange, argument checks included, is done by ImportRsaEncKey with instruction byte
  // FC.
  return cosapi::ImportRsaEncKey(hCard, 0xFC, dwPriKeyID, pbySessionKeyData, dwSessionKeyDataLen);
}

uint32_t MRC_RSAEncExportSM1Key(void* hCard, uint32_t dwPubID, const uint8_t* pbyPubKEyN, uint32_t dwNlen,
                                const uint8_t* pbyPubKeyE, uint32_t dwElen, uint8_t* pbyEncKeyData,
                                uint32_t* pdwEncKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubID = 0x%0X , pbyPubKEyN = 0x%llX , dwNlen = 0x%0X , pbyPubKeyE = 0x%llX , "
               "dwElen = 0x%0X , pbyEncKeyData = 0x%llX",
               LogPtr(hCard), dwPubID, LogPtr(pbyPubKEyN), dwNlen, LogPtr(pbyPubKeyE), dwElen, LogPtr(pbyEncKeyData));
  if (!hCard || !pbyPubKEyN || !pbyPubKeyE || !pbyEncKeyData || !pdwEncKeyDataLen) return COS_BAD_ARG();
  // The room check happens before the card is contacted, and *pdwEncKeyDataLen is not changed on
  // this path.
  if (*pdwEncKeyDataLen < kEncKeyLen) {
    ZVLOG(zvlog::E, COS_ERR_MORE_DATA, "return ERROR_MORE_DATA");
    return COS_ERR_MORE_DATA;
  }
  // ExportRsaEncKey runs the card export with instruction byte FC and the public key id, then
  // fills the buffer and its length.
  return cosapi::ExportRsaEncKey(hCard, 0xFC, dwPubID, pbyEncKeyData, pdwEncKeyDataLen);
}

uint32_t MRC_SM1GenKeyRSAEncExport(void* hCard, const uint8_t* pbyPubKeyE, uint32_t dwElen,
                                   const uint8_t* pbyPubKEyN, uint32_t dwNlen, uint8_t* pbyEncKeyData,
                                   uint32_t* pdwEncKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyPubKeyE = 0x%llX , dwElen = 0x%0X , pbyPubKEyN = 0x%llX , dwNlen = 0x%0X , "
               "pbyEncKeyData = 0x%llX",
               LogPtr(hCard), LogPtr(pbyPubKeyE), dwElen, LogPtr(pbyPubKEyN), dwNlen, LogPtr(pbyEncKeyData));
  if (!hCard || !pbyPubKeyE || !pbyPubKEyN || !pbyEncKeyData || !pdwEncKeyDataLen || dwElen == 0 || dwNlen == 0)
    return COS_BAD_ARG();
  // The sum is taken in size_t so two 32-bit lengths cannot wrap. For example, a 3-byte exponent
  // and a 256-byte modulus give 259 bytes of data.
  const size_t n = size_t{dwElen} + dwNlen;
  cosapi::Apdu cmd(0x90, 0xFC, 0x00, 0x00, n);
  cmd.lcFit(n);
  // The data field is the exponent followed by the modulus.
  cmd.put(pbyPubKeyE, dwElen);
  cmd.put(pbyPubKEyN, dwNlen);
  // AnswerInto copies an answer of up to 512 bytes into the caller's buffer and updates
  // *pdwEncKeyDataLen; no extra status words are mapped.
  return cosapi::AnswerInto(hCard, cmd, 512, pbyEncKeyData, pdwEncKeyDataLen, {});
}

uint32_t MRC_SM1GenKeySM2EncExport(void* hCard, const uint8_t* pbyPubKey, uint8_t* pbyEncKeyData,
                                   uint32_t* pdwEncKeyDataLen) {
  COS_LOG_IN();
  return notProvided(pbyPubKey, pbyEncKeyData, pdwEncKeyDataLen, hCard);
}

uint32_t MRC_SM2EncExportSM1Key(void* hCard, const uint8_t* pbyPubKey, uint8_t* pbyEncKeyData,
                                uint32_t* pdwEncKeyDataLen) {
  COS_LOG_IN();
  return notProvided(pbyPubKey, pbyEncKeyData, pdwEncKeyDataLen, hCard);
}

uint32_t MRC_SM1ExportRSAKey(void* hCard, uint32_t dwSCB2KeyID, uint32_t dwPubKeyID, uint32_t dwPriKeyID,
                             uint8_t* pbyRSAKeyData, uint32_t* pdwRSAKeyData) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwSCB2KeyID = 0x%0X , dwPubKeyID = 0x%0X , dwPriKeyID = 0x%0X , "
               "pbyRSAKeyData = 0x%llX",
               LogPtr(hCard), dwSCB2KeyID, dwPubKeyID, dwPriKeyID, LogPtr(pbyRSAKeyData));
  if (!hCard || !pbyRSAKeyData || !pdwRSAKeyData) return COS_BAD_ARG();
  // First step of the export is a 5-byte header query: a zero byte, the private id and the public
  // id, each id as a 2-byte word. Its answer begins with the total key data length.
  cosapi::Apdu first(0x90, 0x36, 0x00, 0x00, 5);
  first.lc(5);
  first.put(0x00);
  first.putWord(dwPriKeyID);
  first.putWord(dwPubKeyID);
  // One buffer serves both the header answer and each piece; it holds a full piece plus two bytes.
  uint8_t ans[kPiece + 2] = {};
  uint32_t ansLen = sizeof ans, sw = 0;
  uint32_t rc = cosapi::Exchange(hCard, first, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  // A successful header must still carry at least the two length bytes.
  if (sw != 0x9000 || ansLen < 2) return COS_FAIL(COS_ERR_STATUS_WORD);
  // The total is read big-endian from the first two answer bytes; for example, 01 2C gives 300.
  const uint32_t total = (uint32_t{ans[0]} << 8) | ans[1];
  // If the buffer is too small, the needed size goes back through *pdwRSAKeyData so the caller can
  // retry, and nothing is fetched.
  if (*pdwRSAKeyData < total) {
    *pdwRSAKeyData = total;
    ZVLOG(zvlog::E, COS_ERR_MORE_DATA, "return ERROR_MORE_DATA");
    return COS_ERR_MORE_DATA;
  }
  // Fetches the data in kPiece steps. With a total of 300, the requests are offset 0 length 128,
  // offset 128 length 128, then offset 256 length 44. A total of 0 skips the loop and reports 0
  // bytes.
  for (uint32_t at = 0; at < total; at += kPiece) {
    const uint32_t n = total - at < kPiece ? total - at : kPiece;
    // A piece request is 90 36 FF FF, carrying a 2-byte offset and a 1-byte length.
    cosapi::Apdu piece(0x90, 0x36, 0xFF, 0xFF, 3);
    piece.lc(3);
    piece.putWord(at);
    piece.put(static_cast<uint8_t>(n));
    ansLen = sizeof ans;
    rc = cosapi::Exchange(hCard, piece, ans, &ansLen, &sw);
    if (rc != 0) return rc;
    // Each piece must return exactly n bytes with 9000. A failure stops the loop; earlier pieces
    // stay in the buffer and *pdwRSAKeyData is left unchanged.
    rc = checkAnswer(sw, ansLen, n);
    if (rc != 0) return rc;
    std::memcpy(pbyRSAKeyData + at, ans, n);
  }
  *pdwRSAKeyData = total;
  return 0;
}

uint32_t MRC_SM1ImportRSAKey(void* hCard, uint32_t dwPubKeyID, uint32_t dwPriKeyID, const uint8_t* pbyRSAKeyData,
                             uint32_t dwRSAKeyDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPubKeyID = 0x%0X , dwPriKeyID = 0x%0X , pbyRSAKeyData = 0x%llX , "
               "dwRSAKeyDataLen = 0x%0X",
               LogPtr(hCard), dwPubKeyID, dwPriKeyID, LogPtr(pbyRSAKeyData), dwRSAKeyDataLen);
  // A zero length with a null pointer is allowed and sends only the closing command. The 0x10000
  // limit keeps every piece offset within the 16 bits carried in P1 and P2.
  if (!hCard || (!pbyRSAKeyData && dwRSAKeyDataLen) || dwRSAKeyDataLen > 0x10000) return COS_BAD_ARG();
  for (uint32_t at = 0; at < dwRSAKeyDataLen; at += kPiece) {
    const uint32_t n = dwRSAKeyDataLen - at < kPiece ? dwRSAKeyDataLen - at : kPiece;
    // The piece offset is split into P1 (high byte) and P2 (low byte); for example, offset 256
    // gives P1 01, P2 00.
    cosapi::Apdu piece(0x90, 0x3A, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), n);
    piece.withData(pbyRSAKeyData + at, n);
    uint32_t rc = cosapi::SimpleCommand(hCard, piece, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
    if (rc != 0) return rc;
  }
  // The closing command, which carries the private and public ids, is sent only after every piece
  // is accepted; an earlier failure returns before it.
  cosapi::Apdu close(0x90, 0x3C, 0x00, 0x00, 4);
  close.lc(4);
  close.putWord(dwPriKeyID);
  close.putWord(dwPubKeyID);
  return cosapi::SimpleCommand(hCard, close, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t SM1CryptECB(void* hCard, uint8_t byKeyID, uint32_t dwDirection, const uint8_t* pbyIn, uint32_t dwLen,
                     uint8_t* pbyOut) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwDirection = 0x%0X , pbyIn = 0x%llX , dwLen = 0x%0X , "
               "pbyOut = 0x%llX",
               LogPtr(hCard), byKeyID, dwDirection, LogPtr(pbyIn), dwLen, LogPtr(pbyOut));
  // The length must be a whole number of 16-byte blocks, so 32 passes and 20 fails. Bad arguments
  // here give COS_ERR_ARGUMENT_SET rather than the bad-argument code.
  if (!pbyIn || !pbyOut || dwLen % cosapi::kBlock16 != 0 || (dwDirection != kEncrypt && dwDirection != kDecrypt))
    return COS_FAIL(COS_ERR_ARGUMENT_SET);
  // A zero length succeeds without any card exchange.
  if (dwLen == 0) return 0;
  uint32_t chunk = 0;
  // CipherChunk reports the largest data size per command, and EcbChunks splits the input by that
  // size.
  uint32_t rc = cosapi::CipherChunk(hCard, &chunk);
  if (rc != 0) return COS_FAIL(rc);
  uint32_t done = 0;
  // P1 01 encrypts and 81 decrypts; the 0x80 bit marks decryption, as it does in the CBC command.
  return cosapi::EcbChunks(hCard, 0xF6, dwDirection == kEncrypt ? 0x01 : 0x81, byKeyID, chunk, pbyIn, dwLen, pbyOut,
                           &done);
}

uint32_t SM1CryptCBC(void* hCard, uint8_t byKeyID, uint32_t dwDirection, const uint8_t* pbyIn, uint32_t dwLen,
                     const uint8_t* pbyIV, uint8_t* pbyOut, uint32_t* pdwOut) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwDirection = 0x%0X , pbyIn = 0x%llX , dwLen = 0x%0X , "
               "pbyIV = 0x%llX , pbyOut = 0x%llX",
               LogPtr(hCard), byKeyID, dwDirection, LogPtr(pbyIn), dwLen, LogPtr(pbyIV), LogPtr(pbyOut));
  if (!hCard || !pbyIV || !pbyIn || !pdwOut) return COS_BAD_ARG();
  if (dwDirection != kEncrypt && dwDirection != kDecrypt) return COS_FAIL(COS_ERR_ARGUMENT_SET);
  const bool decrypt = dwDirection == kDecrypt;
  // Encryption with no output buffer is a size query: output length equals input length, so it is
  // reported with no card exchange.
  if (!decrypt && !pbyOut) {
    *pdwOut = dwLen;
    return 0;
  }
  if (!pbyOut) return COS_BAD_ARG();
  // Only decryption demands whole 16-byte blocks; encryption input is sent as given.
  if (decrypt && dwLen % cosapi::kBlock16 != 0) return COS_FAIL(COS_ERR_ARGUMENT_SET);
  *pdwOut = 0;
  uint32_t chunk = 0;
  uint32_t rc = cosapi::CipherChunk(hCard, &chunk);
  if (rc != 0) return COS_FAIL(rc);
  cosapi::Bytes ans(kCbcAnswer);
  if (!ans.zeros(kCbcAnswer)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  // Each command carries at most chunk bytes. For example, with chunk 2048 and 5000 bytes, the
  // pieces are 2048, 2048 and 904.
  for (uint32_t at = 0; at < dwLen;) {
    const uint32_t n = dwLen - at < chunk ? dwLen - at : chunk;
    const bool first = at == 0;
    // P1 marks the first command (01) or a continuation (02), ORed with 0x80 for decryption. For
    // example, a later decryption piece uses 82.
    const uint8_t p1 = static_cast<uint8_t>((first ? 0x01 : 0x02) | (decrypt ? 0x80 : 0x00));
    // Only the first command carries the 16-byte IV ahead of its data, so its Lc is 16 larger;
    // later commands carry data only.
    const uint32_t lc = n + (first ? cosapi::kBlock16 : 0);
    cosapi::Apdu cmd(0x90, 0xFA, p1, 0x00, lc);
    cmd.lcFit(lc);
    if (first) cmd.put(pbyIV, cosapi::kBlock16);
    cmd.put(pbyIn + at, n);
    uint32_t ansLen = kCbcAnswer, sw = 0;
    rc = cosapi::Exchange(hCard, cmd, ans.data(), &ansLen, &sw);
    if (rc != 0) return rc;
    // The answer must match the piece length exactly.
    rc = checkAnswer(sw, ansLen, n);
    if (rc != 0) return rc;
    std::memcpy(pbyOut + at, ans.data(), n);
    at += n;
    *pdwOut = at;
  }
  return 0;
}

uint32_t MRC_SM1Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwEncMode = 0x%0X , byIV = 0x%llX , pbyInData = 0x%llX , "
               "dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwEncMode, LogPtr(byIV), LogPtr(pbyInData), dwDataLen, LogPtr(pbyOutData));
  // dwDataLen 0 is rejected here, although SM1CryptECB alone would accept it.
  if (!hCard || !pbyInData || !pbyOutData || !pdwOutDataLen || dwDataLen == 0) return COS_BAD_ARG();
  if (dwEncMode == kModeEcb) {
    uint32_t rc = SM1CryptECB(hCard, byKeyID, kEncrypt, pbyInData, dwDataLen, pbyOutData);
    // ECB output length equals input length and is set only on success; for CBC, SM1CryptCBC
    // writes the count itself.
    if (rc == 0) *pdwOutDataLen = dwDataLen;
    return rc;
  }
  if (dwEncMode == kModeCbc) return SM1CryptCBC(hCard, byKeyID, kEncrypt, pbyInData, dwDataLen, byIV, pbyOutData,
                                                pdwOutDataLen);
  // A mode other than ECB or CBC reaches this line.
  return COS_FAIL(COS_ERR_NOT_IMPLEMENTED);
}

uint32_t MRC_SM1Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , byKeyID = 0x%0X , dwDecMode = 0x%0X , byIV = 0x%llX , pbyInData = 0x%llX , "
               "dwDataLen = 0x%0X , pbyOutData = 0x%llX",
               LogPtr(hCard), byKeyID, dwDecMode, LogPtr(byIV), LogPtr(pbyInData), dwDataLen, LogPtr(pbyOutData));
  // Unlike MRC_SM1Enc, a zero length is not rejected here.
  if (!hCard || !pbyInData || !pbyOutData || !pdwOutDataLen) return COS_BAD_ARG();
  // Starts as COS_ERR_NOT_IMPLEMENTED so an unknown mode skips both branches with that code, which
  // the return then wraps in COS_FAIL.
  uint32_t rc = COS_ERR_NOT_IMPLEMENTED;
  uint32_t done = 0;
  if (dwDecMode == kModeEcb) {
    rc = SM1CryptECB(hCard, byKeyID, kDecrypt, pbyInData, dwDataLen, pbyOutData);
  } else if (dwDecMode == kModeCbc) {
    // CBC progress goes to a local counter; the caller's length is set below from the input
    // length.
    rc = SM1CryptCBC(hCard, byKeyID, kDecrypt, pbyInData, dwDataLen, byIV, pbyOutData, &done);
  }
  // The length of the plain text only when there is one.
  if (rc == 0) *pdwOutDataLen = dwDataLen;
  return rc == COS_ERR_NOT_IMPLEMENTED ? COS_FAIL(rc) : rc;
}
