// Card commands against a scripted key: exact APDU bytes, status-word maps,
// transport failures and the chunked transfers.
#include <functional>

#include "CosAPI/CosFileFun.h"
#include "scripted_card.h"

using namespace testcard;

namespace {

// Cos runs each command against TransportTest's scripted card through its handle, h().
class Cos : public TransportTest {};

// The default-name DF create for fid 6F10 sends the same seven bytes as kName7. The default name
// is therefore "VorDF" followed by the fid in big-endian order.
const uint8_t kName7[7] = {'V', 'o', 'r', 'D', 'F', 0x6F, 0x10};

// PutWordBE writes the high byte first and keeps only the low 16 bits, so 0x12345 is written as 23
// 45. GetWordBE reads it back as 0x2345.
TEST(CosWords, PutAndGetWordBigEndian) {
  uint8_t b[2];
  EXPECT_EQ(0u, PutWordBE(b, 0x7F02));
  EXPECT_EQ(0x7F, b[0]);
  EXPECT_EQ(0x02, b[1]);
  PutWordBE(b, 0x12345);  // only the low 16 bits
  EXPECT_EQ(0x23, b[0]);
  EXPECT_EQ(0x45, b[1]);
  uint16_t w = 0;
  EXPECT_EQ(0u, GetWordBE(b, &w));
  EXPECT_EQ(0x2345, w);
}

// Every command with a null handle or null required pointer gives 87 and sends nothing.
TEST_F(Cos, NullHandleAndPointersSendNothing) {
  // buf and len are placeholders; each call should fail before it uses them.
  uint8_t buf[16];
  uint32_t len = 4;
  // The first group passes a null handle. The second covers null required pointers, the DF name
  // lengths 4 and 11 (while 5 and 7 are accepted elsewhere) and an EF size of 0. The third covers
  // offset plus length passing 16 bits: 0xFFF0 + 0x11 is 0x10001.
  std::vector<std::function<uint32_t()>> calls = {
      [&] { return MRC_CreateMF(nullptr, nullptr, 0x0F0F); },
      [&] { return MRC_SelMF(nullptr); },
      [&] { return MRC_ActiveMF(nullptr); },
      [&] { return MRC_DelMF(nullptr); },
      [&] { return MRC_CreateDF(nullptr, 0x6F10, nullptr, 0, 0x0F0F); },
      [&] { return MRC_SelDF(nullptr, 0x6F10, nullptr, 0); },
      [&] { return MRC_DelDF(nullptr, 0x6F10, nullptr, 0); },
      [&] { return MRC_CreateEF(nullptr, 0x0100, 0, 0x0F0F, 10); },
      [&] { return MRC_SelEF(nullptr, 0x0100); },
      [&] { return MRC_DelEF(nullptr, 0x0100); },
      [&] { return MRC_ReadEF(nullptr, 0, 4, buf, &len); },
      [&] { return MRC_WriteEF(nullptr, 0, buf, &len); },
      [&] { return MRC_GetEFSize(nullptr, 0x0100, &len); },
      [&] { return MRC_ReadSealData(nullptr, 1, 4, buf, &len); },
      // required pointers, name lengths and sizes
      [&] { return MRC_ReadEF(h(), 0, 4, nullptr, &len); },
      [&] { return MRC_ReadEF(h(), 0, 4, buf, nullptr); },
      [&] { return MRC_WriteEF(h(), 0, nullptr, &len); },
      [&] { return MRC_WriteEF(h(), 0, buf, nullptr); },
      [&] { return MRC_GetEFSize(h(), 0x0100, nullptr); },
      [&] { return MRC_ReadSealData(h(), 1, 4, nullptr, &len); },
      [&] { return MRC_ReadSealData(h(), 1, 4, buf, nullptr); },
      [&] { return MRC_CreateEF(h(), 0x0100, 0, 0x0F0F, 0); },
      [&] { return MRC_SelDF(h(), 0, kName7, 4); },
      [&] { return MRC_SelDF(h(), 0, kName7, 11); },
      [&] { return MRC_CreateDF(h(), 0, kName7, 4, 0x0F0F); },
      [&] { return MRC_DelDF(h(), 0, kName7, 11); },
      // offsets that would wrap 16 bits
      [&] { return MRC_ReadEF(h(), 0xFFF0, 0x11, buf, &len); },
      [&] { uint32_t l = 0x11; return MRC_WriteEF(h(), 0xFFF0, buf, &l); },
      [&] { return MRC_ReadSealData(h(), 1, 0x10001, buf, &len); },
  };
  // The index in the message identifies which call did not return 87.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(87u, calls[i]()) << "call " << i;
  EXPECT_TRUE(card.sent().empty());
}

// ApduCase holds a label, the call to run on the handle, and the exact command expected in hex.
struct ApduCase {
  const char* what;
  std::function<uint32_t(void*)> call;
  const char* apdu;
};

// Each expected command is scripted with 9000, so a call succeeds only if its bytes match exactly.
// For fid 3F01, CreateEF sends 0F 00 and 10 18 in place of the given access 1F1F and size 5.
// Delete by name sends only the given 5 bytes of kName7.
TEST_F(Cos, CommandsSendTheirExactApdus) {
  const ApduCase cases[] = {
      {"create MF", [](void* h) { return MRC_CreateMF(h, nullptr, 0x0F0F); },
       "80 E0 00 00 10 3F 00 38 00 0F 0F 56 6F 72 73 61 6E 00 00 00 00"},
      {"select MF", [](void* h) { return MRC_SelMF(h); }, "00 A4 00 00 02 3F 00"},
      {"delete MF", [](void* h) { return MRC_DelMF(h); }, "00 E4 00 00 00"},
      {"create DF default name", [](void* h) { return MRC_CreateDF(h, 0x6F10, nullptr, 0, 0x0F0F); },
       "80 E0 00 00 0D 6F 10 38 00 0F 0F 56 6F 72 44 46 6F 10"},
      {"create DF named", [](void* h) { return MRC_CreateDF(h, 0x6F10, kName7, 7, 0x1F0F); },
       "80 E0 00 00 0D 6F 10 38 00 1F 0F 56 6F 72 44 46 6F 10"},
      {"select DF by id", [](void* h) { return MRC_SelDF(h, 0x6F04, nullptr, 0); }, "00 A4 00 00 02 6F 04"},
      {"select DF by name", [](void* h) { return MRC_SelDF(h, 0, kName7, 7); },
       "00 A4 04 00 07 56 6F 72 44 46 6F 10"},
      {"delete DF by id", [](void* h) { return MRC_DelDF(h, 0x6F04, nullptr, 0); }, "00 E4 00 00 02 6F 04"},
      {"delete DF by name", [](void* h) { return MRC_DelDF(h, 0, kName7, 5); }, "00 E4 04 00 05 56 6F 72 44 46"},
      {"create EF", [](void* h) { return MRC_CreateEF(h, 0x7F02, 9, 0x1F3F, 0x0128); },
       "80 E0 00 00 08 7F 02 09 00 1F 3F 01 28"},
      {"create EF 3F01", [](void* h) { return MRC_CreateEF(h, 0x3F01, 0, 0x1F1F, 5); },
       "80 E0 00 00 08 3F 01 00 00 0F 00 10 18"},
      {"select EF", [](void* h) { return MRC_SelEF(h, 0x6F02); }, "00 A4 02 00 02 6F 02"},
      {"delete EF", [](void* h) { return MRC_DelEF(h, 0x6F02); }, "00 E4 02 00 02 6F 02"},
  };
  for (const auto& c : cases) {
    card.on(c.apdu, "", 0x9000);
    EXPECT_EQ(0u, c.call(h())) << c.what;
  }
}

struct SwCase {
  const char* what;
  std::function<uint32_t(void*)> call;
  uint32_t sw;
  uint32_t rc;
};

// 6A81 and 6A82 mean "missing" per command. Select MF and delete DF take 6A81 as missing, while
// select DF, select EF and delete EF take 6A82. On a select, 61xx is success.
TEST_F(Cos, StatusWordsMapPerCommand) {
  auto selMF = [](void* h) { return MRC_SelMF(h); };
  auto selDF = [](void* h) { return MRC_SelDF(h, 0x6F04, nullptr, 0); };
  auto delDF = [](void* h) { return MRC_DelDF(h, 0x6F04, nullptr, 0); };
  auto selEF = [](void* h) { return MRC_SelEF(h, 0x0100); };
  auto delEF = [](void* h) { return MRC_DelEF(h, 0x0100); };
  auto mkEF = [](void* h) { return MRC_CreateEF(h, 0x0100, 0, 0x0F0F, 16); };
  auto mkDF = [](void* h) { return MRC_CreateDF(h, 0x6F04, nullptr, 0, 0x0F0F); };
  auto mkMF = [](void* h) { return MRC_CreateMF(h, nullptr, 0x0F0F); };
  auto delMF = [](void* h) { return MRC_DelMF(h); };
  const SwCase cases[] = {
      {"select MF 61xx", selMF, 0x6112, 0},
      {"select MF missing", selMF, 0x6A81, COS_ERR_MF_NOT_FOUND},
      {"select MF other", selMF, 0x6E00, COS_ERR_STATUS_WORD},
      {"select DF 61xx", selDF, 0x6120, 0},
      {"select DF missing", selDF, 0x6A82, COS_ERR_DF_NOT_FOUND},
      {"select DF 6A81", selDF, 0x6A81, COS_ERR_STATUS_WORD},
      {"delete DF missing", delDF, 0x6A81, COS_ERR_DF_NOT_FOUND},
      {"delete DF 6A82", delDF, 0x6A82, COS_ERR_STATUS_WORD},
      {"select EF 61xx", selEF, 0x610F, 0},
      {"select EF missing", selEF, 0x6A82, COS_ERR_EF_NOT_FOUND},
      {"select EF other", selEF, 0x6E00, COS_ERR_STATUS_WORD},
      {"delete EF missing", delEF, 0x6A82, COS_ERR_EF_NOT_FOUND},
      {"create EF exists", mkEF, 0x6A80, COS_ERR_EF_EXISTS},
      {"create EF no space", mkEF, 0x6A84, COS_ERR_NO_SPACE},
      {"create EF security", mkEF, 0x6982, COS_ERR_SECURITY},
      {"create EF other", mkEF, 0x6E00, COS_ERR_CREATE_EF},
      {"create DF no space", mkDF, 0x6A84, COS_ERR_NO_SPACE},
      {"create DF security", mkDF, 0x6982, COS_ERR_SECURITY},
      {"create DF other", mkDF, 0x6A80, COS_ERR_CREATE_DF},
      {"create MF other", mkMF, 0x6982, COS_ERR_CREATE_MF},
      {"delete MF security", delMF, 0x6982, COS_ERR_SECURITY},
      {"delete MF other", delMF, 0x6E00, COS_ERR_DELETE_MF},
  };
  // card.done() checks that the single scripted answer was consumed, so each call sent exactly one
  // command.
  for (const auto& c : cases) {
    card.any(c.sw);
    EXPECT_EQ(c.rc, c.call(h())) << c.what;
    EXPECT_TRUE(card.done()) << c.what;
  }
}

TEST_F(Cos, TransportFailuresPassThrough) {
  // Transport codes of most commands pass through unchanged.
  card.fail("00 A4 00 00 02 3F 00", 0x10000026);
  EXPECT_EQ(0x10000026u, MRC_SelMF(h()));
  card.fail("80 E0 00 00 08 01 00 00 00 0F 0F 00 10", 0x10000035);
  EXPECT_EQ(0x10000035u, MRC_CreateEF(h(), 0x0100, 0, 0x0F0F, 16));
  // The delete of a DF names its own code for a failed exchange.
  card.fail("00 E4 00 00 02 6F 04", 0x10000026);
  // DelDF instead reports COS_ERR_TRANSPORT for a failed exchange.
  EXPECT_EQ(COS_ERR_TRANSPORT, MRC_DelDF(h(), 0x6F04, nullptr, 0));
  // Activation stops at the failed selection.
  card.on("00 A4 00 00 02 3F 00", "", 0x6A81);
  EXPECT_EQ(COS_ERR_MF_NOT_FOUND, MRC_ActiveMF(h()));
  // ActiveMF selects the MF and then sends 00 44. A refused activation gives COS_ERR_ACTIVE_MF.
  card.on("00 A4 00 00 02 3F 00", "", 0x9000).on("00 44 00 00 00", "", 0x6985);
  EXPECT_EQ(COS_ERR_ACTIVE_MF, MRC_ActiveMF(h()));
  uint8_t buf[8];
  uint32_t n = 0;
  // READ BINARY uses the extended Le form (00 00 08) even for 8 bytes.
  card.fail("00 B0 00 00 00 00 08", 0x10000016);
  EXPECT_EQ(0x10000016u, MRC_ReadEF(h(), 0, 8, buf, &n));
}

TEST_F(Cos, UnboundTransportFails) {
  cosapi::SetTransport(CosTransport{});
  // An empty transport makes commands return kTransportNotBound.
  EXPECT_EQ(cosapi::kTransportNotBound, MRC_SelMF(h()));
}

TEST_F(Cos, ReadInChunksOfMaxRecvLen) {
  const auto data = Pattern(600);
  // At the default receive length of 0xF9 (249), 600 bytes come in three chunks: 249, 249 and 0x66
  // (102). P1 and P2 carry the offset: 0x10, 0x109, 0x202.
  card.onBytes("00 B0 00 10 00 00 F9", {data.begin(), data.begin() + 249}, 0x9000)
      .onBytes("00 B0 01 09 00 00 F9", {data.begin() + 249, data.begin() + 498}, 0x9000)
      .onBytes("00 B0 02 02 00 00 66", {data.begin() + 498, data.end()}, 0x9000);
  std::vector<uint8_t> out(600);
  uint32_t n = 0;
  ASSERT_EQ(0u, MRC_ReadEF(h(), 0x10, 600, out.data(), &n));
  EXPECT_EQ(600u, n);
  EXPECT_EQ(data, out);
  // Nothing to read sends nothing.
  EXPECT_EQ(0u, MRC_ReadEF(h(), 0, 0, out.data(), &n));
  EXPECT_EQ(0u, n);
}

TEST_F(Cos, WrongLengthOnTheLastChunkIsAskedAgain) {
  const auto data = Pattern(313);
  // Asking for 349 bytes gives a first chunk of 249 and then a request for 100 (0x64). The card's
  // 6C40 makes the last chunk be asked again with Le 0x40, so 313 bytes in all arrive and out[313]
  // stays untouched.
  card.onBytes("00 B0 00 00 00 00 F9", {data.begin(), data.begin() + 249}, 0x9000)
      .on("00 B0 00 F9 00 00 64", "", 0x6C40)
      .onBytes("00 B0 00 F9 00 00 40", {data.begin() + 249, data.end()}, 0x9000);
  std::vector<uint8_t> out(349, 0xAA);
  uint32_t n = 0;
  ASSERT_EQ(0u, MRC_ReadEF(h(), 0, 349, out.data(), &n));
  EXPECT_EQ(313u, n);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(0xAA, out[313]);

  // 6Cxx before the last chunk, and refusals of the repeated read.
  card.on("00 B0 00 00 00 00 F9", "", 0x6C40);
  // A 6Cxx answer on a chunk that is not the last is a read error and is not retried.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadEF(h(), 0, 300, out.data(), &n));
  // When the retried read is refused, 6982 maps to COS_ERR_SECURITY and other refusals map to
  // COS_ERR_READ.
  card.on("00 B0 00 00 00 00 20", "", 0x6C10).on("00 B0 00 00 00 00 10", "", 0x6982);
  EXPECT_EQ(COS_ERR_SECURITY, MRC_ReadEF(h(), 0, 32, out.data(), &n));
  card.on("00 B0 00 00 00 00 20", "", 0x6C10).on("00 B0 00 00 00 00 10", "", 0x6B00);
  EXPECT_EQ(COS_ERR_READ, MRC_ReadEF(h(), 0, 32, out.data(), &n));
}

TEST_F(Cos, ReadCountsWhatArrived) {
  std::vector<uint8_t> out(300, 0xAA);
  uint32_t n = 0;
  // A short answer is a read error; what arrived is counted.
  card.onBytes("00 B0 00 00 00 00 F9", Pattern(249), 0x9000).onBytes("00 B0 00 F9 00 00 33", Pattern(20), 0x9000);
  // 249 + 20 bytes arrive before the short chunk ends the read, so n is 269 and out[269] is
  // untouched.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadEF(h(), 0, 300, out.data(), &n));
  EXPECT_EQ(269u, n);
  EXPECT_EQ(0xAA, out[269]);
  // A long answer gives only what was asked.
  out.assign(300, 0xAA);
  // Only 16 of the 40 bytes returned are copied.
  card.onBytes("00 B0 00 00 00 00 10", Pattern(40), 0x9000);
  ASSERT_EQ(0u, MRC_ReadEF(h(), 0, 16, out.data(), &n));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(0xAA, out[16]);
  // A refused chunk keeps the earlier chunks.
  card.onBytes("00 B0 00 00 00 00 F9", Pattern(249), 0x9000).on("00 B0 00 F9 00 00 33", "", 0x6A82);
  // n still counts the first chunk's 249 bytes after the second is refused.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadEF(h(), 0, 300, out.data(), &n));
  EXPECT_EQ(249u, n);
}

TEST_F(Cos, WriteInChunksOfMaxSendLen) {
  const auto data = Pattern(300);
  // 300 bytes go out as 249 (Lc F9) at offset 5 and then 51 (Lc 33) at offset 5 + 249 = 0xFE.
  std::vector<uint8_t> c1 = Hex("00 D6 00 05 F9"), c2 = Hex("00 D6 00 FE 33");
  c1.insert(c1.end(), data.begin(), data.begin() + 249);
  c2.insert(c2.end(), data.begin() + 249, data.end());
  card.on(ToHex(c1), "", 0x9000).on(ToHex(c2), "", 0x9000);
  uint32_t len = 300;
  ASSERT_EQ(0u, MRC_WriteEF(h(), 5, data.data(), &len));
  EXPECT_EQ(300u, len);

  // A transfer size of 250 or more takes the extended length, short chunks too.
  MaxSendLen = 1000;
  // With MaxSendLen at 1000 the Lc takes the extended form 00 00 0A, even though only 10 bytes are
  // sent.
  card.on("00 D6 01 00 00 00 0A 00 07 0E 15 1C 23 2A 31 38 3F", "", 0x9000);
  len = 10;
  ASSERT_EQ(0u, MRC_WriteEF(h(), 0x100, data.data(), &len));

  // A refusal stops the write at its chunk.
  MaxSendLen = 4;
  // With MaxSendLen at 4, a refusal of the second chunk stops the write with COS_ERR_SECURITY. A
  // 6581 on the first chunk gives COS_ERR_UPDATE. A length of 0 succeeds.
  card.on("00 D6 00 00 04 00 07 0E 15", "", 0x9000).on("00 D6 00 04 04 1C 23 2A 31", "", 0x6982);
  len = 12;
  EXPECT_EQ(COS_ERR_SECURITY, MRC_WriteEF(h(), 0, data.data(), &len));
  card.on("00 D6 00 00 04 00 07 0E 15", "", 0x6581);
  EXPECT_EQ(COS_ERR_UPDATE, MRC_WriteEF(h(), 0, data.data(), &len));
  len = 0;
  EXPECT_EQ(0u, MRC_WriteEF(h(), 0, data.data(), &len));
}

TEST_F(Cos, FileSizeFromTheControlInformation) {
  uint32_t size = 0;
  // The size is read from tag 9F 0C: after the fid 01 00 and a 00 byte, 02 58 gives 600.
  card.on("00 A4 02 00 02 01 00", "6F 0D 9F 0C 08 01 00 00 02 58 0F 0F 00", 0x9000);
  ASSERT_EQ(0u, MRC_GetEFSize(h(), 0x0100, &size));
  EXPECT_EQ(600u, size);
  card.on("00 A4 02 00 02 01 00", "6F 04 84 02 01 02", 0x9000);
  // An FCI without that tag, or one cut off before the size bytes, gives COS_ERR_ANSWER_FORMAT.
  EXPECT_EQ(COS_ERR_ANSWER_FORMAT, MRC_GetEFSize(h(), 0x0100, &size));
  // The size field must lie inside the answer.
  card.on("00 A4 02 00 02 01 00", "6F 07 9F 0C 08 01 00 00 02", 0x9000);
  EXPECT_EQ(COS_ERR_ANSWER_FORMAT, MRC_GetEFSize(h(), 0x0100, &size));
  card.on("00 A4 02 00 02 01 00", "", 0x6A82);
  EXPECT_EQ(COS_ERR_EF_NOT_FOUND, MRC_GetEFSize(h(), 0x0100, &size));
  // A warning status word such as 6283 is not taken as success.
  card.on("00 A4 02 00 02 01 00", "", 0x6283);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetEFSize(h(), 0x0100, &size));
}

