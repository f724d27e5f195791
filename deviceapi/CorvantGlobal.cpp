// Shared helpers of the device API: the transport table, the device API's own
// commands, serial texts and the PIN-value derivation.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "CorvantCore.h"
#include "CosAPI/CosBaseFun.h"
#include "zvplat/hex.h"

namespace kx {

uint32_t Unexpected(const char* func) {
  ZVLOG(zvlog::E, kShortBuffer, "%s: unexpected failure (out of memory)", func);
  return kShortBuffer;
}

const CosTransport& Dm() { return cosapi::Transport(); }

std::string SerialText(const uint8_t serial[kSerialLen]) { return zvplat::hex(serial, kSerialLen); }

// Reports the length first: *outLen always becomes needed. A null out only reports the length.
// With room 16 and needed 20, nothing is copied and kShortBuffer is returned.
uint32_t GiveBytes(void* out, uint32_t* outLen, const void* src, uint32_t needed) {
  const uint32_t room = *outLen;
  *outLen = needed;
  if (!out) return 0;
  if (room < needed) return kShortBuffer;
  std::memcpy(out, src, needed);
  return 0;
}

// Counts up to max+1 characters, so a result above max tells the caller the text is too long
// without reading beyond max+1 bytes. A null text gives 0.
size_t BoundedLen(const char* text, size_t max) { return text ? strnlen(text, max + 1) : 0; }

uint32_t Command(void* dev, const cosapi::Apdu& cmd, bool mapRefused) {
  // With mapRefused, status 0x6982 gives kApduRefused. In both cases 0x9000 gives 0 and any other
  // status gives kApduFailed.
  return mapRefused ? cosapi::SimpleCommand(dev, cmd, {cosapi::Sw(0x9000, 0), cosapi::Sw(0x6982, kApduRefused)},
                                            kApduFailed)
                    : cosapi::SimpleCommand(dev, cmd, {cosapi::Sw(0x9000, 0)}, kApduFailed);
}

uint32_t DerivePinValue(const char* text, size_t len, uint8_t out[kPinValueLen]) {
  if (!text || !out) return kBadParameter;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(text, len, d, &dlen, EVP_md5(), nullptr) != 1) return kBadParameter;
  size_t got = 0;
  // Keeps only digest bytes whose two nibbles are both 0-9, so 0x47 is kept and 0x4A is dropped.
  // When a digest runs out before kPinValueLen bytes are kept, that digest is hashed again and
  // scanning goes on in the new one.
  while (got < kPinValueLen) {
    for (unsigned int i = 0; i < dlen && got < kPinValueLen; ++i)
      if ((d[i] >> 4) <= 9 && (d[i] & 0x0F) <= 9) out[got++] = d[i];
    if (got < kPinValueLen) {
      unsigned char next[EVP_MAX_MD_SIZE];
      unsigned int nlen = 0;
      if (EVP_Digest(d, dlen, next, &nlen, EVP_md5(), nullptr) != 1) {
        OPENSSL_cleanse(d, sizeof d);
        return kBadParameter;
      }
      std::memcpy(d, next, nlen);
      OPENSSL_cleanse(next, sizeof next);
      dlen = nlen;
    }
  }
  OPENSSL_cleanse(d, sizeof d);
  return 0;
}

}  // namespace kx
