// The middleware asks the user for the PIN through the real dialog library on
// a private X display; xdotool types it as a user would; the signature made
// on the demo key with that PIN verifies in OpenSSL.
#include <gtest/gtest.h>

#include <Midvale.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "x_display.h"
#include "zvplat/modules.h"

namespace {

using namespace dialex_test;

constexpr uint32_t kSm3WithZ = 0x20001;
constexpr uint32_t kPinWindowCancelled = 0x2F000033;

class PinWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The middleware reads its settings once: point them at the key first.
    key = new e2e::DemoKey(svtest::makeTempDir());
    env = new e2e::EnvScope;
    std::string why;
    ASSERT_TRUE(key->make(&why)) << why;
    key->use(*env);
    // The dialog library's log says when the PIN window holds the keyboard.
    std::ofstream(key->folder() + "/log/ZVDialexLog.cfg") << "";
  }
  static void TearDownTestSuite() {
    delete env;
    std::string cmd = "rm -rf '" + key->folder() + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
    delete key;
  }

  // Opens the PIN window through the middleware and answers it with keys
  // (xdotool commands).
  static uint32_t askPin(char (&pin)[32], const std::vector<std::string>& keys) {
    const size_t held = keyboardHeldLines();
    auto f = std::async(std::launch::async, [&pin] { return ZVCtrl_ZVGetUserPin(pin); });
    std::string win = waitWindow("dialex-pin", 15000);
    EXPECT_FALSE(win.empty()) << "no PIN window came up";
    // Typing starts once the window holds the keyboard, which it logs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (keyboardHeldLines() == held && std::chrono::steady_clock::now() < until) sleepMs(20);
    EXPECT_GT(keyboardHeldLines(), held) << "the PIN window did not take the keyboard within 15 s";
    for (const auto& k : keys) xdo(k);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the PIN window did not close";
      xdo("key Escape");
    }
    return f.get();
  }

  // Lines of this process's dialog log that say a PIN window holds the
  // keyboard.
  static size_t keyboardHeldLines() {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%04d", static_cast<int>(::getpid()));
    std::ifstream in(key->folder() + "/log/" + zvplat::exeName() + pid + "-Dialex.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("keyboard held") != std::string::npos;
    return n;
  }

  static e2e::DemoKey* key;
  static e2e::EnvScope* env;
};
e2e::DemoKey* PinWindow::key = nullptr;
e2e::EnvScope* PinWindow::env = nullptr;

TEST_F(PinWindow, TypedPinSignsAndTheSignatureVerifies) {
  char pin[32] = {};
  ASSERT_EQ(askPin(pin, {"type --delay 20 '" + key->pin() + "'", "key Return"}), 0u);
  EXPECT_EQ(std::string(pin), key->pin());

  const std::string data = "amount=100.00&payee=Vorsan";
  char sig[4096] = {};
  uint32_t retries = 0;
  ASSERT_EQ(ZVCtrl_SignDatByName_Pin("VorsanDemo", kSm3WithZ, pin, data.c_str(), sig, &retries), 0u);
  unsigned char cert[4096];
  uint32_t len = sizeof cert;
  ASSERT_EQ(ZVCtrl_GetCertDataByName("VorsanDemo", 1, cert, &len), 0u);
  std::vector<uint8_t> der(cert, cert + len);
  EXPECT_TRUE(e2e::sm2SignatureVerifies(der, data, sig));
  EXPECT_FALSE(e2e::sm2SignatureVerifies(der, data + " ", sig));
}

TEST_F(PinWindow, CancelledWindowGivesNoPin) {
  char pin[32] = {};
  EXPECT_EQ(askPin(pin, {"type --delay 20 '1234'", "key Escape"}), kPinWindowCancelled);
  EXPECT_STREQ(pin, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DIALEX_ON_PRIVATE_DISPLAY")) return runOnPrivateDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
