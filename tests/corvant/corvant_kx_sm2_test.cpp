// SM2 of the device API over the simulated key, with OpenSSL as the other
// side: container pairs, the caller's own keys, key agreement between two
// keys, and the seal data.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "../cosapi/cipher_flows.h"
#include "kx_formatted.h"
#include "simcard/ciphers.h"

namespace {

using kxtest::Formatted;
using Bytes = std::vector<uint8_t>;

// kBad is returned below for refused lengths and usage values, kNoContainer for a container name
// the key lacks, and kNoPair for signing before the signature pair exists.
constexpr uint32_t kBad = 87, kNoContainer = 0x88000068, kNoPair = 0x88000052;

// Reads four bytes least significant first, so 03 00 00 00 gives 3; the caller must supply at
// least four readable bytes.
uint32_t kx_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Inverse of kx_le32: 200 is written as C8 00 00 00.
void kx_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds the 65-byte 04||x||y point OpenSSL takes, from the upper 32 bytes of each 64-byte
// coordinate field, where the records keep coordinates right-aligned.
Bytes PointOf(const zv_SM2_pub_st& k) {
  Bytes p{0x04};
  p.insert(p.end(), k.XCoordinate + 32, k.XCoordinate + 64);
  p.insert(p.end(), k.YCoordinate + 32, k.YCoordinate + 64);
  return p;
}

// Joins the right-aligned halves of r and s into the 64-byte r||s form that OpenSslVerifies
// checks.
Bytes Rs(const zv_SM2_sig_st& s) {
  Bytes v(s.r + 32, s.r + 64);
  v.insert(v.end(), s.s + 32, s.s + 64);
  return v;
}

// The key's ciphertext string (04 x y C2 C3) as the record.
zv_SM2_Pub_Crypto_st Record(const Bytes& c) {
  zv_SM2_Pub_Crypto_st r;
  // Zeroing first leaves the unused lower coordinate halves and the unused tail of Cipher at zero.
  std::memset(&r, 0, sizeof r);
  // The fixed 97 bytes are the 04 prefix, x and y (1+32+32) plus the trailing 32-byte hash, so a
  // 113-byte ciphertext of a 16-byte message gives n = 16; input must be at least 97 bytes.
  const size_t n = c.size() - 97;
  std::memcpy(r.XCoordinate + 32, c.data() + 1, 32);
  std::memcpy(r.YCoordinate + 32, c.data() + 33, 32);
  std::memcpy(r.Cipher, c.data() + 65, n);
  std::memcpy(r.HASH, c.data() + 65 + n, 32);
  r.dwCipherLen = static_cast<uint32_t>(n);
  return r;
}

// An OpenSSL key pair: the private scalar and public key as records.
EVP_PKEY* CallerKey(zv_SM2_pri_st* pri, zv_SM2_pub_st* pub) {
  // The returned key belongs to the caller, who frees it with EVP_PKEY_free.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  uint8_t point[65];
  size_t n = 0;
  // The encoded key is 04||x||y, so x starts at offset 1 and y at 33.
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", point, sizeof point, &n);
  std::memset(pub, 0, sizeof *pub);
  std::memcpy(pub->XCoordinate + 32, point + 1, 32);
  std::memcpy(pub->YCoordinate + 32, point + 33, 32);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k, "priv", &d);
  std::memset(pri, 0, sizeof *pri);
  // Padding to exactly 32 bytes keeps a scalar with leading zero bytes right-aligned;
  // BN_clear_free wipes it before freeing.
  BN_bn2binpad(d, pri->PrivateKey + 32, 32);
  BN_clear_free(d);
  return k;
}

// Every test starts logged in with one empty container S on its own simulated key.
struct Sm2Key : Formatted {
  Sm2Key() {
    login();
    EXPECT_EQ(0u, X(KXCreateContainer)(h, "S"));
  }
  // The word at offset 8 of file 7F20 acts as a set of the pairs present: usage 1 gives 1, usage 2
  // gives 2, both give 3.
  uint32_t recordBits() { return kx_le32(file({0x6F04, 0x7F20}).data() + 8); }
};

