// Device information, reserved sections, DSN and product code, unlock, clock
// and display commands against the scripted key.
#include <functional>

#include "CosAPI/CosDevFun.h"
#include "scripted_card.h"

using namespace testcard;

namespace {

class CosDev : public TransportTest {};

TEST_F(CosDev, VersionFromTheAtr) {
  uint32_t v = 0;
  // T=1 with a TD chain: the second historical byte.
  ASSERT_EQ(0u, GetCOSVer(h(), &v));
  EXPECT_EQ(0x41u, v);
  // T=0 without TD: also the second historical byte.
  card.atr = Hex("3B 1F 95 80 37 56 53 49 4D 01 56 53 00 00 00 00 00 01");
  ASSERT_EQ(0u, GetCOSVer(h(), &v));
  EXPECT_EQ(0x37u, v);
  // The first has the initial byte 3C; a lone 3B carries no historical bytes.
  for (const char* bad : {"3C 9F 95 81 31 FE 9F 80 41 56 53 49 4D 01 56 53 00 00 00 00 00 01",
                          "3B 9F 95 81 31 FE 9F 80 41 56 53 49 4D",  // too few historical bytes
                          "3B"}) {
    card.atr = Hex(bad);
    EXPECT_EQ(COS_ERR_ANSWER_FORMAT, GetCOSVer(h(), &v)) << bad;
  }
}

TEST_F(CosDev, DeviceInformationRecord) {
  // A total size of 00 40 reads as 64 KiB; a free size of FF FF makes the call ask again with Le
  // 4, which gives 0x00010203; 04 00 becomes a buffer length of 0x400, and the category answer 10
  // becomes 4.
  card.on("80 CA 00 0D 02", "00 40", 0x9000)
      .on("80 CA 00 02 02", "FF FF", 0x9000)
      .on("80 CA 00 02 04", "00 01 02 03", 0x9000)
      .on("80 CA 00 17 01", "10", 0x9000)
      .on("80 CA 00 0B 02", "04 00", 0x9000);
  COSDEVINFO info{};
  // A reserved field set beforehand must come through the call untouched.
  info.dwReserved = 0xDEADBEEF;
  ASSERT_EQ(0u, MRC_GetDevInfo(h(), &info));
  EXPECT_EQ(0xDEADBEEFu, info.dwReserved);
  EXPECT_EQ(0x565Au, info.dwVendorId);
  EXPECT_EQ(64u * 1024, info.dwTotalSize);
  EXPECT_EQ(0x00010203u, info.dwFreeSize);
  EXPECT_EQ(0x41u, info.dwCosVersion);
  EXPECT_EQ(3u, info.dwFixed);
  EXPECT_EQ(4u, info.dwCategory);
  EXPECT_EQ(0x400u, info.dwBufLen);
  EXPECT_EQ(card.serial, std::vector<uint8_t>(info.szChipSerial, info.szChipSerial + 8));
  // A failing size stops it; a failing serial or ATR does not.
  card.on("80 CA 00 0D 02", "", 0x6A88);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetDevInfo(h(), &info));
  // With the serial read failing and a bad ATR the call still succeeds: the serial bytes are zero,
  // the free size 12 34 other than FF FF is taken directly, and the failed category query reads as
  // 0.
  card.serialRc = 0x10000026;
  card.atr = Hex("3C");
  card.on("80 CA 00 0D 02", "00 40", 0x9000)
      .on("80 CA 00 02 02", "12 34", 0x9000)
      .on("80 CA 00 17 01", "", 0x6A88)
      .on("80 CA 00 0B 02", "04 00", 0x9000);
  ASSERT_EQ(0u, MRC_GetDevInfo(h(), &info));
  EXPECT_EQ(0x1234u, info.dwFreeSize);
  EXPECT_EQ(0u, info.dwCategory);
  EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(info.szChipSerial, info.szChipSerial + 8));
}

