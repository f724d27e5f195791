// SM3 and SM4 in software: the standards' examples, split updates, copied
// contexts, the fill rule of the modes, and OpenSSL's results on the same
// inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "CosAPI/SoftSM.h"
#include "cipher_flows.h"
#include "scripted_card.h"

using testcard::Hex;
using testcard::Pattern;

namespace {

// Lowercases the text from simcard::ToHex so it can be compared with the lowercase digest literals
// below.
std::string HexOf(const uint8_t* p, size_t n) {
  std::string s = simcard::ToHex(std::vector<uint8_t>(p, p + n));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reference digest from OpenSSL's SM3 for the same bytes; the output is always 32 bytes, and the
// length it reports is not used.
std::vector<uint8_t> OpenSslSm3(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> d(32);
  unsigned len = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &len, EVP_sm3(), nullptr);
  return d;
}


TEST(SoftSm3, StandardExamplesAndEmptyMessage) {
  uint8_t d[32];
  const std::string abc = "abc";
  // On success SoftSM3Digest returns the output pointer it was given, so the assert also checks
  // that the call succeeded.
  ASSERT_EQ(d, SoftSM3Digest(reinterpret_cast<const uint8_t*>(abc.data()), 3, d));
  EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", HexOf(d, 32));
  std::string m64;
  // Sixteen copies of "abcd" make a 64-byte message: one full SM3 block, so the padding needs a
  // second block.
  for (int i = 0; i < 16; ++i) m64 += "abcd";
  ASSERT_EQ(d, SoftSM3Digest(reinterpret_cast<const uint8_t*>(m64.data()), 64, d));
  EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732", HexOf(d, 32));
  // The empty message has a digest like any other.
  const char* empty = "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b";
  // A null pointer is accepted when the length is 0.
  ASSERT_EQ(d, SoftSM3Digest(nullptr, 0, d));
  EXPECT_EQ(empty, HexOf(d, 32));
  // Init followed directly by Final, with no Update, must give the same empty-message digest;
  // Final returns the digest length, 32.
  SoftSM3Context ctx;
  SoftSM3Init(&ctx);
  EXPECT_EQ(32u, SoftSM3Final(d, &ctx));
  EXPECT_EQ(empty, HexOf(d, 32));
  // A null input with a non-zero length, or a null output, makes Digest return nullptr instead of
  // the output pointer.
  EXPECT_EQ(nullptr, SoftSM3Digest(nullptr, 3, d));
  EXPECT_EQ(nullptr, SoftSM3Digest(d, 3, nullptr));
}

TEST(SoftSm3, SplitUpdatesAndCopiesAgreeWithOpenSsl) {
  const auto m = Pattern(1010, 7);
  // The lengths sit around SM3's 64-byte block: 55 still leaves room for the 0x80 byte and the
  // 8-byte length in one block, 56 does not, and 63/64/65 straddle a block edge.
  for (size_t n : {size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{163}, size_t{1000}}) {
    const std::vector<uint8_t> part(m.begin(), m.begin() + static_cast<long>(n));
    uint8_t one[32], split[32], copied[32];
    SoftSM3Digest(part.data(), static_cast<uint32_t>(n), one);
    EXPECT_EQ(OpenSslSm3(part), std::vector<uint8_t>(one, one + 32)) << n;
    // 1, 62 and the rest; a copy made half-way finishes the same.
    SoftSM3Context ctx, copy;
    SoftSM3Init(&ctx);
    size_t off = 0;
    // take is capped by what is left, so the last step takes the remainder. For n=55 the steps
    // take 1, then 54, then 0, and Update is called with length 0.
    for (size_t step : {size_t{1}, size_t{62}, n}) {
      const size_t take = std::min(step, n - off);
      SoftSM3Update(&ctx, part.data() + off, static_cast<uint32_t>(take));
      off += take;
      // copy keeps the last state whose byte count is at most n/2+1. For n=1000 that is after 63
      // bytes; for n=1 it is after the single byte.
      if (off <= n / 2 + 1) copy = ctx;
    }
    ASSERT_EQ(32u, SoftSM3Final(split, &ctx));
    EXPECT_EQ(std::vector<uint8_t>(one, one + 32), std::vector<uint8_t>(split, split + 32)) << n;
    SoftSM3Context again = copy;
    // total is used as the number of bytes the copy has already absorbed, so the copy is finished
    // with the rest of the message from there.
    const size_t done = static_cast<size_t>(copy.total);
    SoftSM3Update(&again, part.data() + done, static_cast<uint32_t>(n - done));
    SoftSM3Final(copied, &again);
    EXPECT_EQ(std::vector<uint8_t>(one, one + 32), std::vector<uint8_t>(copied, copied + 32)) << n;
    // Final leaves the context usable: more data gives the longer message's digest.
    SoftSM3Update(&ctx, m.data() + n, 10);
    SoftSM3Final(split, &ctx);
    EXPECT_EQ(OpenSslSm3({m.begin(), m.begin() + static_cast<long>(n) + 10}), std::vector<uint8_t>(split, split + 32));
  }
}

// The standard's example uses this value as both the key and the plaintext.
const auto kKey = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

TEST(SoftSm4, StandardExamples) {
  std::vector<uint8_t> out(16);
  uint32_t len = 0;
  ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, kKey.data(), 16, kSoftSM4Encrypt, out.data(), &len));
  EXPECT_EQ(16u, len);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", HexOf(out.data(), 16));
  std::vector<uint8_t> back(16);
  ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, out.data(), 16, kSoftSM4Decrypt, back.data(), &len));
  EXPECT_EQ(kKey, back);
  // Encrypted 1,000,000 times with the same key.
  std::vector<uint8_t> x(kKey);
  // The encryption runs in place (input and output are the same buffer), each round encrypting the
  // previous result.
  for (int i = 0; i < 1000000; ++i) SoftSM4CryptECB(kKey.data(), 16, x.data(), 16, kSoftSM4Encrypt, x.data(), &len);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", HexOf(x.data(), 16));
}