TEST(KxSm2, ContainerPairsSignAndDecryptForOpenSsl) {
  Sm2Key k;
  zv_SM2_pub_st sign{}, exch{}, out{};
  // Usage 2 on an unknown container is refused before anything is written, as the missing 7F40
  // file confirms.
  EXPECT_EQ(kNoContainer, X(KXGenSM2KeyPair)(k.h, "none", 2, &sign));
  EXPECT_FALSE(k.has({0x6F04, 0x7F40}));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 1, &exch));
  const auto e = flows::Sm3Of(flows::Hex("61 62 63"));
  zv_SM2_sig_st sig{};
  // Only the usage-1 pair exists yet, so signing from the container fails until usage 2 is
  // generated.
  EXPECT_EQ(kNoPair, X(KXSM2SignByCon)(k.h, "S", e.data(), 32, &sig));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &sign));
  EXPECT_EQ(0x00020100u, sign.dwAlgID);
  EXPECT_EQ(256u, sign.dwBits);
  // Both pairs now exist, so the record word is 1 | 2 = 3.
  EXPECT_EQ(3u, k.recordBits());
  EXPECT_EQ(2, k.file({0x6F04, 0x7F20})[0]);
  EXPECT_EQ(0u, X(KXExportSM2PubKey)(k.h, "S", 1, &out));
  EXPECT_EQ(PointOf(exch), PointOf(out));
  // Only usages 1 and 2 are accepted; 3 gives kBad.
  EXPECT_EQ(kBad, X(KXExportSM2PubKey)(k.h, "S", 3, &out));

  ASSERT_EQ(0u, X(KXSM2SignByCon)(k.h, "S", e.data(), 32, &sig));
  EVP_PKEY* ossl = flows::PublicKey(PointOf(sign));
  EXPECT_TRUE(flows::OpenSslVerifies(ossl, e, Rs(sig)));
  EVP_PKEY_free(ossl);

  // The caller's public key verifies it; a modified signature does not, and
  // the public-key file stays for the next call.
  EXPECT_EQ(0u, X(KXSM2Verify)(k.h, &sign, e.data(), 32, &sig));
  // Offset 40 lies in the upper half that Rs sends, so this one-bit change reaches the check and
  // verification fails.
  sig.s[40] ^= 1;
  EXPECT_EQ(0x88000020u, X(KXSM2Verify)(k.h, &sign, e.data(), 32, &sig));
  EXPECT_TRUE(k.has({0x6F04, 0x7F4A}));

  ossl = flows::PublicKey(PointOf(exch));
  // Sizes 1, 16 and 256 reach up to the largest plaintext accepted; 257 is refused below.
  for (size_t n : {1u, 16u, 256u}) {
    const Bytes m = flows::Pattern(n, 3);
    const auto rec = Record(flows::OpenSslEncrypt(ossl, m));
    uint32_t len = 0;
    // A null output buffer is a size query: len comes back as the plaintext length.
    EXPECT_EQ(0u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, nullptr, &len));
    EXPECT_EQ(n, len);
    Bytes back(n);
    len = static_cast<uint32_t>(n - 1);
    // One byte short returns 8 and raises len to the needed size, which is why the next call with
    // the same len succeeds.
    EXPECT_EQ(8u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, back.data(), &len));
    ASSERT_EQ(0u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, back.data(), &len)) << n;
    EXPECT_EQ(m, back);
  }
  EVP_PKEY_free(ossl);
  // A stated length of 257 is refused even with a 512-byte buffer.
  zv_SM2_Pub_Crypto_st tooLong{};
  tooLong.dwCipherLen = 257;
  uint32_t len = 512;
  Bytes buf(512);
  EXPECT_EQ(kBad, X(KXSM2DecryptByCon)(k.h, "S", 1, &tooLong, buf.data(), &len));
}

TEST(KxSm2, GenerationKeepsTheOtherPairAndClearsTheReplacedCertificate) {
  Sm2Key k;
  zv_SM2_pub_st pub{};
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &pub));
  // Certificates of both pairs on record, and S the default container.
  k.key.card().update([&](simcard::CardState& st) {
    // Sets the words at offsets 12 and 16 of 7F20 to 100 and 200, and the word at offset 4 of 7F02
    // to 0.
    for (auto& n : st.files)
      if (n.fid == 0x7F20) kx_put32(n.data.data() + 12, 100), kx_put32(n.data.data() + 16, 200);
      else if (n.fid == 0x7F02) kx_put32(n.data.data() + 4, 0);
  });
  // Without dropping the cache, the driver would keep its view from before these direct edits.
  kxtest::DropContainerCache(k);
  // Regenerating usage 1 zeroes its word at 12 (100 to 0), keeps 200 at 16 for the other pair, and
  // resets 7F02's word to FFFFFFFF.
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 1, &pub));
  const auto rec = k.file({0x6F04, 0x7F20});
  EXPECT_EQ(3u, kx_le32(rec.data() + 8));
  EXPECT_EQ(0u, kx_le32(rec.data() + 12));
  EXPECT_EQ(200u, kx_le32(rec.data() + 16));
  EXPECT_EQ(0xFFFFFFFFu, kx_le32(k.file({0x6F04, 0x7F02}).data() + 4));

  // A generation the key refuses after the old pair went leaves no claim to it.
  kxtest::RefuseNext(k, 0xE0, 0x02, 0x6A80);
  // The simulated key answers the next E0 02 command with 6A80, so usage 2 fails after its old
  // pair was removed and the record drops from 3 to 1.
  EXPECT_NE(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &pub));
  EXPECT_EQ(1u, k.recordBits());

}