TEST_F(CosDev, CategoryAndSafeState) {
  const struct {
    const char* answer;
    uint32_t sw, category;
  } cases[] = {{"00", 0x9000, 0}, {"03", 0x9000, 3}, {"10", 0x9000, 4}, {"07", 0x9000, 0}, {"", 0x6D00, 0}};
  for (const auto& c : cases) {
    uint32_t cat = 99;
    card.on("80 CA 00 17 01", c.answer, c.sw);
    EXPECT_EQ(0u, GetCategory(h(), &cat)) << c.answer;
    EXPECT_EQ(c.category, cat) << c.answer;
  }
  uint32_t state = 7;
  // The two answer bytes form the state big-endian; a one-byte answer is an error and resets the
  // state to 0.
  card.on("80 CA 00 03 02", "01 02", 0x9000);
  ASSERT_EQ(0u, MRC_GetDevSafeState(h(), &state));
  EXPECT_EQ(0x0102u, state);
  card.on("80 CA 00 03 02", "01", 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetDevSafeState(h(), &state));
  EXPECT_EQ(0u, state);
}

TEST_F(CosDev, ReservedSections) {
  // A section 2 read with a 100-byte buffer and the section number 3 are both refused before any
  // APDU goes out.
  std::vector<uint8_t> buf(192, 0xAA);
  uint32_t len = 100;
  EXPECT_EQ(COS_ERR_SECTION_BUFFER, MRC_ReadReservedSection(h(), 2, buf.data(), &len));
  len = 192;
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, MRC_ReadReservedSection(h(), 3, buf.data(), &len));
  EXPECT_TRUE(card.sent().empty());
  // Le is 0x40 for section 1 and 0xC0 for section 2; the first answer byte is the data length,
  // here 3.
  card.on("80 85 00 01 40", "03 0A 0B 0C 0D", 0x9000);
  len = 64;
  ASSERT_EQ(0u, MRC_ReadReservedSection(h(), 1, buf.data(), &len));
  EXPECT_EQ(3u, len);
  EXPECT_EQ("0A 0B 0C", ToHex({buf.begin(), buf.begin() + 3}));
  // A length byte past the answer copies only what arrived.
  card.on("80 85 00 02 C0", "FE 01 02", 0x9000);
  len = 192;
  ASSERT_EQ(0u, MRC_ReadReservedSection(h(), 2, buf.data(), &len));
  EXPECT_EQ(2u, len);

  // The write body is 64 bytes: a flag byte equal to the last argument (01), the length 03, the
  // data, then zero padding.
  std::vector<uint8_t> w = Hex("80 85 01 00 40 01 03 11 22 33");
  w.resize(5 + 64, 0);
  card.on(ToHex(w), "", 0x9000);
  const auto data = Hex("11 22 33");
  EXPECT_EQ(0u, MRC_WriteReservedSection(h(), 0, data.data(), 3, 1));
  const std::vector<uint8_t> big(191, 1);
  // The flag and length bytes take two bytes of the section, so 191 bytes overflow section 2's 192
  // and 63 bytes overflow section 0's 64.
  EXPECT_EQ(87u, MRC_WriteReservedSection(h(), 2, big.data(), 191, 0));
  EXPECT_EQ(87u, MRC_WriteReservedSection(h(), 0, big.data(), 63, 0));
}

// Section 0 as read from a key: flag, DSN length, DSN, zeros, code, version.
std::vector<uint8_t> Section0(uint8_t flag, const std::string& dsn, uint8_t lenByte) {
  // Bytes 59 to 63 hold the product code little-endian (0x12345678) and then the version byte 9.
  std::vector<uint8_t> s(64, 0);
  s[0] = flag;
  s[1] = lenByte;
  std::copy(dsn.begin(), dsn.end(), s.begin() + 2);
  const auto tail = Hex("78 56 34 12 09");
  std::copy(tail.begin(), tail.end(), s.begin() + 59);
  return s;
}

