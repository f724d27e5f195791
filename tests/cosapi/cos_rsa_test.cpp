// RSA, random and key-writing commands: exact APDUs and status words against
// the scripted key, and the raw operations against the simulated key, which
// must equal OpenSSL's on the same key.
#include <cstdio>

#include "CosAPI/CosRsaFun.h"
#include "key_flows.h"

using namespace testcard;

namespace {

class CosRsa : public TransportTest {
 protected:
  // SELECT of EF fid answered with an FCI giving its size.
  void sizeIs(uint32_t fid, uint32_t size) {
    char cmd[32], fci[64];
    std::snprintf(cmd, sizeof cmd, "00 A4 02 00 02 %02X %02X", fid >> 8, fid & 0xFF);
    std::snprintf(fci, sizeof fci, "6F 0D 9F 0C 08 %02X %02X 00 %02X %02X 0F 0F 00", fid >> 8, fid & 0xFF, size >> 8,
                  size & 0xFF);
    card.on(cmd, fci, 0x9000);
  }
};

TEST_F(CosRsa, AlgorithmSupportCodes) {
  uint32_t codes[8] = {};
  card.on("80 CA 00 1D 01", "1F", 0x9000).on("80 CA 00 06 01", "30", 0x9000);
  ASSERT_EQ(0u, MRC_GetSymSupport(h(), codes));
  EXPECT_EQ((std::vector<uint32_t>{16, 96, 48, 80, 5, 64, 65, 0}), std::vector<uint32_t>(codes, codes + 8));
  // The older query when the first is refused; FF counts as bit 0 alone.
  uint32_t older[8] = {};
  card.on("80 CA 00 1D 01", "", 0x6A88).on("80 CA 01 0E 01", "FF", 0x9000).on("80 CA 00 06 01", "10", 0x9000);
  ASSERT_EQ(0u, MRC_GetSymSupport(h(), older));
  EXPECT_EQ((std::vector<uint32_t>{16, 96, 48, 80, 64, 0}), std::vector<uint32_t>(older, older + 6));
  card.on("80 CA 00 1D 01", "", 0x6A88).on("80 CA 01 0E 01", "", 0x6D00);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetSymSupport(h(), older));
  card.on("80 CA 00 1D 01", "", 0x9000);  // no byte at all
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetSymSupport(h(), older));
}

TEST_F(CosRsa, RandomInPiecesOfTheChallengeSize) {
  std::vector<uint8_t> out(20, 0xAA);
  card.on("80 CA 00 1F 01", "01", 0x9000)
      .onBytes("00 84 00 00 10", Pattern(16, 1), 0x9000)
      .onBytes("00 84 00 00 10", Pattern(16, 2), 0x9000);
  ASSERT_EQ(0u, MRC_GenRandom(h(), 20, out.data()));
  auto want = Pattern(16, 1);
  const auto second = Pattern(16, 2);
  want.insert(want.end(), second.begin(), second.begin() + 4);
  EXPECT_EQ(want, out);
  // A refused size query means pieces of 8; nothing asked sends only the query.
  card.on("80 CA 00 1F 01", "", 0x6A88).onBytes("00 84 00 00 08", Pattern(8), 0x9000);
  ASSERT_EQ(0u, MRC_GenRandom(h(), 5, out.data()));
  card.on("80 CA 00 1F 01", "00", 0x9000);
  ASSERT_EQ(0u, MRC_GenRandom(h(), 0, out.data()));
  // A piece of the wrong length is an error, never short random handed out.
  card.on("80 CA 00 1F 01", "00", 0x9000).onBytes("00 84 00 00 08", Pattern(4), 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GenRandom(h(), 8, out.data()));
  card.on("80 CA 00 1F 01", "00", 0x9000).on("00 84 00 00 08", "", 0x6985);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GenRandom(h(), 8, out.data()));
  card.on("80 CA 00 1F 01", "00", 0x9000).fail("00 84 00 00 08", 0x10000026);
  EXPECT_EQ(0x10000026u, MRC_GenRandom(h(), 8, out.data()));
}

TEST_F(CosRsa, KeyWritingAndGeneration) {
  const auto head = Hex("2A 8A 01 55 0F 3F");
  const auto pin = Hex("12 34 56 12 34 56");
  card.on("80 D4 00 00 0C 2A 8A 01 55 0F 3F 12 34 56 12 34 56", "", 0x9000);
  EXPECT_EQ(0u, MRC_WriteKey(h(), head.data(), pin.data(), 6));
  card.any(0x6982).any(0x6A80);
  EXPECT_EQ(COS_ERR_SECURITY, MRC_WriteKey(h(), head.data(), pin.data(), 6));
  EXPECT_EQ(COS_ERR_KEY_WRITE, MRC_WriteKey(h(), head.data(), pin.data(), 6));
  card.on("80 46 00 00 04 7F 30 7F 40", "", 0x9000).on("90 46 00 00 04 7F 31 7F 41", "", 0x6982);
  EXPECT_EQ(0u, MRC_GenRSA(h(), 1, 0x7F40, 0x7F30));
  EXPECT_EQ(COS_ERR_SECURITY, MRC_GenRSA(h(), 2, 0x7F41, 0x7F31));
  const size_t before = card.sent().size();
  const std::vector<uint8_t> longKey(250, 0x11);
  EXPECT_EQ(87u, MRC_WriteKey(h(), head.data(), longKey.data(), 250));
  EXPECT_EQ(COS_ERR_RSA_MODE, MRC_GenRSA(h(), 3, 0x7F40, 0x7F30));
  EXPECT_EQ(before, card.sent().size());
}