TEST_F(Cos, SealDataReadByRecordPieces) {
  // The record-read command carries the offset in P1 and P2, then a three-byte Le of at most
  // 0x0800 (2048), then the record number. 3000 bytes are read as 2048 at offset 0 and 0x3B8 (952)
  // at offset 0x800.
  const auto data = Pattern(3000);
  card.onBytes("00 B2 00 00 00 08 00 03", {data.begin(), data.begin() + 2048}, 0x9000)
      .onBytes("00 B2 08 00 00 03 B8 03", {data.begin() + 2048, data.end()}, 0x9000);
  std::vector<uint8_t> out(3000);
  uint32_t n = 0;
  ASSERT_EQ(0u, MRC_ReadSealData(h(), 3, 3000, out.data(), &n));
  EXPECT_EQ(3000u, n);
  EXPECT_EQ(data, out);
  // An empty piece ends the read with the read error.
  card.onBytes("00 B2 00 00 00 08 00 01", {data.begin(), data.begin() + 2000}, 0x9000).on("00 B2 07 D0 00 03 E8 01", "", 0x9000);
  // The second piece is asked at offset 0x7D0 (2000) with Le 0x3E8 (1000). An empty 9000 answer
  // gives COS_ERR_READ, and n keeps the 2000 bytes already read.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadSealData(h(), 1, 3000, out.data(), &n));
  EXPECT_EQ(2000u, n);
  card.on("00 B2 00 00 00 00 10 01", "", 0x6A82);
  // A refused piece also gives COS_ERR_READ, and a length of 0 succeeds without a command.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadSealData(h(), 1, 16, out.data(), &n));
  EXPECT_EQ(0u, MRC_ReadSealData(h(), 1, 0, out.data(), &n));
}

