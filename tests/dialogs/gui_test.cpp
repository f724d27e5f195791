// The windows on a real (virtual) display: typed, clicked, closed from other
// threads, and photographed for a person to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "Dialex.h"
#include "x_display.h"
#include "zvplat/codepage.h"

namespace fs = std::filesystem;
using namespace dialex_test;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_logDir;

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The library's log is how the tests read the texts of message boxes.
    g_logDir = fs::temp_directory_path() / ("dialex_gui_" + std::to_string(::getpid()));
    fs::create_directories(g_logDir);
    std::ofstream(g_logDir / "settings") << "log_dir=" << g_logDir.string() << "\n";
    std::ofstream(g_logDir / "ZVDialexLog.cfg") << "";
    ::setenv("ZV_SETTINGS", (g_logDir / "settings").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_logDir); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XEnvironment);

std::string gbk(const char* utf8) { return zvplat::utf8ToGbk(utf8); }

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

size_t logCount(const std::string& needle) {
  std::string t = logText();
  size_t n = 0;
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

const char* lang() {
  const char* l = std::getenv("LANG");
  return l && std::strncmp(l, "zh_CN", 5) == 0 ? "zh" : "en";
}

void shot(const std::string& name) { screenshot(name + "_" + lang()); }

// The window's caption.
std::string caption(const std::string& win) {
  std::string n = sh("xdotool getwindowname " + win);
  return n.empty() ? n : n.substr(0, n.size() - 1);
}
bool chinese() { return std::strcmp(lang(), "zh") == 0; }

// Waits until the library's log holds the text at least n times; false
// after ms. The library logs what its windows do (a keyboard held, a code
// applied), which tells the tests when a window is ready for them.
bool waitLogCount(const std::string& needle, size_t n, int ms = 10000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  do {
    if (logCount(needle) >= n) return true;
    sleepMs(20);
  } while (Clock::now() < until);
  return false;
}

// Ends whatever window of ours is still up: the closing calls for the
// windows that take them, Escape for the others.
void closeEveryWindow() {
  for (int type : {ZV_ENSURE_WIN, ZV_ENSURE_VERIFY, ZV_FINGURE_WIN, ZV_SHOWUI_INFO})
    ZV_WindowClose(type, type == ZV_FINGURE_WIN ? ZV_FINGER_SUCCESS : 0);
  ZV_Progress_Final();
  for (const char* cls : {"dialex-message", "dialex-pin", "dialex-changepin", "dialex-verifymsg", "dialex-file"}) {
    std::string ids = sh(std::string("xdotool search --onlyvisible --classname '^") + cls + "$' 2>/dev/null");
    for (size_t at = 0; at < ids.size();) {
      size_t nl = ids.find('\n', at);
      std::string id = ids.substr(at, nl - at);
      if (!id.empty() && focusWindow(id, 1000)) xdo("key Escape");
      at = nl == std::string::npos ? ids.size() : nl + 1;
    }
  }
}

// A call into the library on a thread of its own, awaited with a time limit.
// A call still running when the Call ends (a window that missed its keys) is
// ended by closing our windows; one that does not end even then stops the
// suite with a message: no window ever holds the run until its time-out.
class Call {
 public:
  explicit Call(std::function<int()> fn) : done_(result_.get_future()) {
    thread_ = std::thread([this, fn] { result_.set_value(fn()); });
  }
  ~Call() {
    if (!readyWithin(0)) {
      ADD_FAILURE() << "a window call was still running at the end of its test: closing the windows";
      // A window may come up only now: close again until the call has ended.
      auto until = Clock::now() + std::chrono::seconds(20);
      do closeEveryWindow();
      while (!readyWithin(500) && Clock::now() < until);
      if (!readyWithin(0)) {
        std::fprintf(stderr, "a window call did not end after its windows were closed: stopping the suite\n");
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    thread_.join();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The call's result once it ended within ms, else -12345.
  int within(int ms) {
    if (!readyWithin(ms)) return -12345;
    if (!taken_) {
      value_ = done_.get();
      taken_ = true;
    }
    return value_;
  }
  // True when the call is still running after ms (a window that must stay).
  bool runningAfter(int ms) { return !readyWithin(ms); }

 private:
  bool readyWithin(int ms) {
    return taken_ || done_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }
  std::promise<int> result_;
  std::future<int> done_;
  std::thread thread_;
  bool taken_ = false;
  int value_ = 0;
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Opens a message box by the action, checks its text, photographs it and dismisses it.
void expectMessageBox(const char* text, const std::string& shotName) {
  SCOPED_TRACE(text);
  size_t before = logCount(gbk(text));
  std::string box = waitWindow("dialex-message");
  ASSERT_FALSE(box.empty()) << "no message box came";
  EXPECT_EQ(logCount(gbk(text)), before + 1);
  ASSERT_TRUE(focusWindow(box)) << "the message box did not take the focus";
  if (!shotName.empty()) shot(shotName);
  xdo("key Return");
  ASSERT_TRUE(waitGone("dialex-message")) << "the message box stayed";
}

// Waits for the PIN window and for it to hold the keyboard: keys typed
// before that would go to another window or none. held is the number of
// "keyboard held" lines before the window was asked for.
void waitPinWindowHoldsKeyboard(size_t held) {
  ASSERT_FALSE(waitWindow("dialex-pin").empty()) << "no PIN window came";
  ASSERT_TRUE(waitLogCount("keyboard held", held + 1)) << "the PIN window did not take the keyboard";
}

TEST(PinEntry, TypedPinIsReturnedWhileSwitchingKeysAreSwallowed) {
  char pin[32] = {};
  size_t held = logCount("keyboard held");
  Call f([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  std::string win = waitWindow("dialex-pin");
  ASSERT_FALSE(win.empty()) << "no PIN window came";
  EXPECT_EQ(caption(win), "请输入口令:");
  EXPECT_FALSE(waitWindow("dialex-backdrop").empty());
  ASSERT_TRUE(waitLogCount("keyboard held", held + 1)) << "the PIN window did not take the keyboard";
  // The keyboard is held by the PIN window: no focus needed, and shortcuts do nothing.
  xdo("type --delay 20 '12'");
  xdo("key alt+Tab ctrl+Escape F5 Print super+d ctrl+a alt+F4");
  xdo("type --delay 20 'ab 9'");
  shot("verify_pin");
  xdo("key Return");
  EXPECT_EQ(f.within(5000), ZV_DLG_OK);
  EXPECT_STREQ(pin, "12ab 9");
  EXPECT_TRUE(waitGone("dialex-backdrop"));
  EXPECT_NE(logText().find("WinType[in]:2"), std::string::npos);
  EXPECT_EQ(logText().find("12ab"), std::string::npos);  // PINs are never logged
}

TEST(PinEntry, InvalidPinsAreRefusedWithTheirTexts) {
  char pin[32] = {};
  size_t held = logCount("keyboard held");
  Call f([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  ASSERT_NO_FATAL_FAILURE(waitPinWindowHoldsKeyboard(held));
  struct Case {
    const char* typed;
    const char* text;
  } cases[] = {{"", "口令不能为空,请重新输入"}, {"12.34", "口令包含特殊字符,请重新输入"},
               {"pin!", "口令包含特殊字符,请重新输入"}};
  bool first = true;
  for (const Case& c : cases) {
    if (*c.typed) xdo(std::string("type --delay 20 '") + c.typed + "'");
    xdo("key Return");
    expectMessageBox(c.text, first ? "verify_pin_refused" : "");
    first = false;
    EXPECT_TRUE(f.runningAfter(0));  // the window stays
    xdo("key --delay 10 --repeat 8 BackSpace");
  }
  // A PIN longer than the caller's buffer is cut where the field stops taking input.
  xdo("type --delay 5 '" + std::string(40, '7') + "'");
  xdo("key Return");
  EXPECT_EQ(f.within(5000), ZV_DLG_OK);
  EXPECT_EQ(std::string(pin), std::string(31, '7'));
}

TEST(PinEntry, CancelLeavesTheBufferEmpty) {
  char pin[32] = {};
  size_t held = logCount("keyboard held");
  Call f([&] { return ZV_PopWindow(ZV_VERIFYPIN_WIN, pin, nullptr, 0, 0, 0, 6, nullptr); });
  ASSERT_NO_FATAL_FAILURE(waitPinWindowHoldsKeyboard(held));
  xdo("type --delay 20 '1234'");
  xdo("key Escape");
  EXPECT_EQ(f.within(5000), ZV_DLG_ERR_NOT_OK);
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
    Call f([&] { return ZV_PopWindow(ZV_CHANGEPIN_WIN, oldPin, newPin, 0, 0, 0, 5, nullptr); });
    std::string win = waitWindow("dialex-changepin");
    ASSERT_FALSE(win.empty()) << "no PIN-change window came";
    ASSERT_TRUE(focusWindow(win)) << "the PIN-change window did not take the focus";
    for (const char* field : {c.oldPin, c.newPin, c.confirm}) {
      if (*field) xdo(std::string("type --delay 20 '") + field + "'");
      xdo("key Tab");
    }
    if (first) shot("change_pin");
    xdo("key shift+Tab shift+Tab shift+Tab");  // back in a field: Enter means OK
    xdo("key Return");
    if (c.text) {
      expectMessageBox(c.text, first ? "change_pin_refused" : "");
      ASSERT_TRUE(focusWindow(win)) << "the PIN-change window did not take the focus back";
      xdo("key Escape");
      EXPECT_EQ(f.within(5000), ZV_DLG_ERR_NOT_OK);
      EXPECT_STREQ(oldPin, "");
      EXPECT_STREQ(newPin, "");
    } else {
      EXPECT_EQ(f.within(5000), ZV_DLG_OK);
      EXPECT_STREQ(oldPin, c.oldPin);
      EXPECT_STREQ(newPin, c.newPin);
    }
    ASSERT_TRUE(waitGone("dialex-changepin")) << "the PIN-change window stayed";
    first = false;
  }
}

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
    const char* cls = c.type == ZV_ENSURE_WIN ? "dialex-ensure" : "dialex-ensure2";
    Call f([&] { return ZV_PopWindow(c.type, nullptr, nullptr, 0, 1, 30, 0, "ZVEnsureKey.gif"); });
    std::string win = waitWindow(cls);
    ASSERT_FALSE(win.empty()) << "no confirmation window came";
    const char* title = c.type == ZV_ENSURE_WIN ? (chinese() ? "网银管理工具" : "USBKey Manager Tool")
                                                : (chinese() ? "网上银行管理工具" : "USBKey Manage Tool");
    EXPECT_EQ(caption(win), title);
    // Escape and Enter do not end it.
    ASSERT_TRUE(focusWindow(win)) << "the confirmation window did not take the focus";
    if (c.shotName) shot(std::string(c.shotName) + "_countdown");
    xdo("key Escape Return KP_Enter");
    EXPECT_TRUE(f.runningAfter(200)) << "Escape or Enter ended the window";
    size_t before = logCount(c.logged);
    Call closer([&] { return ZV_WindowClose(c.type, c.code); });
    EXPECT_EQ(closer.within(2000), ZV_DLG_OK);
    auto t0 = Clock::now();
    // The window shows its closing text once it has taken the code.
    EXPECT_TRUE(waitLogCount(c.logged, before + 1)) << "the window did not take the code";
    if (c.shotName) shot(c.shotName);
    EXPECT_EQ(f.within(5000), ZV_DLG_ERR_NOT_OK);
    EXPECT_GT(secondsSince(t0), 1.3);
    EXPECT_EQ(logCount(c.logged), before + 1);
    ASSERT_TRUE(waitGone(cls)) << "the confirmation window stayed";
  }
}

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

TEST(Ensure, CloseBeforeTheWindowIsUpIsKeptForIt) {
  EXPECT_EQ(ZV_WindowClose(ZV_ENSURE_WIN, DEMLON_ENSURE_CHECK_CANCEL), ZV_DLG_OK);
  auto t0 = Clock::now();
  EXPECT_EQ(ZV_PopWindow(ZV_ENSURE_WIN, nullptr, nullptr, 0, 1, 30, 0, "ZVEnsureKey.gif"), ZV_DLG_ERR_NOT_OK);
  EXPECT_LT(secondsSince(t0), 6.0);  // not the 30 s countdown
}

TEST(Fingerprint, FailedStaysOpenAndSuccessEndsIt) {
  Call f([] { return ZV_PopWindow(ZV_FINGURE_WIN, nullptr, nullptr, 0, 0, 0, 3, nullptr); });
  std::string win = waitWindow("dialex-finger");
  ASSERT_FALSE(win.empty()) << "no fingerprint window came";
  EXPECT_EQ(caption(win), chinese() ? "网银管理工具" : "USBKey Manager Tool");
  ASSERT_TRUE(focusWindow(win)) << "the fingerprint window did not take the focus";
  shot("fingerprint");
  xdo("key Escape Return");
  EXPECT_EQ(ZV_WindowClose(ZV_FINGURE_WIN, ZV_FINGER_FAILED), ZV_DLG_OK);
  EXPECT_FALSE(waitGone("dialex-finger", 1500));
  shot("fingerprint_failed");
  auto t0 = Clock::now();
  EXPECT_EQ(ZV_WindowClose(ZV_FINGURE_WIN, ZV_FINGER_SUCCESS), ZV_DLG_OK);
  EXPECT_EQ(f.within(5000), ZV_DLG_ERR_NOT_OK);
  EXPECT_GT(secondsSince(t0), 0.8);
}

TEST(VerifyMessage, ShowsTheGbkMessageAndEveryWayOutIsOk) {
  const std::string msg = gbk("交易金额: 100.00 元\n收款人: 张三");
  for (const char* key : {"Escape", "Return"}) {
    ASSERT_TRUE(waitGone("dialex-verifymsg")) << "the last message window stayed";
    Call f([&] { return ZV_PopWindow(ZV_VERIFYMSG_WIN, const_cast<char*>(msg.c_str()), nullptr, 0, 0, 0, 0, nullptr); });
    std::string win = waitWindow("dialex-verifymsg");
    ASSERT_FALSE(win.empty()) << "no message window came";
    ASSERT_TRUE(focusWindow(win)) << "the message window did not take the focus";
    if (std::strcmp(key, "Escape") == 0) shot("verify_message");
    xdo(std::string("key ") + key);
    EXPECT_EQ(f.within(5000), ZV_DLG_OK) << key;
  }
}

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
    ASSERT_FALSE(win.empty()) << "no notice window came";
    EXPECT_EQ(std::to_string(block.window), win);
    if (c.kind == 2) shot("notice");  // up: waitWindow saw it mapped
    EXPECT_EQ(ZV_WindowClose(ZV_SHOWUI_INFO, 0), ZV_DLG_OK);
    EXPECT_TRUE(waitGone("dialex-notice")) << "the notice window stayed";
  }
}

class FileChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_logDir / "files";
    fs::create_directories(dir_);
    file_ = (dir_ / "报告.txt").string();
    std::ofstream(file_) << "x";
  }
  // Runs the chooser; act drives it once it is up and has the focus. A
  // chooser of the last call can still be on the display for a moment after
  // that call returned: keys sent to it would be lost, so it must be gone first.
  int choose(char* path, int* len, const std::function<void(const std::string& win)>& act) {
    if (!waitGone("dialex-file")) {
      ADD_FAILURE() << "the last file chooser is still up";
      return -1;
    }
    Call f([&] { return ZV_GetFilePath(path, len); });
    std::string win = waitWindow("dialex-file");
    if (win.empty()) {
      ADD_FAILURE() << "no file chooser came";
      return -1;
    }
    if (!focusWindow(win)) {
      ADD_FAILURE() << "the file chooser did not take the focus";
      return -1;
    }
    act(win);
    int rc = f.within(8000);
    EXPECT_TRUE(waitGone("dialex-file")) << "the file chooser stayed";
    return rc;
  }
  // Keys reach the chooser in the order sent: the location field that ctrl+L
  // opens has the focus before the path's first character arrives. While the
  // chooser is still working through a freshly typed path, GTK can hand the
  // next key to a part of the window that is not up yet and drop it (it says
  // "gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT...' failed");
  // a person presses Return again, and so does the test, a bounded number of
  // times, until the chooser has gone.
  void typePath() {
    ASSERT_TRUE(keepKeysFor(file_)) << "no spare keys for the characters of the path";
    xdo("key ctrl+l");
    xdo("type --delay 20 '" + file_ + "'");
    shot("file_chooser");
    // A loaded machine can take seconds to close a chooser that took the key:
    // each later press waits longer before the next.
    for (int waitMs : {1500, 3000, 5000, 8000, 12000}) {
      xdo("key Return");
      if (waitGone("dialex-file", waitMs)) return;
    }
    ADD_FAILURE() << "the chooser took none of five Returns after the typed path";
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(FileChooser, ChosenFileComesBackInGbk) {
  char path[260];
  std::memset(path, 'z', sizeof path);
  int len = 260;
  ASSERT_EQ(choose(path, &len, [&](const std::string&) { typePath(); }), 1);
  EXPECT_EQ(std::string(path), gbk(file_.c_str()));
  EXPECT_EQ(len, static_cast<int>(gbk(file_.c_str()).size()));
}

TEST_F(FileChooser, CancelAndTooSmallBufferLeaveTheBufferUntouched) {
  char path[260] = "untouched";
  int len = 260;
  EXPECT_EQ(choose(path, &len, [](const std::string&) { xdo("key Escape"); }), 2);
  EXPECT_STREQ(path, "untouched");
  len = 10;  // the path does not fit: failure, never an overflow
  EXPECT_EQ(choose(path, &len, [&](const std::string&) { typePath(); }), 0);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(len, 10);
}

TEST(Progress, UpdatesThenFinalEndsInit) {
  EXPECT_EQ(ZV_Progress_Update(10), -1);
  Call f([] { return ZV_Progress_Init(4); });
  std::string win = waitWindow("dialex-progress");
  ASSERT_FALSE(win.empty()) << "no progress window came";
  EXPECT_EQ(caption(win), "正在上传文件...");
  EXPECT_EQ(ZV_Progress_Update(30), 1);
  EXPECT_EQ(ZV_Progress_Update(60), 1);
  EXPECT_EQ(ZV_Progress_Init(1), 1);  // one window at a time: returns at once
  shot("progress");
  EXPECT_TRUE(f.runningAfter(0));
  EXPECT_EQ(ZV_Progress_Final(), 1);
  EXPECT_EQ(f.within(5000), 1);
  EXPECT_TRUE(waitGone("dialex-progress")) << "the progress window stayed";
  EXPECT_EQ(ZV_Progress_Update(70), -1);
}

TEST(Progress, FinalBeforeInitDoesNotLeaveInitBlocked) {
  EXPECT_EQ(ZV_Progress_Final(), 1);
  Call f([] { return ZV_Progress_Init(1); });
  EXPECT_EQ(f.within(3000), 1);
  EXPECT_EQ(ZV_Progress_Update(50), -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DIALEX_ON_PRIVATE_DISPLAY")) return runOnPrivateDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