TEST(KxSm2, CallerKeysGoThroughTemporaryFilesThatNeverStay) {
  Sm2Key k;
  zv_SM2_pri_st pri{};
  zv_SM2_pub_st pub{};
  EVP_PKEY* ossl = CallerKey(&pri, &pub);
  const auto e = flows::Sm3Of(flows::Hex("01 02 03"));
  zv_SM2_sig_st sig{};
  ASSERT_EQ(0u, X(KXSM2Sign)(k.h, &pri, e.data(), 32, &sig));
  EXPECT_TRUE(flows::OpenSslVerifies(ossl, e, Rs(sig)));
  EXPECT_EQ(0u, X(KXSM2Verify)(k.h, &pub, e.data(), 32, &sig));
  // A failed signature (wrong length of E) still removes the scalar.
  EXPECT_NE(0u, X(KXSM2Sign)(k.h, &pri, e.data(), 31, &sig));
  // The temporary 7F3A file holding the scalar is gone even after the refused call.
  EXPECT_FALSE(k.has({0x6F04, 0x7F3A}));

  const Bytes m = flows::Pattern(16, 9);
  zv_SM2_Pub_Crypto_st c;
  // Filling with A5 shows what the call writes: Reserved and the Cipher bytes past the 16-byte
  // message stay untouched.
  std::memset(&c, 0xA5, sizeof c);
  ASSERT_EQ(0u, X(KXSM2Encrypt)(k.h, &pub, m.data(), 16, &c));
  EXPECT_EQ(16u, c.dwCipherLen);
  EXPECT_EQ(Bytes(32, 0xA5), Bytes(c.Reserved, c.Reserved + 32));
  EXPECT_EQ(Bytes(240, 0xA5), Bytes(c.Cipher + 16, c.Cipher + 256));
  EXPECT_FALSE(k.has({0x6F04, 0x7F7A}));
  // Lengths 0 and 257 give kBad; the 300-byte buffer keeps any read within bounds.
  for (uint32_t bad : {0u, 257u}) {
    Bytes big(300);
    EXPECT_EQ(kBad, X(KXSM2Encrypt)(k.h, &pub, big.data(), bad, &c)) << bad;
  }

  // Ours and OpenSSL's ciphertexts both open with the caller's scalar.
  for (const auto& rec : {c, Record(flows::OpenSslEncrypt(ossl, m))}) {
    Bytes back(16);
    uint32_t len = 15;
    // A 15-byte buffer returns 234 and reports the needed 16, for the key's own ciphertext and
    // OpenSSL's alike.
    EXPECT_EQ(234u, X(KXSM2Decrypt)(k.h, &pri, &rec, back.data(), &len));
    EXPECT_EQ(16u, len);
    ASSERT_EQ(0u, X(KXSM2Decrypt)(k.h, &pri, &rec, back.data(), &len));
    EXPECT_EQ(m, back);
  }
  // As with 7F3A and 7F7A, no temporary file survives the decryptions.
  EXPECT_FALSE(k.has({0x6F04, 0x7F6A}));
  EVP_PKEY_free(ossl);
}

