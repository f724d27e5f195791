// PIN commands and the DES helper: exact APDUs (in clear and enciphered),
// the status words of VERIFY and CHANGE, the tries left, the stubs.
#include <zvtest/des3.h>

#include <functional>

#include "CosAPI/CosPinFun.h"
#include "key_flows.h"

using namespace testcard;

namespace {

// Des3 is the reference 3DES-ECB used to build the expected cryptograms and to check DESCryptECB.
const auto Des3 = zvtest::Des3Ecb;

// CosPin uses TransportTest's scripted card, card, and its handle, h().
class CosPin : public TransportTest {};

const auto kPin = Hex("12 34 56 78 90 12");

TEST_F(CosPin, VerifyInClearOrEnciphered) {
  // tries starts at 7 so that a successful verify is seen to leave it unchanged, as checked
  // further down.
  uint32_t tries = 7;
  for (const char* mode : {"00", "01", "04"}) {
    // In modes 00, 01 and 04 the PIN goes in clear in a VERIFY whose P2 is the PIN id.
    card.on("80 CA 00 16 01", mode, 0x9000).on("00 20 00 2A 06 12 34 56 78 90 12", "", 0x9000);
    EXPECT_EQ(0u, MRC_VerifyPin(h(), 0x2A, kPin.data(), &tries)) << mode;
  }
  // A key without the mode query verifies in clear.
  card.on("80 CA 00 16 01", "", 0x6A86).on("00 20 00 6D 06 12 34 56 78 90 12", "", 0x9000);
  // A 6A86 answer to the mode query counts as clear mode, not as an error.
  EXPECT_EQ(0u, MRC_VerifyPin(h(), 0x6D, kPin.data(), &tries));

  // Modes 2 and 3: 3DES-ECB(challenge || serial, PIN || 00 00); a 16-byte challenge gives its first 8 bytes.
  const auto challenge = Pattern(16, 3);
  // The 3DES key is the first 8 challenge bytes followed by the 8-byte serial, giving 16 bytes.
  // The block is the 6-byte PIN padded with 00 00 to 8 bytes. A challenge-size answer of 01 makes
  // the card ask for a 16-byte challenge, and the enciphered VERIFY goes out with class 84 and Lc
  // 08.
  std::vector<uint8_t> key(challenge.begin(), challenge.begin() + 8);
  key.insert(key.end(), card.serial.begin(), card.serial.end());
  std::vector<uint8_t> block(kPin);
  block.insert(block.end(), {0, 0});
  const std::string crypt = ToHex(Des3(key, block));
  card.on("80 CA 00 16 01", "02", 0x9000)
      .on("80 CA 00 1F 01", "01", 0x9000)
      .onBytes("00 84 00 00 10", challenge, 0x9000)
      .on("84 20 00 2A 08 " + crypt, "", 0x9000);
  EXPECT_EQ(0u, MRC_VerifyPin(h(), 0x2A, kPin.data(), &tries));
  EXPECT_EQ(7u, tries);

  // Failures before the VERIFY stop it: the mode query, the serial, the challenge.
  card.on("80 CA 00 16 01", "", 0x6D00);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_VerifyPin(h(), 0x2A, kPin.data(), &tries));
  // serialRc makes the serial callback fail; its code comes back unchanged. It is cleared again
  // before the next case.
  card.serialRc = 0x10000026;
  card.on("80 CA 00 16 01", "03", 0x9000);
  EXPECT_EQ(0x10000026u, MRC_VerifyPin(h(), 0x2A, kPin.data(), &tries));
  card.serialRc = 0;
  // A challenge-size answer of 00 means an 8-byte challenge, which is requested as 00 84 00 00 08.
  card.on("80 CA 00 16 01", "03", 0x9000).on("80 CA 00 1F 01", "00", 0x9000).on("00 84 00 00 08", "", 0x6985);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_VerifyPin(h(), 0x2A, kPin.data(), &tries));
}

TEST_F(CosPin, TriesLeftFromTheStatusWord) {
  const auto newPin = Hex("65 43 21 65 43 21");
  auto verify = [&](uint32_t* tries) { return MRC_VerifyPin(h(), 0x2A, kPin.data(), tries); };
  auto change = [&](uint32_t* tries) { return MRC_ChangePin(h(), 0x2A, kPin.data(), newPin.data(), tries); };
  // 63Cx sets tries to x. Both 63C0 and 6983 mean blocked, with tries set to 0. Any other status
  // word leaves tries as it was. VERIFY and CHANGE share this map, and tries is preset to 9 before
  // each call so that an untouched value can be seen.
  struct Case {
    uint32_t sw, rc, tries;
  } cases[] = {{0x9000, 0, 9},
               {0x63C2, COS_ERR_PIN_WRONG, 2},
               {0x63C0, COS_ERR_PIN_BLOCKED, 0},
               {0x6983, COS_ERR_PIN_BLOCKED, 0},
               {0x6A88, COS_ERR_STATUS_WORD, 9}};
  for (const auto& c : cases) {
    uint32_t tries = 9;
    // any(sw) answers the next command, whatever it is, so this case does not depend on the exact
    // VERIFY bytes.
    card.on("80 CA 00 16 01", "01", 0x9000).any(c.sw);
    EXPECT_EQ(c.rc, verify(&tries)) << std::hex << c.sw;
    EXPECT_EQ(c.tries, tries) << std::hex << c.sw;
    tries = 9;
    // The CHANGE data is the old PIN, an FF separator and the new PIN: 13 bytes, hence Lc 0D. No
    // mode query is scripted for it.
    card.on("80 5E 01 2A 0D 12 34 56 78 90 12 FF 65 43 21 65 43 21", "", c.sw);
    EXPECT_EQ(c.rc, change(&tries)) << std::hex << c.sw;
    EXPECT_EQ(c.tries, tries) << std::hex << c.sw;
  }
}