TEST_F(CosRsa, KeyFileImagesAndLengths) {
  TestRsaKey k(1024);
  std::vector<uint8_t> image = Hex("C1 06 C0 08 13 00 00 02 C1 81 00");
  image.insert(image.end(), k.n.begin(), k.n.end());
  image.insert(image.end(), {0xC1, 0x05, 0x00});
  image.insert(image.end(), k.e.begin(), k.e.end());
  ASSERT_EQ(146u, image.size());
  std::vector<uint8_t> write = Hex("00 D6 00 00 92");
  write.insert(write.end(), image.begin(), image.end());
  card.on("00 A4 02 00 02 7F 40", "", 0x9000).on(ToHex(write), "", 0x9000);
  ASSERT_EQ(0u, MRC_WriteRSAPubKey(h(), 0x7F40, k.n.data(), 128, k.e.data(), 4));

  // Read back: N from offset 11, E from offset 142.
  sizeIs(0x7F40, 146);
  card.on("00 A4 02 00 02 7F 40", "", 0x9000).onBytes("00 B0 00 00 00 00 92", image, 0x9000);
  std::vector<uint8_t> n(128), e(4);
  uint32_t nLen = 0, eLen = 0;
  ASSERT_EQ(0u, MRC_ReadRSAPubKey(h(), 0x7F40, n.data(), &nLen, e.data(), &eLen));
  EXPECT_EQ(k.n, n);
  EXPECT_EQ(k.e, e);
  EXPECT_EQ(128u, nLen);

  struct SizeCase {
    uint32_t size, modulus, rc;
  } sizes[] = {{146, 128, 0}, {343, 128, 0}, {260, 256, 0}, {640, 256, 0}, {147, 0, COS_ERR_RSA_FILE_SIZE}};
  for (const auto& c : sizes) {
    sizeIs(0x7F30, c.size);
    uint32_t m = 0;
    EXPECT_EQ(c.rc, MRC_GetRSAKeyModulLen(h(), 0x7F30, &m)) << c.size;
    EXPECT_EQ(c.modulus, m) << c.size;
  }
  // Components of unequal or unknown lengths are refused before anything is sent.
  const size_t before = card.sent().size();
  EXPECT_EQ(87u, MRC_WriteRSAPubKey(h(), 0x7F40, k.n.data(), 127, k.e.data(), 4));
  EXPECT_EQ(87u, MRC_WriteRSAPubKey(h(), 0x7F40, k.n.data(), 128, k.e.data(), 3));
  EXPECT_EQ(87u, MRC_WriteRSAPriKey(h(), 0x7F30, k.n.data(), 128, k.e.data(), 4, k.d.data(), 128, k.p.data(), 64,
                                    k.q.data(), 64, k.dp.data(), 64, k.dq.data(), 63, k.qinv.data(), 64));
  EXPECT_EQ(before, card.sent().size());
}

TEST_F(CosRsa, RawOperations) {
  std::vector<uint8_t> in(256, 0x42), out(256);
  uint32_t len = 0;
  // 2048-bit: extended header, 255 bytes refused after the size query.
  sizeIs(0x7F41, 260);
  EXPECT_EQ(87u, MRC_RSAPubKeyDoRaw(h(), 0x7F41, in.data(), 255, out.data(), &len));
  sizeIs(0x7F41, 260);
  std::vector<uint8_t> cmd = Hex("90 C4 7F 41 00 01 00");
  cmd.insert(cmd.end(), in.begin(), in.end());
  card.onBytes(ToHex(cmd), Pattern(256), 0x9000);
  ASSERT_EQ(0u, MRC_RSAPubKeyDoRaw(h(), 0x7F41, in.data(), 256, out.data(), &len));
  EXPECT_EQ(256u, len);
  EXPECT_EQ(Pattern(256), out);
  // A private operation without input sends the header alone.
  sizeIs(0x7F31, 640);
  card.on("90 C6 7F 31 00 01 00", "", 0x9002);
  EXPECT_EQ(COS_ERR_SW_9002, MRC_PriKeyDoRaw(h(), 0x7F31, in.data(), 0, out.data(), &len));
  // 1024-bit: 61 80 is fetched with GET RESPONSE; 90 01 asks for the user's confirmation.
  struct SwCase {
    uint32_t sw;
    uint32_t rc;
  } cases[] = {{0x9001, COS_ERR_WAIT_CONFIRM}, {0x6982, COS_ERR_SECURITY}, {0x6181, COS_ERR_STATUS_WORD},
               {0x6A80, COS_ERR_STATUS_WORD}};
  for (const auto& c : cases) {
    sizeIs(0x7F30, 343);
    card.any(c.sw);
    EXPECT_EQ(c.rc, MRC_PriKeyDoRaw(h(), 0x7F30, in.data(), 128, out.data(), &len)) << std::hex << c.sw;
  }
  sizeIs(0x7F30, 343);
  card.any(0x6180).onBytes("00 C0 00 00 80", Pattern(128, 5), 0x9000);
  ASSERT_EQ(0u, MRC_PriKeyDoRaw(h(), 0x7F30, in.data(), 128, out.data(), &len));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, Pattern(128, 5).begin()));
  // A short answer is an error, not a result; a key file of no RSA size sends nothing.
  sizeIs(0x7F40, 146);
  std::vector<uint8_t> small = Hex("80 C4 7F 40 80");
  small.insert(small.end(), in.begin(), in.begin() + 128);
  card.onBytes(ToHex(small), Pattern(100), 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_RSAPubKeyDoRaw(h(), 0x7F40, in.data(), 128, out.data(), &len));
  sizeIs(0x7F40, 147);
  EXPECT_EQ(COS_ERR_RSA_MODE, MRC_RSAPubKeyDoRaw(h(), 0x7F40, in.data(), 128, out.data(), &len));
}

}  // namespace
