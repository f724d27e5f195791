// Cipher and signature flows of the card commands against the simulated key,
// shared by the in-process suites and the suite that goes through pcscd:
// results compared with OpenSSL's.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <vector>

#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CosAPI/CosSM2Fun.h"
#include "CosAPI/CosSymFun.h"
#include "scripted_card.h"

namespace flows {

using testcard::Hex;
using testcard::Pattern;

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

// OpenSSL without padding.
inline std::vector<uint8_t> Ossl(const EVP_CIPHER* c, const std::vector<uint8_t>& key, const uint8_t* iv,
                          const std::vector<uint8_t>& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0, fin = 0;
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

// OpenSSL's side of the checks.
inline EVP_PKEY* PublicKey(const std::vector<uint8_t>& pub) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return key;
}

inline std::vector<uint8_t> Sm3Of(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> d(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}

inline bool OpenSslVerifies(EVP_PKEY* key, const std::vector<uint8_t>& e, const std::vector<uint8_t>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

// OpenSSL's ciphertext (SEQUENCE x, y, C3, C2) in the key's form 04 x y C2 C3.
inline std::vector<uint8_t> OpenSslEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& m) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t n = 0;
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_encrypt(ctx, nullptr, &n, m.data(), m.size());
  std::vector<uint8_t> der(n);
  EVP_PKEY_encrypt(ctx, der.data(), &n, m.data(), m.size());
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(n));
  std::vector<uint8_t> c{0x04};
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    std::vector<uint8_t> b(32);
    BN_bn2binpad(v, b.data(), 32);
    BN_free(v);
    c = Cat(c, b);
  }
  for (int i : {3, 2}) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
    c.insert(c.end(), ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return c;
}

// DF 6F04 with a pair of SM2 key files, a new pair in them; its public key.
inline std::vector<uint8_t> NewSm2Pair(void* h) {
  EXPECT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  EXPECT_EQ(0u, MRC_CreateDF(h, 0x6F04, nullptr, 0, 0x0F0F));
  EXPECT_EQ(0u, MRC_SelDF(h, 0x6F04, nullptr, 0));
  EXPECT_EQ(0u, MRC_CreateEF(h, 0x7F30, 0x10, 0x0F0F, 36));
  EXPECT_EQ(0u, MRC_CreateEF(h, 0x7F40, 0x0A, 0x0F0F, 68));
  EXPECT_EQ(0u, MRC_GenSM2Key(h, 0x7F40, 0x7F30));
  std::vector<uint8_t> file(68);
  uint32_t got = 0;
  EXPECT_EQ(0u, MRC_SelEF(h, 0x7F40));
  EXPECT_EQ(0u, MRC_ReadEF(h, 0, 68, file.data(), &got));
  file.resize(65);
  return file;
}

// Signatures of the key verify in OpenSSL, OpenSSL's ciphertexts decrypt on
// the key, and the key's own ciphertexts round-trip.
inline void Sm2MeetsOpenSsl(void* h) {
  const auto pub = NewSm2Pair(h);
  if (::testing::Test::HasFailure()) return;
  EVP_PKEY* ossl = PublicKey(pub);
  ASSERT_NE(nullptr, ossl);
  const auto e = Sm3Of(Hex("61 62 63"));
  std::vector<uint8_t> rs(64);
  uint32_t len = 64;
  ASSERT_EQ(0u, MRC_SM2Singnature(h, 0x7F30, e.data(), 32, rs.data(), &len));
  ASSERT_EQ(64u, len);
  EXPECT_TRUE(OpenSslVerifies(ossl, e, rs));
  EXPECT_EQ(0u, MRC_SM2VerifySignature(h, 0x7F40, e.data(), 32, rs.data(), 64));
  rs[40] ^= 1;
  EXPECT_FALSE(OpenSslVerifies(ossl, e, rs));
  EXPECT_EQ(COS_ERR_VERIFY_SIGNATURE, MRC_SM2VerifySignature(h, 0x7F40, e.data(), 32, rs.data(), 64));

  // OpenSSL's ciphertext decrypts on the key; the key's own round-trips.
  for (size_t n : {1u, 16u, 256u}) {
    const auto m = Pattern(n, 7);
    const auto c = OpenSslEncrypt(ossl, m);
    ASSERT_EQ(n + 97, c.size());
    std::vector<uint8_t> back(512);
    len = 512;
    ASSERT_EQ(0u, MRC_SM2Dec(h, 0x7F30, c.data(), static_cast<uint32_t>(c.size()), back.data(), &len)) << n;
    EXPECT_EQ(m, std::vector<uint8_t>(back.begin(), back.begin() + len));
    std::vector<uint8_t> mine(512);
    len = 512;
    ASSERT_EQ(0u, MRC_SM2Enc(h, 0x7F40, m.data(), static_cast<uint32_t>(n), mine.data(), &len));
    ASSERT_EQ(n + 97, len);
    uint32_t backLen = 512;
    ASSERT_EQ(0u, MRC_SM2Dec(h, 0x7F30, mine.data(), len, back.data(), &backLen));
    EXPECT_EQ(m, std::vector<uint8_t>(back.begin(), back.begin() + backLen));
  }
  EVP_PKEY_free(ossl);
}

