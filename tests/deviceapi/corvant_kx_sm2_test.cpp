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

// Result codes the calls below are expected to return.
constexpr uint32_t kBad = 87, kNoContainer = 0x88000068, kNoPair = 0x88000052;

// Little-endian 32-bit read and write, the order the container record uses; kx_put32(p,
// 0x01020304) writes 04 03 02 01.
uint32_t kx_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void kx_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds the 65-byte point 04 || X || Y; the record keeps each coordinate right-aligned in a
// 64-byte field, so its last 32 bytes are the value.
Bytes PointOf(const zv_SM2_pub_st& k) {
  Bytes p{0x04};
  p.insert(p.end(), k.XCoordinate + 32, k.XCoordinate + 64);
  p.insert(p.end(), k.YCoordinate + 32, k.YCoordinate + 64);
  return p;
}

// r || s as 64 bytes from the right halves of the two fields, the form passed to
// flows::OpenSslVerifies below.
Bytes Rs(const zv_SM2_sig_st& s) {
  Bytes v(s.r + 32, s.r + 64);
  v.insert(v.end(), s.s + 32, s.s + 64);
  return v;
}

// The key's ciphertext string (04 x y C2 C3) as the record.
zv_SM2_Pub_Crypto_st Record(const Bytes& c) {
  // Zeroed so the left halves stay zero; C2 length is the size minus 97, that is 04 plus a 64-byte
  // point plus a 32-byte C3, so 113 bytes carry 16 bytes of C2.
  zv_SM2_Pub_Crypto_st r;
  std::memset(&r, 0, sizeof r);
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
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  uint8_t point[65];
  size_t n = 0;
  // OpenSSL's encoded public key is the 65-byte point; X goes from byte 1 and Y from byte 33 into
  // the right halves.
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", point, sizeof point, &n);
  std::memset(pub, 0, sizeof *pub);
  std::memcpy(pub->XCoordinate + 32, point + 1, 32);
  std::memcpy(pub->YCoordinate + 32, point + 33, 32);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k, "priv", &d);
  std::memset(pri, 0, sizeof *pri);
  // BN_bn2binpad left-pads d to exactly 32 bytes, so a scalar with leading zero bytes still fills
  // the field.
  BN_bn2binpad(d, pri->PrivateKey + 32, 32);
  // BN_clear_free wipes the scalar before releasing it.
  BN_clear_free(d);
  return k;
}

// Fixture: a logged-in simulated key with one container named S.
struct Sm2Key : Formatted {
  Sm2Key() {
    login();
    EXPECT_EQ(0u, X(KXCreateContainer)(h, "S"));
  }
  // Flags at offset 8 of record 7F20: the tests see 1 after a slot 1 pair, 2 after a slot 2 pair,
  // 3 with both.
  uint32_t recordBits() { return kx_le32(file({0x6F04, 0x7F20}).data() + 8); }
};

