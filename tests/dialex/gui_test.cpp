// The windows on a real (virtual) display: typed, clicked, closed from other
// threads, and photographed for a person to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "Dialex.h"
#include "x_display.h"
#include "zvplat/codepage.h"

namespace fs = std::filesystem;
using namespace dialex_test;
using Clock = std::chrono::steady_clock;

namespace {

// Per-run directory for the library's settings, its log files and the file chooser's test file. It
// is set in XEnvironment::SetUp before any test runs and removed with everything in it in
// TearDown.
fs::path g_logDir;

// Global environment that hands the library a settings file pointing its log into g_logDir, so the
// tests can search what the library logged.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The library's log is how the tests read the texts of message boxes.
    g_logDir = fs::temp_directory_path() / ("dialex_gui_" + std::to_string(::getpid()));
    fs::create_directories(g_logDir);
    // The settings file is written before ZV_SETTINGS names it, so it exists by the time the
    // library first reads the variable.
    std::ofstream(g_logDir / "settings") << "log_dir=" << g_logDir.string() << "\n";
    std::ofstream(g_logDir / "ZVDialexLog.cfg") << "";
    ::setenv("ZV_SETTINGS", (g_logDir / "settings").c_str(), 1);
  }
  // Removes logs, settings and the chooser's files together.
  void TearDown() override { fs::remove_all(g_logDir); }
};
// Registered during static initialization, so it is in place before RUN_ALL_TESTS; gtest takes
// ownership of the object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Expected texts are written here in UTF-8 and converted, because the log and the returned buffers
// are compared as GBK bytes.
std::string gbk(const char* utf8) { return zvplat::utf8ToGbk(utf8); }

// Joins every file in g_logDir whose name contains "-Dialex.log", in directory-iteration order;
// callers only search the result, so the order does not matter.
std::string logText() {
  std::string all;
  for (const auto& e : fs::directory_iterator(g_logDir))
    if (e.path().string().find("-Dialex.log") != std::string::npos) {
      std::stringstream s;
      s << std::ifstream(e.path()).rdbuf();
      all += s.str();
    }
  return all;
}

