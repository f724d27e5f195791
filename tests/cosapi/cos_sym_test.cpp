// SM4, SSF33 and 3DES card commands: exact APDUs, chunking and answer checks
// against the scripted key; SM4 and 3DES against the simulated key, whose
// results must equal OpenSSL's, chunked runs equal to one-shot ones.

#include "CosAPI/CosSymFun.h"
#include "cipher_flows.h"
#include "key_flows.h"
#include "on_simcard.h"

using namespace testcard;
using flows::Cat;
using flows::Slice;

namespace {

std::string Cmd(const std::string& head, const std::vector<uint8_t>& data) { return head + " " + ToHex(data); }

class CosSym : public TransportTest {};

TEST_F(CosSym, Sm4EcbChunksOf224AndSetsTheLength) {
  const auto in = Pattern(500);
  for (size_t at : {0u, 224u, 448u}) {
    const size_t n = std::min<size_t>(224, 500 - at);
    char head[32];
    std::snprintf(head, sizeof head, "90 F7 01 00 %02zX", n);
    card.onBytes(Cmd(head, Slice(in, at, n)), Slice(in, at, n), 0x9000);
  }
  std::vector<uint8_t> out(500);
  uint32_t len = 777;  // set, not added to
  ASSERT_EQ(0u, MRC_SM4Enc(h(), 0, 1, nullptr, in.data(), 500, out.data(), &len));
  EXPECT_EQ(500u, len);
  EXPECT_EQ(in, out);
  // Decryption, the 61xx course, and answers of the wrong length.
  const auto block = Pattern(16, 9);
  card.onBytes(Cmd("90 F7 81 05 10", block), {}, 0x6110).onBytes("00 C0 00 00 10", block, 0x9000);
  ASSERT_EQ(0u, MRC_SM4Dec(h(), 5, 1, nullptr, block.data(), 16, out.data(), &len));
  EXPECT_EQ(16u, len);
  struct Bad {
    std::vector<uint8_t> answer;
    uint32_t sw;
  } bad[] = {{{}, 0x9000}, {Pattern(15), 0x9000}, {Pattern(17), 0x9000}, {{}, 0x6108}, {{}, 0x6A88}};
  for (const auto& b : bad) {
    card.onBytes(Cmd("90 F7 01 00 10", block), b.answer, b.sw);
    EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM4Enc(h(), 0, 1, nullptr, block.data(), 16, out.data(), &len))
        << ToHex(b.answer) << " " << b.sw;
    EXPECT_EQ(0u, len);
  }
}

