// The APDU builder: header and length forms, the room check on every append,
// and the wipe when it goes away.
#include <new>

#include "CosAPI/CosApdu.h"
#include "CosAPI/CosFileFun.h"
#include "scripted_card.h"

using cosapi::Apdu;
using cosapi::Bytes;
using namespace testcard;

namespace {

// Copies the builder's bytes so ToHex renders them space-separated, the way the expected strings
// are written.
std::string HexOf(const Bytes& b) { return ToHex(std::vector<uint8_t>(b.data(), b.data() + b.size())); }

// Every case starts from the header 00 A4 01 02: Le 256 is sent as the single byte 00, an extended
// Lc as 00 and two bytes, a 4-byte Lc as 00 and four bytes, and putWord keeps only the low 16 bits
// of 0x17F02.
TEST(CosApdu, LengthForms) {
  const uint8_t d[3] = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* what;
    bool (*build)(Apdu&, const uint8_t*);
    const char* bytes;
  } cases[] = {
      {"case 1", [](Apdu&, const uint8_t*) { return true; }, "00 A4 01 02"},
      {"short Lc", [](Apdu& a, const uint8_t* p) { return a.withData(p, 3); }, "00 A4 01 02 03 AA BB CC"},
      {"short Le", [](Apdu& a, const uint8_t*) { return a.le(0x10); }, "00 A4 01 02 10"},
      {"Le 256", [](Apdu& a, const uint8_t*) { return a.le(256); }, "00 A4 01 02 00"},
      {"extended Lc", [](Apdu& a, const uint8_t* p) { return a.lcExt(3) && a.put(p, 3); },
       "00 A4 01 02 00 00 03 AA BB CC"},
      {"extended Le", [](Apdu& a, const uint8_t*) { return a.leExt(0x1234); }, "00 A4 01 02 00 12 34"},
      {"4-byte Lc", [](Apdu& a, const uint8_t* p) { return a.lcExt4(3) && a.put(p, 3); },
       "00 A4 01 02 00 00 00 00 03 AA BB CC"},
      {"words", [](Apdu& a, const uint8_t*) { return a.putWord(0x17F02) && a.putLong(0x01020304); },
       "00 A4 01 02 7F 02 01 02 03 04"},
  };
  for (const auto& c : cases) {
    Apdu a(0x00, 0xA4, 0x01, 0x02, 3);
    EXPECT_TRUE(c.build(a, d)) << c.what;
    EXPECT_TRUE(a.ok()) << c.what;
    EXPECT_EQ(c.bytes, HexOf(a)) << c.what;
  }
}

// Short Lc must be 1 to 255, short Le at most 256, and extended lengths below 65536; a refused
// length adds nothing to the 4-byte header and marks the builder failed.
TEST(CosApdu, LengthsOutsideTheirFormAreRefused) {
  struct Case {
    const char* what;
    bool (*build)(Apdu&);
  } cases[] = {
      {"Lc 0", [](Apdu& a) { return a.lc(0); }},
      {"Lc 256", [](Apdu& a) { return a.lc(256); }},
      {"Le 257", [](Apdu& a) { return a.le(257); }},
      {"extended Lc 65536", [](Apdu& a) { return a.lcExt(0x10000); }},
      {"extended Le 65536", [](Apdu& a) { return a.leExt(0x10000); }},
  };
  for (const auto& c : cases) {
    Apdu a(0x80, 0xCA, 0x00, 0x00, 8);
    EXPECT_FALSE(c.build(a)) << c.what;
    EXPECT_FALSE(a.ok()) << c.what;
    EXPECT_EQ(4u, a.size()) << c.what;
  }
}

// An append that does not fit copies nothing, and the builder stays failed.
TEST(CosApdu, AppendChecksRoomEveryTime) {
  // With room 6, the first put of 4 leaves 2, so the put of 3 fails without copying any byte.
  Bytes b(6);
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(b.put(src, 4));
  EXPECT_EQ(2u, b.room());
  EXPECT_FALSE(b.put(src, 3));
  EXPECT_EQ(4u, b.size());
  EXPECT_FALSE(b.ok());
  EXPECT_FALSE(b.put(0x09));  // room for it, but the command is already spoilt
  EXPECT_EQ(4u, b.size());
  // Too many zeros and a null source fail the same way.
  Bytes z(2);
  EXPECT_FALSE(z.zeros(3));
  EXPECT_FALSE(z.put(nullptr, 1));
  // A large builder lives on the heap and checks the same way.
  Bytes big(70000);
  // 70000 zeros fill the heap builder exactly, so one more byte has no room.
  ASSERT_TRUE(big.allocated());
  EXPECT_TRUE(big.zeros(70000));
  EXPECT_FALSE(big.put(0));
}

TEST(CosApdu, WipedWhenGone) {
  // Placement new into a local buffer keeps the builder's storage readable after the explicit
  // destructor call, so the test can check that the six bytes are zeroed.
  alignas(Bytes) unsigned char mem[sizeof(Bytes)];
  auto* b = new (mem) Bytes(16);
  const uint8_t secret[6] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
  ASSERT_TRUE(b->put(secret, sizeof secret));
  const uint8_t* at = b->data();
  b->~Bytes();
  for (size_t i = 0; i < sizeof secret; ++i) EXPECT_EQ(0, at[i]) << i;
}

class CosRefused : public TransportTest {};

// A command that does not fit its APDU is refused before anything is sent.
TEST_F(CosRefused, OverLongNamesAndDataAreNeverSent) {
  // A 4-byte builder cannot take 300 data bytes, so Exchange returns 87 and does not send the
  // failed command.
  Apdu a(0x00, 0xD6, 0x00, 0x00, 4);
  const std::vector<uint8_t> data(300, 0x5A);
  a.lc(4);
  a.put(data.data(), data.size());
  uint8_t ans[8];
  uint32_t len = sizeof ans, sw = 0;
  EXPECT_EQ(87u, cosapi::Exchange(h(), a, ans, &len, &sw));
  const std::vector<uint8_t> name(300, 'N');
  // Every name length here, from 11 up to the largest 32-bit value, gives 87 from all three calls,
  // and the empty sent list shows that none reached the card.
  for (uint32_t n : {11u, 300u, 0xFFFFFFFFu}) {
    EXPECT_EQ(87u, MRC_SelDF(h(), 0, name.data(), n)) << n;
    EXPECT_EQ(87u, MRC_DelDF(h(), 0, name.data(), n)) << n;
    EXPECT_EQ(87u, MRC_CreateDF(h(), 0x6F10, name.data(), n, 0x0F0F)) << n;
  }
  EXPECT_TRUE(card.sent().empty());
}

}  // namespace