TEST(KxSm2, ContainerPairsSignAndDecryptForOpenSsl) {
  Sm2Key k;
  zv_SM2_pub_st sign{}, exch{}, out{};
  // An unknown container fails and leaves no file 7F40 behind.
  EXPECT_EQ(kNoContainer, X(KXGenSM2KeyPair)(k.h, "none", 2, &sign));
  EXPECT_FALSE(k.has({0x6F04, 0x7F40}));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 1, &exch));
  const auto e = flows::Sm3Of(flows::Hex("61 62 63"));
  zv_SM2_sig_st sig{};
  // Only the slot 1 pair exists, so signing by container fails with kNoPair; it needs the slot 2
  // pair.
  EXPECT_EQ(kNoPair, X(KXSM2SignByCon)(k.h, "S", e.data(), 32, &sig));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &sign));
  EXPECT_EQ(0x00020100u, sign.dwAlgID);
  EXPECT_EQ(256u, sign.dwBits);
  // Both slots are filled: flags 3, and byte 0 of the record reads 2.
  EXPECT_EQ(3u, k.recordBits());
  EXPECT_EQ(2, k.file({0x6F04, 0x7F20})[0]);
  EXPECT_EQ(0u, X(KXExportSM2PubKey)(k.h, "S", 1, &out));
  // Exporting slot 1 gives back the point its generation returned; slot 3 is refused with kBad.
  EXPECT_EQ(PointOf(exch), PointOf(out));
  EXPECT_EQ(kBad, X(KXExportSM2PubKey)(k.h, "S", 3, &out));

  ASSERT_EQ(0u, X(KXSM2SignByCon)(k.h, "S", e.data(), 32, &sig));
  // OpenSSL checks the key's signature over e, SM3 of the bytes 61 62 63, with the slot 2 public
  // point.
  EVP_PKEY* ossl = flows::PublicKey(PointOf(sign));
  EXPECT_TRUE(flows::OpenSslVerifies(ossl, e, Rs(sig)));
  EVP_PKEY_free(ossl);

  // The caller's public key verifies it; a modified signature does not, and
  // the public-key file stays for the next call.
  EXPECT_EQ(0u, X(KXSM2Verify)(k.h, &sign, e.data(), 32, &sig));
  // Byte 40 of the 64-byte field is inside the 32-byte value, so this flips one bit of s and the
  // check returns 0x88000020.
  sig.s[40] ^= 1;
  EXPECT_EQ(0x88000020u, X(KXSM2Verify)(k.h, &sign, e.data(), 32, &sig));
  EXPECT_TRUE(k.has({0x6F04, 0x7F4A}));

  ossl = flows::PublicKey(PointOf(exch));
  // One byte, one block, and 256, the largest the record takes; 257 is refused below.
  for (size_t n : {1u, 16u, 256u}) {
    const Bytes m = flows::Pattern(n, 3);
    const auto rec = Record(flows::OpenSslEncrypt(ossl, m));
    uint32_t len = 0;
    // A null output asks only for the plaintext length, n.
    EXPECT_EQ(0u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, nullptr, &len));
    EXPECT_EQ(n, len);
    Bytes back(n);
    // One byte short: code 8 comes back with len set to n, so the next call with the same len
    // succeeds.
    len = static_cast<uint32_t>(n - 1);
    EXPECT_EQ(8u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, back.data(), &len));
    ASSERT_EQ(0u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, back.data(), &len)) << n;
    EXPECT_EQ(m, back);
  }
  EVP_PKEY_free(ossl);
  zv_SM2_Pub_Crypto_st tooLong{};
  tooLong.dwCipherLen = 257;
  uint32_t len = 512;
  Bytes buf(512);
  // A record claiming 257 bytes of C2 is refused with kBad even with 512 bytes of room.
  EXPECT_EQ(kBad, X(KXSM2DecryptByCon)(k.h, "S", 1, &tooLong, buf.data(), &len));
}

TEST(KxSm2, GenerationKeepsTheOtherPairAndClearsTheReplacedCertificate) {
  Sm2Key k;
  zv_SM2_pub_st pub{};
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &pub));
  // Certificates of both pairs on record, and S the default container.
  k.key.card().update([&](simcard::CardState& st) {
    // Writes 100 and 200 at offsets 12 and 16 of record 7F20 and 0 at offset 4 of file 7F02.
    for (auto& n : st.files)
      if (n.fid == 0x7F20) kx_put32(n.data.data() + 12, 100), kx_put32(n.data.data() + 16, 200);
      else if (n.fid == 0x7F02) kx_put32(n.data.data() + 4, 0);
  });
  kxtest::DropContainerCache(k);
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 1, &pub));
  const auto rec = k.file({0x6F04, 0x7F20});
  // Regenerating slot 1 zeroes offset 12, keeps 200 at offset 16, and sets offset 4 of 7F02 to
  // 0xFFFFFFFF.
  EXPECT_EQ(3u, kx_le32(rec.data() + 8));
  EXPECT_EQ(0u, kx_le32(rec.data() + 12));
  EXPECT_EQ(200u, kx_le32(rec.data() + 16));
  EXPECT_EQ(0xFFFFFFFFu, kx_le32(k.file({0x6F04, 0x7F02}).data() + 4));

  // A generation the key refuses after the old pair went leaves no claim to it.
  kxtest::RefuseNext(k, 0xE0, 0x02, 0x6A80);
  EXPECT_NE(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &pub));
  // Flags fall to 1: the slot 2 pair is no longer claimed while slot 1 keeps its own.
  EXPECT_EQ(1u, k.recordBits());

}

