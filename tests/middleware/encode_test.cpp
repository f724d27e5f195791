// The encoding routines shared by the middleware and the service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvencode.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(Base64, EncodesWithFillToAMultipleOfFour) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    auto b = bytes(c.in);
    EXPECT_EQ(zvencode::base64(b.data(), b.size()), c.out) << c.in;
  }
  char out[16];
  EXPECT_EQ(Base64Encode(nullptr, 1, out, sizeof out), -1);
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("foob"), 4, out, 8), -2);  // needs 9 with NUL
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("foob"), 4, out, 9), 0);
  EXPECT_STREQ(out, "Zm9vYg==");
}

TEST(Base64, LinesOf64WithCrLfAndNoEmptyLastLine) {
  auto b48 = seq(48), b49 = seq(49);
  std::string one = zvencode::base64Lines(b48.data(), b48.size());
  ASSERT_EQ(one.size(), 66u);
  EXPECT_EQ(one.substr(64), "\r\n");
  std::string two = zvencode::base64Lines(b49.data(), b49.size());
  ASSERT_EQ(two.size(), 66u + 6u);
  EXPECT_EQ(two.substr(66, 4), zvencode::base64(b49.data(), b49.size()).substr(64));
  EXPECT_EQ(two.substr(70), "\r\n");
  EXPECT_EQ(zvencode::base64Lines(b48.data(), 3, "HEAD", "FOOT"), "HEAD\r\n" + zvencode::base64(b48.data(), 3) + "\r\nFOOT\r\n");
  // Armour through the C routine, in a buffer of exactly the text and its NUL.
  const char armour[] = "-----BEGIN X-----\r\nYWI=\r\n-----END X-----\r\n";
  std::vector<char> armoured(sizeof armour);
  uint32_t armouredLen = 0;
  ASSERT_EQ(Base64EncodeLines(reinterpret_cast<const unsigned char*>("ab"), 2, armoured.data(), &armouredLen,
                              static_cast<uint32_t>(armoured.size()), "-----BEGIN X-----", "-----END X-----"),
            0);
  EXPECT_STREQ(armoured.data(), armour);
  EXPECT_EQ(armouredLen, sizeof armour - 1);

  char out[80];
  uint32_t len = 0;
  EXPECT_EQ(Base64EncodeLines(b49.data(), 49, out, &len, 72, "", ""), -2);
  EXPECT_EQ(Base64EncodeLines(b49.data(), 49, out, &len, 73, "", ""), 0);
  EXPECT_EQ(len, 72u);
  EXPECT_EQ(std::string(out), two);
}

TEST(Base64, DecodeRules) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"Zm9", true, ""},                 // fewer than four characters: nothing
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zm8=", true, "fo"},
      {"Zm==Zm9v", true, "f"},           // a group with "=" ends the decoding
      {"Zm9v\r\nYmFy\r\n", true, "foobar"},  // line breaks are skipped
      {"Zm\r\n9v Ym Fy", true, "foobar"},   // so are blanks inside groups
      {"Zm9vYmF", true, "foo"},          // a tail shorter than four characters is left
      {"Zm9v\r\nYm", false, ""},         // ends inside a group
      {"Z!!m!9", false, ""},             // characters outside the alphabet are skipped
      {"Z===", true, ""},                // three fill characters give nothing
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(zvencode::base64Decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(zvencode::base64Decode(nullptr, out));

  unsigned char buf[8];
  uint32_t len = 99;
  EXPECT_EQ(Base64Decode("Zm9", buf, &len, sizeof buf), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Base64Decode("Zm9vYmFy", buf, &len, 5), -2);  // six bytes do not fit five
  EXPECT_EQ(Base64Decode("Zm9v\r\nYm", buf, &len, sizeof buf), -1);
  EXPECT_EQ(Base64Decode(nullptr, buf, &len, sizeof buf), -1);
}

TEST(Base64, LenientRulesForStoredValues) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zm9", "fo"},             // a partial group gives its whole bytes
      {"Zg", "f"},
      {"Z", ""},
      {"Zm9vYg==", "foob"},
      {"Zm=9v", "f"},            // "=" ends the text
      {"Zm 9v\r\n*Ym", "foob"},  // other characters are skipped
  };
  for (const auto& c : cases) {
    auto out = zvencode::base64DecodeLenient(c.text);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

TEST(Base64, PemArmourGivesTheSameBytesAsBareText) {
  auto der = seq(100);
  std::string bare = zvencode::base64(der.data(), der.size());
  std::string pem = zvencode::base64Lines(der.data(), der.size(), "-----BEGIN CERTIFICATE-----",
                                          "-----END CERTIFICATE-----");
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(zvencode::base64Decode(bare.c_str(), a));
  ASSERT_TRUE(zvencode::base64DecodePem(pem.c_str(), pem.size(), b));
  EXPECT_EQ(a, der);
  EXPECT_EQ(b, der);
  std::string spaced = "Zm9v YmFy\n";
  ASSERT_TRUE(zvencode::base64DecodePem(spaced.c_str(), spaced.size(), b));
  EXPECT_EQ(std::string(b.begin(), b.end()), "foobar");

  // Armour cut short: no end of the header line, or no footer.
  for (const char* bad : {"-----BEGIN", "-----BEGIN X-----Zm9v"}) {
    EXPECT_FALSE(zvencode::base64DecodePem(bad, std::strlen(bad), b)) << bad;
  }
  unsigned char buf[4] = {1, 2, 3, 4};
  uint32_t len = 7;
  EXPECT_EQ(Base64DecodePem("Zm9v", 0, buf, &len, sizeof buf), 0);
  EXPECT_EQ(len, 7u);  // a zero length writes nothing
}

TEST(Hex, UpperCaseWithoutNul) {
  const unsigned char in[] = {0x0A, 0xFF};
  char out[6];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(HexEncodeBytes(in, 2, out, sizeof out), 0);
  EXPECT_EQ(std::string(out, 6), "0AFFxx");
  EXPECT_EQ(HexEncodeBytes(in, 0, out, sizeof out), 0);
  EXPECT_EQ(HexEncodeBytes(in, 2, out, 3), -2);
}

}  // namespace
