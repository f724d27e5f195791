/*
 * Picks a cipher chunk size from the key's reported buffer length and runs ECB over the input one
 * chunk per 90-class command. Each answer is checked, and its bytes are copied into out at the
 * chunk's offset.
 */
#include "CosCipher.h"

#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosLog.h"

namespace cosapi {

namespace {
constexpr uint32_t kSmallChunk = 224, kLargeChunk = 2016;
}  // namespace

uint32_t CipherChunk(void* hCard, uint32_t* chunk) {
  uint32_t bufLen = 0;
  uint32_t rc = GetCosBufLen(hCard, &bufLen);
  if (rc != 0) return rc;
  *chunk = bufLen < kLargeChunk ? kSmallChunk : kLargeChunk;
  return 0;
}

uint32_t EcbChunks(void* hCard, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t chunk, const uint8_t* in, uint32_t len,
                   uint8_t* out, uint32_t* done) {
  Bytes ans(kCipherAnswer);
  if (!ans.zeros(kCipherAnswer)) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  for (uint32_t at = 0; at < len;) {
    // The last chunk is the remainder: len 500 with chunk 224 is sent as 224, 224 and 52.
    const uint32_t n = len - at < chunk ? len - at : chunk;
    Apdu cmd(0x90, ins, p1, p2, n);
    cmd.lcFit(n);
    cmd.put(in + at, n);
    uint32_t ansLen = kCipherAnswer, sw = 0;
    uint32_t rc = ExchangeData(hCard, cmd, ans.data(), &ansLen, &sw, n);
    if (rc != 0) return COS_FAIL(rc);
    if (sw != 0x9000 || ansLen != n) {
      ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwCosState = 0x%0X (answer %u of %u bytes)", sw, ansLen, n);
      return COS_ERR_STATUS_WORD;
    }
    std::memcpy(out + at, ans.data(), n);
    at += n;
    *done = at;
  }
  return 0;
}

}  // namespace cosapi