TEST_F(Cos, GetResponseCopiesOnlyWhatArrived) {
  uint8_t out[16] = {};
  card.on("00 C0 00 00 04", "01 02 03 04", 0x9000);
  // GET RESPONSE is 00 C0 00 00 with the length as Le.
  ASSERT_EQ(0u, GetCosResponse(h(), 4, out));
  EXPECT_EQ(0x04, out[3]);
  card.on("00 C0 00 00 08", "01 02 03", 0x9000);
  // A short answer, like a refusal, gives COS_ERR_STATUS_WORD. A transport failure passes through
  // unchanged.
  EXPECT_EQ(COS_ERR_STATUS_WORD, GetCosResponse(h(), 8, out));
  card.on("00 C0 00 00 04", "", 0x6985);
  EXPECT_EQ(COS_ERR_STATUS_WORD, GetCosResponse(h(), 4, out));
  card.fail("00 C0 00 00 04", 0x10000026);
  EXPECT_EQ(0x10000026u, GetCosResponse(h(), 4, out));
}

TEST_F(Cos, BufferLengthQuery) {
  uint32_t len = 0;
  card.on("80 CA 00 0B 02", "04 00", 0x9000);
  // The two-byte answer is big-endian: 04 00 gives 0x400 (1024). One byte or a refusal is an
  // error.
  ASSERT_EQ(0u, GetCosBufLen(h(), &len));
  EXPECT_EQ(0x400u, len);
  card.on("80 CA 00 0B 02", "04", 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, GetCosBufLen(h(), &len));
  card.on("80 CA 00 0B 02", "", 0x6A88);
  EXPECT_EQ(COS_ERR_STATUS_WORD, GetCosBufLen(h(), &len));
}

