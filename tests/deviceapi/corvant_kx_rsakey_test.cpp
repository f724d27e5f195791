// RSA pairs in the containers of the simulated key, with OpenSSL as the
// other side: generation, export, imports, the four operations.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "../cosapi/cipher_flows.h"
#include "kx_formatted.h"
#include "simcard/ciphers.h"
#include "simcard/hex.h"

namespace {

using kxtest::Formatted;
using Bytes = std::vector<uint8_t>;

// Result codes the calls below are expected to return; kNoFit comes back both for an oversized
// plaintext and for a ciphertext of the wrong length.
constexpr uint32_t kBad = 87, kNoFit = 0x88000021, kCheck = 0x88000020;

// Repeatable filler where byte i is i*13 + seed + 1, cut to 8 bits, so Pat(3, 1) gives 02 0F 1C
// and each seed gives a different message.
Bytes Pat(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed + 1);
  return v;
}

// Reads one named parameter of an OpenSSL key as minimal big-endian bytes with no leading zeros,
// so the result can be shorter than its field; callers right-align it themselves.
Bytes Bn(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  EVP_PKEY_get_bn_param(k, name, &v);
  Bytes out(static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  BN_free(v);
  return out;
}

// OpenSSL's public operation with a padding (encrypt, or recover from a
// signature).
Bytes Public(EVP_PKEY* k, bool recover, int padding, const Bytes& in) {
  // A fresh context per call; init, padding choice and operation must run in that order, and the
  // chain stops at the first step that does not return 1.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  // 512 bytes covers the output of any key up to 4096 bits; n carries the room in and the written
  // length out.
  Bytes out(512);
  size_t n = out.size();
  const bool ok = (recover ? EVP_PKEY_verify_recover_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  (recover ? EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size())
                           : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  // On failure the result is empty, so a comparison with an expected message fails instead of
  // matching leftover buffer bytes.
  out.resize(ok ? n : 0);
  return out;
}

// Fixture: a logged-in simulated key with one container named R, which every call in these tests
// addresses.
struct RsaKey : Formatted {
  RsaKey() {
    login();
    EXPECT_EQ(0u, X(KXCreateContainer)(h, "R"));
  }
  // The container's public key, through its DER export.
  EVP_PKEY* exported(uint32_t atSpec) {
    // Two-call export: the first call, with a null buffer, only fills len, and the second fills a
    // buffer of exactly that size.
    uint32_t len = 0;
    EXPECT_EQ(0u, X(KXExportRSAPubKey)(h, "R", atSpec, nullptr, &len));
    Bytes der(len);
    EXPECT_EQ(0u, X(KXExportRSAPubKey)(h, "R", atSpec, der.data(), &len));
    // d2i_PublicKey advances the pointer it is given, so a copy is passed; it returns null if the
    // DER does not parse, which callers assert on.
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
  }
  Bytes decrypt(uint32_t atSpec, uint32_t mode, const Bytes& c, uint32_t* rc) {
    // 256 bytes is room for the plaintext of a 2048-bit key; on a nonzero code the output is
    // emptied, so only a successful decrypt can equal an expected message.
    Bytes out(256);
    uint32_t len = 256;
    *rc = X(KXRSADecrypt)(h, "R", atSpec, mode, c.data(), static_cast<uint32_t>(c.size()), out.data(), &len);
    out.resize(*rc ? 0 : len);
    return out;
  }
};

TEST(KxRsaKey, GeneratedPairMeetsOpenSsl) {
  RsaKey k;
  // Generates the pair of slot 1 of container R.
  ASSERT_EQ(0u, X(KXGenRSA)(k.h, "R", 1));
  // After generation file 7F70 under 6F04 holds 146 bytes and byte 8 of record 7F20 reads 1.
  EXPECT_EQ(146u, k.file({0x6F04, 0x7F70}).size());
  EXPECT_EQ(1, k.file({0x6F04, 0x7F20})[8]);
  // A generation the key refuses after the old pair went leaves no claim to it.
  kxtest::RefuseNext(k, 0x80, 0x46, 0x6A80);
  // The refusal answers status 6A80 to the next command of class 80, instruction 46; generation
  // fails and record byte 8 drops back to 0.
  EXPECT_NE(0u, X(KXGenRSA)(k.h, "R", 1));
  EXPECT_EQ(0, k.file({0x6F04, 0x7F20})[8]);
  // A plain retry succeeds, so the refused attempt left nothing that blocks the slot.
  ASSERT_EQ(0u, X(KXGenRSA)(k.h, "R", 1));
  uint32_t none = 0;
  // Slot 2 was never generated, so even the length query fails with 0x88000052.
  EXPECT_EQ(0x88000052u, X(KXExportRSAPubKey)(k.h, "R", 2, nullptr, &none));
  EVP_PKEY* pub = k.exported(1);
  ASSERT_NE(nullptr, pub);

  // Host encryption by length and padding; the key opens it.
  uint8_t out[256];
  uint32_t len = sizeof out;
  const Bytes m118 = Pat(118, 1);
  // A 128-byte modulus leaves 128 - 11 = 117 bytes for a PKCS#1 v1.5 message, so 118 bytes is
  // refused and 117 fits.
  EXPECT_EQ(kNoFit, X(KXRSAEncrypt)(k.h, "R", 1, 1, m118.data(), 118, out, &len));
  // len carries the room in and the length out, so it is reset before each call.
  len = sizeof out;
  ASSERT_EQ(0u, X(KXRSAEncrypt)(k.h, "R", 1, 1, m118.data(), 117, out, &len));
  EXPECT_EQ(128u, len);
  uint32_t rc = 0;
  // The ciphertext is one modulus long, 128 bytes, and decrypting it returns exactly the 117 bytes
  // sent.
  EXPECT_EQ(Bytes(m118.begin(), m118.begin() + 117), k.decrypt(1, 1, Bytes(out, out + 128), &rc));
  EXPECT_EQ(0u, rc);
  // A 127-byte input is one short of the modulus length and is refused with kNoFit.
  k.decrypt(1, 1, Bytes(127, 1), &rc);
  EXPECT_EQ(kNoFit, rc);
  // OpenSSL's OAEP ciphertext opens too.
  const Bytes m = Pat(20, 4);
  // Mode 4 is the one that opens a ciphertext OpenSSL made with RSA_PKCS1_OAEP_PADDING and its
  // default OAEP parameters.
  EXPECT_EQ(m, k.decrypt(1, 4, Public(pub, false, RSA_PKCS1_OAEP_PADDING, m), &rc));

  // Signature: the length question still runs the key; OpenSSL recovers the data.
  len = 0;
  // With a null buffer only len is filled, here with the 128-byte modulus length.
  ASSERT_EQ(0u, X(KXRSASign)(k.h, "R", 1, 1, m.data(), 20, nullptr, &len));
  EXPECT_EQ(128u, len);
  Bytes sig(128);
  ASSERT_EQ(0u, X(KXRSASign)(k.h, "R", 1, 1, m.data(), 20, sig.data(), &len));
  // OpenSSL's PKCS#1 recovery gives back exactly the 20 bytes, so mode 1 pads the data as given
  // and adds no digest wrapper.
  EXPECT_EQ(m, Public(pub, true, RSA_PKCS1_PADDING, sig));
  Bytes back(256);
  len = 256;
  // KXRSAVerify hands back the recovered data and sets len to its length.
  ASSERT_EQ(0u, X(KXRSAVerify)(k.h, "R", 1, 1, sig.data(), 128, back.data(), &len));
  EXPECT_EQ(m, Bytes(back.begin(), back.begin() + len));
  // Zero padding: leading zeros go on the way back.
  len = 256;
  ASSERT_EQ(0u, X(KXRSASign)(k.h, "R", 1, 0, m.data(), 20, sig.data(), &len));
  len = 256;
  ASSERT_EQ(0u, X(KXRSAVerify)(k.h, "R", 1, 0, sig.data(), 128, back.data(), &len));
  EXPECT_EQ(m, Bytes(back.begin(), back.begin() + len));
  // A 100-byte signature, shorter than the modulus, is refused with kBad.
  EXPECT_EQ(kBad, X(KXRSAVerify)(k.h, "R", 1, 1, sig.data(), 100, back.data(), &len));

  zvcsp_rsa_st rec;
  // The record's fields are sized for 2048 bits, so a 1024-bit modulus fills only the last 128 of
  // its 256 bytes, with zeros before it.
  ASSERT_EQ(0u, X(KXExportRSA)(k.h, "R", 1, &rec));
  EXPECT_EQ(1024u, rec.pub.dwbits);
  EXPECT_EQ(Bytes(128, 0), Bytes(rec.pub.byModulus, rec.pub.byModulus + 128));
  EXPECT_EQ(Bn(pub, OSSL_PKEY_PARAM_RSA_N), Bytes(rec.pub.byModulus + 128, rec.pub.byModulus + 256));
  // The public exponent sits big-endian in four bytes.
  EXPECT_EQ(Bytes({0, 1, 0, 1}), Bytes(rec.pub.bypublicExponent, rec.pub.bypublicExponent + 4));
  EVP_PKEY_free(pub);
}

TEST(KxRsaKey, ImportsWriteTheKeyFilesByteExact) {
  RsaKey k;
  // A fresh 1024-bit pair from OpenSSL, imported as DER into slot 2.
  EVP_PKEY* small = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  unsigned char* der = nullptr;
  // i2d_PrivateKey allocates der when it is null, so it is freed with OPENSSL_free after the
  // import.
  const int derLen = i2d_PrivateKey(small, &der);
  ASSERT_EQ(0u, X(KXImportRSA)(k.h, "R", 2, 2, der, static_cast<uint32_t>(derLen)));
  OPENSSL_free(der);
  // File 7F40 must be the fixed header, the modulus exactly as OpenSSL gives it, then the fixed
  // tail; a 1024-bit modulus has its top bit set, so it is always 128 bytes here.
  Bytes want = simcard::FromHex("C106C00813000002C18100");
  const Bytes n = Bn(small, OSSL_PKEY_PARAM_RSA_N);
  want.insert(want.end(), n.begin(), n.end());
  const Bytes tail = simcard::FromHex("C1050000010001");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(want, k.file({0x6F04, 0x7F40}));
  // The private-key file 7F30 comes out at 343 bytes.
  EXPECT_EQ(343u, k.file({0x6F04, 0x7F30}).size());
  const Bytes m = Pat(40, 9);
  uint32_t rc = 0;
  // OpenSSL's PKCS#1 v1.5 ciphertext under the same key opens in slot 2, so the imported pair
  // matches.
  EXPECT_EQ(m, k.decrypt(2, 1, Public(small, false, RSA_PKCS1_PADDING, m), &rc));
  EVP_PKEY_free(small);

  // 2,048 bits: refused as DER, taken as a record.
  EVP_PKEY* big = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  der = nullptr;
  const int bigLen = i2d_PrivateKey(big, &der);
  // The same DER import refuses a 2048-bit key with kCheck.
  EXPECT_EQ(kCheck, X(KXImportRSA)(k.h, "R", 1, 2, der, static_cast<uint32_t>(bigLen)));
  OPENSSL_free(der);
  zvcsp_rsa_st rec;
  // Zeroed first because put writes only the value's own bytes; whatever lies before them in each
  // field must be zero.
  std::memset(&rec, 0, sizeof rec);
  rec.pub.dwbits = rec.pri.dwbits = 2048;
  auto put = [&](const char* name, uint8_t* fieldEnd) {
    const Bytes v = Bn(big, name);
    // Right-aligns against fieldEnd: a 255-byte d starts one byte into its 256-byte field, leaving
    // a leading zero.
    std::memcpy(fieldEnd - v.size(), v.data(), v.size());
  };
  put(OSSL_PKEY_PARAM_RSA_N, rec.pub.byModulus + 256);
  std::memcpy(rec.pub.bypublicExponent, "\x00\x01\x00\x01", 4);
  put(OSSL_PKEY_PARAM_RSA_D, rec.pri.byexponent + 256);
  // Primes, CRT exponents and the coefficient get 128-byte fields, half the modulus field.
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, rec.pri.byprime[0] + 128);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, rec.pri.byprime[1] + 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, rec.pri.byprimeExponent[0] + 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, rec.pri.byprimeExponent[1] + 128);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rec.pri.bycoefficient + 128);
  ASSERT_EQ(0u, X(KXImportRSAEx)(k.h, "R", 1, &rec));
  // The record import writes 260 bytes to 7F70 and 640 bytes to 7F60.
  EXPECT_EQ(260u, k.file({0x6F04, 0x7F70}).size());
  EXPECT_EQ(640u, k.file({0x6F04, 0x7F60}).size());
  EXPECT_EQ(m, k.decrypt(1, 1, Public(big, false, RSA_PKCS1_PADDING, m), &rc));
  uint8_t out[256];
  uint32_t len = sizeof out;
  // Mode 0 turns 40 bytes into a raw 256-byte block, and decrypting in mode 0 gives the 40 bytes
  // back.
  ASSERT_EQ(0u, X(KXRSAEncrypt)(k.h, "R", 1, 0, m.data(), 40, out, &len));
  EXPECT_EQ(256u, len);
  EXPECT_EQ(m, k.decrypt(1, 0, Bytes(out, out + 256), &rc));
  // With pri.dwbits 1024 against pub.dwbits 2048 the same record is refused with kBad.
  rec.pri.dwbits = 1024;
  EXPECT_EQ(kBad, X(KXImportRSAEx)(k.h, "R", 1, &rec));
  EVP_PKEY_free(big);
}

