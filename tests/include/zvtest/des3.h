// Two-key triple DES in ECB with OpenSSL, for expected cryptograms in tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace zvtest {

inline std::vector<uint8_t> Des3Ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& blocks) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(blocks.size() + 8);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace zvtest
