// The simulated key's PIN keys as the device API addresses them: the
// enciphered VERIFY with the 80 00 block, the SHA-1 session-key form (mode
// 4), the unlock, and the device-information items.
#include <gtest/gtest.h>
#include <zvtest/des3.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "simcard/card.h"
#include "simcard/hex.h"
#include "simcard/display.h"
#include "simcard/info.h"
#include "simcard/keys.h"

namespace {

using simcard::SimCard;

// Thin wrappers over the simcard hex helpers, with a space between bytes.
std::vector<uint8_t> Hex(const std::string& s) { return simcard::FromHex(s); }
std::string ToHex(const std::vector<uint8_t>& v) { return simcard::ToHex(v, " "); }
// The last two bytes of an answer are its status word; the answer must hold at least two bytes.
std::string Sw(const std::vector<uint8_t>& a) { return ToHex({a.end() - 2, a.end()}); }

const auto Des3 = zvtest::Des3Ecb;

// Header bytes from hex followed by a computed data field, for commands whose data is enciphered.
std::vector<uint8_t> Apdu(const std::string& head, const std::vector<uint8_t>& data) {
  auto a = Hex(head);
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

const std::vector<uint8_t> kPin = Hex("11 22 33 44 55 66");

class SimCardKeys : public ::testing::Test {
 protected:
  // PIN 0x2A holds kPin with 3 tries; the value of PIN 0x6E is the one the unlock in
  // BlockedPinAndUnlock sends.
  void SetUp() override {
    card.update([](simcard::CardState& s) {
      simcard::AddPin(s, 0x2A, kPin, 3, false);
      simcard::AddPin(s, 0x6E, Hex("99 88 77 66 55 44"), 5, true);
    });
  }
  // GET CHALLENGE for 8 bytes: the first 8 bytes of the answer, without the status word.
  std::vector<uint8_t> challenge() {
    auto a = card.transmit(Hex("00 84 00 00 08"));
    EXPECT_EQ("90 00", Sw(a));
    return {a.begin(), a.begin() + 8};
  }
  SimCard card;
};

TEST_F(SimCardKeys, EncipheredVerifyForms) {
  // Chip identity, then R || I as the key of PIN || 80 00.
  auto id = card.transmit(Hex("80 CA 00 01 08"));
  // 8 identity bytes plus the status word.
  ASSERT_EQ(10u, id.size());
  auto key = challenge();
  // The 16-byte key is the 8-byte challenge followed by the first 8 identity bytes.
  key.insert(key.end(), id.begin(), id.begin() + 8);
  auto block = kPin;
  // 6 PIN bytes plus 80 00 fill one 8-byte cipher block.
  block.insert(block.end(), {0x80, 0x00});
  EXPECT_EQ("90 00", Sw(card.transmit(Apdu("84 20 00 2A 08", Des3(key, block)))));
  // The challenge serves one command only.
  EXPECT_EQ("69 85", Sw(card.transmit(Apdu("84 20 00 2A 08", Des3(key, block)))));

  // Mode 4: S = SHA-1(PIN || R)[0..16], cryptogram 3DES(R) under S.
  auto r = challenge();
  auto in = kPin;
  in.insert(in.end(), r.begin(), r.end());
  uint8_t h[SHA_DIGEST_LENGTH];
  SHA1(in.data(), in.size(), h);
  EXPECT_EQ("90 00", Sw(card.transmit(Apdu("84 20 02 2A 08", Des3({h, h + 16}, r)))));
  // The new challenge does not match S, which was derived from the previous one, so the verify
  // fails: 63 C2 leaves 2 of the 3 tries, as the following GET DATA for PIN 0x2A reports.
  r = challenge();
  EXPECT_EQ("63 C2", Sw(card.transmit(Apdu("84 20 02 2A 08", Des3({h, h + 16}, r)))));
  EXPECT_EQ("02 90 00", ToHex(card.transmit(Hex("80 CA 00 2A 01"))));
}

TEST_F(SimCardKeys, BlockedPinAndUnlock) {
  // Each wrong PIN lowers the count: 2, 1, then 0 tries left.
  for (const char* sw : {"63 C2", "63 C1", "63 C0"})
    EXPECT_EQ(sw, Sw(card.transmit(Hex("00 20 00 2A 06 00 00 00 00 00 00"))));
  // At zero tries even the correct PIN is refused as blocked.
  EXPECT_EQ("69 83", Sw(card.transmit(Apdu("00 20 00 2A 06", kPin))));
  // The unlock is refused with a wrong value and then accepted with PIN 0x6E's value, after which
  // kPin verifies again.
  EXPECT_EQ("69 82", Sw(card.transmit(Hex("84 24 2A 02 06 00 00 00 00 00 00"))));
  EXPECT_EQ("90 00", Sw(card.transmit(Hex("84 24 2A 02 06 99 88 77 66 55 44"))));
  EXPECT_EQ("90 00", Sw(card.transmit(Apdu("00 20 00 2A 06", kPin))));
  // Key writes after activation need the SO level.
  card.update([](simcard::CardState& s) {
    s.mfActive = true;
    s.level = 0x1F;
  });
  // With the MF active and level 0x1F the key write is refused.
  EXPECT_EQ("69 82", Sw(card.transmit(Hex("80 D4 00 00 0C 2A 8A 01 33 0F 3F 01 02 03 04 05 06"))));
}

TEST_F(SimCardKeys, DeviceInformationItems) {
  card.update([](simcard::CardState& s) {
    simcard::InfoState in;
    in.clock = Hex("24 03 15 09 30 59");
    simcard::SaveInfo(s, in);
    simcard::KeyState ks = simcard::LoadKeys(s);
    // The key state is loaded, changed and saved back, so the other key settings set in SetUp stay
    // as they were.
    ks.verifyMode = 0;
    simcard::SaveKeys(s, ks);
  });
  EXPECT_EQ("56 53 00 00 00 00 00 01 90 00", ToHex(card.transmit(Hex("80 CA 00 01 08"))));
  EXPECT_EQ("1F 90 00", ToHex(card.transmit(Hex("80 CA 00 1D 01"))));
  EXPECT_EQ("1F 90 00", ToHex(card.transmit(Hex("80 CA 01 0E 01"))));
  EXPECT_EQ("30 90 00", ToHex(card.transmit(Hex("80 CA 00 06 01"))));
  // Unlike the items above, this one is rejected with 6A 86.
  EXPECT_EQ("6A 86", ToHex(card.transmit(Hex("80 CA 00 16 01"))));
  EXPECT_EQ("24 03 15 09 30 59 90 00", ToHex(card.transmit(Hex("80 34 00 00 06"))));
  EXPECT_EQ("90 00", Sw(card.transmit(Hex("80 4E 00 00 03 41 42 43"))));
  EXPECT_EQ("90 00", Sw(card.transmit(Hex("80 40 01 07 02 FF 00"))));
  // The display text and glyph writes land in the card's state, where LoadDisplay and LoadInfo
  // find them.
  const simcard::InfoState in = simcard::LoadInfo(card.snapshot());
  EXPECT_EQ("41 42 43", ToHex(simcard::LoadDisplay(card.snapshot()).text));
  ASSERT_EQ(1u, in.glyphs.size());
  EXPECT_EQ(7, in.glyphs[0].id);
}

}  // namespace
