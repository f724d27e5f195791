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
      std::string id = sh("xdotool search --onlyvisible --classname '^dialex-progress$' 2>/dev/null");
      if (!id.empty() && win->empty()) {
        *win = id.substr(0, id.find('\n'));
        std::string name = sh("xdotool getwindowname " + *win);
        *caption = name.empty() ? name : name.substr(0, name.size() - 1);
        dialex_test::screenshot("midvale_progress");
      }
    }
    return op.get();
  }
  std::string wrapped_;
};

TEST_F(ProgressWindow, ShownWhileAFileIsEncryptedAndClosedAfter) {
  putFile(at("big"), std::string(32u << 20, 'p'));
  std::string win, caption;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(encrypt(at("big"), &win, &caption), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kOperationLimitSeconds));
  EXPECT_FALSE(win.empty()) << "no progress window was seen";
  EXPECT_EQ(caption, "正在加密文件...");
  EXPECT_TRUE(dialex_test::waitGone("dialex-progress")) << "the progress window stayed";
  EXPECT_EQ(getFile(at("big.enc")).size(), (32u << 20) + 16);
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

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DIALEX_ON_PRIVATE_DISPLAY")) return dialex_test::runOnPrivateDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
