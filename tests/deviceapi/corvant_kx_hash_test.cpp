// Host hashes, SM3 contexts, the Z value, the key's SM3 in pieces, the key's
// category and the fingerprint sensor, over the simulated key.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kx_bytes.h"

namespace {

using kxtest::api;
using kxtest::NewKey;
using kxtest::SimKey;
using kxtest::Bytes;
using kxtest::Connected;
using kxtest::Pattern;

// kBad marks a rejected argument. kShort marks an output buffer below the needed size; in that
// case the needed length is still written back through the length pointer.
constexpr uint32_t kBad = 87, kShort = 8;

// A one-shot OpenSSL digest. The buffer is sized for the largest digest and then trimmed to the
// length OpenSSL reports.
Bytes Digest(const EVP_MD* md, const Bytes& d) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// What a hash id must give: id 5 is MD5 followed by SHA-1.
Bytes Expected(uint32_t id, const Bytes& d) {
  // Ids 1, 2, 4, 6 and 7 map to single digests; any other id, here only 5, gives a 36-byte MD5
  // value followed by a SHA-1 value.
  switch (id) {
    case 1: return Digest(EVP_sha1(), d);
    case 2: return Digest(EVP_sha256(), d);
    case 4: return Digest(EVP_md5(), d);
    case 6: return Digest(EVP_sm3(), d);
    case 7: return Digest(EVP_sha512(), d);
    default: {
      Bytes v = Digest(EVP_md5(), d), s = Digest(EVP_sha1(), d);
      v.insert(v.end(), s.begin(), s.end());
      return v;
    }
  }
}

// SM3 digest of the three bytes "abc".
const Bytes kAbcSm3 = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                       0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};

TEST(KxHash, EveryIdOneShotAndInPiecesMatchesOpenSSL) {
  auto hashData = KX_FN(KXHashData);
  auto init = KX_FN(KXHashInit);
  auto update = KX_FN(KXHashUpdate);
  auto final_ = KX_FN(KXHashFinal);
  for (uint32_t id : {1u, 2u, 4u, 5u, 6u, 7u}) {
    // The 55, 56 and 64 byte cases sit at the 64-byte block edge, where the padding needs either
    // one block or two.
    for (size_t n : {1u, 55u, 56u, 64u, 1000u}) {
      SCOPED_TRACE("id " + std::to_string(id) + ", " + std::to_string(n) + " bytes");
      const Bytes d = Pattern(n), want = Expected(id, d);
      Bytes out(64, 0);
      uint32_t len = 64;
      // Id 5 is refused in one shot, yet the same id works through init, update and final.
      if (id == 5) {
        EXPECT_EQ(kBad, hashData(id, d.data(), uint32_t(n), out.data(), &len));  // the pair only in steps
      } else {
        ASSERT_EQ(0u, hashData(id, d.data(), uint32_t(n), out.data(), &len));
        EXPECT_EQ(want, Bytes(out.begin(), out.begin() + len));
      }
      // The last piece is cut to what is left, so 55 bytes in pieces of 13 are sent as 13, 13, 13,
      // 13 and 3.
      for (size_t piece : {size_t{1}, size_t{13}, size_t{64}}) {
        void* h = nullptr;
        ASSERT_EQ(0u, init(id, &h));
        for (size_t at = 0; at < n; at += piece)
          ASSERT_EQ(0u, update(h, d.data() + at, uint32_t(std::min(piece, n - at))));
        // len is reset because the previous call overwrote it with the digest length.
        len = 64;
        ASSERT_EQ(0u, final_(h, out.data(), &len));
        EXPECT_EQ(want, Bytes(out.begin(), out.begin() + len));
      }
    }
  }
}

