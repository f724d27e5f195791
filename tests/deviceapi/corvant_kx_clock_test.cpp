// The key's clock through the device API over the simulated key: the APDUs,
// the copy at the start of reserved section 2, the status words and the
// enciphered clock (a stand-in answer: only its form is checked).
#include <gtest/gtest.h>

#include <string>

#include "kx_bytes.h"
#include "kx_formatted.h"

namespace {

using kxtest::Bytes;

// kRefused is returned only where the card answers 6982 on the set path. kFailed covers other
// status words and answers of the wrong length; a read answered with 6982 also gives kFailed.
constexpr uint32_t kBad = 87, kRefused = 0x88000043, kFailed = 0x88000044;

// Reads reserved section 2 straight from a snapshot of the simulated card, not through the API.
Bytes Section2(kxtest::SimKey& key) { return key.card().snapshot().sectionData[2]; }

// Queues a fault for class 80 and instruction ins. A shape other than None makes the answer one
// byte (shapeLen) longer or shorter. skip lets that many matching commands through before the
// fault applies.
void Fault(kxtest::SimKey& key, uint8_t ins, uint16_t sw, simcard::Fault::Shape shape = simcard::Fault::None,
           uint32_t skip = 0) {
  simcard::Fault f;
  f.cla = 0x80;
  f.ins = ins;
  f.sw = sw;
  f.shape = shape;
  f.shapeLen = 1;
  f.skip = skip;
  key.card().addFault(f);
}

TEST(KxClock, SetKeepsTheClockInSectionTwoAndReadsBack) {
  kxtest::Connected c;
  const Bytes before = kxtest::Pattern(192, 1);
  c.key.card().update([&](simcard::CardState& st) { st.sectionData[2] = before; });
  c.key.card().clearLog();
  // The fields are year, month, day of week, day, hour, minute, second and milliseconds. The set
  // command carries 21 05 09 13 07 45: each byte's hex digits are the field's last two decimal
  // digits, and day of week and milliseconds are dropped.
  const SYSTEMTIME t{2021, 5, 3, 9, 13, 7, 45, 999};
  ASSERT_EQ(0u, KX_FN(KXSetTimepiece)(c.h, &t));
  const auto cmds = kxtest::Commands(c.key);
  ASSERT_EQ(3u, cmds.size());
  EXPECT_EQ("803400010621050913" "0745", cmds[0]);
  // The whole 192-byte (C0) section 2 is read. Its first six bytes are replaced with the clock
  // bytes and the section is written back.
  EXPECT_EQ("80850002C0", cmds[1]);
  Bytes after = before;
  const Bytes clock{0x21, 0x05, 0x09, 0x13, 0x07, 0x45};
  std::copy(clock.begin(), clock.end(), after.begin());
  EXPECT_EQ("80850102C0" + kxtest::Hex(after), cmds[2]);
  EXPECT_EQ(after, Section2(c.key));

  SYSTEMTIME got;
  std::memset(&got, 0xEE, sizeof got);
  ASSERT_EQ(0u, KX_FN(KXGetTimepiece)(c.h, &got));
  // On reading back, the year gets 2000 added, and day of week and milliseconds come back as 0.
  const SYSTEMTIME want{2021, 5, 0, 9, 13, 7, 45, 0};
  EXPECT_EQ(0, std::memcmp(&want, &got, sizeof got));
  EXPECT_EQ("8034000006", kxtest::Commands(c.key).back());
  // A null output pointer is accepted and returns 0.
  EXPECT_EQ(0u, KX_FN(KXGetTimepiece)(c.h, nullptr));

  // Only the last two decimal digits of each field count.
  const SYSTEMTIME late{2199, 12, 0, 31, 23, 59, 59, 0};
  ASSERT_EQ(0u, KX_FN(KXSetTimepiece)(c.h, &late));
  ASSERT_EQ(0u, KX_FN(KXGetTimepiece)(c.h, &got));
  // 2199 keeps 99, so it reads back as 2099.
  EXPECT_EQ(2099, got.wYear);
  EXPECT_EQ(12, got.wMonth);
  EXPECT_EQ(59, got.wSecond);
}

TEST(KxClock, StatusWordsAndAShortSectionLeaveTheSectionAlone) {
  kxtest::Connected c;
  const Bytes before = kxtest::Pattern(192, 2);
  c.key.card().update([&](simcard::CardState& st) { st.sectionData[2] = before; });
  const SYSTEMTIME t{2024, 2, 0, 29, 1, 2, 3, 0};
  struct Case {
    const char* what;
    uint8_t ins;
    uint16_t sw;
    simcard::Fault::Shape shape;
    uint32_t skip, want;
  };
  const Case cases[] = {
      {"set refused", 0x34, 0x6982, simcard::Fault::None, 0, kRefused},
      {"set failed", 0x34, 0x6A80, simcard::Fault::None, 0, kFailed},
      {"section read refused", 0x85, 0x6982, simcard::Fault::None, 0, kRefused},
      {"section read one byte short", 0x85, 0x9000, simcard::Fault::Short, 0, kFailed},
      {"section write failed", 0x85, 0x6581, simcard::Fault::None, 1, kFailed},
  };
  for (const Case& k : cases) {
    c.key.card().clearFaults();
    if (k.shape == simcard::Fault::None) Fault(c.key, k.ins, k.sw, k.shape, k.skip);
    else Fault(c.key, k.ins, 0, k.shape, k.skip);
    EXPECT_EQ(k.want, KX_FN(KXSetTimepiece)(c.h, &t)) << k.what;
    // Whichever step fails, section 2 on the card stays exactly as it was before.
    EXPECT_EQ(before, Section2(c.key)) << k.what;
  }
  c.key.card().clearFaults();
  // A failure of the DMTransmit transport entry is passed back to the caller with its own code.
  kxtest::api().SimFailNext("DMTransmit", 0x10000020);
  EXPECT_EQ(0x10000020u, KX_FN(KXSetTimepiece)(c.h, &t));
  EXPECT_EQ(kBad, KX_FN(KXSetTimepiece)(c.h, nullptr));
  EXPECT_EQ(kBad, KX_FN(KXSetTimepiece)(nullptr, &t));

  // Reading: any status word but 90 00, or an answer of other than six bytes, fails.
  SYSTEMTIME got{};
  for (uint16_t sw : {0x6982, 0x6A86}) {
    Fault(c.key, 0x34, sw);
    EXPECT_EQ(kFailed, KX_FN(KXGetTimepiece)(c.h, &got)) << sw;
  }
  Fault(c.key, 0x34, 0, simcard::Fault::Short);
  EXPECT_EQ(kFailed, KX_FN(KXGetTimepiece)(c.h, &got));
}

TEST(KxClock, EncipheredClockIsTheKeysAnswerToTheCallersBytes) {
  kxtest::Connected c;
  const SYSTEMTIME t{2030, 1, 0, 2, 3, 4, 5, 0};
  ASSERT_EQ(0u, KX_FN(KXSetTimepiece)(c.h, &t));
  const Bytes in1 = kxtest::Pattern(8, 1), in2 = kxtest::Pattern(8, 2);
  // out1 has four guard bytes of 0xEE past KX_TIMEPIECE_CIPHER_LEN, which must stay untouched.
  Bytes out1(KX_TIMEPIECE_CIPHER_LEN + 4, 0xEE), out2(KX_TIMEPIECE_CIPHER_LEN);
  c.key.card().clearLog();
  ASSERT_EQ(0u, KX_FN(KXGetTimepieceOfCipher)(c.h, in1.data(), out1.data()));
  // The eight caller bytes go to the key in instruction 34 with P2 07 and length 08.
  EXPECT_EQ("8034000708" + kxtest::Hex(in1), kxtest::Commands(c.key).back());
  EXPECT_EQ(Bytes(4, 0xEE), Bytes(out1.begin() + KX_TIMEPIECE_CIPHER_LEN, out1.end()));
  ASSERT_EQ(0u, KX_FN(KXGetTimepieceOfCipher)(c.h, in2.data(), out2.data()));
  EXPECT_NE(Bytes(out1.begin(), out1.begin() + KX_TIMEPIECE_CIPHER_LEN), out2);
  // A null output pointer is accepted, but null input bytes give kBad.
  EXPECT_EQ(0u, KX_FN(KXGetTimepieceOfCipher)(c.h, in1.data(), nullptr));
  EXPECT_EQ(kBad, KX_FN(KXGetTimepieceOfCipher)(c.h, nullptr, out2.data()));

  Fault(c.key, 0x34, 0x6982);
  EXPECT_EQ(kFailed, KX_FN(KXGetTimepieceOfCipher)(c.h, in1.data(), out2.data()));
  // An answer longer than the documented room never reaches the caller.
  Fault(c.key, 0x34, 0, simcard::Fault::Long);
  // With an answer one byte longer than expected, the call returns 0x10000007.
  EXPECT_EQ(0x10000007u, KX_FN(KXGetTimepieceOfCipher)(c.h, in1.data(), out2.data()));
}

}  // namespace