TEST(SoftSm4, FillRuleAndArguments) {
  const auto in = Pattern(32, 1);
  std::vector<uint8_t> out(48), plain(48);
  uint32_t len = 0;
  // A 20-byte input is filled up to 32 bytes. Decryption keeps the fill, which is 12 bytes, each
  // of value 0x0C.
  ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, in.data(), 20, kSoftSM4Encrypt, out.data(), &len));
  ASSERT_EQ(32u, len);
  ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, out.data(), 32, kSoftSM4Decrypt, plain.data(), &len));
  EXPECT_EQ(32u, len);  // no fill removed
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 20, plain.begin()));
  EXPECT_EQ(std::vector<uint8_t>(12, 0x0C), std::vector<uint8_t>(plain.begin() + 20, plain.begin() + 32));
  // An input that is already a multiple of 16 gets no fill block: 32 bytes stay 32.
  ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, in.data(), 32, kSoftSM4Encrypt, out.data(), &len));
  EXPECT_EQ(32u, len);
  ASSERT_EQ(0u, SoftSM4CryptCBC(kKey.data(), 16, kKey.data(), 16, in.data(), 20, kSoftSM4Encrypt, out.data(), &len));
  EXPECT_EQ(32u, len);
  // CFB needs no fill: 5 bytes in give 5 bytes out, and decrypting with the same IV gives the
  // input back.
  ASSERT_EQ(0u, SoftSM4CryptCFB(kKey.data(), 16, kKey.data(), 16, in.data(), 5, kSoftSM4Encrypt, out.data(), &len));
  EXPECT_EQ(5u, len);
  ASSERT_EQ(0u, SoftSM4CryptCFB(kKey.data(), 16, kKey.data(), 16, out.data(), 5, kSoftSM4Decrypt, plain.data(), &len));
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 5, plain.begin()));

  const uint8_t* k = kKey.data();
  const uint8_t* p = in.data();
  uint8_t* o = out.data();
  struct Case {
    const char* what;
    uint32_t rc;
  } cases[] = {
      {"decrypt 20", SoftSM4CryptECB(k, 16, p, 20, kSoftSM4Decrypt, o, &len)},
      {"key 24", SoftSM4CryptECB(k, 24, p, 16, kSoftSM4Encrypt, o, &len)},
      {"direction 3", SoftSM4CryptECB(k, 16, p, 16, 3, o, &len)},
      {"length 0", SoftSM4CryptOFB(k, 16, p, 0, kSoftSM4Encrypt, o, &len)},
      {"null out", SoftSM4CryptCFB(k, 16, k, 16, p, 16, kSoftSM4Encrypt, nullptr, &len)},
      {"null iv", SoftSM4CryptCBC(k, 16, nullptr, 16, p, 16, kSoftSM4Encrypt, o, &len)},
      {"CBC decrypt 17", SoftSM4CryptCBC(k, 16, k, 16, p, 17, kSoftSM4Decrypt, o, &len)},
  };
  for (const auto& c : cases) EXPECT_EQ(87u, c.rc) << c.what;
}