TEST(KxHash, LengthRulesAndBadArguments) {
  auto hashData = KX_FN(KXHashData);
  auto init = KX_FN(KXHashInit);
  auto update = KX_FN(KXHashUpdate);
  auto final_ = KX_FN(KXHashFinal);
  auto sha1 = KX_FN(KXSHA1);
  auto md5 = KX_FN(KXMD5);
  const Bytes abc = {'a', 'b', 'c'};
  uint8_t out[64];
  uint32_t len = 0;
  // The SM3 vector of "abc"; the null buffer asks for the length, a short one gets 8.
  EXPECT_EQ(0u, hashData(6, abc.data(), 3, nullptr, &len));
  EXPECT_EQ(32u, len);
  len = 31;
  EXPECT_EQ(kShort, hashData(6, abc.data(), 3, out, &len));
  EXPECT_EQ(32u, len);
  len = 32;
  ASSERT_EQ(0u, hashData(6, abc.data(), 3, out, &len));
  EXPECT_EQ(kAbcSm3, Bytes(out, out + 32));
  // Ids 0, 3 and 8 are refused, as are empty data, null data and a null length pointer.
  for (uint32_t id : {0u, 3u, 8u}) EXPECT_EQ(kBad, hashData(id, abc.data(), 3, out, &len)) << id;
  EXPECT_EQ(kBad, hashData(1, abc.data(), 0, out, &len));
  EXPECT_EQ(kBad, hashData(1, nullptr, 3, out, &len));
  EXPECT_EQ(kBad, hashData(1, abc.data(), 3, out, nullptr));

  ASSERT_EQ(0u, sha1(abc.data(), 3, out));
  EXPECT_EQ(Expected(1, abc), Bytes(out, out + 20));
  ASSERT_EQ(0u, md5(abc.data(), 3, out));
  EXPECT_EQ(Expected(4, abc), Bytes(out, out + 16));
  EXPECT_EQ(kBad, sha1(abc.data(), 0, out));
  EXPECT_EQ(kBad, md5(nullptr, 3, out));

  // A bad id hands out no context.
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kBad, init(9, &h));
  EXPECT_EQ(reinterpret_cast<void*>(0x1), h);
  EXPECT_EQ(kBad, init(1, nullptr));

  // Final with no buffer or a short one keeps the context usable.
  ASSERT_EQ(0u, init(6, &h));
  ASSERT_EQ(0u, update(h, abc.data(), 3));
  // An empty update is refused, but the context stays usable: the final below still gives the
  // digest of "abc".
  EXPECT_EQ(kBad, update(h, abc.data(), 0));
  // A query with a null buffer and then a short buffer both leave the context in place, so the
  // third final still returns the full digest.
  EXPECT_EQ(0u, final_(h, nullptr, &len));
  EXPECT_EQ(32u, len);
  len = 16;
  EXPECT_EQ(kShort, final_(h, out, &len));
  EXPECT_EQ(32u, len);
  len = 32;
  ASSERT_EQ(0u, final_(h, out, &len));
  EXPECT_EQ(kAbcSm3, Bytes(out, out + 32));
}

TEST(KxSm3, ContextCallsGiveTheStandardVector) {
  Connected c;
  void* h = nullptr;
  // The SM3 context is bound to the connected handle. Splitting "abc" into 1 and 2 bytes must give
  // the same digest as hashing it in one call.
  ASSERT_EQ(0u, KX_FN(KXHashInitSM3)(c.h, &h));
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(0u, KX_FN(KXHashUpdateSM3)(h, abc, 1));
  ASSERT_EQ(0u, KX_FN(KXHashUpdateSM3)(h, abc + 1, 2));
  uint8_t out[32];
  uint32_t len = 32;
  ASSERT_EQ(0u, KX_FN(KXHashFinalSM3)(h, out, &len));
  EXPECT_EQ(32u, len);
  EXPECT_EQ(kAbcSm3, Bytes(out, out + 32));
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An SM2 key of OpenSSL and its public point in the record.
PKey Sm2Key(zv_SM2_pub_st* pub) {
  // Generates an SM2 key pair with OpenSSL 3's quick keygen.
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
  uint8_t point[65];
  size_t n = 0;
  // The encoded public key is the uncompressed point: a 0x04 prefix, then 32 bytes of X and 32
  // bytes of Y, 65 bytes in all.
  EVP_PKEY_get_octet_string_param(k.get(), "encoded-pub-key", point, sizeof point, &n);
  EXPECT_EQ(65u, n);
  std::memset(pub, 0, sizeof *pub);
  // Each coordinate is right-aligned in the upper 32 bytes of its record field, and the zeroed
  // record leaves the lower part 0.
  std::memcpy(pub->XCoordinate + 32, point + 1, 32);
  std::memcpy(pub->YCoordinate + 32, point + 33, 32);
  return k;
}

TEST(KxSm3, ZMakesTheSignatureOfOpenSSLVerifyOverSm3OfZAndMessage) {
  Connected c;
  auto getZ = KX_FN(KXGetZ);
  zv_SM2_pub_st pub;
  PKey key = Sm2Key(&pub);
  const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  const Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};

  // OpenSSL signs with SM3 and the ID.
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // The ID is set on the key context so that OpenSSL builds its Z from these 16 bytes.
  ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, id.data(), int(id.size())));
  // The key context is attached before DigestSignInit so the signing uses it and its ID.
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ASSERT_EQ(1, EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key.get()));
  Bytes sig(128);
  size_t sigLen = sig.size();
  ASSERT_EQ(1, EVP_DigestSign(mctx, sig.data(), &sigLen, msg.data(), msg.size()));
  sig.resize(sigLen);
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);

  uint8_t z[32];
  uint32_t zLen = 32;
  // The library computes Z from the public point in the record and the same ID.
  ASSERT_EQ(0u, getZ(c.h, &pub, id.data(), uint32_t(id.size()), z, &zLen));
  EXPECT_EQ(32u, zLen);
  Bytes zm(z, z + 32);
  zm.insert(zm.end(), msg.begin(), msg.end());
  // e = SM3(Z || message). A raw verify over e only succeeds if the library's Z is the same Z that
  // OpenSSL signed with.
  const Bytes e = Digest(EVP_sm3(), zm);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(1, EVP_PKEY_verify_init(v));
  EXPECT_EQ(1, EVP_PKEY_verify(v, sig.data(), sig.size(), e.data(), e.size()));
  EVP_PKEY_CTX_free(v);
}