// SM4 in every form the key offers equals OpenSSL's; chunked CBC equals
// CBC over the whole input.
inline void Sm4EqualsOpenSsl(void* h) {
  const auto k = Pattern(16, 11), iv = Pattern(16, 12), in = Pattern(4960);
  ASSERT_EQ(0u, MRC_SM4ImportKey(h, k.data(), 16));
  std::vector<uint8_t> out(4960), back(4960);
  uint32_t len = 0;
  ASSERT_EQ(0u, MRC_SM4Enc(h, 0, 1, nullptr, in.data(), 480, out.data(), &len));
  EXPECT_EQ(Ossl(EVP_sm4_ecb(), k, nullptr, Slice(in, 0, 480), true), Slice(out, 0, 480));
  ASSERT_EQ(0u, MRC_SM4Dec(h, 0, 1, nullptr, out.data(), 480, back.data(), &len));
  EXPECT_EQ(Slice(in, 0, 480), Slice(back, 0, 480));
  // CBC over three chunks equals OpenSSL's CBC over the whole input, with
  // and without an IV.
  const std::vector<uint8_t> zero(16, 0);
  for (const uint8_t* v : {iv.data(), static_cast<const uint8_t*>(nullptr)}) {
    ASSERT_EQ(0u, MRC_SM4EncCBC(h, 0, 0, nullptr, 0, v, v ? 16 : 0, in.data(), 4960, out.data(), &len));
    EXPECT_EQ(4960u, len);
    EXPECT_EQ(Ossl(EVP_sm4_cbc(), k, v ? v : zero.data(), in, true), out);
    ASSERT_EQ(0u, MRC_SM4DecCBC(h, 0, 0, nullptr, 0, v, v ? 16 : 0, out.data(), 4960, back.data(), &len));
    EXPECT_EQ(in, back);
  }
  ASSERT_EQ(0u, MRC_SM4EncEx(h, 0, nullptr, 0, in.data(), 4096 + 32, out.data(), &len));
  EXPECT_EQ(Ossl(EVP_sm4_ecb(), k, nullptr, Slice(in, 0, 4128), true), Slice(out, 0, 4128));
  // OFB: 200 bytes in segments equal OpenSSL's OFB; so does 16 bytes.
  for (uint32_t n : {200u, 16u}) {
    ASSERT_EQ(0u, MRC_SM4OFBEnc(h, 0, 1, 1, iv.data(), in.data(), n, out.data(), &len));
    EXPECT_EQ(n, len);
    EXPECT_EQ(Ossl(EVP_sm4_ofb(), k, iv.data(), Slice(in, 0, n), true), Slice(out, 0, n)) << n;
  }
  // Diversified ECB uses SM4 of the diversification data under the key.
  const auto div = Pattern(16, 13);
  const auto derived = Ossl(EVP_sm4_ecb(), k, nullptr, div, true);
  ASSERT_EQ(0u, MRC_SM4EncEx(h, 0, div.data(), 16, in.data(), 64, out.data(), &len));
  EXPECT_EQ(Ossl(EVP_sm4_ecb(), derived, nullptr, Slice(in, 0, 64), true), Slice(out, 0, 64));
  // A length that is not whole blocks is refused by the key.
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM4Enc(h, 0, 1, nullptr, in.data(), 17, out.data(), &len));
}

// 3DES with the key written as key 01 equals OpenSSL's two-key 3DES.
inline void TripleDesEqualsOpenSsl(void* h) {
  const auto k = Pattern(16, 21), iv = Pattern(8, 22), in = Pattern(240);
  const auto head = Hex("01 0C 00 33 0F 0F");
  ASSERT_EQ(0u, MRC_WriteKey(h, head.data(), k.data(), 16));
  auto k3 = Cat(k, Slice(k, 0, 8));
  std::vector<uint8_t> out(240), back(240);
  uint32_t len = 0;
  ASSERT_EQ(0u, MRC_3DESEnc(h, 1, 1, nullptr, in.data(), 240, out.data(), &len));
  EXPECT_EQ(Ossl(EVP_des_ede3_ecb(), k3, nullptr, in, true), out);
  ASSERT_EQ(0u, MRC_3DESDec(h, 1, 1, nullptr, out.data(), 240, back.data(), &len));
  EXPECT_EQ(in, back);
  ASSERT_EQ(0u, MRC_3DESEnc(h, 1, 2, iv.data(), in.data(), 240, out.data(), &len));
  EXPECT_EQ(Ossl(EVP_des_ede3_cbc(), k3, iv.data(), in, true), out);
  ASSERT_EQ(0u, MRC_3DESDec(h, 1, 2, iv.data(), out.data(), 240, back.data(), &len));
  EXPECT_EQ(in, back);
}

}  // namespace flows