TEST_F(CosDev, DsnAndProductCodeKeepEachOther) {
  std::vector<uint8_t> dsn(64, 0);
  uint32_t len = 0;
  card.onBytes("80 85 00 00 40", Section0(1, "VS0001", 6), 0x9000);
  ASSERT_EQ(0u, MRC_ReadDSN(h(), dsn.data(), &len));
  EXPECT_EQ("VS0001", std::string(dsn.begin(), dsn.begin() + len));
  // Older layout: up to the first FF.
  auto old = Section0(0, "", 0);
  const std::string text = "OLD-DSN";
  // The text also overwrites the flag byte, so the first byte is not 1, and the DSN runs from byte
  // 0 up to the FF at index 7.
  std::copy(text.begin(), text.end(), old.begin());
  old[7] = 0xFF;
  card.onBytes("80 85 00 00 40", old, 0x9000);
  ASSERT_EQ(0u, MRC_ReadDSN(h(), dsn.data(), &len));
  EXPECT_EQ(text, std::string(dsn.begin(), dsn.begin() + len));
  // A DSN length past its room is an error with the length output set.
  len = 77;
  // A length of 60 does not fit between the two header bytes and the 5-byte tail.
  card.onBytes("80 85 00 00 40", Section0(1, "", 60), 0x9000);
  EXPECT_EQ(COS_ERR_INVALID_DATA, MRC_ReadDSN(h(), dsn.data(), &len));
  EXPECT_EQ(0u, len);
  // The first read's 6D00 gives COS_ERR_NOT_SUPPORTED, and the second read's 6982 gives
  // COS_ERR_INVALID_DATA.
  card.on("80 85 00 00 40", "", 0x6D00).on("80 85 00 00 40", "", 0x6982);
  EXPECT_EQ(COS_ERR_NOT_SUPPORTED, MRC_ReadDSN(h(), dsn.data(), &len));
  EXPECT_EQ(COS_ERR_INVALID_DATA, MRC_ReadDSN(h(), dsn.data(), &len));

  // Writing the DSN keeps code and version; writing the code keeps the DSN.
  auto w = Hex("80 85 01 00 40");
  // Each write reads section 0 first and sends it back with only its own part changed: the new DSN
  // zeroes the rest of the old one and keeps the tail.
  auto body = Section0(1, "NEW", 3);
  w.insert(w.end(), body.begin(), body.end());
  card.onBytes("80 85 00 00 40", Section0(1, "VS0001", 6), 0x9000).on(ToHex(w), "", 0x9000);
  const std::string nd = "NEW";
  EXPECT_EQ(0u, MRC_WriteDSN(h(), reinterpret_cast<const uint8_t*>(nd.data()), 3));
  w = Hex("80 85 01 00 40");
  body = Section0(1, "VS0001", 6);
  const auto code = Hex("EF CD AB 89 02");
  std::copy(code.begin(), code.end(), body.begin() + 59);
  w.insert(w.end(), body.begin(), body.end());
  card.onBytes("80 85 00 00 40", Section0(1, "VS0001", 6), 0x9000).on(ToHex(w), "", 0x9000);
  EXPECT_EQ(0u, MRC_WritePCODE(h(), 0x89ABCDEF, 2));
  // A last argument of 0 writes flag byte 0, and the key's 6580 maps to COS_ERR_MEMORY_WRITE.
  body[0] = 0;
  w = Hex("80 85 01 00 40");
  w.insert(w.end(), body.begin(), body.end());
  card.onBytes("80 85 00 00 40", Section0(1, "VS0001", 6), 0x9000).on(ToHex(w), "", 0x6580);
  EXPECT_EQ(COS_ERR_MEMORY_WRITE, MRC_WritePCODEEx(h(), 0x89ABCDEF, 2, 0));

  uint32_t pcode = 0, version = 0;
  card.onBytes("80 85 00 00 40", Section0(1, "VS0001", 6), 0x9000);
  ASSERT_EQ(0u, MRC_ReadPCODE(h(), &pcode, &version));
  EXPECT_EQ(0x12345678u, pcode);
  EXPECT_EQ(9u, version);
  // A DSN must be 1 to 57 bytes: 64 less the two header bytes and the 5-byte tail.
  for (uint32_t n : {0u, 58u}) EXPECT_EQ(87u, MRC_WriteDSN(h(), dsn.data(), n)) << n;
  // Without reserved sections, writing the DSN gives COS_ERR_NOT_IMPLEMENTED, while the product
  // code falls back to a file.
  card.on("80 85 00 00 40", "", 0x6D00);
  EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, MRC_WriteDSN(h(), dsn.data(), 3));
}