TEST(KxSm3, ZLengthsAndArguments) {
  Connected c;
  auto getZ = KX_FN(KXGetZ);
  zv_SM2_pub_st pub;
  PKey key = Sm2Key(&pub);
  const Bytes id(513, 'i');
  uint8_t z[32];
  uint32_t len = 0;
  // A null output buffer returns 0 and reports that Z needs 32 bytes.
  EXPECT_EQ(0u, getZ(c.h, &pub, id.data(), 16, nullptr, &len));
  EXPECT_EQ(32u, len);
  len = 31;
  EXPECT_EQ(kShort, getZ(c.h, &pub, id.data(), 16, z, &len));
  EXPECT_EQ(32u, len);
  struct Case {
    const zv_SM2_pub_st* key;
    const uint8_t* id;
    uint32_t idLen;
    uint32_t rc;
  } cases[] = {{&pub, id.data(), 512, 0},  {&pub, id.data(), 513, kShort}, {&pub, id.data(), 0, kBad},
               {&pub, nullptr, 16, kBad}, {nullptr, id.data(), 16, kBad}};
  for (const Case& k : cases) {
    len = 32;
    EXPECT_EQ(k.rc, getZ(c.h, k.key, k.id, k.idLen, z, &len)) << k.idLen;
    // The length stays 32 in every case, including the failing ones.
    EXPECT_EQ(32u, len);
  }
  len = 32;
  EXPECT_EQ(kBad, getZ(nullptr, &pub, id.data(), 16, z, &len));
}