TEST(KxSm2, CallerKeysGoThroughTemporaryFilesThatNeverStay) {
  Sm2Key k;
  zv_SM2_pri_st pri{};
  zv_SM2_pub_st pub{};
  EVP_PKEY* ossl = CallerKey(&pri, &pub);
  const auto e = flows::Sm3Of(flows::Hex("01 02 03"));
  zv_SM2_sig_st sig{};
  // KXSM2Sign takes the caller's scalar; OpenSSL and KXSM2Verify both accept the result.
  ASSERT_EQ(0u, X(KXSM2Sign)(k.h, &pri, e.data(), 32, &sig));
  EXPECT_TRUE(flows::OpenSslVerifies(ossl, e, Rs(sig)));
  EXPECT_EQ(0u, X(KXSM2Verify)(k.h, &pub, e.data(), 32, &sig));
  // A failed signature (wrong length of E) still removes the scalar.
  EXPECT_NE(0u, X(KXSM2Sign)(k.h, &pri, e.data(), 31, &sig));
  EXPECT_FALSE(k.has({0x6F04, 0x7F3A}));

  const Bytes m = flows::Pattern(16, 9);
  zv_SM2_Pub_Crypto_st c;
  // Filled with A5 to show what encryption writes: Reserved and Cipher past the 16 used bytes must
  // still read A5.
  std::memset(&c, 0xA5, sizeof c);
  ASSERT_EQ(0u, X(KXSM2Encrypt)(k.h, &pub, m.data(), 16, &c));
  EXPECT_EQ(16u, c.dwCipherLen);
  EXPECT_EQ(Bytes(32, 0xA5), Bytes(c.Reserved, c.Reserved + 32));
  EXPECT_EQ(Bytes(240, 0xA5), Bytes(c.Cipher + 16, c.Cipher + 256));
  // No file 7F7A remains after encrypting with the caller's point.
  EXPECT_FALSE(k.has({0x6F04, 0x7F7A}));
  for (uint32_t bad : {0u, 257u}) {
    Bytes big(300);
    // 0 and 257 are both refused with kBad; big holds 300 bytes, so the length alone is what
    // fails.
    EXPECT_EQ(kBad, X(KXSM2Encrypt)(k.h, &pub, big.data(), bad, &c)) << bad;
  }

  // Ours and OpenSSL's ciphertexts both open with the caller's scalar.
  for (const auto& rec : {c, Record(flows::OpenSslEncrypt(ossl, m))}) {
    Bytes back(16);
    uint32_t len = 15;
    // 15 bytes of room returns code 234, not the 8 of the container decrypt, and sets len to 16.
    EXPECT_EQ(234u, X(KXSM2Decrypt)(k.h, &pri, &rec, back.data(), &len));
    EXPECT_EQ(16u, len);
    ASSERT_EQ(0u, X(KXSM2Decrypt)(k.h, &pri, &rec, back.data(), &len));
    EXPECT_EQ(m, back);
  }
  // No file 7F6A remains after the caller's-scalar decrypts.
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
  // A null ID argument returns the 16-byte ID 00 to 0F and a temporary point; b's init reuses id
  // and idLen.
  ASSERT_EQ(0u, X(KXSM2KeyAgreementInit)(a.h, "S", &tempA, nullptr, id, &idLen));
  EXPECT_EQ(16u, idLen);
  EXPECT_EQ(flows::Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), Bytes(id, id + 16));
  ASSERT_EQ(0u, X(KXSM2KeyAgreementInit)(b.h, "S", &tempB, nullptr, id, &idLen));
  // The agreement functions carry points in the leading halves.
  auto lead = [](zv_SM2_pub_st p) {
    // p is a copy, so pubA and pubB keep their right-aligned form; only the leading 32 bytes of
    // each field are rewritten.
    std::memmove(p.XCoordinate, p.XCoordinate + 32, 32);
    std::memmove(p.YCoordinate, p.YCoordinate + 32, 32);
    return p;
  };
  const zv_SM2_pub_st peerA = lead(pubA), peerB = lead(pubB);
  // Both sides pass 3; the next argument is 1 for a and 0 for b, each giving the other's long-term
  // point and temporary point.
  ASSERT_EQ(0u, X(KXSM2KeyAgreement)(a.h, 3, 1, "S", &peerB, &tempB));
  ASSERT_EQ(0u, X(KXSM2KeyAgreement)(b.h, 3, 0, "S", &peerA, &tempA));
  bool some = false;
  // Reads each of six session-key slots straight from both cards' state; every slot must match and
  // at least one be nonempty.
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
  // Null output first for the length, then the export of a's new session key under b's signature
  // point.
  ASSERT_EQ(0u, X(KXSM2ExportSessionKey)(a.h, 3, &peerB, nullptr, &wrappedLen));
  ASSERT_EQ(0u, X(KXSM2ExportSessionKey)(a.h, 3, &peerB, wrapped, &wrappedLen));
  Bytes exported;
  // The exported key is taken as the first nonempty slot on a.
  for (uint8_t alg = 0; alg < 6 && exported.empty(); ++alg) {
    a.key.card().update([&](simcard::CardState& st) { exported = simcard::SessionKey(st, alg); });
  }
  // The import takes the ciphertext after its leading 04.
  ASSERT_EQ(0x04, wrapped[0]);
  // wrappedLen - 1 drops the count of that leading byte.
  ASSERT_EQ(0u, X(KXSM2ImportSessionKey)(b.h, 3, "S", wrapped + 1, wrappedLen - 1));
  bool opened = false;
  for (uint8_t alg = 0; alg < 6; ++alg) {
    Bytes kb;
    b.key.card().update([&](simcard::CardState& st) { kb = simcard::SessionKey(st, alg); });
    // The import worked if any of b's six slots now holds a's key.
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
  // Null output only reports the length, 3000.
  ASSERT_EQ(0u, X(KXReadESealData)(k.h, 1, nullptr, nullptr, &len));
  EXPECT_EQ(3000u, len);
  Bytes back(3000);
  len = 2999;
  // With 2999 bytes of room the code is 8 and len stays 2999, unlike the decrypts that report the
  // size they need.
  EXPECT_EQ(8u, X(KXReadESealData)(k.h, 1, nullptr, back.data(), &len));
  EXPECT_EQ(2999u, len);
  len = 3000;
  ASSERT_EQ(0u, X(KXReadESealData)(k.h, 1, nullptr, back.data(), &len));
  EXPECT_EQ(data, back);

  const Bytes block(120, 1);
  // A 120-byte block and an empty one are both refused with kBad.
  EXPECT_EQ(kBad, X(KXImportSM2KeyPair)(k.h, "S", block.data(), 120));
  EXPECT_EQ(kBad, X(KXImportSM2KeyPair)(k.h, "S", block.data(), 0));
}

