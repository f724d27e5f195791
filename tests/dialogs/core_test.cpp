// Rules and hand-offs of the dialog library that need no display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handoff.h"
#include "pin_rule.h"
#include "texts.h"

namespace dialex {
namespace {

TEST(PinRule, AcceptsAndRefusesByCharacter) {
  struct Case {
    const char* pin;
    bool valid;
  } cases[] = {
      {"123456", true},
      {"ab 12", true},                   // the blank is not punctuation
      {"\xBF\xDA\xC1\xEE" "12", true},   // GBK characters
      {"\xB5\x40\xB5\x5B", true},        // GBK trail bytes '@' and '[' belong to their characters
      {"12.34", false},
      {"pin!", false},
      {"a@b", false},
      {"~", false},
      {"", false},
      {"1234567890123456789012345678901", true},    // 31 bytes
      {"12345678901234567890123456789012", false},  // 32 bytes
      {"\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA"
       "\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA\xBF\xDA",
       false},  // 16 characters, but 32 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPin(c.pin, std::strlen(c.pin)), c.valid) << c.pin;
  EXPECT_FALSE(IsValidPin(nullptr, 3));
}

TEST(PinRule, PinChangeChecksInOrder) {
  struct Case {
    const char *oldPin, *newPin, *confirm;
    PinChangeFault fault;
  } cases[] = {
      {"", "", "", PinChangeFault::OldEmpty},
      {"", "1.1", "2", PinChangeFault::OldEmpty},
      {"111", "", "222", PinChangeFault::NewEmpty},
      {"111", "222", "", PinChangeFault::NewEmpty},
      {"111", "2.2", "3.3", PinChangeFault::NewMismatch},
      {"111", "222", "2222", PinChangeFault::NewMismatch},
      {"111", "2.2", "2.2", PinChangeFault::NewInvalid},
      {"12345678901234567890123456789012", "222", "222", PinChangeFault::OldTooLong},
      {"1.1", "222", "222", PinChangeFault::None},  // the old PIN may hold any character
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkPinChange(c.oldPin, std::strlen(c.oldPin), c.newPin, std::strlen(c.newPin), c.confirm,
                             std::strlen(c.confirm)),
              c.fault)
        << c.oldPin << "/" << c.newPin << "/" << c.confirm;
}

TEST(Texts, InterfaceLanguageFromLocale) {
  struct Case {
    const char *all, *messages, *lang, *id;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "0804"},
      {nullptr, "zh_CN.GBK", "en_US.UTF-8", "0804"},
      {"en_US.UTF-8", "zh_CN", "zh_CN", "0409"},
      {"", "", "C.UTF-8", "0409"},
      {nullptr, nullptr, nullptr, "0409"},
      {nullptr, nullptr, "zh_TW.UTF-8", "0000"},
      {nullptr, nullptr, "de_DE.UTF-8", "0000"},
  };
  for (const Case& c : cases) EXPECT_STREQ(interfaceLanguageId(c.all, c.messages, c.lang), c.id);
  EXPECT_STREQ(progressCaption(1), "正在加密文件...");
  EXPECT_STREQ(progressCaption(5), "正在下载文件...");
  EXPECT_STREQ(progressCaption(6), "Dialog");
}

TEST(CloseMailbox, DeliversToWindowsInFlightAndKeepsEarlyCloses) {
  CloseMailbox box;
  const auto t0 = Clock::now();
  int delivered = 0;
  std::vector<int> got;
  auto deliver = [&] { ++delivered; };
  auto collect = [&](const std::vector<int>& kept) { got = kept; };

  // Early closes are kept for the next window of their type only.
  EXPECT_FALSE(box.deliverOrKeep(3, 2, t0, deliver));
  EXPECT_FALSE(box.deliverOrKeep(4, 1, t0, deliver));
  EXPECT_FALSE(box.deliverOrKeep(4, 0, t0, deliver));
  box.open(3, t0 + std::chrono::milliseconds(100), collect);
  EXPECT_EQ(got, std::vector<int>{2});
  // While the window is in flight, closes are delivered at once.
  EXPECT_TRUE(box.deliverOrKeep(3, 0, t0, deliver));
  EXPECT_EQ(delivered, 1);
  box.closed(3);
  EXPECT_FALSE(box.deliverOrKeep(3, 1, t0, deliver));
  box.open(4, t0, collect);
  EXPECT_EQ(got, (std::vector<int>{1, 0}));  // in order
  box.closed(4);

  // A stale close does not end a later, unrelated window.
  box.open(3, t0 + kKeptCloseLife + std::chrono::seconds(1), collect);
  EXPECT_TRUE(got.empty());
}

TEST(ProgressSlot, FinalBeforeInitNeverLeavesInitWaiting) {
  ProgressSlot slot;
  const auto t0 = Clock::now();
  uint64_t started = 0, closed = 0, updated = 0;
  auto start = [&](uint64_t g) { started = g; };
  EXPECT_FALSE(slot.update([&](uint64_t g) { updated = g; }));

  // Normal course: begin, update, final.
  EXPECT_EQ(slot.begin(t0, start), ProgressSlot::Begin::Started);
  EXPECT_EQ(slot.begin(t0, start), ProgressSlot::Begin::AlreadyUp);
  EXPECT_TRUE(slot.update([&](uint64_t g) { updated = g; }));
  EXPECT_EQ(updated, started);
  slot.final(t0, [&](uint64_t g) { closed = g; });
  EXPECT_EQ(closed, started);
  EXPECT_FALSE(slot.update([&](uint64_t g) { updated = g; }));

  // The final comes first: the next begin does not show a window.
  slot.final(t0, [&](uint64_t g) { closed = g + 100; });
  EXPECT_EQ(closed, started);
  EXPECT_EQ(slot.begin(t0 + std::chrono::milliseconds(300), start), ProgressSlot::Begin::FinalCameFirst);
  EXPECT_EQ(slot.begin(t0, start), ProgressSlot::Begin::Started);  // consumed once
  slot.ended(started);

  // A stale final is dropped.
  slot.final(t0, [](uint64_t) {});
  EXPECT_EQ(slot.begin(t0 + kKeptCloseLife + std::chrono::seconds(1), start), ProgressSlot::Begin::Started);
}

}  // namespace
}  // namespace dialex