TEST(KxSm3, KeyDigestGoesInPiecesOf192) {
  Connected c;
  auto onCard = KX_FN(KXHashDataSM3);
  struct Case {
    size_t n;
    // The first value is the mode byte of each on-card hash command, the second the data bytes it
    // carries. 0x81 marks a single command; 1, 2 and 3 mark the first, middle and last of several.
    std::vector<std::pair<int, size_t>> pieces;  // mode, data bytes
  } cases[] = {{192, {{0x81, 192}}},
               {193, {{1, 192}, {3, 1}}},
               {384, {{1, 192}, {3, 192}}},
               {577, {{1, 192}, {2, 192}, {2, 192}, {3, 1}}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const Bytes d = Pattern(k.n);
    c.key.card().clearLog();
    uint8_t out[32];
    uint32_t len = 32;
    ASSERT_EQ(0u, onCard(c.h, d.data(), uint32_t(k.n), out, &len));
    EXPECT_EQ(Digest(EVP_sm3(), d), Bytes(out, out + len));
    std::vector<std::pair<int, size_t>> seen;
    for (const auto& e : c.key.card().apduLog())
      if (e.command.size() > 9 && e.command[1] == 0x08) seen.push_back({e.command[2], e.command.size() - 9});
    EXPECT_EQ(k.pieces, seen);
  }
  uint8_t out[32];
  uint32_t len = 32;
  EXPECT_EQ(kBad, onCard(nullptr, Pattern(4).data(), 4, out, &len));
}

// Adds a fault to the simulated card so that commands with instruction byte ins answer with status
// word sw.
void ForceSw(SimKey& k, uint8_t ins, uint16_t sw) {
  k.card().update([&](simcard::CardState& st) {
    simcard::Fault f;
    f.ins = ins;
    f.sw = sw;
    st.faults.push_back(f);
  });
}

TEST(KxFingerprint, CategoryAnswersMapThroughOneTable) {
  Connected c;
  auto category = KX_FN(KXGetCategory);
  struct Case {
    uint8_t answer;
    uint32_t want;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {0x10, 4}, {0x30, 4}, {0x20, 77}};
  for (const Case& k : cases) {
    c.key.card().update([&](simcard::CardState& st) { st.category = k.answer; });
    uint32_t cat = 77;
    EXPECT_EQ(0u, category(c.h, &cat));
    EXPECT_EQ(k.want, cat) << int(k.answer);
  }
  uint32_t cat = 0;
  EXPECT_EQ(kBad, category(nullptr, &cat));
  // A zero-filled context is refused because it was never returned by a connect.
  KXCardContext fake{};
  EXPECT_EQ(kBad, category(&fake, &cat));  // not a live connection
}

TEST(KxFingerprint, EnrolQueryAndVerify) {
  Connected c;
  kxtest::Personalise(c.key, "1234", "5678", 5, 5, 0);
  auto set = KX_FN(KXFingerprintSet);
  auto query = KX_FN(KXFingerprintQuery);
  auto verify = KX_FN(KXFingerprintVerify);
  auto verifyEx = KX_FN(KXFingerprintVerifyEx);
  auto verifyAll = KX_FN(KXSuchFingerprintVerify);

  c.key.card().clearLog();
  // Index 12 is refused before any command is sent.
  EXPECT_EQ(kBad, set(c.h, 12));
  EXPECT_TRUE(kxtest::Commands(c.key).empty());

  uint32_t result = 5;
  ASSERT_EQ(0u, query(c.h, 1, &result));
  EXPECT_EQ(5u, result);  // nothing enrolled: left as it was
  ASSERT_EQ(0u, set(c.h, 11));
  EXPECT_TRUE(kxtest::File(c.key, {0x8762}).has_value());
  ASSERT_EQ(0u, set(c.h, 11));  // again: the EF is made anew
  EXPECT_EQ("80860000028762", kxtest::Commands(c.key).back());
  ASSERT_EQ(0u, query(c.h, 1, &result));
  EXPECT_EQ(0u, result);

  // The status word forced on instruction 0x86 comes back as the return code of the set call
  // itself.
  ForceSw(c.key, 0x86, 0x6A82);
  EXPECT_EQ(0x6A82u, set(c.h, 20));

  uint32_t sw = 1;
  c.key.card().clearLog();
  // On success verify writes 0 into sw.
  ASSERT_EQ(0u, verify(c.h, 2, &sw));
  EXPECT_EQ(0u, sw);
  ASSERT_EQ(0u, verifyAll(c.h, 0, &sw));
  EXPECT_EQ((std::vector<std::string>{"808700000487658766", "80870100088761876287658766"}), kxtest::Commands(c.key));
  ForceSw(c.key, 0x87, 0x6956);
  // A failed match is not an error: the call returns 0 and hands the card's status word back in
  // sw.
  ASSERT_EQ(0u, verify(c.h, 10, &sw));
  EXPECT_EQ(0x6956u, sw);

  struct Case {
    uint16_t sw;
    uint32_t rc;
  } cases[] = {{0x9000, 0}, {0x6955, 0xE0020013}, {0x6956, 0x8800003D}, {0x6A82, 0x88000037}, {0x6F00, 0x88000008}};
  for (const Case& k : cases) {
    ForceSw(c.key, 0x87, k.sw);
    EXPECT_EQ(k.rc, verifyEx(c.h, 1)) << std::hex << k.sw;
  }
  EXPECT_EQ(kBad, verifyEx(nullptr, 1));
}

}  // namespace