TEST_F(CosSym, Sm4CbcChainsEachChunkFromTheLastCipherBlock) {
  const auto in = Pattern(3000), iv = Pattern(16, 3);
  // The key answers with "cipher" bytes of its own; the second chunk carries
  // the last 16 of the first answer as its IV (L = 16 + 952 = 968).
  const auto c1 = Pattern(2048, 5), c2 = Pattern(952, 6);
  card.onBytes(Cmd("90 FB 01 07 00 00 00 08 10", Cat(iv, Slice(in, 0, 2048))), c1, 0x9000)
      .onBytes(Cmd("90 FB 01 07 00 00 00 03 C8", Cat(Slice(c1, 2032, 16), Slice(in, 2048, 952))), c2, 0x9000);
  std::vector<uint8_t> out(3000);
  uint32_t len = 5;
  ASSERT_EQ(0u, MRC_SM4EncCBC(h(), 0, 7, nullptr, 0, iv.data(), 16, in.data(), 3000, out.data(), &len));
  EXPECT_EQ(3000u, len);
  EXPECT_EQ(Cat(c1, c2), out);
  // Decryption chains from the last input block; diversification data ride
  // along in each chunk (P1 C1); no IV starts with P1 C2.
  const auto div = Pattern(16, 8), big = Pattern(2064, 4);
  card.onBytes(Cmd("90 FB C2 00 00 00 00 08 10", Cat(Slice(big, 0, 2048), div)), Pattern(2048), 0x9000)
      .onBytes(Cmd("90 FB C1 00 00 00 00 00 30", Cat(Cat(Slice(big, 2032, 16), Slice(big, 2048, 16)), div)),
               Pattern(16), 0x9000);
  ASSERT_EQ(0u, MRC_SM4DecCBC(h(), 0, 0, div.data(), 16, nullptr, 0, big.data(), 2064, nullptr, &len));
  EXPECT_EQ(2064u, len);
  // Ex: P1 01 / 41 / 81 / C1, no chaining block.
  card.onBytes(Cmd("90 F7 41 02 00 00 00 00 20", Cat(Slice(in, 0, 16), div)), Pattern(16), 0x9000)
      .onBytes(Cmd("90 F7 81 02 00 00 00 00 10", Slice(in, 0, 16)), Pattern(16), 0x9000);
  ASSERT_EQ(0u, MRC_SM4EncEx(h(), 2, div.data(), 16, in.data(), 16, out.data(), &len));
  ASSERT_EQ(0u, MRC_SM4DecEx(h(), 2, nullptr, 0, in.data(), 16, out.data(), &len));
  // An empty or too long answer ends the loop; the bytes done are counted.
  card.onBytes(Cmd("90 FB 02 00 00 00 00 08 00", Slice(in, 0, 2048)), Pattern(2048), 0x9000)
      .onBytes(Cmd("90 FB 01 00 00 00 00 03 C8", Cat(Slice(Pattern(2048), 2032, 16), Slice(in, 2048, 952))), {},
               0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD,
            MRC_SM4EncCBC(h(), 0, 0, nullptr, 0, nullptr, 0, in.data(), 3000, out.data(), &len));
  EXPECT_EQ(2048u, len);
  card.onBytes(Cmd("90 F7 01 00 00 00 00 00 10", Slice(in, 0, 16)), Pattern(32), 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM4EncEx(h(), 0, nullptr, 0, in.data(), 16, out.data(), &len));
  card.onBytes(Cmd("90 F7 01 00 00 00 00 00 10", Slice(in, 0, 16)), {}, 0x6982);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM4EncEx(h(), 0, nullptr, 0, in.data(), 16, out.data(), &len));
  // Argument checks send nothing.
  EXPECT_EQ(87u, MRC_SM4EncCBC(h(), 0, 0, nullptr, 0, iv.data(), 8, in.data(), 16, out.data(), &len));
  EXPECT_EQ(87u, MRC_SM4EncCBC(h(), 0, 0, nullptr, 16, iv.data(), 16, in.data(), 16, out.data(), &len));
  EXPECT_EQ(87u, MRC_SM4EncEx(h(), 0, nullptr, 0, in.data(), 0, out.data(), &len));
}

