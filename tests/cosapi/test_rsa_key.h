// An RSA key made by OpenSSL for the tests, its components as fixed-length
// big-endian bytes, and OpenSSL's raw (unpadded) operations with it.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testcard {

class TestRsaKey {
 public:
  explicit TestRsaKey(unsigned bits) : m_(bits / 8) {
    key_ = EVP_RSA_gen(bits);
    if (!key_) throw std::runtime_error("EVP_RSA_gen");
    n = get("n", m_);
    e = get("e", 4);
    d = get("d", m_);
    p = get("rsa-factor1", m_ / 2);
    q = get("rsa-factor2", m_ / 2);
    dp = get("rsa-exponent1", m_ / 2);
    dq = get("rsa-exponent2", m_ / 2);
    qinv = get("rsa-coefficient1", m_ / 2);
  }
  ~TestRsaKey() { EVP_PKEY_free(key_); }
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  // x^e mod n (publicOp) or x^d mod n, x of the modulus length.
  std::vector<uint8_t> raw(const std::vector<uint8_t>& x, bool publicOp) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
    std::vector<uint8_t> out(m_);
    size_t len = out.size();
    bool ok = c && (publicOp ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
              (publicOp ? EVP_PKEY_encrypt(c, out.data(), &len, x.data(), x.size())
                        : EVP_PKEY_decrypt(c, out.data(), &len, x.data(), x.size())) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok) throw std::runtime_error("raw RSA");
    out.resize(len);
    return out;
  }

  // A number below the modulus.
  std::vector<uint8_t> input(uint8_t seed) const {
    std::vector<uint8_t> x(m_);
    for (size_t i = 0; i < m_; ++i) x[i] = static_cast<uint8_t>(i * 13 + seed);
    x[0] = 0x01;
    return x;
  }

  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;

 private:
  std::vector<uint8_t> get(const char* name, size_t len) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key_, name, &v) != 1) throw std::runtime_error(name);
    std::vector<uint8_t> out(len);
    BN_bn2binpad(v, out.data(), static_cast<int>(len));
    BN_clear_free(v);
    return out;
  }
  size_t m_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace testcard
