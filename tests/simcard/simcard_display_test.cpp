// The simulated key's display: texts whole and in pieces, the character
// memory, and the signature request answered as the planned user answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simcard/card.h"
#include "simcard/display.h"
#include "simcard/hex.h"

namespace {

using simcard::SimCard;
using simcard::UserAnswer;

std::string Sw(SimCard& card, const std::string& cmd) {
  const auto a = card.transmit(simcard::FromHex(cmd));
  return simcard::ToHex({a.end() - 2, a.end()}, " ");
}

TEST(SimCardDisplay, AnswersAsTheUserWasPlannedToAnswer) {
  SimCard card;
  // MF with an RSA pair: private 7F30, public 7F40.
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 10 3F 00 38 00 0F 0F 56 6F 72 73 61 6E 00 00 00 00"));
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 08 7F 30 0B 00 0F 0F 01 57"));
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 08 7F 40 0A 00 0F 0F 00 92"));
  ASSERT_EQ("90 00", Sw(card, "80 46 00 00 04 7F 30 7F 40"));
  const std::string digest = " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";
  std::string glyph;
  for (int i = 0; i < 32; ++i) glyph += " 5A";
  const struct {
    std::string apdu, sw;
  } steps[] = {
      {"80 C6 7F 30 FF", "69 85"},                // nothing shown
      {"80 4E 02 00 01 41", "69 85"},             // a middle piece without a first
      {"80 4E 05 00 01 41", "6A 86"},
      {"80 4E 01 00", "67 00"},
      {"80 4E 03 00 0A" + digest.substr(0, 30), "90 00"},
      {"80 4E 02 00 05" + digest.substr(30, 15), "90 00"},
      {"80 4E 00 00 05" + digest.substr(45), "90 00"},
      {"80 C6 7F 30 FF", "90 01"},                // nobody answers
      {"80 C6 7F 40 FF", "6A 80"},                // not a private key
      {"52 40 00 11 22 41 00" + glyph, "6A 86"},  // not a record's offset
      {"52 40 00 22 21 41" + glyph, "67 00"},
      {"52 40 00 22 22 41 00" + glyph, "90 00"},
  };
  for (const auto& s : steps) EXPECT_EQ(s.sw, Sw(card, s.apdu)) << s.apdu;
  simcard::DisplayState d = simcard::LoadDisplay(card.snapshot());
  EXPECT_EQ(simcard::FromHex(digest), d.text);
  ASSERT_EQ(68u, d.characters.size());
  EXPECT_EQ(simcard::FromHex("41 00" + glyph), std::vector<uint8_t>(d.characters.begin() + 34, d.characters.end()));

  card.update([](simcard::CardState& st) { simcard::PlanUserAnswer(st, UserAnswer::Confirm, 1); });
  EXPECT_EQ("90 01", Sw(card, "80 C6 7F 30 FF"));
  EXPECT_EQ(130u, card.transmit(simcard::FromHex("80 C6 7F 30 FF")).size());
  EXPECT_EQ("69 85", Sw(card, "80 C6 7F 30 FF"));  // the text was used up
  ASSERT_EQ("90 00", Sw(card, "80 4E 01 00 14" + digest));
  card.update([](simcard::CardState& st) { simcard::PlanUserAnswer(st, UserAnswer::Refuse, 0); });
  EXPECT_EQ("90 02", Sw(card, "80 C6 7F 30 FF"));
  // Once the MF is in use the signature needs the user's PIN.
  ASSERT_EQ("90 00", Sw(card, "80 4E 01 00 14" + digest));
  card.update([](simcard::CardState& st) { st.mfActive = true; });
  EXPECT_EQ("69 82", Sw(card, "80 C6 7F 30 FF"));
}

}  // namespace
