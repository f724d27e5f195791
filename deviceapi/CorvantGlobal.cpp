// Shared helpers of the device API: the transport table, the secret settings,
// serial texts and the PIN-value derivation.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "CorvantCore.h"
#include "zvplat/hex.h"
#include "zvplat/settings.h"

namespace kx {

namespace {

// CORVANT_SETTINGS, secret entries (read only from an owner-only file):
//   dev_auth_key        the device-authentication key the format installs (16 characters)
//   so_pin              the built-in SO PIN of the retry-limit change and the SO reset
//   so_reset_text       text of the hidden SO-reset key (its first 15 characters count)
//   key3d_text          text of the format's key 3D
//   diversify_constant  24 hex digits after the product code in the device key's master key
//   sign_bd_pin         the user PIN that KXRSASignBD verifies before the confirmed signature
const zvplat::Settings& secrets() {
  static const zvplat::Settings s("CORVANT_SETTINGS", {
                                                          {"dev_auth_key", "1234567812345678", true},
                                                          {"so_pin", "583920", true},
                                                          {"so_reset_text", "VorsanKeyResetCode20", true},
                                                          {"key3d_text", "VorsanKey3D", true},
                                                          {"diversify_constant", "5653434B4559444956455253", true},
                                                          {"sign_bd_pin", "583920", true},
                                                      });
  return s;
}

}  // namespace

uint32_t Unexpected(const char* func) {
  ZVLOG(zvlog::E, kShortBuffer, "%s: unexpected failure (out of memory)", func);
  return kShortBuffer;
}

const CosTransport& Dm() { return cosapi::Transport(); }

SecretText::~SecretText() {
  if (!s_.empty()) OPENSSL_cleanse(&s_[0], s_.size());
}

SecretText Secret(const char* key) { return SecretText(secrets().get(key)); }

std::string SerialText(const uint8_t serial[kSerialLen]) { return zvplat::hex(serial, kSerialLen); }

uint32_t GiveBytes(void* out, uint32_t* outLen, const void* src, uint32_t needed) {
  const uint32_t room = *outLen;
  *outLen = needed;
  if (!out) return 0;
  if (room < needed) return kShortBuffer;
  std::memcpy(out, src, needed);
  return 0;
}

size_t BoundedLen(const char* text, size_t max) { return text ? strnlen(text, max + 1) : 0; }

uint32_t OwnApdu(void* dev, const uint8_t* cmd, size_t len, bool mapRefused, uint8_t* ans, uint32_t* ansLen) {
  if (ans && !ansLen) return kBadParameter;
  uint8_t scratch[258];
  uint8_t* const into = ans ? ans : scratch;
  int32_t got = ans ? static_cast<int32_t>(std::min<uint32_t>(*ansLen, 0x10000)) : int32_t{sizeof scratch};
  int32_t sw = 0;
  const uint32_t rc = Call(Dm().DMTransmit, dev, cmd, static_cast<int32_t>(len), into, &got, &sw);
  if (!ans) OPENSSL_cleanse(scratch, sizeof scratch);
  if (rc != 0) return rc;
  if (sw != 0x9000) return mapRefused && sw == 0x6982 ? kApduRefused : kApduFailed;
  if (ansLen) *ansLen = got < 0 ? 0 : static_cast<uint32_t>(got);
  return 0;
}

uint32_t DerivePinValue(const char* text, size_t len, uint8_t out[kPinValueLen]) {
  if (!text || !out) return kBadParameter;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(text, len, d, &dlen, EVP_md5(), nullptr) != 1) return kBadParameter;
  size_t got = 0;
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