TEST(CosBinding, EntryPointsTakenByName) {
  struct Ctx {
    std::vector<std::string> asked;
    bool withList;
  };
  // The resolver records each name it is asked for and returns a non-null address for DMConnectDev
  // and DMTransmit, and for DMListReaders only when withList is set. Only whether an address is
  // null matters here.
  auto resolve = [](void* c, const char* name) -> void* {
    auto* ctx = static_cast<Ctx*>(c);
    ctx->asked.push_back(name);
    std::string n = name;
    if (n == "DMConnectDev" || (n == "DMListReaders" && ctx->withList) || n == "DMTransmit")
      return reinterpret_cast<void*>(&ScriptedCard::Transmit);
    return nullptr;
  };
  Ctx ctx{{}, true};
  CosTransport t;
  // BindTransport asks for every entry, kTransportEntryCount names from DMConnectDev to
  // KXSetConfigValueString. Entries it does not find, such as DMGetMaxTransmitLen, stay null.
  EXPECT_EQ(0u, cosapi::BindTransport(resolve, &ctx, &t));
  ASSERT_EQ(cosapi::kTransportEntryCount, ctx.asked.size());
  EXPECT_EQ("DMConnectDev", ctx.asked.front());
  EXPECT_EQ("KXSetConfigValueString", ctx.asked.back());
  EXPECT_NE(nullptr, t.DMTransmit);
  EXPECT_EQ(nullptr, t.DMGetMaxTransmitLen);
  Ctx without{{}, false};
  // Without DMListReaders the binding fails with kTransportNotBound.
  EXPECT_EQ(cosapi::kTransportNotBound, cosapi::BindTransport(resolve, &without, &t));
}

}  // namespace

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zvlog.h"

