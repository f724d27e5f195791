/*
 * Reads the device API's settings from one table of built-in defaults and the file named by
 * CORVANT_SETTINGS, and hands each entry out through a small accessor. The entries that choose
 * code to load go through CodeSetting, which logs any refusal that the settings reader reports.
 * Secret entries are copied into a SecretBuffer, and the plain std::string copy is cleansed on the
 * way out. The table's third field is true on exactly the entries that the header lists as secret.
 * The fourth field is true on exactly the two entries that CodeSetting reads.
 */
#include "CorvantSettings.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "CosAPI/CosTransport.h"
#include "zvlog.h"
#include "zvplat/settings.h"

namespace corvant {

namespace {

// A function-local static is built once, on first use, and C++ makes that first construction
// thread-safe; every accessor below reads this same instance.
const zvplat::Settings& settings() {
  static const zvplat::Settings s("CORVANT_SETTINGS", {
                                                          {"65530", "libLinkry.so", false, true},
                                                          {"system_dir", "/usr/lib", false, true},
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

// The transport's file name and system_dir choose code to load, so they are
// taken only from a file of this user or root that group and others may not
// write; a refusal is logged and the default used.
std::string CodeSetting(const char* key) {
  std::string refused;
  // An empty refused means the value was accepted, so nothing is logged.
  std::string v = settings().get(key, &refused);
  if (!refused.empty()) ZVLOG(zvlog::E, cosapi::kTransportNotBound, "%s", refused.c_str());
  return v;
}

}  // namespace

std::string TransportFileName() { return CodeSetting("65530"); }

std::string SystemDir() { return CodeSetting("system_dir"); }

std::string GlyphFileSetting() { return settings().get("glyph_file"); }

std::string CertStoreDirSetting() { return settings().get("cert_store_dir"); }

zvsecret::SecretBuffer Secret(const char* key, size_t maxLen) {
  // Wiped owns the plain copy, so its destructor cleanses the characters on every exit, including
  // when building the SecretBuffer throws.
  struct Wiped {
    std::string text;
    ~Wiped() {
      if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
  } value{settings().get(key)};
  // maxLen caps the copy: a 20-character so_reset_text read with maxLen 15 gives n 15 and a
  // 16-byte buffer, one byte more than is copied.
  const size_t n = std::min(value.text.size(), maxLen);
  zvsecret::SecretBuffer out(n + 1);
  out.assign(value.text.data(), n);
  return out;
}

}  // namespace corvant
