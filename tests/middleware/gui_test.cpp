// File encryption with the real dialog library's progress window on a
// private X display: the window comes up with the encryption caption while
// the file is worked on and goes when the work ends, also when the work ends
// before the window could come up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "Midvale.h"
#include "file_key.h"
#include "files_fixture.h"
#include "x_display.h"

namespace {

using namespace midtest;
using dialex_test::sh;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint32_t kSm4Cbc = 0x402;
constexpr int kOperationLimitSeconds = 120;

class ProgressWindow : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    addKey("GK");
    oracle::Bytes fileKey;
    wrapped_ = fileKeyFor(g_env->storeDir(), "GK", &fileKey);
    ASSERT_FALSE(wrapped_.empty());
  }
  // Encrypts on a thread of its own: the window's id and caption when one
  // was seen while it ran, and the operation's result.
  uint32_t encrypt(const std::string& source, std::string* win, std::string* caption) {
    const std::string target = source + ".enc";
    auto op = std::async(std::launch::async, [&] {
      return ZVCtrl_EncFile("GK", kSm4Cbc, wrapped_.c_str(), source.c_str(), target.c_str());
    });
    while (op.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!win->empty()) continue;
      // A window counts once its caption can be read (it may still be
      // coming up, or already going).
      std::string id = sh("xdotool search --onlyvisible --classname '^dialex-progress$' 2>/dev/null");
      id = id.substr(0, id.find('\n'));
      std::string name = id.empty() ? id : sh("xdotool getwindowname " + id + " 2>/dev/null");
      if (name.size() > 1) {
        *win = id;
        *caption = name.substr(0, name.size() - 1);
        dialex_test::screenshot("midvale_progress");
      }
    }
    return op.get();
  }
  std::string wrapped_;
};

TEST_F(ProgressWindow, ShownWhileAFileIsEncryptedAndClosedAfter) {
  // A larger file when the last one was done before its window was seen.
  std::string win, caption;
  for (size_t size = 4u << 20; size <= (64u << 20) && win.empty(); size *= 4) {
    putFile(at("big"), std::string(size, 'p'));
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(encrypt(at("big"), &win, &caption), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kOperationLimitSeconds));
    EXPECT_EQ(getFile(at("big.enc")).size(), size + 16);
  }
  EXPECT_FALSE(win.empty()) << "no progress window was seen";
  EXPECT_EQ(caption, "正在加密文件...");
  EXPECT_TRUE(dialex_test::waitGone("dialex-progress")) << "the progress window stayed";
}

// An empty file is done at once: the Final comes while the window is still
// coming up, and the operation must end all the same.
TEST_F(ProgressWindow, WorkThatEndsAtOnceEndsTheWindow) {
  putFile(at("empty"), "");
  for (int i = 0; i < 5; ++i) {
    std::string win, caption;
    auto op = std::async(std::launch::async, [&] { return encrypt(at("empty"), &win, &caption); });
    if (op.wait_for(std::chrono::seconds(kOperationLimitSeconds)) != std::future_status::ready) {
      std::fprintf(stderr, "the encryption of an empty file did not end: stopping the suite\n");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_EQ(op.get(), 0u);
    EXPECT_EQ(getFile(at("empty.enc")).size(), 16u);
  }
  EXPECT_TRUE(dialex_test::waitGone("dialex-progress")) << "a progress window stayed";
}

// The middleware's file chooser is the dialog library's: cancelled there,
// the export answers the cancel and leaves the path alone.
TEST(FileChooser, CancelledThroughTheRealLibrary) {
  char path[ZVCTRL_LOCAL_PATH_SIZE] = "untouched";
  auto op = std::async(std::launch::async, [&] { return ZVCtrl_GetLocalFilePath(path); });
  std::string win = dialex_test::waitWindow("dialex-file");
  ASSERT_FALSE(win.empty()) << "no file chooser came";
  // GTK can drop a key sent while the chooser settles: press again, a
  // bounded number of times.
  for (int i = 0; i < 5 && op.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    if (dialex_test::focusWindow(win, 2000)) dialex_test::xdo("key Escape");
    op.wait_for(std::chrono::seconds(2));
  }
  if (op.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the file chooser did not end: stopping the suite\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(op.get(), 0x2F000084u);
  EXPECT_STREQ(path, "untouched");
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DIALEX_ON_PRIVATE_DISPLAY")) return dialex_test::runOnPrivateDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
