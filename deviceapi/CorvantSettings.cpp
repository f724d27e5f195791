#include "CorvantSettings.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "zvplat/settings.h"

namespace corvant {

namespace {

const zvplat::Settings& settings() {
  static const zvplat::Settings s("CORVANT_SETTINGS", {
                                                          {"65530", "libLinkry.so"},
                                                          {"system_dir", "/usr/lib"},
                                                          {"glyph_file", ""},
                                                          {"cert_store_dir", ""},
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

std::string TransportFileName() { return settings().get(65530); }

std::string SystemDir() { return settings().get("system_dir"); }

std::string GlyphFileSetting() { return settings().get("glyph_file"); }

std::string CertStoreDirSetting() { return settings().get("cert_store_dir"); }

zvsecret::SecretBuffer Secret(const char* key, size_t maxLen) {
  struct Wiped {
    std::string text;
    ~Wiped() {
      if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
  } value{settings().get(key)};
  const size_t n = std::min(value.text.size(), maxLen);
  zvsecret::SecretBuffer out(n + 1);
  out.assign(value.text.data(), n);
  return out;
}

}  // namespace corvant
