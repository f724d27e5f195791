/*
 * Verifies and changes card PINs, reads retry counters and the card's verify mode, and offers a
 * software triple-DES ECB helper. MRC_VerifyPin first asks MRC_GetVerifyPinMode how the card
 * expects the PIN. Plain mode sends the PIN as is; enciphered mode builds a key from a card
 * challenge and the chip serial, then sends the encrypted PIN block. Verify and change answers go
 * through pinResult, which turns retry status words into *pdwRetryNum and error codes. The SO and
 * user PIN settings functions at the end log and return COS_ERR_NOT_IMPLEMENTED without contacting
 * the card.
 */
#include "CosAPI/CosPinFun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosAPI/CosRsaFun.h"
#include "CosAPI/CosTransport.h"
#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

constexpr uint32_t kBlock = 8;
constexpr uint32_t kSerialLen = 8;
constexpr uint32_t kPlainMode = 1;
constexpr uint32_t kEncrypt = 1, kDecrypt = 2;

// "The layer above does this; this interface is not implemented here." (GBK)
#define COS_STUB_TEXT                                                                                       \
  "\xC9\xCF\xB2\xE3\xD2\xD1\xBE\xAD\xCA\xB5\xCF\xD6 , \xD5\xE2\xB8\xF6\xBD\xD3\xBF\xDA\xD4\xDD\xB2\xBB\xCA\xB5" \
  "\xCF\xD6. return ERROR dwRet = 0x%0X"

// Shared by each unimplemented entry point below: logs at error level and returns
// COS_ERR_NOT_IMPLEMENTED.
uint32_t stub() {
  ZVLOG(zvlog::E, COS_ERR_NOT_IMPLEMENTED, COS_STUB_TEXT, COS_ERR_NOT_IMPLEMENTED);
  return COS_ERR_NOT_IMPLEMENTED;
}

// VERIFY and CHANGE: 63Cx and 6983 set the tries left.
uint32_t pinResult(void* hCard, const cosapi::Apdu& cmd, uint32_t* pdwRetryNum) {
  uint8_t ans[128];
  uint32_t ansLen = sizeof ans, sw = 0;
  uint32_t rc = cosapi::Exchange(hCard, cmd, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  // On success *pdwRetryNum is left untouched.
  if (sw == 0x9000) return 0;
  // The low nibble is the count: 63C2 gives 2 tries and COS_ERR_PIN_WRONG, while 63C0 gives 0 and
  // COS_ERR_PIN_BLOCKED.
  if ((sw & 0xFFF0) == 0x63C0) {
    *pdwRetryNum = sw & 0x0F;
    return COS_FAIL(*pdwRetryNum ? COS_ERR_PIN_WRONG : COS_ERR_PIN_BLOCKED);
  }
  if (sw == 0x6983) {
    *pdwRetryNum = 0;
    return COS_FAIL(COS_ERR_PIN_BLOCKED);
  }
  return COS_FAIL(COS_ERR_STATUS_WORD);
}

}  // namespace

uint32_t DESCryptECB(const uint8_t* pbyIn, uint32_t dwInLen, const uint8_t* pbyKey, uint32_t dwKeyLen,
                     uint32_t dwDirection, uint8_t* pbyOut) {
  // Shape checks come first, so a bad length, key size or direction yields COS_ERR_ARGUMENT_SET
  // even when a pointer is also null; the input must be whole 8-byte blocks.
  if (dwInLen % kBlock != 0 || (dwKeyLen != 8 && dwKeyLen != 16 && dwKeyLen != 24) ||
      (dwDirection != kEncrypt && dwDirection != kDecrypt))
    return COS_ERR_ARGUMENT_SET;
  if (!pbyIn || !pbyKey || !pbyOut) return COS_ERR_INVALID_PARAMETER;
  if (dwInLen == 0) return 0;
  // Single DES is triple DES with K || K || K (the default provider has no plain DES).
  cosapi::Bytes key(24);
  if (dwKeyLen == 8) {
    for (int i = 0; i < 3; ++i) key.put(pbyKey, 8);
  } else {
    key.put(pbyKey, dwKeyLen);
  }
  // A 16-byte key uses two-key EDE; 24-byte keys, including 8-byte keys expanded above, use
  // three-key EDE.
  const EVP_CIPHER* cipher = dwKeyLen == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // Padding is off, so the output is exactly dwInLen bytes and pbyOut must hold that many. The
  // chain stops at the first failing step, and the context is freed either way.
  const bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, dwDirection == kEncrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, pbyOut, &len, pbyIn, static_cast<int>(dwInLen)) == 1 &&
                  EVP_CipherFinal_ex(ctx, pbyOut + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return COS_ERR_ARGUMENT_SET;
  return 0;
}

uint32_t MRC_GetVerifyPinMode(void* hCard, uint32_t* pdwVerifyPinMode) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pdwVerifyPinMode = 0x%llX", LogPtr(hCard), LogPtr(pdwVerifyPinMode));
  if (!hCard || !pdwVerifyPinMode) return COS_BAD_ARG();
  uint8_t ans[128];
  uint32_t ansLen = sizeof ans, sw = 0;
  // The mode is set to plain before any check, so it holds 1 even when this call fails.
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x16, 0x01, ans, &ansLen, &sw);
  *pdwVerifyPinMode = kPlainMode;
  if (rc != 0) return rc;
  // A 6A86 answer is taken as plain mode with success.
  if (sw == 0x6A86) return 0;
  if (sw != 0x9000 || ansLen < 1) return COS_FAIL(COS_ERR_STATUS_WORD);
  *pdwVerifyPinMode = ans[0];
  return 0;
}