TEST_F(CosDev, ProductCodeInTheFileWithoutSections) {
  // Only the low byte of the version output is replaced, so 0xAABBCC00 becomes 0xAABBCC09.
  uint32_t pcode = 0, version = 0xAABBCC00;
  // Reading: no EF 6D99 gives the selection's failure.
  card.on("80 85 00 00 40", "", 0x6D00).on("00 A4 00 00 02 3F 00", "", 0x9000).on("00 A4 02 00 02 6D 99", "", 0x6A82);
  EXPECT_EQ(COS_ERR_EF_NOT_FOUND, MRC_ReadPCODE(h(), &pcode, &version));
  auto file = Section0(0, "", 0);
  card.on("80 85 00 00 40", "", 0x6D00)
      .on("00 A4 00 00 02 3F 00", "", 0x9000)
      .on("00 A4 02 00 02 6D 99", "", 0x9000)
      .onBytes("00 B0 00 00 00 00 40", file, 0x9000);
  ASSERT_EQ(0u, MRC_ReadPCODE(h(), &pcode, &version));
  EXPECT_EQ(0x12345678u, pcode);
  EXPECT_EQ(0xAABBCC09u, version);

  // Writing: the file is made (64 zero bytes) when missing, then read, patched, written.
  std::vector<uint8_t> zeros = Hex("00 D6 00 00 40");
  zeros.resize(5 + 64, 0);
  std::vector<uint8_t> patched = Hex("00 D6 00 00 40");
  patched.resize(5 + 64, 0);
  const auto code = Hex("04 03 02 01 07");
  std::copy(code.begin(), code.end(), patched.begin() + 5 + 59);
  // The order is fixed: create EF 6D99 of 0x40 bytes, write 64 zeros, select again, read, then
  // write back the read bytes with 04 03 02 01 07 at offset 59.
  card.on("80 85 00 00 40", "", 0x6D00)
      .on("00 A4 00 00 02 3F 00", "", 0x9000)
      .on("00 A4 02 00 02 6D 99", "", 0x6A82)
      .on("80 E0 00 00 08 6D 99 00 00 0F 0F 00 40", "", 0x9000)
      .on(ToHex(zeros), "", 0x9000)
      .on("00 A4 02 00 02 6D 99", "", 0x9000)
      .onBytes("00 B0 00 00 00 00 40", std::vector<uint8_t>(64, 0), 0x9000)
      .on(ToHex(patched), "", 0x9000);
  EXPECT_EQ(0u, MRC_WritePCODE(h(), 0x01020304, 7));
}

TEST_F(CosDev, ClockDisplayAndUnlock) {
  SYSTEMTIME t{};
  t.wDayOfWeek = 5;
  // The six answer bytes are BCD year, month, day, hour, minute and second, with the year offset
  // by 2000; wDayOfWeek stays as it was.
  card.on("80 34 00 00 06", "24 03 15 09 30 59", 0x9000);
  ASSERT_EQ(0u, MRC_GetTimepiece(h(), &t));
  EXPECT_EQ(2024, t.wYear);
  EXPECT_EQ(3, t.wMonth);
  EXPECT_EQ(15, t.wDay);
  EXPECT_EQ(9, t.wHour);
  EXPECT_EQ(30, t.wMinute);
  EXPECT_EQ(59, t.wSecond);
  EXPECT_EQ(5, t.wDayOfWeek);
  card.on("80 34 00 00 06", "24 03", 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetTimepiece(h(), &t));

  const auto text = Hex("41 42 43");
  // MRC_LCDDownloadMatrix sends its two number arguments as P1 and P2.
  card.on("80 4E 00 00 03 41 42 43", "", 0x9000).on("80 40 01 07 03 41 42 43", "", 0x6A80);
  EXPECT_EQ(0u, MRC_LCDSingDada(h(), text.data(), 3));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_LCDDownloadMatrix(h(), 1, 7, text.data(), 3));
  // The same APDU is answered twice, and the second answer 6982 gives COS_ERR_STATUS_WORD.
  card.on("84 24 2A 02 03 41 42 43", "", 0x9000).on("84 24 2A 02 03 41 42 43", "", 0x6982);
  EXPECT_EQ(0u, MRC_UnLockUserDev(h(), text.data(), 3));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_UnLockUserDev(h(), text.data(), 3));
  // Texts that do not fit one Lc byte are refused unsent.
  const size_t before = card.sent().size();
  // Lengths 256 and 0 lie outside the 1 to 255 that one Lc byte holds.
  const std::vector<uint8_t> big(256, 0x41);
  EXPECT_EQ(87u, MRC_LCDSingDada(h(), big.data(), 256));
  EXPECT_EQ(87u, MRC_LCDSingDada(h(), big.data(), 0));
  EXPECT_EQ(87u, MRC_LCDDownloadMatrix(h(), 1, 7, big.data(), 256));
  EXPECT_EQ(87u, MRC_UnLockUserDev(h(), big.data(), 256));
  EXPECT_EQ(before, card.sent().size());
}

}  // namespace