// The key's scalar as the caller wraps it: 32 bytes under a 16-byte key.
using Wrap = Bytes (*)(const Bytes& key, const Bytes& scalar);
using Import = uint32_t (*)(KXCardContext*, const char*, const uint8_t*, const uint8_t*, const uint8_t*);

// The 32 bytes of the scalar, the right half of its 64-byte field, which the wraps encipher.
Bytes ScalarOf(const zv_SM2_pri_st& k) { return Bytes(k.PrivateKey + 32, k.PrivateKey + 64); }
// The point without its 04 prefix: 64 bytes, X then Y.
Bytes XY(const zv_SM2_pub_st& k) {
  const Bytes p = PointOf(k);
  return Bytes(p.begin() + 1, p.end());
}

// The container's exchange pair opens what OpenSSL encrypts for pub.
void ExchangePairIs(Sm2Key& k, const zv_SM2_pub_st& pub) {
  // The slot 1 export must equal pub, and OpenSSL's ciphertext for pub must open there, so the
  // pair is the caller's.
  zv_SM2_pub_st out{};
  ASSERT_EQ(0u, X(KXExportSM2PubKey)(k.h, "S", 1, &out));
  EXPECT_EQ(PointOf(pub), PointOf(out));
  EVP_PKEY* ossl = flows::PublicKey(PointOf(pub));
  const Bytes m = flows::Pattern(20, 4);
  const auto rec = Record(flows::OpenSslEncrypt(ossl, m));
  EVP_PKEY_free(ossl);
  Bytes back(20);
  uint32_t len = 20;
  ASSERT_EQ(0u, X(KXSM2DecryptByCon)(k.h, "S", 1, &rec, back.data(), &len));
  EXPECT_EQ(m, back);
}