TEST(KxSm2, TwoKeysAgreeOnAKey) {
  Sm2Key a, b;
  zv_SM2_pub_st pubA{}, pubB{}, tempA{}, tempB{};
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(a.h, "S", 2, &pubA));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(b.h, "S", 2, &pubB));
  uint8_t id[16];
  uint32_t idLen = 0;
  // The call reports a 16-byte identifier, 00 through 0F, which b's init then reuses.
  ASSERT_EQ(0u, X(KXSM2KeyAgreementInit)(a.h, "S", &tempA, nullptr, id, &idLen));
  EXPECT_EQ(16u, idLen);
  EXPECT_EQ(flows::Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), Bytes(id, id + 16));
  ASSERT_EQ(0u, X(KXSM2KeyAgreementInit)(b.h, "S", &tempB, nullptr, id, &idLen));
  // The agreement functions carry points in the leading halves.
  auto lead = [](zv_SM2_pub_st p) {
    std::memmove(p.XCoordinate, p.XCoordinate + 32, 32);
    std::memmove(p.YCoordinate, p.YCoordinate + 32, 32);
    return p;
  };
  const zv_SM2_pub_st peerA = lead(pubA), peerB = lead(pubB);
  // The two calls differ in the third argument (1 for a, 0 for b) and each takes the other side's
  // public key and temporary point.
  ASSERT_EQ(0u, X(KXSM2KeyAgreement)(a.h, 3, 1, "S", &peerB, &tempB));
  ASSERT_EQ(0u, X(KXSM2KeyAgreement)(b.h, 3, 0, "S", &peerA, &tempA));
  bool some = false;
  // A session key may sit in any of six algorithm slots; every slot must match on both cards and
  // at least one must be set.
  for (uint8_t alg = 0; alg < 6; ++alg) {
    Bytes ka, kb;
    a.key.card().update([&](simcard::CardState& st) { ka = simcard::SessionKey(st, alg); });
    b.key.card().update([&](simcard::CardState& st) { kb = simcard::SessionKey(st, alg); });
    EXPECT_EQ(ka, kb) << int(alg);
    some = some || !ka.empty();
  }
  EXPECT_TRUE(some);

  // A session key made by one key under the other's signature key opens there.
  uint8_t wrapped[256];
  uint32_t wrappedLen = 0;
  // The null buffer sizes wrappedLen; the second call fills wrapped.
  ASSERT_EQ(0u, X(KXSM2ExportSessionKey)(a.h, 3, &peerB, nullptr, &wrappedLen));
  ASSERT_EQ(0u, X(KXSM2ExportSessionKey)(a.h, 3, &peerB, wrapped, &wrappedLen));
  Bytes exported;
  // The first non-empty slot on a is taken as the exported session key.
  for (uint8_t alg = 0; alg < 6 && exported.empty(); ++alg) {
    a.key.card().update([&](simcard::CardState& st) { exported = simcard::SessionKey(st, alg); });
  }
  // The import takes the ciphertext after its leading 04.
  ASSERT_EQ(0x04, wrapped[0]);
  // Success means b holds the exported key in some slot.
  ASSERT_EQ(0u, X(KXSM2ImportSessionKey)(b.h, 3, "S", wrapped + 1, wrappedLen - 1));
  bool opened = false;
  for (uint8_t alg = 0; alg < 6; ++alg) {
    Bytes kb;
    b.key.card().update([&](simcard::CardState& st) { kb = simcard::SessionKey(st, alg); });
    opened = opened || kb == exported;
  }
  EXPECT_TRUE(opened);
  // Container T was never created, so init fails with kNoContainer.
  EXPECT_EQ(kNoContainer, X(KXSM2KeyAgreementInit)(a.h, "T", &tempA, nullptr, id, &idLen));
}

TEST(KxSm2, SealDataAndKeyPairBlockLimits) {
  Sm2Key k;
  const Bytes data = flows::Pattern(3000, 5);
  ASSERT_EQ(0u, X(KXWriteESealData)(k.h, data.data(), static_cast<uint32_t>(data.size())));
  // A refused write keeps the old data.
  EXPECT_EQ(kBad, X(KXWriteESealData)(k.h, data.data(), 0));
  uint32_t len = 0;
  // A null buffer reports the stored 3000 bytes, showing the refused empty write kept the data.
  ASSERT_EQ(0u, X(KXReadESealData)(k.h, 1, nullptr, nullptr, &len));
  EXPECT_EQ(3000u, len);
  Bytes back(3000);
  len = 2999;
  // Unlike decryption, a short read returns 8 but leaves len at the caller's 2999.
  EXPECT_EQ(8u, X(KXReadESealData)(k.h, 1, nullptr, back.data(), &len));
  EXPECT_EQ(2999u, len);
  len = 3000;
  ASSERT_EQ(0u, X(KXReadESealData)(k.h, 1, nullptr, back.data(), &len));
  EXPECT_EQ(data, back);

  // Key-pair blocks of 120 bytes and of zero bytes are both refused with kBad.
  const Bytes block(120, 1);
  EXPECT_EQ(kBad, X(KXImportSM2KeyPair)(k.h, "S", block.data(), 120));
  EXPECT_EQ(kBad, X(KXImportSM2KeyPair)(k.h, "S", block.data(), 0));
}

}  // namespace