namespace {

// Commands log their entry and arguments in the device API's log; the data
// they carry never reach it.
TEST_F(Cos, LogsEntryButNeverData) {
  namespace fs = std::filesystem;
  // The directory is named after the process id. settings.conf points log_dir into it, the
  // DeviceApi switch file is created empty in the log directory, and ZV_SETTINGS names the
  // settings file.
  fs::path dir = fs::temp_directory_path() / ("cosapi-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "settings.conf") << "log_dir=" << (dir / "logs").string() << "\n";
  std::ofstream(dir / "logs" / zvlog::switchFileName(zvlog::Variant::DeviceApi)) << "";
  ::setenv("ZV_SETTINGS", (dir / "settings.conf").c_str(), 1);

  const auto secret = Hex("5A 5A C3 C3 A5 A5 3C 3C");
  // The write is refused, so the log holds both the entry line and the error return line.
  card.on("00 D6 00 00 08 5A 5A C3 C3 A5 A5 3C 3C", "", 0x6982);
  uint32_t len = 8;
  EXPECT_EQ(COS_ERR_SECURITY, MRC_WriteEF(h(), 0, secret.data(), &len));

  std::string all;
  for (auto& e : fs::directory_iterator(dir / "logs")) {
    // Only files with the .log extension are read.
    if (e.path().extension() != ".log") continue;
    std::stringstream ss;
    ss << std::ifstream(e.path()).rdbuf();
    all += ss.str();
  }
  ::unsetenv("ZV_SETTINGS");
  // The environment variable and the directory are cleared before the expectations, so a failed
  // expectation does not leave them behind.
  fs::remove_all(dir);
  EXPECT_NE(std::string::npos, all.find("MRC_WriteEF IN"));
  EXPECT_NE(std::string::npos, all.find("return ERROR dwRet = 0x88000043"));
  // The secret is searched for both as packed hex and as spaced hex.
  EXPECT_EQ(std::string::npos, all.find("5A5AC3C3"));
  EXPECT_EQ(std::string::npos, all.find("5A 5A C3 C3"));
}

}  // namespace

namespace {

TEST_F(Cos, DataAnswersBehind61xxAreFetched) {
  uint8_t ans[32];
  uint32_t len = sizeof ans, sw = 0;
  // With le(2) the command is 80 CA 00 0D 02, and 2 is also passed to ExchangeData as the expected
  // length.
  cosapi::Apdu cmd(0x80, 0xCA, 0x00, 0x0D);
  cmd.le(2);
  // SW2 equal to the expected length: GET RESPONSE with that Le.
  card.on("80 CA 00 0D 02", "", 0x6102).on("00 C0 00 00 02", "12 34", 0x9000);
  // A 6102 answer, whose SW2 equals the expected length, is followed by GET RESPONSE with Le 2.
  // Its 9000 and its data are what the caller gets.
  ASSERT_EQ(0u, cosapi::ExchangeData(h(), cmd, ans, &len, &sw, 2));
  EXPECT_EQ(2u, len);
  EXPECT_EQ(0x9000u, sw);
  EXPECT_EQ(0x34, ans[1]);
  // Another SW2 is not fetched.
  len = sizeof ans;
  // A 61xx answer whose SW2 differs from the expected length is not fetched; it is a status-word
  // error.
  card.on("80 CA 00 0D 02", "", 0x6104);
  EXPECT_EQ(COS_ERR_STATUS_WORD, cosapi::ExchangeData(h(), cmd, ans, &len, &sw, 2));
  // A plain answer passes as it is.
  len = sizeof ans;
  card.on("80 CA 00 0D 02", "00 40", 0x9000);
  ASSERT_EQ(0u, cosapi::ExchangeData(h(), cmd, ans, &len, &sw, 2));
  EXPECT_EQ(2u, len);
  // A refused GET RESPONSE is the status-word error; its transport failure passes.
  len = sizeof ans;
  // A refused GET RESPONSE maps to COS_ERR_STATUS_WORD, while its transport failure code passes
  // through.
  card.on("80 CA 00 0D 02", "", 0x6102).on("00 C0 00 00 02", "", 0x6F00);
  EXPECT_EQ(COS_ERR_STATUS_WORD, cosapi::ExchangeData(h(), cmd, ans, &len, &sw, 2));
  len = sizeof ans;
  card.on("80 CA 00 0D 02", "", 0x6102).fail("00 C0 00 00 02", 0x10000026);
  EXPECT_EQ(0x10000026u, cosapi::ExchangeData(h(), cmd, ans, &len, &sw, 2));
}

}  // namespace
