/*
 * Builds and sends the raw PIN commands for one device handle. Every verify or change starts with
 * opening, which selects the MF, fetches an 8-byte challenge and reads the verify mode; that mode
 * then decides how the PIN value travels. Modes 2 and 3 encipher the value under the challenge
 * plus 8 bytes read by GET DATA, mode 4 proves the value with a key hashed from the value and the
 * challenge, and any other mode sends it in clear. pinStatus turns the status word into a retry
 * count and a result. Key writes, the retry limits of EF 6F08 and the change flags go through MRC_
 * file calls rather than raw exchanges, and secret buffers are wiped with OPENSSL_cleanse, through
 * Wipe where a function has several exits.
 */
#include "CorvantPinExchange.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "CorvantSettings.h"
#include "CosAPI/CosApdu.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CosAPI/CosRsaFun.h"

namespace kx {

namespace {

constexpr uint32_t kAnswer = 128;
constexpr uint32_t kBlock = 8;
constexpr uint32_t kStatusWord = 0x88000044;
constexpr uint32_t kLimitBad = 0x8800003A;
constexpr uint32_t kShortRead = 0x8800003F;
constexpr uint32_t kEncrypt = 1, kDecrypt = 2;
constexpr uint32_t kFlagsDF = 0x6F00, kFlagsEF = 0x8F00, kFlagsLen = 260;

// One raw exchange with a 128-byte answer buffer.
uint32_t raw(void* hDev, const cosapi::Apdu& cmd, uint8_t* ans, uint32_t* ansLen, uint32_t* sw) {
  *ansLen = kAnswer;
  // The length is reset to 128 before every exchange, so each caller must pass an answer buffer of
  // at least kAnswer bytes; every caller in this file uses uint8_t ans[kAnswer].
  return cosapi::Exchange(hDev, cmd, ans, ansLen, sw);
}

// Sends 00 84 00 00 with Le 8 and keeps the first 8 answer bytes in r. A transport error is
// returned as it is, while a status other than 9000 or a shorter answer gives kStatusWord.
uint32_t challenge(void* hDev, uint8_t r[kBlock]) {
  cosapi::Apdu cmd(0x00, 0x84, 0x00, 0x00);
  cmd.le(kBlock);
  uint8_t ans[kAnswer];
  uint32_t len = 0, sw = 0;
  const uint32_t rc = raw(hDev, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000 || len < kBlock) return kStatusWord;
  std::memcpy(r, ans, kBlock);
  return 0;
}

// GET DATA 80 CA 00 p2 le; 6A86 answers "mode 1" for the verify mode.
uint32_t getData(void* hDev, uint8_t p2, uint8_t le, uint8_t* out, bool modeQuery) {
  cosapi::Apdu cmd(0x80, 0xCA, 0x00, p2);
  cmd.le(le);
  uint8_t ans[kAnswer];
  uint32_t len = 0, sw = 0;
  const uint32_t rc = raw(hDev, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  // For the mode query, the default mode 1 is written before the status is checked, so a 6A86
  // answer ends with mode 1 and success.
  if (modeQuery) *out = 1;
  if (modeQuery && sw == 0x6A86) return 0;
  // Otherwise exactly le bytes are copied; for the mode query this overwrites the default with the
  // byte the key returned.
  if (sw != 0x9000 || len < le) return kStatusWord;
  std::memcpy(out, ans, le);
  return 0;
}

// Example: 0x63C2 sets *retry to 2 and gives COS_ERR_PIN_WRONG, while 0x63C0 or 0x6983 set it to 0
// and give COS_ERR_PIN_BLOCKED. Any other status except 9000 leaves *retry untouched and gives
// kStatusWord.
uint32_t pinStatus(uint32_t sw, uint32_t* retry) {
  if (sw == 0x9000) return 0;
  if ((sw & 0xFFF0) == 0x63C0) {
    *retry = sw & 0x0F;
    return *retry ? COS_ERR_PIN_WRONG : COS_ERR_PIN_BLOCKED;
  }
  if (sw == 0x6983) {
    *retry = 0;
    return COS_ERR_PIN_BLOCKED;
  }
  return kStatusWord;
}

uint32_t sendPin(void* hDev, const cosapi::Apdu& cmd, uint32_t* retry) {
  uint8_t ans[kAnswer];
  uint32_t len = 0, sw = 0;
  const uint32_t rc = raw(hDev, cmd, ans, &len, &sw);
  return rc ? rc : pinStatus(sw, retry);
}

// The start of every PIN exchange: SELECT MF, challenge, verify mode.
uint32_t opening(void* hDev, uint8_t r[kBlock], uint8_t* mode) {
  // Each step runs only if the one before it succeeded. The challenge is fetched after the select
  // because r feeds the key or block of the following VERIFY or CHANGE.
  uint32_t rc = SelectMF(hDev);
  if (rc == 0) rc = challenge(hDev, r);
  if (rc == 0) rc = getData(hDev, 0x16, 1, mode, true);
  return rc;
}

// The first 16 bytes of SHA-1(value || r).
void sessionKey(const uint8_t value[kPinValueLen], const uint8_t r[kBlock], uint8_t key[16]) {
  // Example: a 6-byte value and the 8-byte r give a 14-byte input, and of the 20-byte digest only
  // bytes 0 to 15 become the key.
  uint8_t in[kPinValueLen + kBlock], h[SHA_DIGEST_LENGTH];
  std::memcpy(in, value, kPinValueLen);
  std::memcpy(in + kPinValueLen, r, kBlock);
  SHA1(in, sizeof in, h);
  std::memcpy(key, h, 16);
  OPENSSL_cleanse(in, sizeof in);
  OPENSSL_cleanse(h, sizeof h);
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES, padding method 2, zero IV: the
// first 4 bytes of the MAC of n bytes (a multiple of 8) under k1 || k2.
uint32_t retailMac(const uint8_t key[16], const uint8_t* data, size_t n, uint8_t mac[4]) {
  uint8_t h[kBlock] = {}, t[kBlock];
  static const uint8_t kPad[kBlock] = {0x80, 0, 0, 0, 0, 0, 0, 0};
  uint32_t rc = 0;
  // Chains the n data bytes in CBC under the first 8 key bytes, then one more block, the pad 80 00
  // … 00, because off also takes the value n itself; for n = 16 that makes three encryptions, at
  // off 0, 8 and 16.
  for (size_t off = 0; off <= n && rc == 0; off += kBlock) {
    const uint8_t* b = off < n ? data + off : kPad;
    for (size_t i = 0; i < kBlock; ++i) t[i] = static_cast<uint8_t>(h[i] ^ b[i]);
    rc = DESCryptECB(t, kBlock, key, 8, kEncrypt, h);
  }
  // The last chained block is then decrypted under the second key half and encrypted again under
  // the first.
  if (rc == 0) rc = DESCryptECB(h, kBlock, key + 8, 8, kDecrypt, t);
  if (rc == 0) rc = DESCryptECB(t, kBlock, key, 8, kEncrypt, h);
  // Only 4 bytes of the final block are kept. On a DES error the bytes are still copied, but the
  // caller receives the nonzero rc.
  std::memcpy(mac, h, 4);
  OPENSSL_cleanse(h, sizeof h);
  OPENSSL_cleanse(t, sizeof t);
  return rc;
}

// Clears a buffer of secrets when it goes.
struct Wipe {
  void* p;
  size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

uint32_t SelectMF(void* hDev) {
  static const uint8_t kMF[2] = {0x3F, 0x00};
  cosapi::Apdu cmd(0x00, 0xA4, 0x00, 0x00, 2);
  cmd.withData(kMF, 2);
  uint8_t ans[kAnswer];
  uint32_t len = 0, sw = 0;
  const uint32_t rc = raw(hDev, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  // A 61xx status counts as success along with 9000; 6A81 maps to COS_ERR_MF_NOT_FOUND.
  if (sw == 0x9000 || (sw & 0xFF00) == 0x6100) return 0;
  return sw == 0x6A81 ? COS_ERR_MF_NOT_FOUND : kStatusWord;
}

uint32_t VerifyValue(void* hDev, uint8_t keyId, const uint8_t value[kPinValueLen], uint32_t* retry) {
  uint8_t r[kBlock], mode = 1, key[16], block[kBlock], c[kBlock];
  Wipe w1{key, sizeof key}, w2{block, sizeof block};
  uint32_t rc = opening(hDev, r, &mode);
  if (rc != 0) return rc;
  // Modes 2 and 3: the 16-byte key is r followed by the 8 bytes GET DATA returns for p2 01, and
  // the block is the 6-byte value padded with 80 00.
  if (mode == 2 || mode == 3) {
    std::memcpy(key, r, kBlock);
    rc = getData(hDev, 0x01, kBlock, key + kBlock, false);
    if (rc != 0) return rc;
    std::memcpy(block, value, kPinValueLen);
    block[6] = 0x80;
    block[7] = 0x00;
    rc = DESCryptECB(block, kBlock, key, 16, kEncrypt, c);
    if (rc != 0) return rc;
    // CLA 84 sends the enciphered block, and P2 carries the key id.
    cosapi::Apdu cmd(0x84, 0x20, 0x00, keyId, kBlock);
    cmd.withData(c, kBlock);
    return sendPin(hDev, cmd, retry);
  }
  if (mode == 4) {
    // Mode 4 sends no PIN bytes. The challenge, enciphered under the first 16 bytes of SHA-1(value
    // || r), proves the value, and P1 is 02.
    sessionKey(value, r, key);
    rc = DESCryptECB(r, kBlock, key, 16, kEncrypt, c);
    if (rc != 0) return rc;
    cosapi::Apdu cmd(0x84, 0x20, 0x02, keyId, kBlock);
    cmd.withData(c, kBlock);
    return sendPin(hDev, cmd, retry);
  }
  // Any other mode, including the default 1, sends the 6 value bytes in clear.
  cosapi::Apdu cmd(0x00, 0x20, 0x00, keyId, kPinValueLen);
  cmd.withData(value, kPinValueLen);
  return sendPin(hDev, cmd, retry);
}

uint32_t ChangeValue(void* hDev, uint8_t keyId, const uint8_t oldValue[kPinValueLen],
                     const uint8_t newValue[kPinValueLen], uint32_t* retry) {
  uint8_t r[kBlock], mode = 1, key[16], data[2 * kBlock + 4], block[kBlock];
  Wipe w1{key, sizeof key}, w2{block, sizeof block};
  uint32_t rc = opening(hDev, r, &mode);
  if (rc != 0) return rc;
  // Mode 4: the 20-byte data is E(r), E(block) and a 4-byte MAC over those 16 bytes, all under the
  // session key derived from the old value. The block holds the length 6, the new value and a zero
  // byte.
  if (mode == 4) {
    sessionKey(oldValue, r, key);
    block[0] = kPinValueLen;
    std::memcpy(block + 1, newValue, kPinValueLen);
    block[7] = 0;
    rc = DESCryptECB(r, kBlock, key, 16, kEncrypt, data);
    if (rc == 0) rc = DESCryptECB(block, kBlock, key, 16, kEncrypt, data + kBlock);
    if (rc == 0) rc = retailMac(key, data, 2 * kBlock, data + 2 * kBlock);
    if (rc != 0) return rc;
    cosapi::Apdu cmd(0x80, 0x5E, 0x02, keyId, sizeof data);
    cmd.withData(data, sizeof data);
    return sendPin(hDev, cmd, retry);
  }
  // Other modes send old value, FF and new value in clear, 6 + 1 + 6 = 13 bytes, with P1 01.
  cosapi::Apdu cmd(0x80, 0x5E, 0x01, keyId, 2 * kPinValueLen + 1);
  cmd.lc(2 * kPinValueLen + 1);
  cmd.put(oldValue, kPinValueLen);
  cmd.put(0xFF);
  cmd.put(newValue, kPinValueLen);
  return sendPin(hDev, cmd, retry);
}

uint32_t WriteKey(void* hDev, const uint8_t head[6], const uint8_t* value, uint32_t len) {
  return MRC_WriteKey(hDev, head, value, len);
}

uint32_t WritePinKey(void* hDev, uint8_t keyId, uint8_t limit, const uint8_t value[kPinValueLen]) {
  const uint8_t kind = keyId == kUserPinId ? 0x01 : 0x03;
  // The limit nibble fills both halves of the fourth header byte, so limit 10 gives 0xAA. A limit
  // above 15 loses its high bits, so 16 gives 0.
  const uint8_t head[6] = {keyId, 0x8A, kind, static_cast<uint8_t>((limit & 0x0F) * 0x11), 0x0F, 0x3F};
  return WriteKey(hDev, head, value, kPinValueLen);
}

uint32_t ReadRetryLimit(void* hDev, uint32_t index, uint32_t* limit) {
  uint32_t rc = MRC_SelMF(hDev);
  if (rc == 0) rc = MRC_SelEF(hDev, kLimitsEF);
  uint8_t buf[kLimitsLen] = {};
  uint32_t got = 0;
  if (rc == 0) rc = MRC_ReadEF(hDev, 0, kLimitsLen, buf, &got);
  if (rc != 0) return rc;
  // A read shorter than the 64-byte file gives kShortRead. A byte of 0 or above 15 at index gives
  // kLimitBad and leaves *limit unchanged.
  if (got < kLimitsLen) return kShortRead;
  if (buf[index] == 0 || buf[index] > 15) return kLimitBad;
  *limit = buf[index];
  return 0;
}

uint32_t WriteChangeFlags(void* hDev, uint32_t flags) {
  uint32_t rc = MRC_SelDF(hDev, kFlagsDF, nullptr, 0);
  if (rc == 0) rc = MRC_SelEF(hDev, kFlagsEF);
  // Byte 0 records the user flag and byte 1 the SO flag, each as 0 or 1; flags 0x10001, for
  // example, write {1, 1}.
  const uint8_t bytes[2] = {static_cast<uint8_t>(flags & kFlagUser ? 1 : 0), static_cast<uint8_t>(flags & kFlagSO ? 1 : 0)};
  uint32_t n = sizeof bytes;
  if (rc == 0) rc = MRC_WriteEF(hDev, 0, bytes, &n);
  return rc;
}

uint32_t ReadChangeFlags(void* hDev, uint32_t* flags) {
  uint32_t rc = MRC_SelDF(hDev, kFlagsDF, nullptr, 0);
  if (rc == 0) rc = MRC_SelEF(hDev, kFlagsEF);
  bool created = false;
  // A missing EF is created and seeded with the user flag only. created then keeps the user bit in
  // the result whatever the read-back byte says.
  if (rc == COS_ERR_EF_NOT_FOUND) {
    rc = MRC_CreateEF(hDev, kFlagsEF, 0, 0x0F0F, kFlagsLen);
    if (rc == 0) rc = WriteChangeFlags(hDev, kFlagUser);
    created = rc == 0;
  }
  // The DF and EF are selected again, so the read runs the same way whether or not the create path
  // changed the current file.
  if (rc == 0) rc = MRC_SelDF(hDev, kFlagsDF, nullptr, 0);
  if (rc == 0) rc = MRC_SelEF(hDev, kFlagsEF);
  uint8_t bytes[2] = {};
  uint32_t got = 0;
  // Only bytes equal to 1 count: {0, 1} gives 0x10000, and {2, 0} gives 0.
  if (rc == 0) rc = MRC_ReadEF(hDev, 0, sizeof bytes, bytes, &got);
  if (rc != 0) return rc;
  *flags = (created ? kFlagUser : 0) | (bytes[0] == 1 ? kFlagUser : 0) | (bytes[1] == 1 ? kFlagSO : 0);
  return 0;
}

uint32_t ResetSOPin(KXCardContext* hCard) {
  uint32_t rc = CheckHandle(hCard);
  if (rc != 0) return rc;
  // Both texts come from the settings store, and each is turned into a 6-byte value the same way a
  // typed PIN would be.
  const zvsecret::SecretBuffer reset15 = corvant::Secret("so_reset_text", 15);
  const zvsecret::SecretBuffer so = corvant::Secret("so_pin");
  uint8_t reset[kPinValueLen], value[kPinValueLen];
  Wipe w1{reset, sizeof reset}, w2{value, sizeof value};
  rc = DerivePinValue(reset15.data(), reset15.size(), reset);
  if (rc == 0) rc = DerivePinValue(so.data(), so.size(), value);
  if (rc == 0) rc = MRC_SelMF(hCard->hDev);
  uint32_t retry = 0, limit = 0;
  // The reset key must verify before the SO key is rewritten. The rewritten SO key keeps the SO
  // limit stored at byte 3 of EF 6F08.
  if (rc == 0) rc = VerifyValue(hCard->hDev, kResetKeyId, reset, &retry);
  if (rc == 0) rc = ReadRetryLimit(hCard->hDev, kSOLimitByte, &limit);
  if (rc == 0) rc = WritePinKey(hCard->hDev, kSOPinId, static_cast<uint8_t>(limit), value);
  return rc;
}

}  // namespace kx
