// The middleware's 64 error messages survive the trip to GBK and back.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "ZVErrorMsg.h"
#include "zvplat/codepage.h"

namespace {

// Characters of a UTF-8 text that are not ASCII.
size_t wideChars(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) == 0xC0;
  return n;
}

TEST(GbkMessages, EveryErrorMessageRoundTripsExactly) {
  std::set<uint32_t> codes;
  for (size_t i = 0; i < kErrorMessageCount; ++i) {
    const ErrorMessageUtf8& m = ErrorMessagesUtf8()[i];
    SCOPED_TRACE(m.text);
    codes.insert(m.code);
    std::string utf8 = m.text, gbk, back;
    ASSERT_TRUE(zvplat::convertText(utf8, zvplat::CodePage::UTF8, zvplat::CodePage::GBK, gbk));
    ASSERT_FALSE(gbk.empty());
    size_t wide = wideChars(utf8);
    ASSERT_GT(wide, 0u);
    // Every Chinese character becomes one double-byte GBK character.
    EXPECT_EQ(gbk.size(), utf8.size() - wide);  // three UTF-8 bytes, two GBK bytes
    ASSERT_TRUE(zvplat::convertText(gbk, zvplat::CodePage::GBK, zvplat::CodePage::UTF8, back));
    EXPECT_EQ(back, utf8);
    EXPECT_EQ(zvplat::gbkToUtf8(zvplat::utf8ToGbk(utf8)), utf8);
  }
  EXPECT_EQ(codes.size(), 64u);
  EXPECT_EQ(zvplat::utf8ToGbk("正常"), "\xD5\xFD\xB3\xA3");
  EXPECT_EQ(zvplat::utf8ToGbk("枚举设备错误"), "\xC3\xB6\xBE\xD9\xC9\xE8\xB1\xB8\xB4\xED\xCE\xF3");
}

}  // namespace