// A session key enciphered for the container's signature key, without the
// leading 04 (112 bytes).
Bytes SessionFor(const zv_SM2_pub_st& sign, const Bytes& key) {
  // For a 16-byte key OpenSSL's ciphertext is 1 + 64 + 16 + 32 = 113 bytes; dropping the 04 leaves
  // the 112 the imports take.
  EVP_PKEY* ossl = flows::PublicKey(PointOf(sign));
  const Bytes c = flows::OpenSslEncrypt(ossl, key);
  EVP_PKEY_free(ossl);
  return Bytes(c.begin() + 1, c.end());
}

TEST(KxSm2, WrappedImportsBringTheCallersExchangePair) {
  struct Case {
    const char* what;
    const char* name;
    Wrap wrap;
  };
  const Case cases[] = {
      {"session key for the signature key", "KXImportSM2",
       [](const Bytes& key, const Bytes& d) {
         Bytes out;
         // The first case wraps the scalar with simcard's SSF33 under the session key.
         EXPECT_TRUE(simcard::AlgEcb(simcard::kAlgSsf33, key, d, true, &out));
         return out;
       }},
      {"SM4", "KXImportSM2BySM4Enc",
       [](const Bytes& key, const Bytes& d) { return flows::Ossl(EVP_sm4_ecb(), key, nullptr, d, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto import = kxtest::api().sym<Import>(c.name);
    Sm2Key k;
    zv_SM2_pub_st sign{};
    ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &sign));
    zv_SM2_pri_st pri{};
    zv_SM2_pub_st pub{};
    EVP_PKEY_free(CallerKey(&pri, &pub));
    // The session key wraps the scalar and is itself sent enciphered for the slot 2 point; xy is
    // the caller's point.
    const Bytes session = flows::Pattern(16, 8), xy = XY(pub), wrapped = c.wrap(session, ScalarOf(pri));
    Bytes bad = SessionFor(sign, session);
    bad[70] ^= 1;  // C2 or C3 no longer agree
    // A damaged session ciphertext fails and flags stay 2, so no exchange pair is claimed.
    EXPECT_NE(0u, import(k.h, "S", bad.data(), wrapped.data(), xy.data()));
    EXPECT_EQ(2u, k.recordBits());
    EXPECT_EQ(kNoContainer, import(k.h, "none", bad.data(), wrapped.data(), xy.data()));

    ASSERT_EQ(0u, import(k.h, "S", SessionFor(sign, session).data(), wrapped.data(), xy.data()));
    // The good import sets flags 3 and record byte 0 to 2, as generation does.
    EXPECT_EQ(3u, k.recordBits());
    EXPECT_EQ(2, k.file({0x6F04, 0x7F20})[0]);
    ExchangePairIs(k, pub);
  }
}

TEST(KxSm2, KeyPairBlockOpensUnderTheSessionKeyAndLeavesTheRecord) {
  Sm2Key k;
  zv_SM2_pub_st sign{};
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &sign));
  const Bytes session = flows::Pattern(16, 2);
  const Bytes wrappedSession = SessionFor(sign, session);
  // The session key goes in under the first argument 5 before the block that depends on it.
  ASSERT_EQ(0u, X(KXSM2ImportSessionKey)(k.h, 5, "S", wrappedSession.data(), 112));
  zv_SM2_pri_st pri{};
  zv_SM2_pub_st pub{};
  EVP_PKEY_free(CallerKey(&pri, &pub));
  // SM4-ECB of the 32-byte scalar is two blocks; with the 64-byte point after it the block is 96
  // bytes.
  Bytes block = flows::Ossl(EVP_sm4_ecb(), session, nullptr, ScalarOf(pri), true);
  const Bytes xy = XY(pub);
  block.insert(block.end(), xy.begin(), xy.end());

  // The key's refusals, as the key says them.
  for (const auto& [sw, want] : {std::pair<uint16_t, uint32_t>{0x6982, 0x88000043}, {0x6A80, 0x88000044}}) {
    // Status 6982 for the next class E0, instruction 0C command gives 0x88000043, and 6A80 gives
    // 0x88000044.
    kxtest::RefuseNext(k, 0xE0, 0x0C, sw);
    EXPECT_EQ(want, X(KXImportSM2KeyPair)(k.h, "S", block.data(), static_cast<uint32_t>(block.size()))) << sw;
  }
  ASSERT_EQ(0u, X(KXImportSM2KeyPair)(k.h, "S", block.data(), static_cast<uint32_t>(block.size())));
  // Flags stay at 2 even though ExchangePairIs finds the pair in slot 1.
  EXPECT_EQ(2u, k.recordBits());
  ExchangePairIs(k, pub);
}