TEST(SoftSm4, ModesAgreeWithOpenSsl) {
  const auto iv = Pattern(16, 9);
  const std::vector<uint8_t> zeroIv(16, 0);
  for (uint32_t n : {16u, 48u, 1024u, 5u, 37u}) {
    const auto in = Pattern(n, static_cast<uint8_t>(n));
    // Room for one extra block, in case fill is added.
    std::vector<uint8_t> out(n + 16), back(n + 16);
    uint32_t len = 0;
    // ECB and CBC are compared only for whole blocks (16, 48 and 1024 bytes), where no fill is
    // added; the CFB and OFB checks also cover 5 and 37 bytes.
    if (n % 16 == 0) {
      ASSERT_EQ(0u, SoftSM4CryptECB(kKey.data(), 16, in.data(), n, kSoftSM4Encrypt, out.data(), &len));
      EXPECT_EQ(flows::Ossl(EVP_sm4_ecb(), kKey, nullptr, in, true), std::vector<uint8_t>(out.begin(), out.begin() + len));
      ASSERT_EQ(0u, SoftSM4CryptCBC(kKey.data(), 16, iv.data(), 16, in.data(), n, kSoftSM4Encrypt, out.data(), &len));
      const std::vector<uint8_t> cbc(out.begin(), out.begin() + len);
      EXPECT_EQ(flows::Ossl(EVP_sm4_cbc(), kKey, iv.data(), in, true), cbc) << n;
      ASSERT_EQ(0u, SoftSM4CryptCBC(kKey.data(), 16, iv.data(), 16, cbc.data(), n, kSoftSM4Decrypt, back.data(), &len));
      EXPECT_EQ(in, std::vector<uint8_t>(back.begin(), back.begin() + len)) << n;
    }
    ASSERT_EQ(0u, SoftSM4CryptCFB(kKey.data(), 16, iv.data(), 16, in.data(), n, kSoftSM4Encrypt, out.data(), &len));
    EXPECT_EQ(flows::Ossl(EVP_sm4_cfb128(), kKey, iv.data(), in, true), std::vector<uint8_t>(out.begin(), out.begin() + len)) << n;
    // SoftSM4CryptOFB takes no IV, and it is checked against OpenSSL's OFB with a 16-byte zero IV.
    // Asking for decryption still matches OpenSSL's encryption, because OFB XORs the same
    // keystream in both directions.
    ASSERT_EQ(0u, SoftSM4CryptOFB(kKey.data(), 16, in.data(), n, kSoftSM4Decrypt, out.data(), &len));
    EXPECT_EQ(flows::Ossl(EVP_sm4_ofb(), kKey, zeroIv.data(), in, true), std::vector<uint8_t>(out.begin(), out.begin() + len)) << n;
  }
}

}  // namespace
