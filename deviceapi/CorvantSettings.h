// Settings of the device API, all read here from built-in defaults and the
// file named by CORVANT_SETTINGS:
//   65530               file name of the transport library (default "libLinkry.so")
//   system_dir          folder searched for the transport and the glyph file
//                       after this library's own (default /usr/lib)
//   glyph_file          the glyph data file of KXWriteCharacter, an absolute
//                       path (default "KGF.dll" in system_dir)
//   cert_store_dir      folder of the certificate store (empty: the store's
//                       own default)
// Secret entries, taken from the file only while it is owner-only and never
// logged:
//   dev_auth_key        the device-authentication key the format installs (16 characters)
//   so_pin              the built-in SO PIN of the retry-limit change and the SO reset
//   so_reset_text       text of the hidden SO-reset key (its first 15 characters count)
//   key3d_text          text of the format's key 3D
//   diversify_constant  24 hex digits after the product code in the device key's master key
//   sign_bd_pin         the user PIN that KXRSASignBD verifies before the confirmed signature
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvsecret.h"

namespace corvant {

std::string TransportFileName();
std::string SystemDir();
std::string GlyphFileSetting();
std::string CertStoreDirSetting();

// A secret entry as text (at most maxLen characters of it), in the secret
// buffer.
zvsecret::SecretBuffer Secret(const char* key, size_t maxLen = SIZE_MAX);

}  // namespace corvant