// Overlapping hits are counted because each search restarts one byte after the last hit: "aa" in
// "aaa" counts 2. Tests take a count before an action and expect exactly one more after it.
size_t logCount(const std::string& needle) {
  std::string t = logText();
  size_t n = 0;
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

// Only LANG is read. A value starting with zh_CN gives "zh"; any other value, or an unset LANG,
// gives "en".
const char* lang() {
  const char* l = std::getenv("LANG");
  return l && std::strncmp(l, "zh_CN", 5) == 0 ? "zh" : "en";
}

// Screenshot names carry the language, so runs in the two locales keep separate images.
void shot(const std::string& name) { screenshot(name + "_" + lang()); }

// The window's caption.
std::string caption(const std::string& win) {
  // xdotool ends its output with a newline, which is dropped; an empty result (no such window) is
  // returned as it is.
  std::string n = sh("xdotool getwindowname " + win);
  return n.empty() ? n : n.substr(0, n.size() - 1);
}
bool chinese() { return std::strcmp(lang(), "zh") == 0; }

// std::launch::async forces a new thread, so the library call can block inside its window while
// the test drives that window.
template <typename F>
std::future<int> async(F f) {
  return std::async(std::launch::async, f);
}

// The future's value once it is ready within ms, else -12345.
int within(std::future<int>& f, int ms) {
  // On a timeout the future is left unread. As with any std::async future, its destructor then
  // still blocks until the window call returns.
  if (f.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return -12345;
  return f.get();
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Opens a message box by the action, checks its text, photographs it and dismisses it.
void expectMessageBox(const char* text, const std::string& shotName) {
  SCOPED_TRACE(text);
  // The count is taken before waiting for the box; by the time the box is up, its text must appear
  // exactly once more in the log.
  size_t before = logCount(gbk(text));
  std::string box = waitWindow("dialex-message");
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(logCount(gbk(text)), before + 1);
  // The pause lets the box be drawn before the screenshot.
  sleepMs(300);
  if (!shotName.empty()) shot(shotName);
  // Return goes to the focused window, so the box is focused with --sync first.
  xdo("windowfocus --sync " + box);
  xdo("key Return");
  ASSERT_TRUE(waitGone("dialex-message"));
}

TEST(PinEntry, TypedPinIsReturnedWhileSwitchingKeysAreSwallowed) {
  char pin[32] = {};
  // pin is a zeroed 32-byte buffer that the library fills; the window runs on its own thread while
  // the test types into it.
  auto f = async([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  std::string win = waitWindow("dialex-pin");
  ASSERT_FALSE(win.empty());
  EXPECT_EQ(caption(win), "请输入口令:");
  EXPECT_FALSE(waitWindow("dialex-backdrop").empty());
  sleepMs(300);
  // The keyboard is held by the PIN window: no focus needed, and shortcuts do nothing.
  xdo("type --delay 20 '12'");
  // These shortcuts come between the two typed parts. They must add nothing and must not end the
  // window, so the result is exactly "12" followed by "ab 9".
  xdo("key alt+Tab ctrl+Escape F5 Print super+d ctrl+a alt+F4");
  xdo("type --delay 20 'ab 9'");
  shot("verify_pin");
  xdo("key Return");
  EXPECT_EQ(within(f, 5000), ZV_DLG_OK);
  EXPECT_STREQ(pin, "12ab 9");
  EXPECT_TRUE(waitGone("dialex-backdrop"));
  EXPECT_NE(logText().find("WinType[in]:2"), std::string::npos);
  EXPECT_EQ(logText().find("12ab"), std::string::npos);  // PINs are never logged
}

// One window serves all three refusals. After each message box the call must still be running, and
// eight BackSpaces clear the field, more than the longest typed case of five characters.
TEST(PinEntry, InvalidPinsAreRefusedWithTheirTexts) {
  char pin[32] = {};
  auto f = async([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  ASSERT_FALSE(waitWindow("dialex-pin").empty());
  sleepMs(300);
  struct Case {
    const char* typed;
    const char* text;
  } cases[] = {{"", "口令不能为空,请重新输入"}, {"12.34", "口令包含特殊字符,请重新输入"},
               {"pin!", "口令包含特殊字符,请重新输入"}};
  bool first = true;
  for (const Case& c : cases) {
    // The empty case types nothing and presses Return on an empty field.
    if (*c.typed) xdo(std::string("type --delay 20 '") + c.typed + "'");
    xdo("key Return");
    expectMessageBox(c.text, first ? "verify_pin_refused" : "");
    first = false;
    // A zero wait checks that the call has not returned, without blocking the test.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // the window stays
    xdo("key --delay 10 --repeat 8 BackSpace");
  }
  // A PIN longer than the caller's buffer is cut where the field stops taking input.
  xdo("type --delay 5 '" + std::string(40, '7') + "'");
  xdo("key Return");
  EXPECT_EQ(within(f, 5000), ZV_DLG_OK);
  // Forty sevens are typed into a 32-byte buffer; 31 come back, which leaves room for the
  // terminating NUL.
  EXPECT_EQ(std::string(pin), std::string(31, '7'));
}

TEST(PinEntry, CancelLeavesTheBufferEmpty) {
  char pin[32] = {};
  auto f = async([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  ASSERT_FALSE(waitWindow("dialex-pin").empty());
  sleepMs(300);
  xdo("type --delay 20 '1234'");
  xdo("key Escape");
  EXPECT_EQ(within(f, 5000), ZV_DLG_ERR_NOT_OK);
  // All 32 bytes are compared with zero, so any byte the window wrote fails the test, not only the
  // first one.
  EXPECT_EQ(std::string(pin, sizeof pin), std::string(sizeof pin, '\0'));
}

TEST(ChangePin, ChecksInOrderThenHandsOverBothPins) {
  struct Case {
    const char *oldPin, *newPin, *confirm, *text;
  } cases[] = {
      {"", "", "", "旧口令不能为空，请重新输入"},
      {"111", "", "222", "新口令不能为空，请重新输入"},
      {"111", "222", "333", "新口令不一致，请重新输入"},
      {"111", "2.2", "2.2", "新口令包含特殊字符,请重新输入"},
      {"1.1", "222", "222", nullptr},  // the old PIN is not held to the rule
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oldPin) + "/" + c.newPin + "/" + c.confirm);
    char oldPin[32] = {}, newPin[32] = {};
    // Each case opens a fresh window. If an ASSERT returns early, the future's destructor still
    // waits for the call, so the buffers captured by reference outlive it.
    auto f = async([&] { return ZV_PopWindow(ZV_CHANGEPIN_WIN, oldPin, newPin, 0, 0, 0, 5, nullptr); });
    std::string win = waitWindow("dialex-changepin");
    ASSERT_FALSE(win.empty());
    xdo("windowfocus --sync " + win);
    sleepMs(200);
    // Empty values are skipped but their fields are still tabbed past, so each value lands in its
    // own field.
    for (const char* field : {c.oldPin, c.newPin, c.confirm}) {
      if (*field) xdo(std::string("type --delay 20 '") + field + "'");
      xdo("key Tab");
    }
    if (first) shot("change_pin");
    xdo("key shift+Tab shift+Tab shift+Tab");  // back in a field: Enter means OK
    xdo("key Return");
    if (c.text) {
      expectMessageBox(c.text, first ? "change_pin_refused" : "");
      // After the box is dismissed, focus goes back to the PIN-change window so that Escape
      // cancels it.
      xdo("windowfocus --sync " + win);
      xdo("key Escape");
      EXPECT_EQ(within(f, 5000), ZV_DLG_ERR_NOT_OK);
      EXPECT_STREQ(oldPin, "");
      EXPECT_STREQ(newPin, "");
    } else {
      EXPECT_EQ(within(f, 5000), ZV_DLG_OK);
      EXPECT_STREQ(oldPin, c.oldPin);
      EXPECT_STREQ(newPin, c.newPin);
    }
    ASSERT_TRUE(waitGone("dialex-changepin"));
    first = false;
  }
}

// For each code sent from a second thread, the window must log the code exactly once, keep showing
// its closing text for more than 1.3 s, and then return ZV_DLG_ERR_NOT_OK.
TEST(Ensure, CloseFromAnotherThreadShowsItsTextAndEnds) {
  struct Case {
    int type, code;
    const char* logged;
    const char* shotName;
  } cases[] = {
      {ZV_ENSURE_WIN, DEMLON_ENSURE_CHECK_PINLOCK, "PreTranslateMessage: DEMLON_ENSURE_CHECK_PINLOCK", "ensure_pinlock"},
      {ZV_ENSURE_WIN, DEMLON_ENSURE_CHECK_SUCCESS, "PreTranslateMessage: DEMLON_ENSURE_CHECK_SUCCESS", nullptr},
      {ZV_ENSURE_VERIFY, ZV_ENSURE2_CHECK_CANCEL, "PreTranslateMessage: DEMLON_ENSURE_CHECK_CANCEL", "ensure2_cancel"},
      {ZV_ENSURE_VERIFY, 9, "PreTranslateMessage: default", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The two window types have their own class names and captions.
    const char* cls = c.type == ZV_ENSURE_WIN ? "dialex-ensure" : "dialex-ensure2";
    auto f = async([&] { return ZV_PopWindow(c.type, nullptr, nullptr, 0, 1, 30, 0, "ZVEnsureKey.gif"); });
    std::string win = waitWindow(cls);
    ASSERT_FALSE(win.empty());
    const char* title = c.type == ZV_ENSURE_WIN ? (chinese() ? "网银管理工具" : "USBKey Manager Tool")
                                                : (chinese() ? "网上银行管理工具" : "USBKey Manage Tool");
    EXPECT_EQ(caption(win), title);
    if (c.shotName) {
      // The wait lets the 30 s countdown run for a moment before it is photographed.
      sleepMs(1200);
      shot(std::string(c.shotName) + "_countdown");
    }
    // Escape and Enter do not end it.
    xdo("windowfocus --sync " + win);
    xdo("key Escape Return KP_Enter");
    sleepMs(200);
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The count is taken before the close is sent, so the single new line belongs to this code.
    size_t before = logCount(c.logged);
    auto closer = async([&] { return ZV_WindowClose(c.type, c.code); });
    EXPECT_EQ(within(closer, 2000), ZV_DLG_OK);
    // t0 is taken once the close call has returned, so the 1.3 s bound measures only the closing
    // text.
    auto t0 = Clock::now();
    if (c.shotName) {
      sleepMs(700);
      shot(c.shotName);
    }
    EXPECT_EQ(within(f, 5000), ZV_DLG_ERR_NOT_OK);
    EXPECT_GT(secondsSince(t0), 1.3);
    EXPECT_EQ(logCount(c.logged), before + 1);
    ASSERT_TRUE(waitGone(cls));
  }
}

// The call is made synchronously: with a 1 s countdown the window ends on its own, and the call
// blocks until then.
TEST(Ensure, CountdownExpiryEndsTheWindow) {
  size_t before = logCount("OnTimer m_EditData= 0 Close");
  auto t0 = Clock::now();
  int rc = ZV_PopWindow(ZV_ENSURE_WIN, nullptr, nullptr, 0, 1, 1, 0, "ZVEnsureKey.gif");
  EXPECT_EQ(rc, ZV_DLG_ERR_NOT_OK);
  // 1 s shown, 0 s shown, then the closing text for 1.5 s.
  EXPECT_GT(secondsSince(t0), 3.0);
  EXPECT_LT(secondsSince(t0), 8.0);
  EXPECT_EQ(logCount("OnTimer m_EditData= 0 Close"), before + 1);
}

// The close is sent while no window of that type exists; the next window of that type must take it
// and end well before its countdown runs out.
TEST(Ensure, CloseBeforeTheWindowIsUpIsKeptForIt) {
  EXPECT_EQ(ZV_WindowClose(ZV_ENSURE_WIN, DEMLON_ENSURE_CHECK_CANCEL), ZV_DLG_OK);
  auto t0 = Clock::now();
  EXPECT_EQ(ZV_PopWindow(ZV_ENSURE_WIN, nullptr, nullptr, 0, 1, 30, 0, "ZVEnsureKey.gif"), ZV_DLG_ERR_NOT_OK);
  EXPECT_LT(secondsSince(t0), 6.0);  // not the 30 s countdown
}

// ZV_FINGER_FAILED must leave the window up (it is still there after 1.5 s). Only
// ZV_FINGER_SUCCESS ends the call, and only after more than 0.8 s.
TEST(Fingerprint, FailedStaysOpenAndSuccessEndsIt) {
  auto f = async([] { return ZV_PopWindow(ZV_FINGURE_WIN, nullptr, nullptr, 0, 0, 0, 3, nullptr); });
  std::string win = waitWindow("dialex-finger");
  ASSERT_FALSE(win.empty());
  EXPECT_EQ(caption(win), chinese() ? "网银管理工具" : "USBKey Manager Tool");
  sleepMs(300);
  shot("fingerprint");
  xdo("windowfocus --sync " + win);
  // Escape and Return must not end the window either.
  xdo("key Escape Return");
  EXPECT_EQ(ZV_WindowClose(ZV_FINGURE_WIN, ZV_FINGER_FAILED), ZV_DLG_OK);
  EXPECT_FALSE(waitGone("dialex-finger", 1500));
  shot("fingerprint_failed");
  auto t0 = Clock::now();
  EXPECT_EQ(ZV_WindowClose(ZV_FINGURE_WIN, ZV_FINGER_SUCCESS), ZV_DLG_OK);
  EXPECT_EQ(within(f, 5000), ZV_DLG_ERR_NOT_OK);
  EXPECT_GT(secondsSince(t0), 0.8);
}

TEST(VerifyMessage, ShowsTheGbkMessageAndEveryWayOutIsOk) {
  const std::string msg = gbk("交易金额: 100.00 元\n收款人: 张三");
  for (const char* key : {"Escape", "Return"}) {
    // msg outlives both calls; const_cast is needed only because the call takes a char*.
    auto f = async([&] { return ZV_PopWindow(ZV_VERIFYMSG_WIN, const_cast<char*>(msg.c_str()), nullptr, 0, 0, 0, 0, nullptr); });
    std::string win = waitWindow("dialex-verifymsg");
    ASSERT_FALSE(win.empty());
    sleepMs(300);
    if (std::strcmp(key, "Escape") == 0) shot("verify_message");
    xdo("windowfocus --sync " + win);
    xdo(std::string("key ") + key);
    EXPECT_EQ(within(f, 5000), ZV_DLG_OK) << key;
  }
}

// ZV_SHOWUI_INFO returns within 3 s while its window stays up. The call fills the block with the
// text for keyKind, a nonzero module and the window id; the window ends only with ZV_WindowClose.
TEST(Notice, ShowsTheKindsTextUntilClosed) {
  struct Case {
    int kind;
    const char* text;
  } cases[] = {{2, "正在生成SM2密钥对..."}, {4, "正在生成RSA密钥对..."}, {0, "正在生成密钥对..."}};
  for (const Case& c : cases) {
    ShowUIInfoBlock block{};
    block.keyKind = c.kind;
    auto t0 = Clock::now();
    ASSERT_EQ(ZV_PopWindow(ZV_SHOWUI_INFO, reinterpret_cast<char*>(&block), nullptr, 0, 0, 0, 0, nullptr), ZV_DLG_OK);
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(std::string(block.text), gbk(c.text));
    EXPECT_NE(block.module, 0u);
    std::string win = waitWindow("dialex-notice");
    ASSERT_FALSE(win.empty());
    // xdotool prints window ids in decimal, so the block's id must equal that text.
    EXPECT_EQ(std::to_string(block.window), win);
    if (c.kind == 2) {
      sleepMs(300);
      shot("notice");
    }
    EXPECT_EQ(ZV_WindowClose(ZV_SHOWUI_INFO, 0), ZV_DLG_OK);
    EXPECT_TRUE(waitGone("dialex-notice"));
  }
}

// The chooser's file has a non-ASCII name, so the returned path tests the conversion to GBK.
class FileChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_logDir / "files";
    fs::create_directories(dir_);
    file_ = (dir_ / "报告.txt").string();
    std::ofstream(file_) << "x";
  }
  // Runs the chooser; act drives it once it is up.
  int choose(char* path, int* len, const std::function<void(const std::string& win)>& act) {
    // If within times out, it returns -12345 and the future's destructor then waits for the
    // chooser call, which keeps path and len alive.
    auto f = async([&] { return ZV_GetFilePath(path, len); });
    std::string win = waitWindow("dialex-file");
    EXPECT_FALSE(win.empty());
    sleepMs(500);
    xdo("windowfocus --sync " + win);
    act(win);
    return within(f, 8000);
  }
  void typePath() {
    // ctrl+l opens a field for typing the location, so the path is typed in place of browsing.
    xdo("key ctrl+l");
    sleepMs(300);
    xdo("type --delay 20 '" + file_ + "'");
    sleepMs(300);
    shot("file_chooser");
    xdo("key Return");
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(FileChooser, ChosenFileComesBackInGbk) {
  char path[260];
  // The buffer is filled with 'z' and has no terminator, so the comparison below shows that the
  // library writes one.
  std::memset(path, 'z', sizeof path);
  int len = 260;
  ASSERT_EQ(choose(path, &len, [&](const std::string&) { typePath(); }), 1);
  EXPECT_EQ(std::string(path), gbk(file_.c_str()));
  // len comes back as the GBK byte length of the path.
  EXPECT_EQ(len, static_cast<int>(gbk(file_.c_str()).size()));
}

TEST_F(FileChooser, CancelAndTooSmallBufferLeaveTheBufferUntouched) {
  char path[260] = "untouched";
  int len = 260;
  // Escape gives 2 and leaves the buffer alone.
  EXPECT_EQ(choose(path, &len, [](const std::string&) { xdo("key Escape"); }), 2);
  EXPECT_STREQ(path, "untouched");
  len = 10;  // the path does not fit: failure, never an overflow
  EXPECT_EQ(choose(path, &len, [&](const std::string&) { typePath(); }), 0);
  EXPECT_STREQ(path, "untouched");
  // A failed choice leaves len as the caller set it.
  EXPECT_EQ(len, 10);
}

// Update gives -1 with no window, 1 while one is up, and -1 again after Final. Init blocks until
// Final and then returns 1.
TEST(Progress, UpdatesThenFinalEndsInit) {
  EXPECT_EQ(ZV_Progress_Update(10), -1);
  auto f = async([] { return ZV_Progress_Init(4); });
  std::string win = waitWindow("dialex-progress");
  ASSERT_FALSE(win.empty());
  // Init(4) gives this caption.
  EXPECT_EQ(caption(win), "正在上传文件...");
  EXPECT_EQ(ZV_Progress_Update(30), 1);
  EXPECT_EQ(ZV_Progress_Update(60), 1);
  EXPECT_EQ(ZV_Progress_Init(1), 1);  // one window at a time: returns at once
  sleepMs(300);
  shot("progress");
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(ZV_Progress_Final(), 1);
  EXPECT_EQ(within(f, 5000), 1);
  EXPECT_TRUE(waitGone("dialex-progress"));
  EXPECT_EQ(ZV_Progress_Update(70), -1);
}

// A Final with no window up is kept: the next Init returns 1 within 3 s, and Update afterwards
// finds no window.
TEST(Progress, FinalBeforeInitDoesNotLeaveInitBlocked) {
  EXPECT_EQ(ZV_Progress_Final(), 1);
  auto f = async([] { return ZV_Progress_Init(1); });
  EXPECT_EQ(within(f, 3000), 1);
  EXPECT_EQ(ZV_Progress_Update(50), -1);
}

}  // namespace

int main(int argc, char** argv) {
  // Without DIALEX_ON_PRIVATE_DISPLAY, the process starts Xvfb and runs itself again with the
  // variable set; only that child runs the tests.
  if (!std::getenv("DIALEX_ON_PRIVATE_DISPLAY")) return runOnPrivateDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