// The caller's private-key blob wrapped under a session key with SM4 (by
// OpenSSL), SSF33 or SM1 (by the simulated key's stand-ins of them).
TEST(KxRsaKey, WrappedPairImports) {
  using Import = decltype(&::KXSM4ImprotRSA);
  using Wrap = Bytes (*)(const Bytes& key, const Bytes& blob);
  // Each case names an import looked up by name, the session key length it takes, and the ECB
  // encryption that wraps the blob.
  struct Case {
    const char* name;
    size_t keyLen;
    Wrap wrap;
  };
  const Case cases[] = {
      {"KXSM4ImprotRSA", 16,
       [](const Bytes& session, const Bytes& blob) { return flows::Ossl(EVP_sm4_ecb(), session, nullptr, blob, true); }},
      {"KX33ImprotRSA", 16,
       [](const Bytes& session, const Bytes& blob) {
         Bytes out;
         EXPECT_TRUE(simcard::AlgEcb(simcard::kAlgSsf33, session, blob, true, &out));
         return out;
       }},
      {"KXSM1ImprotRSA", 32,
       [](const Bytes& session, const Bytes& blob) {
         Bytes out;
         EXPECT_TRUE(simcard::AlgEcb(simcard::kAlgSm1, session, blob, true, &out));
         return out;
       }},
  };
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  // The private-key blob: id, bits, n, e, d, p, q, dp, dq, qinv; padded to
  // whole blocks.
  Bytes blob(1168, 0);
  blob[4] = 0x00, blob[5] = 0x04;  // 1024, little-endian
  // put right-aligns each value: n at 8 in 256 bytes, exponent at 264, d at 268, then five
  // 128-byte fields ending at 1036 + 128 = 1164, and four zero bytes bring it to 1168 = 73 blocks
  // of 16.
  auto put = [&](const char* name, size_t at, size_t room) {
    const Bytes v = Bn(key, name);
    std::memcpy(blob.data() + at + room - v.size(), v.data(), v.size());
  };
  put(OSSL_PKEY_PARAM_RSA_N, 8, 256);
  std::memcpy(blob.data() + 264, "\x00\x01\x00\x01", 4);
  put(OSSL_PKEY_PARAM_RSA_D, 268, 256);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, 524, 128);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, 652, 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, 780, 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, 908, 128);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1036, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session key and a fresh simulated key, so one import cannot see
    // another's state.
    const Bytes session = Pat(c.keyLen, 2);
    // Resolves the import by its exported name.
    const auto import = kxtest::api().sym<Import>(c.name);
    RsaKey k;
    const Bytes enc = c.wrap(session, blob);
    // ECB without padding keeps the length, so 1168 bytes go in and come out.
    ASSERT_EQ(blob.size(), enc.size());
    // Lengths of 1000 and 2064 are refused with kBad; only the full 1168 succeeds.
    EXPECT_EQ(kBad, import(k.h, "R", 1, enc.data(), 1000, session.data()));
    EXPECT_EQ(kBad, import(k.h, "R", 1, enc.data(), 2064, session.data()));
    ASSERT_EQ(0u, import(k.h, "R", 1, enc.data(), static_cast<uint32_t>(enc.size()), session.data()));
    const Bytes m = Pat(30, 5);
    uint32_t rc = 0;
    // The imported pair lands in slot 1 and opens OpenSSL's PKCS#1 ciphertext for the same key.
    EXPECT_EQ(m, k.decrypt(1, 1, Public(key, false, RSA_PKCS1_PADDING, m), &rc));
  }
  EVP_PKEY_free(key);
}

