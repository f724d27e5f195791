// The application calls, the deletion of all containers, the format markers
// and the configuration values forwarded to the transport.
#include <gtest/gtest.h>

#include "kx_formatted.h"

namespace {

using kxtest::api;
using kxtest::Formatted;

TEST(KxApp, TheConnectionIsTheApplication) {
  Formatted f;
  KXCardContext* app = nullptr;
  // KXSelectApp gives back the same handle it was passed, so the opened application and the
  // connection are one object. A null output pointer gets 87.
  EXPECT_EQ(0u, X(KXSelectApp)(f.h, "any", &app));
  EXPECT_EQ(f.h, app);
  EXPECT_EQ(87u, X(KXSelectApp)(f.h, "any", nullptr));
  EXPECT_EQ(0u, X(KXCreateApp)(f.h));
  EXPECT_EQ(0u, X(KXListApp)(f.h));
  EXPECT_EQ(0u, X(KXCloseApp)(app));
}

TEST(KxApp, FormatMarkers) {
  // flags starts at a non-zero value, so each check shows what KXGetHWApp wrote.
  uint32_t flags = 9;
  {
    // A new simulated key that has not been formatted reports 0x80000000.
    kxtest::SimKey blank = kxtest::NewKey();
    KXCardContext* h = nullptr;
    ASSERT_EQ(0u, api().KXConnectDev(blank.name.c_str(), &h));
    EXPECT_EQ(0u, X(KXGetHWApp)(h, &flags));
    EXPECT_EQ(0x80000000u, flags);
    api().KXDisconnectDev(h);
  }
  Formatted f;
  EXPECT_EQ(0u, X(KXGetHWApp)(f.h, &flags));
  EXPECT_EQ(0x1u, flags);
  // Writing four bytes at offset 16 of file 0x6F02 changes the answer from 0x1 to 0x5, so
  // KXGetHWApp reads that file again instead of keeping an earlier answer.
  f.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x6F02) std::memcpy(n.data.data() + 16, "CSVZ", 4);
  });
  EXPECT_EQ(0u, X(KXGetHWApp)(f.h, &flags));
  EXPECT_EQ(0x5u, flags);
  EXPECT_EQ(87u, X(KXGetHWApp)(f.h, nullptr));
}

TEST(KxApp, DeleteAppRemovesEveryContainerAndKeepsTheUserPin) {
  Formatted f;
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(0u, X(KXCreateContainer)(f.h, n));
  // The SO PIN was changed by its owner: the reset puts the built-in one back.
  uint32_t retry = 0;
  ASSERT_EQ(0u, api().KXChangeSOPin(f.h, "12345678", "87654321", &retry));
  EXPECT_EQ(0u, X(KXDeleteApp)(f.h));
  EXPECT_TRUE(f.names().empty());
  // The three containers' files 0x7F20 to 0x7F22 under 0x6F04 are gone as well.
  for (uint16_t fid : {uint16_t{0x7F20}, uint16_t{0x7F21}, uint16_t{0x7F22}}) EXPECT_FALSE(f.has({0x6F04, fid}));
  // The user PIN is not reset: the original 123456 still verifies.
  EXPECT_EQ(0u, api().KXVerifyUserPin(f.h, "123456", &retry));
  EXPECT_EQ(0u, api().KXVerifySOPin(f.h, "583920", &retry));
}

TEST(KxApp, ConfigurationValuesPassThrough) {
  struct Case {
    int32_t set;
  } cases[] = {{16}, {9}, {255}, {-1}};
  for (const Case& c : cases) {
    ASSERT_EQ(0u, X(KXSetConfigValueInt)("kxapp_int", c.set, nullptr));
    int32_t v = 0;
    EXPECT_EQ(0u, X(KXGetConfigValueInt)("kxapp_int", &v, 0, nullptr));
    EXPECT_EQ(c.set, v);
  }
  int32_t untouched = 42;
  EXPECT_NE(0u, X(KXGetConfigValueInt)(nullptr, &untouched, 0, nullptr));
  EXPECT_EQ(42, untouched) << "a failed read leaves the value";
  ASSERT_EQ(0u, X(KXSetConfigValueString)("kxapp_str", "abc", 3, nullptr));
  char buf[16];
  // len goes in as the buffer size; the empty string is passed as the default value.
  int32_t len = sizeof buf;
  EXPECT_EQ(0u, X(KXGetConfigValueString)("kxapp_str", buf, &len, "", nullptr));
  EXPECT_STREQ("abc", buf);
}

}  // namespace