TEST_F(CosSym, MacOfbAndTripleDes) {
  const auto first = Pattern(20, 1), second = Pattern(12, 2), div = Pattern(16, 3), iv = Pattern(16, 4);
  const auto mac = Pattern(16, 5);
  card.onBytes(Cmd("90 F5 40 09 00 00 00 00 30", Cat(Cat(first, second), div)), mac, 0x9000);
  std::vector<uint8_t> got(16);
  uint32_t len = 16;
  ASSERT_EQ(0u, MRC_SM4DivMac(h(), 9, div.data(), 16, first.data(), 20, second.data(), 12, got.data(), &len));
  EXPECT_EQ(mac, got);
  // A MAC longer than the room given is not written.
  card.onBytes(Cmd("90 F5 00 09 00 00 00 00 14", first), mac, 0x9000);
  len = 8;
  EXPECT_EQ(COS_ERR_SM2_BUFFER, MRC_SM4DivMac(h(), 9, nullptr, 0, first.data(), 20, nullptr, 0, got.data(), &len));

  // OFB of 16 bytes asks for 32 bytes of key stream and uses 16.
  const auto data = Pattern(16, 6), stream = Pattern(32, 7);
  card.on("80 CA 00 0B 02", "04 00", 0x9000).onBytes(Cmd("90 FE 01 10 14 00 00 00 20", iv), stream, 0x9000);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(0u, MRC_SM4OFBEnc(h(), 0, 1, 1, iv.data(), data.data(), 16, out.data(), &len));
  EXPECT_EQ(16u, len);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(data[i] ^ stream[i], out[i]);
  // 100 bytes without the IV flag: segments of 96 and 4; a short key stream fails.
  const auto d100 = Pattern(100);
  std::vector<uint8_t> o100(100);
  card.on("80 CA 00 0B 02", "04 00", 0x9000)
      .onBytes("90 FE 02 10 04 00 00 00 60", Pattern(96), 0x9000)
      .onBytes("90 FE 02 10 04 00 00 00 04", Pattern(3), 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM4OFBEnc(h(), 0, 1, 0, nullptr, d100.data(), 100, o100.data(), &len));
  EXPECT_EQ(96u, len);

  // 3DES: mode 3 is not supported; a refused IV sends no data; 224 bytes go
  // in one command with the two-byte length.
  const auto des = Pattern(224), iv8 = Pattern(8, 1);
  const size_t before = card.sent().size();
  EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, MRC_3DESEnc(h(), 1, 3, iv8.data(), des.data(), 224, out.data(), &len));
  EXPECT_EQ(before, card.sent().size());
  card.onBytes(Cmd("80 F8 00 81 08", iv8), {}, 0x6A80);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_3DESEnc(h(), 1, 2, iv8.data(), des.data(), 224, out.data(), &len));
  std::vector<uint8_t> dout(224);
  card.onBytes(Cmd("80 F8 00 01 00 00 E0", des), des, 0x9000)
      .onBytes(Cmd("80 F8 01 00 00 00 E0", des), des, 0x9000)
      .onBytes(Cmd("80 F8 00 81 08", iv8), {}, 0x9000)
      .onBytes(Cmd("80 F8 81 01 00 00 E0", des), des, 0x9000);
  ASSERT_EQ(0u, MRC_3DESEnc(h(), 7, 1, nullptr, des.data(), 224, dout.data(), &len));
  EXPECT_EQ(224u, len);
  ASSERT_EQ(0u, MRC_3DESDec(h(), 0, 1, nullptr, des.data(), 224, dout.data(), &len));
  ASSERT_EQ(0u, MRC_3DESDec(h(), 0, 2, iv8.data(), des.data(), 224, dout.data(), &len));
}