TEST(KxRsaKey, TwoThousandFortyEightBitGenerationFollowsTheKeysCapabilities) {
  RsaKey k;
  // A bit length of 1000 or an atSpec of 3 is refused with kBad.
  EXPECT_EQ(kBad, X(KXGenRSAEx)(k.h, "R", 2, 1000));
  EXPECT_EQ(kBad, X(KXGenRSAEx)(k.h, "R", 3, 1024));
  // With valid arguments, an unknown container gives 0x88000068.
  EXPECT_EQ(0x88000068u, X(KXGenRSAEx)(k.h, "none", 2, 1024));
  const uint32_t rc = X(KXGenRSAEx)(k.h, "R", 2, 2048);
  // If the key answers 0x801000C5, the test only checks that nothing stayed: no file 7F40 and
  // record byte 8 at 0.
  if (rc == 0x801000C5u) {
    EXPECT_FALSE(k.has({0x6F04, 0x7F40}));
    EXPECT_EQ(0, k.file({0x6F04, 0x7F20})[8]);
    return;
  }
  ASSERT_EQ(0u, rc);
  // Otherwise file 7F40 is 260 bytes and record byte 8 reads 2.
  EXPECT_EQ(260u, k.file({0x6F04, 0x7F40}).size());
  EXPECT_EQ(2, k.file({0x6F04, 0x7F20})[8]);
  // 245 bytes is the PKCS#1 v1.5 maximum for a 256-byte modulus, 256 - 11.
  const Bytes m = Pat(245, 6);
  uint8_t sig[256];
  uint32_t len = sizeof sig;
  ASSERT_EQ(0u, X(KXRSASign)(k.h, "R", 2, 1, m.data(), 245, sig, &len));
  EXPECT_EQ(256u, len);
  Bytes back(256);
  // len still holds 256 from the signature, which is also the room in back.
  ASSERT_EQ(0u, X(KXRSAVerify)(k.h, "R", 2, 1, sig, 256, back.data(), &len));
  EXPECT_EQ(m, Bytes(back.begin(), back.begin() + len));
}

}  // namespace
