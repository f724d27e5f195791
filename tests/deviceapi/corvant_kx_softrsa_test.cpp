/*
 * Checks the device API's software RSA. Key generation fills fixed-size records, with each number
 * right-aligned in its field. Encryption, decryption, signing and verification round-trip for
 * modes 1, 3 and 0, and the calls' length and argument checks return the expected codes. Every
 * test takes its keys from Key, which generates one record per size on first use and shares it
 * across the suite. The last test looks up OpenSSL routines by their KX_ names through api().sym
 * and drives them on the 1024-bit record, including a DigestInfo that KXHashPadding builds on a
 * simulated key.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
// RSA in software on the caller's records, and the OpenSSL routines passed on
// under KX_ names.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kx_bytes.h"

namespace {

using kxtest::api;
using kxtest::Bytes;
using kxtest::Connected;
using kxtest::Pattern;

// Codes the calls are expected to return. kBad is for refused arguments. kShort is for too little
// output room, and the needed length is then written back. kTooLong is for input longer than the
// mode allows for the key size.
constexpr uint32_t kBad = 87, kShort = 8, kTooLong = 0x88000021;

// One generated key of each size for the whole suite.
const zvcsp_rsa_st& Key(uint32_t bits) {
  // Being static, each key is generated at most once per process. Any size other than 1024 selects
  // the 2048 slot.
  static std::unique_ptr<zvcsp_rsa_st> k1024, k2048;
  auto& k = bits == 1024 ? k1024 : k2048;
  if (!k) {
    k = std::make_unique<zvcsp_rsa_st>();
    // EXPECT rather than ASSERT because the function returns a reference; after a failure the
    // record is still returned.
    EXPECT_EQ(0u, KX_FN(KXGenRSASoft)(k.get(), bits));
  }
  return *k;
}

// BN_bin2bn reads big-endian and skips leading zero bytes, so passing a whole right-aligned field
// yields the number it holds.
BIGNUM* Tail(const uint8_t* field, size_t len) { return BN_bin2bn(field, int(len), nullptr); }

TEST(KxSoftRsa, GeneratedRecordsAreRightAlignedAndConsistent) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const zvcsp_rsa_st& k = Key(bits);
    // For 1024 bits, full is 128 modulus bytes and half is 64 prime bytes; for 2048, 256 and 128.
    const size_t full = bits / 8, half = bits / 16;
    EXPECT_EQ(bits, k.pub.dwbits);
    EXPECT_EQ(bits, k.pri.dwbits);
    // The 256-byte modulus field starts with 256 - full zero bytes (128 for 1024 bits, none for
    // 2048), and the byte after them is nonzero. The modulus therefore ends the field at exactly
    // its own length.
    EXPECT_EQ(Bytes(256 - full, 0), Bytes(k.pub.byModulus, k.pub.byModulus + 256 - full));
    EXPECT_NE(0, k.pub.byModulus[256 - full]);
    // The exponent field begins with 65537 as four big-endian bytes.
    EXPECT_EQ((Bytes{0, 1, 0, 1}), Bytes(k.pub.bypublicExponent, k.pub.bypublicExponent + 4));
    EXPECT_EQ(0, std::memcmp(k.pub.byModulus, k.pri.byModulus, 256));
    // n = p q, with p and q right-aligned in their 128-byte fields.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = Tail(k.pub.byModulus, 256);
    BIGNUM* p = Tail(k.pri.byprime[0], 128);
    BIGNUM* q = Tail(k.pri.byprime[1], 128);
    BIGNUM* pq = BN_new();
    BN_mul(pq, p, q, ctx);
    EXPECT_EQ(0, BN_cmp(n, pq));
    // Each prime takes exactly half the modulus bytes, for example 64 for a 1024-bit key.
    EXPECT_EQ(int(half), BN_num_bytes(p));
    BN_free(n), BN_free(p), BN_free(q), BN_free(pq);
    BN_CTX_free(ctx);
  }
  auto rec = std::make_unique<zvcsp_rsa_st>();
  // Filling with 0xEE lets the next check see that the refused call zeroed every byte of the
  // record.
  std::memset(rec.get(), 0xEE, sizeof *rec);
  // 1536 is not an accepted size: the call returns kBad and clears the record.
  EXPECT_EQ(kBad, KX_FN(KXGenRSASoft)(rec.get(), 1536));
  EXPECT_EQ(Bytes(sizeof *rec, 0), Bytes(reinterpret_cast<uint8_t*>(rec.get()), reinterpret_cast<uint8_t*>(rec.get() + 1)));
  EXPECT_EQ(kBad, KX_FN(KXGenRSASoft)(nullptr, 1024));
}

TEST(KxSoftRsa, RoundTripsForEveryPadding) {
  auto enc = KX_FN(KXRSAEncryptSoft);
  auto dec = KX_FN(KXRSADecryptSoft);
  auto sign = KX_FN(KXRSASignSoft);
  auto verify = KX_FN(KXRSAVerifySoft);
  for (uint32_t bits : {1024u, 2048u}) {
    const zvcsp_rsa_st& k = Key(bits);
    const uint32_t n = bits / 8;
    // Mode 0 is checked with input shorter than the modulus; the two leading zeros show that
    // recovery drops them.
    Bytes lead = Pattern(40);
    lead[0] = lead[1] = 0;  // zero padding gives these back without their zeros
    Bytes full = Pattern(n);
    full[0] = 0x01;  // below the modulus
    struct Case {
      uint32_t mode;
      Bytes data, back;
    } cases[] = {{1, Pattern(n - 11), Pattern(n - 11)},
                 {3, full, full},
                 {0, lead, Bytes(lead.begin() + 2, lead.end())}};
    // Each case encrypts with the public record and decrypts with the private one, then signs with
    // the private record and verifies with the public one. Both outputs are always the full
    // modulus length n, and recovery yields c.back.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(bits) + " bits, mode " + std::to_string(c.mode));
      Bytes ct(n), pt(n);
      // len is in/out: the room on entry, the bytes written on return. That is why it is reset to
      // n before each call.
      uint32_t len = n;
      ASSERT_EQ(0u, enc(&k.pub, c.mode, c.data.data(), uint32_t(c.data.size()), ct.data(), &len));
      EXPECT_EQ(n, len);
      len = n;
      ASSERT_EQ(0u, dec(&k.pri, c.mode, ct.data(), n, pt.data(), &len));
      EXPECT_EQ(c.back, Bytes(pt.begin(), pt.begin() + len));
      len = n;
      ASSERT_EQ(0u, sign(&k.pri, c.mode, c.data.data(), uint32_t(c.data.size()), ct.data(), &len));
      EXPECT_EQ(n, len);
      len = n;
      ASSERT_EQ(0u, verify(&k.pub, c.mode, ct.data(), n, pt.data(), &len));
      EXPECT_EQ(c.back, Bytes(pt.begin(), pt.begin() + len));
    }
  }
}

TEST(KxSoftRsa, LengthsAndArguments) {
  auto enc = KX_FN(KXRSAEncryptSoft);
  auto dec = KX_FN(KXRSADecryptSoft);
  auto sign = KX_FN(KXRSASignSoft);
  auto verify = KX_FN(KXRSAVerifySoft);
  const zvcsp_rsa_st& k = Key(1024);
  const Bytes big = Pattern(300);
  Bytes out(256);
  struct Case {
    const char* what;
    // Sign and decrypt share this signature, taking the private record, so one table holds both.
    uint32_t (*fn)(const zv_RSA_pri_st*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    uint32_t mode, len, rc;
  } signCases[] = {{"PKCS#1 117", sign, 1, 117, 0},      {"PKCS#1 118", sign, 1, 118, kTooLong},
                   {"none 127", sign, 3, 127, kTooLong}, {"zero 129", sign, 0, 129, kTooLong},
                   {"zero 0", sign, 0, 0, kBad},         {"257", sign, 1, 257, kBad},
                   {"mode 2", sign, 2, 16, kBad},        {"decrypt 127", dec, 1, 127, kBad},
                   {"decrypt 256", dec, 1, 256, kTooLong}};
  // On the 1024-bit key, PKCS#1 signing takes at most 117 bytes (128 - 11) and 118 is too long.
  // Mode 3 with 127 bytes and mode 0 with 129 are too long. Empty input, 257 bytes and mode 2 are
  // refused. Decryption refuses 127 bytes and reports 256 as too long.
  for (const Case& c : signCases) {
    // 128 is exactly the output a 1024-bit key needs, so the room is never what a case trips on.
    uint32_t len = 128;
    EXPECT_EQ(c.rc, c.fn(&k.pri, c.mode, big.data(), c.len, out.data(), &len)) << c.what;
  }
  uint32_t len = 128;
  // Encryption keeps the same 117-byte PKCS#1 limit as signing.
  EXPECT_EQ(kTooLong, enc(&k.pub, 1, big.data(), 118, out.data(), &len));
  EXPECT_EQ(kTooLong, verify(&k.pub, 1, big.data(), 256, out.data(), &len));
  // Input of 100 bytes, neither the modulus length nor beyond the field, is refused.
  EXPECT_EQ(kBad, verify(&k.pub, 1, big.data(), 100, out.data(), &len));
  // 128 bytes of pattern data pass the length checks, so the code comes from the padding check
  // after the public operation.
  EXPECT_EQ(0x88000020u, verify(&k.pub, 1, big.data(), 128, out.data(), &len));  // no PKCS#1 block inside
  // The output rule comes first: null asks, short is 8.
  len = 0;
  EXPECT_EQ(0u, enc(&k.pub, 1, big.data(), 20, nullptr, &len));
  EXPECT_EQ(128u, len);
  len = 127;
  EXPECT_EQ(kShort, sign(&k.pri, 1, big.data(), 20, out.data(), &len));
  EXPECT_EQ(128u, len);
  zv_RSA_pub_st odd = k.pub;
  odd.dwbits = 512;
  // dwbits is checked against the accepted sizes, so a copy of a valid key claiming 512 bits is
  // refused.
  EXPECT_EQ(kBad, enc(&odd, 1, big.data(), 20, out.data(), &len));
  EXPECT_EQ(kBad, enc(&k.pub, 1, nullptr, 20, out.data(), &len));
}

TEST(KxSoftRsa, OpenSSLRoutinesUnderTheirKxNames) {
  const zvcsp_rsa_st& k = Key(1024);
  using BnBin2Bn = BIGNUM* (*)(const unsigned char*, int, BIGNUM*);
  auto bin2bn = api().sym<BnBin2Bn>("KX_BN_bin2bn");
  auto rsaNew = api().sym<RSA* (*)()>("KX_RSA_new");
  auto rsaFree = api().sym<void (*)(RSA*)>("KX_RSA_free");
  auto rsaSize = api().sym<int (*)(const RSA*)>("KX_RSA_size");
  // Unlike OpenSSL's i2d, this routine takes an output buffer and an in/out length, used in the
  // steps below.
  auto i2dPri = api().sym<int (*)(RSA*, uint8_t*, uint32_t*)>("KX_i2d_RSAPrivateKey");
  auto d2iPri = api().sym<RSA* (*)(RSA**, const unsigned char**, long)>("KX_d2i_RSAPrivateKey");
  auto i2dPub = api().sym<int (*)(const RSA*, unsigned char**)>("KX_i2d_RSAPublicKey");
  auto d2iPub = api().sym<RSA* (*)(RSA**, const unsigned char**, long)>("KX_d2i_RSAPublicKey");
  auto bnNew = api().sym<BIGNUM* (*)()>("KX_BN_new");
  auto numBytes = api().sym<int (*)(const BIGNUM*)>("KX_BN_num_bytes");
  auto numBits = api().sym<int (*)(const BIGNUM*)>("KX_BN_num_bits");
  auto setWord = api().sym<int (*)(BIGNUM*, BN_ULONG)>("KX_BN_set_word");
  auto getWord = api().sym<BN_ULONG (*)(const BIGNUM*)>("KX_BN_get_word");
  auto bn2bin = api().sym<int (*)(const BIGNUM*, unsigned char*)>("KX_BN_bn2bin");

  RSA* r = rsaNew();
  ASSERT_NE(nullptr, r);
  const zv_RSA_pri_st& p = k.pri;
  // For 1024 bits, the modulus and private exponent are the last 128 bytes of their 256-byte
  // fields. The primes and CRT values are the last 64 bytes of their 128-byte fields, and the
  // public exponent is the exponent field's first four bytes. The set0 calls give the BIGNUMs to
  // r, and rsaFree releases them.
  RSA_set0_key(r, bin2bn(p.byModulus + 128, 128, nullptr), bin2bn(p.bypublicExponent, 4, nullptr),
               bin2bn(p.byexponent + 128, 128, nullptr));
  RSA_set0_factors(r, bin2bn(p.byprime[0] + 64, 64, nullptr), bin2bn(p.byprime[1] + 64, 64, nullptr));
  RSA_set0_crt_params(r, bin2bn(p.byprimeExponent[0] + 64, 64, nullptr), bin2bn(p.byprimeExponent[1] + 64, 64, nullptr),
                      bin2bn(p.bycoefficient + 64, 64, nullptr));
  EXPECT_EQ(128, rsaSize(r));

  uint32_t len = 0;
  // A null buffer only asks: the DER length is returned and also written to len.
  const int n = i2dPri(r, nullptr, &len);
  ASSERT_GT(n, 0);
  EXPECT_EQ(uint32_t(n), len);
  Bytes der(len, 0xEE);
  len = uint32_t(n) - 1;
  EXPECT_EQ(n, i2dPri(r, der.data(), &len));  // too little room: the length, nothing copied
  // The buffer is still all 0xEE, so nothing was written into it.
  EXPECT_EQ(Bytes(size_t(n), 0xEE), der);
  len = uint32_t(n);
  EXPECT_EQ(n, i2dPri(r, der.data(), &len));
  const unsigned char* q = der.data();
  // Parsing the DER back and comparing d shows the private encoding round-trips.
  RSA* back = d2iPri(nullptr, &q, long(der.size()));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(0, BN_cmp(RSA_get0_d(r), RSA_get0_d(back)));
  unsigned char* pubDer = nullptr;
  // With *pubDer null, i2d allocates the output, which is released with OPENSSL_free below.
  const int pn = i2dPub(back, &pubDer);
  ASSERT_GT(pn, 0);
  q = pubDer;
  RSA* pub = d2iPub(nullptr, &q, pn);
  ASSERT_NE(nullptr, pub);
  EXPECT_EQ(0, BN_cmp(RSA_get0_n(r), RSA_get0_n(pub)));
  OPENSSL_free(pubDer);
  rsaFree(pub);
  rsaFree(back);
  rsaFree(r);

  BIGNUM* b = bnNew();
  ASSERT_EQ(1, setWord(b, 0x10001));
  // 0x10001 has 17 significant bits and so fills 3 bytes.
  EXPECT_EQ(17, numBits(b));
  EXPECT_EQ(3, numBytes(b));
  EXPECT_EQ(static_cast<BN_ULONG>(0x10001), getWord(b));
  unsigned char bin[8];
  EXPECT_EQ(3, bn2bin(b, bin));
  const Bytes wide(9, 0xFF);
  // Nine 0xFF bytes exceed any single BN_ULONG, and BN_get_word returns all ones when the value
  // does not fit in one word.
  bin2bn(wide.data(), 9, b);
  EXPECT_EQ(~static_cast<BN_ULONG>(0), getWord(b));  // more than one word
  BN_free(b);

  // A DigestInfo read back through the passed-on routines.
  auto padding = KX_FN(KXHashPadding);
  KXCardContext* h = nullptr;
  kxtest::SimKey key = kxtest::NewKey();
  // KXHashPadding needs a connected handle, so a simulated key is created and connected just for
  // this call.
  ASSERT_EQ(0u, api().KXConnectDev(key.name.c_str(), &h));
  const Bytes digest = Pattern(32);
  uint8_t info[64];
  len = sizeof info;
  // Id 2 with a 32-byte digest gives the SHA-256 DigestInfo checked below, and len is set to its
  // DER length.
  ASSERT_EQ(0u, padding(h, 2, digest.data(), 32, info, &len));
  api().KXDisconnectDev(h);
  auto d2iSig = api().sym<X509_SIG* (*)(X509_SIG**, const unsigned char**, long)>("KX_d2i_X509_SIG");
  auto sigFree = api().sym<void (*)(X509_SIG*)>("KX_X509_SIG_free");
  auto obj2nid = api().sym<int (*)(const ASN1_OBJECT*)>("KX_OBJ_obj2nid");
  q = info;
  X509_SIG* sig = d2iSig(nullptr, &q, len);
  ASSERT_NE(nullptr, sig);
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  EXPECT_EQ(NID_sha256, obj2nid(obj));
  sigFree(sig);
}

}  // namespace