TEST(KxSm2, SealKeyOpensUnderEitherPairAndTheKeyFileMayExist) {
  Sm2Key k;
  zv_SM2_pub_st pubs[3] = {};
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 1, &pubs[1]));
  ASSERT_EQ(0u, X(KXGenSM2KeyPair)(k.h, "S", 2, &pubs[2]));
  const Bytes seal = flows::Pattern(16, 6);
  for (uint32_t atSpec : {1u, 2u}) {
    SCOPED_TRACE(atSpec);
    EVP_PKEY* ossl = flows::PublicKey(PointOf(pubs[atSpec]));
    const auto rec = Record(flows::OpenSslEncrypt(ossl, seal));
    EVP_PKEY_free(ossl);
    // mode is 0x31 for slot 1 and 0x32 for slot 2.
    const uint8_t mode = static_cast<uint8_t>(0x30 + atSpec);
    // The length question is answered from the record, before the key.
    uint32_t len = 0;
    EXPECT_EQ(0u, X(KXSM2ImportSealSymKey)(k.h, "S", atSpec, mode, &rec, nullptr, &len));
    EXPECT_EQ(16u, len);
    Bytes out(64);
    len = 15;
    // 15 bytes of room: code 8 and len set to 16.
    EXPECT_EQ(8u, X(KXSM2ImportSealSymKey)(k.h, "S", atSpec, mode, &rec, out.data(), &len));
    EXPECT_EQ(16u, len);
    len = 64;
    ASSERT_EQ(0u, X(KXSM2ImportSealSymKey)(k.h, "S", atSpec, mode, &rec, out.data(), &len));
    // The simulated key answers SM3 of the key it opened.
    EXPECT_EQ(flows::Sm3Of(seal), Bytes(out.begin(), out.begin() + len));
    // LoadBag reads simcard's saved sm2 state; seal must hold the opened key and seal-mode the
    // mode byte.
    simcard::Bag bag = simcard::LoadBag(k.key.card().snapshot(), "sm2");
    EXPECT_EQ(seal, bag["seal"]);
    EXPECT_EQ(Bytes{mode}, bag["seal-mode"]);
  }
  const auto f = kxtest::File(k.key, {0x6F04, 0x00A2});
  ASSERT_TRUE(f);
  // File 00A2 under 6F04 exists with 2560 bytes and type 9.
  EXPECT_EQ(2560u, f->data.size());
  EXPECT_EQ(9, f->type);
}

}  // namespace
