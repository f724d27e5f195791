// Stored form of configuration values: AES-128-ECB with PKCS#7 padding under
// the "config_key" setting, then base64 (standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkry {

// A profile value is read with a 260-character buffer; a stored text must stay
// below that, which allows at most 191 plaintext bytes (192 of ciphertext).
constexpr size_t kProfileBuffer = 260;
constexpr size_t kMaxPlainValue = 191;

// Enciphers a value to its stored text. 0; 87 when the text would not stay
// below 260 characters; 1610 when the key setting is not 16 bytes.
uint32_t encodeStoredValue(const uint8_t* data, size_t len, std::string& text);
// Decodes and deciphers a stored text. 0; 13 (invalid data) when the
// ciphertext is not whole blocks or its padding is wrong; 1610 for a bad key
// setting. plain is left empty on failure.
uint32_t decodeStoredValue(std::string_view text, std::vector<uint8_t>& plain);

// Wipes a buffer that held plaintext or key bytes.
void wipe(std::string& s);
void wipe(std::vector<uint8_t>& v);

}  // namespace linkry