TEST_F(CosPin, ModeAndTriesQueries) {
  uint32_t v = 0;
  // The mode query is 80 CA 00 16 and returns its one byte as the mode.
  card.on("80 CA 00 16 01", "03", 0x9000);
  ASSERT_EQ(0u, MRC_GetVerifyPinMode(h(), &v));
  EXPECT_EQ(3u, v);
  card.on("80 CA 00 16 01", "", 0x6A86);
  // 6A86 gives mode 1 with success. 6D00 gives an error, yet v is still set to 1.
  EXPECT_EQ(0u, MRC_GetVerifyPinMode(h(), &v));
  EXPECT_EQ(1u, v);
  v = 0;
  card.on("80 CA 00 16 01", "", 0x6D00);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetVerifyPinMode(h(), &v));
  EXPECT_EQ(1u, v);

  // The tries query puts the PIN id in P2 and expects one byte.
  card.on("80 CA 00 2A 01", "05", 0x9000);
  ASSERT_EQ(0u, MRC_GetPinRetryNum(h(), 0x2A, &v));
  EXPECT_EQ(5u, v);
  // A two-byte answer to the tries query is refused with COS_ERR_VERIFY_SIGNATURE.
  card.on("80 CA 00 2A 01", "05 00", 0x9000);
  EXPECT_EQ(COS_ERR_VERIFY_SIGNATURE, MRC_GetPinRetryNum(h(), 0x2A, &v));
  card.on("80 CA 00 6D 01", "", 0x6A88);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetPinRetryNum(h(), 0x6D, &v));
  // A transport failure of the tries query comes back as COS_ERR_STATUS_WORD, not as the transport
  // code.
  card.fail("80 CA 00 6D 01", 0x10000026);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetPinRetryNum(h(), 0x6D, &v));
}

TEST_F(CosPin, StubsAndNullArgumentsSendNothing) {
  uint32_t v = 0;
  std::vector<std::function<uint32_t()>> stubs = {
      [&] { return MRC_ResetUserPin(h()); },      [&] { return MRC_SetUserPinRetryNum(h()); },
      [&] { return MRC_SetSOPinRetryNum(h()); },  [&] { return MRC_GetSOPinRetryNum(h()); },
      [&] { return MRC_GetUserPinRetryNum(h()); }, [&] { return MRC_SetPinCacheFlag(h()); },
      [&] { return MRC_GetPinCacheFlag(h()); },
  };
  // Each stub returns COS_ERR_NOT_IMPLEMENTED without sending anything.
  for (auto& s : stubs) EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, s());
  std::vector<std::function<uint32_t()>> bad = {
      [&] { return MRC_GetVerifyPinMode(nullptr, &v); },
      [&] { return MRC_GetVerifyPinMode(h(), nullptr); },
      [&] { return MRC_VerifyPin(h(), 0x2A, nullptr, &v); },
      [&] { return MRC_VerifyPin(h(), 0x2A, kPin.data(), nullptr); },
      [&] { return MRC_ChangePin(h(), 0x2A, kPin.data(), nullptr, &v); },
      [&] { return MRC_ChangePin(nullptr, 0x2A, kPin.data(), kPin.data(), &v); },
      [&] { return MRC_GetPinRetryNum(h(), 0x2A, nullptr); },
  };
  // Each null handle or required pointer gives 87. The empty sent() list shows that none of them
  // reached the card.
  for (auto& b : bad) EXPECT_EQ(87u, b());
  EXPECT_TRUE(card.sent().empty());
}

TEST(CosDes, KnownAnswersAndArguments) {
  const auto key = Hex("13 34 57 79 9B BC DF F1");
  const auto plain = Hex("01 23 45 67 89 AB CD EF");
  std::vector<uint8_t> out(16), back(16);
  // Single DES, and the triple forms with equal halves, give the classic answer.
  std::vector<uint8_t> k16(key), k24(key);
  k16.insert(k16.end(), key.begin(), key.end());
  k24.insert(k24.end(), k16.begin(), k16.end());
  // k16 is the key twice and k24 the key three times. With equal parts, EDE triple DES reduces to
  // single DES, so all three give the same 8 bytes.
  for (const auto& k : {key, k16, k24}) {
    ASSERT_EQ(0u, DESCryptECB(plain.data(), 8, k.data(), static_cast<uint32_t>(k.size()), 1, out.data()));
    EXPECT_EQ("85 E8 13 54 0F 0A B4 05", ToHex({out.begin(), out.begin() + 8})) << k.size();
  }
  // Two-key triple DES over two blocks equals OpenSSL's and decrypts back.
  const auto k2 = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  const auto two = Pattern(16);
  // Mode 1 enciphers and mode 2 deciphers. The two-key form is checked over two blocks against the
  // reference and round-tripped.
  ASSERT_EQ(0u, DESCryptECB(two.data(), 16, k2.data(), 16, 1, out.data()));
  EXPECT_EQ(Des3(k2, two), out);
  ASSERT_EQ(0u, DESCryptECB(out.data(), 16, k2.data(), 16, 2, back.data()));
  EXPECT_EQ(two, back);
  // A data length that is not a multiple of 8, a key length of 12, or mode 3 each give
  // COS_ERR_ARGUMENT_SET.
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, DESCryptECB(two.data(), 12, k2.data(), 16, 1, out.data()));
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, DESCryptECB(two.data(), 16, k2.data(), 12, 1, out.data()));
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, DESCryptECB(two.data(), 16, k2.data(), 16, 3, out.data()));
}

}  // namespace