TEST_F(CosSym, Ssf33KeysAndChunksByBufferLength) {
  const auto key = Pattern(16), enc = Pattern(130);
  card.on("90 F2 03 00 00", "", 0x9000)
      .on("90 F2 06 00 00", "", 0x9000)
      .on("90 F2 07 00 00", "", 0x9000)
      .on("90 F2 08 00 00", "", 0x9000)
      .on("90 F2 09 00 00", "", 0x6A88)
      .onBytes(Cmd("90 F2 02 00 10", key), {}, 0x9000)
      .onBytes(Cmd("90 F2 05 00 82", Cat(Slice(enc, 0, 128), Hex("7F 31"))), {}, 0x9000);
  EXPECT_EQ(0u, MRC_SSF33GenKey(h()));
  EXPECT_EQ(0u, MRC_ClearSSF33Key(h()));
  EXPECT_EQ(0u, MRC_SSF33GenKeyEEprom(h()));
  EXPECT_EQ(0u, MRC_GetSSF33KeyEEprom(h()));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_ClearSSF33KeyEEprom(h()));
  EXPECT_EQ(0u, MRC_SSF33ImportKey(h(), key.data(), 16));
  EXPECT_EQ(0u, MRC_SSF33ImportEncKey(h(), 0x7F31, enc.data(), 130));
  EXPECT_EQ(87u, MRC_SSF33ImportEncKey(h(), 0x7F31, enc.data(), 127));
  EXPECT_EQ(87u, MRC_SSF33ImportKey(h(), key.data(), 15));
  // Export: a capacity below 128 is refused before anything is sent; a
  // failed generation exports nothing.
  std::vector<uint8_t> out(128);
  uint32_t len = 100;
  const auto e = Hex("00 01 00 01"), n = Pattern(128);
  EXPECT_EQ(87u, MRC_SSF33GenKeyEncExport(h(), 0x7F41, e.data(), 4, n.data(), 128, out.data(), &len));
  len = 128;
  card.on("90 F2 03 00 00", "", 0x6982);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SSF33GenKeyEncExport(h(), 0x7F41, e.data(), 4, n.data(), 128, out.data(), &len));
  card.on("90 F2 03 00 00", "", 0x9000).onBytes("90 F2 0A 00 02 7F 41", Pattern(128, 9), 0x9000);
  ASSERT_EQ(0u, MRC_SSF33GenKeyEncExport(h(), 0x7F41, e.data(), 4, n.data(), 128, out.data(), &len));
  EXPECT_EQ(Pattern(128, 9), out);

  // A buffer of 4,096 takes chunks of 2,016 in the extended length form.
  const auto in = Pattern(2032);
  std::vector<uint8_t> cout(2032);
  card.on("80 CA 00 0B 02", "10 00", 0x9000)
      .onBytes(Cmd("90 F4 00 57 00 07 E0", Slice(in, 0, 2016)), Slice(in, 0, 2016), 0x9000)
      .onBytes(Cmd("90 F4 00 57 10", Slice(in, 2016, 16)), Slice(in, 2016, 16), 0x9000);
  ASSERT_EQ(0u, MRC_SSF33Enc(h(), 0x57, 1, nullptr, in.data(), 2032, cout.data(), &len));
  EXPECT_EQ(2032u, len);
  EXPECT_EQ(in, cout);
  card.on("80 CA 00 0B 02", "03 E8", 0x9000).onBytes(Cmd("90 F4 80 9C 10", Slice(in, 0, 16)), Pattern(16), 0x9000);
  ASSERT_EQ(0u, MRC_SSF33Dec(h(), 0x9C, 1, nullptr, in.data(), 16, cout.data(), &len));
  card.fail("80 CA 00 0B 02", 0x10000026);
  EXPECT_EQ(0x10000026u, MRC_SSF33Dec(h(), 0x9C, 1, nullptr, in.data(), 16, cout.data(), &len));
}

// Against the simulated key: SM4 and 3DES equal OpenSSL's.
using SymOnSimCard = OnSimCard;

TEST_F(SymOnSimCard, Sm4EqualsOpenSsl) { flows::Sm4EqualsOpenSsl(&key); }

TEST_F(SymOnSimCard, TripleDesEqualsOpenSsl) { flows::TripleDesEqualsOpenSsl(&key); }

// A key in T=0 mode answers each chunk with 61xx; the chunk is fetched with GET RESPONSE.
TEST_F(SymOnSimCard, T0ChunksAreFetched) {
  key.update([](simcard::CardState& s) { s.t0 = true; });
  const auto k = Pattern(16, 31), in = Pattern(480, 32);
  ASSERT_EQ(0u, MRC_SM4ImportKey(&key, k.data(), 16));
  std::vector<uint8_t> out(480);
  uint32_t len = 0;
  ASSERT_EQ(0u, MRC_SM4Enc(&key, 0, 1, nullptr, in.data(), 480, out.data(), &len));
  EXPECT_EQ(480u, len);
  EXPECT_EQ(flows::Ossl(EVP_sm4_ecb(), k, nullptr, in, true), out);
  size_t fetched = 0;
  for (const auto& e : key.apduLog()) fetched += e.command.size() > 1 && e.command[1] == 0xC0;
  EXPECT_EQ(3u, fetched);
  const auto head = Hex("01 0C 00 33 0F 0F");
  ASSERT_EQ(0u, MRC_WriteKey(&key, head.data(), k.data(), 16));
  ASSERT_EQ(0u, MRC_3DESEnc(&key, 1, 1, nullptr, in.data(), 240, out.data(), &len));
  EXPECT_EQ(flows::Ossl(EVP_des_ede3_ecb(), Cat(k, Slice(k, 0, 8)), nullptr, Slice(in, 0, 240), true),
            Slice(out, 0, 240));
}

}  // namespace
