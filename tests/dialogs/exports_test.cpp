// The library as the middleware binds it: by file name and exported names.
// No display here: every window fails at once with the library's own code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Dialex.h"
#include "zvplat/modules.h"

namespace {

// Pointers to the six exports, filled once by name from the loaded library.
struct Dialex {
  PFN_ZV_PopWindow pop = nullptr;
  PFN_ZV_WindowClose close = nullptr;
  PFN_ZV_GetFilePath path = nullptr;
  PFN_ZV_Progress_Init init = nullptr;
  PFN_ZV_Progress_Update update = nullptr;
  PFN_ZV_Progress_Final final = nullptr;
};

class DialexExports : public ::testing::Test {
 protected:
  // Both display variables are removed before the library is loaded, so every window call in this
  // suite runs without a display.
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    uint32_t err = 0;
    // The library is loaded from the test executable's own directory; err receives the loader's
    // code, which is printed if loading fails.
    module_ = zvplat::loadModule(zvplat::joinPath(zvplat::exeDir(), "libDialex.so"), &err);
    ASSERT_NE(module_, nullptr) << err;
    auto sym = [](const char* name) { return zvplat::moduleSymbol(module_, name); };
    d_.pop = reinterpret_cast<PFN_ZV_PopWindow>(sym("ZV_PopWindow"));
    d_.close = reinterpret_cast<PFN_ZV_WindowClose>(sym("ZV_WindowClose"));
    d_.path = reinterpret_cast<PFN_ZV_GetFilePath>(sym("ZV_GetFilePath"));
    d_.init = reinterpret_cast<PFN_ZV_Progress_Init>(sym("ZV_Progress_Init"));
    d_.update = reinterpret_cast<PFN_ZV_Progress_Update>(sym("ZV_Progress_Update"));
    d_.final = reinterpret_cast<PFN_ZV_Progress_Final>(sym("ZV_Progress_Final"));
  }
  // Shared by every test of the suite; the module is never unloaded.
  static void* module_;
  static Dialex d_;
};
void* DialexExports::module_ = nullptr;
Dialex DialexExports::d_;

TEST_F(DialexExports, AllSixNamesResolveAndNothingElseLeaks) {
  ASSERT_TRUE(d_.pop && d_.close && d_.path && d_.init && d_.update && d_.final);
  // An internal symbol of the library must not be visible from outside.
  EXPECT_EQ(zvplat::moduleSymbol(module_, "dialex_secure_buffer_get_type"), nullptr);
}

TEST_F(DialexExports, ArgumentErrorsComeBeforeAnyWindow) {
  char buf[32] = {};
  // Types 9 and 0 are outside the window types and are refused as parameter errors before any
  // window.
  EXPECT_EQ(d_.pop(9, buf, nullptr, 0, 0, 0, 0, nullptr), ZV_DLG_ERR_PARAM);
  EXPECT_EQ(d_.pop(0, buf, nullptr, 0, 0, 0, 0, nullptr), ZV_DLG_ERR_PARAM);
  // These match the GUI tests' confirmation call except for 0 in the fifth argument, and that form
  // is refused.
  EXPECT_EQ(d_.pop(ZV_ENSURE_WIN, nullptr, nullptr, 0, 0, 30, 0, "ZVEnsureKey.gif"), ZV_DLG_ERR_PARAM);
  EXPECT_EQ(d_.pop(ZV_ENSURE_VERIFY, nullptr, nullptr, 0, 0, 30, 0, "ZVEnsureKey.gif"), ZV_DLG_ERR_PARAM);
  // A null PIN buffer gives ZV_DLG_ERR_NOT_OK, not a parameter error.
  EXPECT_EQ(d_.pop(ZV_VERIFYPIN_WIN, nullptr, nullptr, 0, 0, 0, 6, nullptr), ZV_DLG_ERR_NOT_OK);
  EXPECT_EQ(d_.pop(ZV_SHOWUI_INFO, nullptr, nullptr, 0, 0, 0, 0, nullptr), ZV_DLG_OK);  // no block: nothing shown
  // The PIN window and type 8 take no close, while the PIN-change and message windows accept one.
  EXPECT_EQ(d_.close(ZV_VERIFYPIN_WIN, 0), ZV_DLG_ERR_NO_CLOSE);
  EXPECT_EQ(d_.close(8, 0), ZV_DLG_ERR_NO_CLOSE);
  EXPECT_EQ(d_.close(ZV_CHANGEPIN_WIN, 0), ZV_DLG_OK);
  EXPECT_EQ(d_.close(ZV_VERIFYMSG_WIN, 0), ZV_DLG_OK);
  // A null path gives 0, Update gives -1 with no progress window, and Final gives 1 anyway.
  EXPECT_EQ(d_.path(nullptr, nullptr), 0);
  EXPECT_EQ(d_.update(50), -1);
  EXPECT_EQ(d_.final(), 1);
}

TEST_F(DialexExports, WithoutDisplayEveryWindowFailsAtOnce) {
  char b1[32] = {}, b2[32] = {};
  char block[sizeof(ShowUIInfoBlock)] = {};
  const auto t0 = std::chrono::steady_clock::now();
  for (int type = 1; type <= 7; ++type) {
    // Each type from 1 to 7 gets buffers it can use; ZV_SHOWUI_INFO gets a zeroed block of its own
    // size.
    char* first = type == ZV_SHOWUI_INFO ? block : b1;
    EXPECT_EQ(d_.pop(type, first, b2, 0, 1, 30, 6, "ZVEnsureKey.gif"), ZV_DLG_ERR_NOT_OK) << type;
  }
  // No window wrote into b1.
  EXPECT_EQ(std::string(b1), "");
  char path[260] = "untouched";
  int len = 260;
  EXPECT_EQ(d_.path(path, &len), 0);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(d_.init(1), ZV_DLG_ERR_NOT_OK);
  EXPECT_EQ(d_.update(10), -1);
  // Closes are taken (and kept a while) whether or not a window can show.
  EXPECT_EQ(d_.close(ZV_ENSURE_WIN, 0), ZV_DLG_OK);
  EXPECT_EQ(d_.close(ZV_SHOWUI_INFO, 0), ZV_DLG_OK);
  // The whole test must finish in under 5 s, so no call waited out a countdown such as the 30 s
  // passed above.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