uint32_t MRC_VerifyPin(void* hCard, uint32_t dwPinID, const uint8_t* byPin, uint32_t* pdwRetryNum) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPinID = 0x%0X , byPin = 0x%llX , pdwRetryNum = 0x%llX", LogPtr(hCard), dwPinID,
               LogPtr(byPin), LogPtr(pdwRetryNum));
  if (!hCard || !byPin || !pdwRetryNum) return COS_BAD_ARG();
  const uint8_t id = static_cast<uint8_t>(dwPinID);
  uint32_t mode = kPlainMode;
  uint32_t rc = MRC_GetVerifyPinMode(hCard, &mode);
  if (rc != 0) return rc;
  // Modes 2 and 3 encipher the PIN; every other value, including unknown ones, sends it in plain
  // form.
  if (mode != 2 && mode != 3) {
    // Plain VERIFY: P2 is the PIN id and the data is the first kPinValueLen bytes of byPin.
    cosapi::Apdu cmd(0x00, 0x20, 0x00, id, kPinValueLen);
    cmd.withData(byPin, kPinValueLen);
    return pinResult(hCard, cmd, pdwRetryNum);
  }
  // Enciphered: triple DES of PIN || 00 00 under challenge || chip serial.
  cosapi::Bytes key(kBlock + kSerialLen), block(kBlock), crypt(kBlock);
  key.zeros(kBlock + kSerialLen);
  block.put(byPin, kPinValueLen);
  block.zeros(kBlock - kPinValueLen);
  crypt.zeros(kBlock);
  const CosTransport& t = cosapi::Transport();
  // The serial fills key bytes 8 to 15, then the card's random bytes fill 0 to 7, giving a 16-byte
  // key and so two-key triple DES.
  rc = t.DMGetSerialNum ? t.DMGetSerialNum(hCard, key.data() + kBlock) : cosapi::kTransportNotBound;
  if (rc != 0) return COS_FAIL(rc);
  rc = MRC_GenRandom(hCard, kBlock, key.data());
  if (rc != 0) return rc;
  rc = DESCryptECB(block.data(), kBlock, key.data(), kBlock + kSerialLen, kEncrypt, crypt.data());
  if (rc != 0) return COS_FAIL(rc);
  // CLA 84 marks the enciphered VERIFY; its data is the 8-byte encrypted block.
  cosapi::Apdu cmd(0x84, 0x20, 0x00, id, kBlock);
  cmd.withData(crypt.data(), kBlock);
  return pinResult(hCard, cmd, pdwRetryNum);
}

uint32_t MRC_ChangePin(void* hCard, uint32_t dwPinID, const uint8_t* byOldPin, const uint8_t* byNewPin,
                       uint32_t* pdwRetryNum) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPinID = 0x%0X , byOldPin = 0x%llX , byNewPin = 0x%llX , pdwRetryNum = 0x%llX",
               LogPtr(hCard), dwPinID, LogPtr(byOldPin), LogPtr(byNewPin), LogPtr(pdwRetryNum));
  if (!hCard || !byOldPin || !byNewPin || !pdwRetryNum) return COS_BAD_ARG();
  // The data is the old PIN, an FF separator and the new PIN, so Lc is 2 * kPinValueLen + 1.
  cosapi::Apdu cmd(0x80, 0x5E, 0x01, static_cast<uint8_t>(dwPinID), 2 * kPinValueLen + 1);
  cmd.lc(2 * kPinValueLen + 1);
  cmd.put(byOldPin, kPinValueLen);
  cmd.put(0xFF);
  cmd.put(byNewPin, kPinValueLen);
  return pinResult(hCard, cmd, pdwRetryNum);
}

uint32_t MRC_GetPinRetryNum(void* hCard, uint32_t dwPinID, uint32_t* pdwRetryNum) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPinID = 0x%0X , pdwRetryNum = 0x%llX", LogPtr(hCard), dwPinID,
               LogPtr(pdwRetryNum));
  if (!hCard || !pdwRetryNum) return COS_BAD_ARG();
  uint8_t ans[32];
  uint32_t ansLen = sizeof ans, sw = 0;
  // The PIN id chooses which counter GET DATA returns. Any exchange or status failure is reported
  // as COS_ERR_STATUS_WORD, and the answer must be exactly one byte, the count itself.
  uint32_t rc = cosapi::GetData(hCard, 0x00, static_cast<uint8_t>(dwPinID), 0x01, ans, &ansLen, &sw);
  if (rc != 0 || sw != 0x9000) return COS_FAIL(COS_ERR_STATUS_WORD);
  if (ansLen != 1) return COS_FAIL(COS_ERR_VERIFY_SIGNATURE);
  *pdwRetryNum = ans[0];
  ZVLOG(zvlog::D, 0, "return pdwRetryNum = 0x%0X", *pdwRetryNum);
  return 0;
}

uint32_t MRC_ResetUserPin(void*) { return stub(); }
uint32_t MRC_SetUserPinRetryNum(void*) { return stub(); }
uint32_t MRC_SetSOPinRetryNum(void*) { return stub(); }
uint32_t MRC_GetSOPinRetryNum(void*) { return stub(); }
uint32_t MRC_GetUserPinRetryNum(void*) { return stub(); }
uint32_t MRC_SetPinCacheFlag(void*) { return stub(); }
uint32_t MRC_GetPinCacheFlag(void*) { return stub(); }
