#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "zvtest/child.h"

#include "zvplat/noticerun.h"
#include "zvplat/settings.h"

namespace fs = std::filesystem;

namespace {

const zvplat::Settings& testSettings() {
  static const zvplat::Settings s("ZV_TEST_SETTINGS", {{"104", "60006"}, {"105", "libMidvale.so"}, {"auth_key", "1234567812345678", true}});
  return s;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("zvsettings-" + std::to_string(::getpid()));
    ::setenv("ZV_TEST_SETTINGS", path_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove(path_);
    ::unsetenv("ZV_TEST_SETTINGS");
  }
  void write(const std::string& text, mode_t mode) {
    fs::remove(path_);
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  fs::path path_;
};

TEST_F(SettingsTest, DefaultsByIdAndName) {
  EXPECT_EQ(testSettings().get(104), "60006");
  EXPECT_EQ(testSettings().getInt("104", 0), 60006);
  EXPECT_EQ(testSettings().get("105"), "libMidvale.so");
  EXPECT_EQ(testSettings().get("999"), "");
  EXPECT_EQ(testSettings().get("auth_key"), "1234567812345678");
}

TEST_F(SettingsTest, FileOverridesAndIsReReadWhenChanged) {
  write("# comment\n104 = 61000\n\nextra=x=y\n", 0644);
  EXPECT_EQ(testSettings().getInt("104", 0), 61000);
  EXPECT_EQ(testSettings().get("extra"), "x=y");
  EXPECT_TRUE(testSettings().has("extra"));
  write("104=abc\n", 0644);
  EXPECT_EQ(testSettings().get(104), "abc");
  EXPECT_EQ(testSettings().getInt("104", -5), -5);
}

TEST_F(SettingsTest, SecretsOnlyFromOwnerOnlyFiles) {
  const std::string text = "auth_key=ABCDEFABCDEFABCD\n105=other.so\n";
  // Any access for group or others, read or write, keeps the secret out;
  // the plain settings of the same file still apply.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0620, 0602, 0610, 0601}) {
    write(text, mode);
    EXPECT_EQ(testSettings().get("auth_key"), "1234567812345678") << std::oct << mode;
    EXPECT_EQ(testSettings().get("105"), "other.so") << std::oct << mode;
  }
  for (mode_t mode : {0600, 0400}) {
    write(text, mode);
    EXPECT_EQ(testSettings().get("auth_key"), "ABCDEFABCDEFABCD") << std::oct << mode;
  }
  // Opening the same file to the group later takes the secret away at once.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  EXPECT_EQ(testSettings().get("auth_key"), "1234567812345678");
}

TEST_F(SettingsTest, SecretsNotFromAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  write("auth_key=ABCDEFABCDEFABCD\n105=other.so\n", 0600);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(testSettings().get("auth_key"), "1234567812345678");
  EXPECT_EQ(testSettings().get("105"), "other.so");
  // Handed back to us, the file is trusted again.
  ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(testSettings().get("auth_key"), "ABCDEFABCDEFABCD");
}

const zvplat::Settings& codeSettings() {
  static const zvplat::Settings s("ZV_TEST_SETTINGS", {{"104", "60006"}, {"lib", "default.so", false, true}});
  return s;
}

// A value naming code comes only from a file of this user or root that group
// and others may not write (reading is fine); plain values of the same file
// still apply. A refused value says why.
TEST_F(SettingsTest, CodeIsNamedOnlyByFilesNobodyElseMayChange) {
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("the case of another user's file skipped: making it needs root\n");
  struct Case {
    mode_t mode;
    int owner;  // -1: ours
    bool taken;
  } const cases[] = {{0600, -1, true}, {0644, -1, true}, {0444, -1, true}, {0640, -1, true},
                     {0620, -1, false}, {0602, -1, false}, {0666, -1, false}, {0644, 65534, false}};
  for (const Case& c : cases) {
    if (!root && c.owner >= 0) continue;
    write("lib=/elsewhere/evil.so\n104=61000\n", c.mode);
    if (c.owner >= 0) {
      ASSERT_EQ(::chown(path_.c_str(), static_cast<uid_t>(c.owner), gid_t(-1)), 0);
    }
    std::string why = "stale";
    EXPECT_EQ(codeSettings().get("lib", &why), c.taken ? "/elsewhere/evil.so" : "default.so") << std::oct << c.mode;
    EXPECT_EQ(why.empty(), c.taken) << why;
    if (!c.taken) {
      EXPECT_NE(why.find(path_.string()), std::string::npos) << why;
    }
    EXPECT_EQ(codeSettings().get("104"), "61000") << std::oct << c.mode;
  }
  // Made writable for the group after it was read: refused at the next read.
  write("lib=/elsewhere/evil.so\n", 0644);
  EXPECT_EQ(codeSettings().get("lib"), "/elsewhere/evil.so");
  ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
  EXPECT_EQ(codeSettings().get("lib"), "default.so");
}

// Without HOME the home folder is the password database's; a user without
// an entry there gets no per-user folder at all, never a shared one.
TEST(HomeFolder, FromThePasswordDatabaseElseNone) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const std::string data = savedData ? savedData : "";
  ::unsetenv("XDG_DATA_HOME");
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    if (value) ::setenv("HOME", value, 1); else ::unsetenv("HOME");
    EXPECT_EQ(zvplat::homeDir(), pw->pw_dir);
    EXPECT_EQ(zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "vorsan/x"), std::string(pw->pw_dir) + "/.local/share/vorsan/x");
  }
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "x"), "/home/someone/.local/share/x");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "x"), "/data/x");
  ::setenv("XDG_DATA_HOME", "data", 1);  // not absolute: ignored
  EXPECT_EQ(zvplat::xdgDir("XDG_DATA_HOME", ".local/share"), "/home/someone/.local/share");

  if (::geteuid() != 0) {
    std::printf("the case of a uid without a password entry skipped: it needs root\n");
  } else {
    uid_t lost = 54321;
    while (::getpwuid(lost)) ++lost;
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::unsetenv("HOME");
      ::unsetenv("XDG_DATA_HOME");
      if (::setgid(lost) != 0 || ::setuid(lost) != 0) ::_exit(2);
      const bool none = zvplat::homeDir().empty() && zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "x").empty() &&
                        zvplat::xdgDir("XDG_STATE_HOME", ".local/state").empty();
      ::_exit(none ? 0 : 1);
    }
    ::close(err[1]);
    EXPECT_EQ(zvtest::reapChild(pid), 0);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    EXPECT_NE(said.find("no home folder for uid " + std::to_string(lost)), std::string::npos) << said;
    EXPECT_EQ(said.find("no home folder", said.find("no home folder") + 1), std::string::npos) << "said once";
  }
  if (saved) ::setenv("HOME", home.c_str(), 1); else ::unsetenv("HOME");
  if (savedData) ::setenv("XDG_DATA_HOME", data.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

// However the file changes, the next read sees it, also when the change
// keeps its size and lands within the same clock tick as the last one.
TEST_F(SettingsTest, EveryKindOfChangeIsSeenByTheNextRead) {
  const fs::path tmp = path_.string() + ".new";
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* port;  // what "104" reads afterwards
  } cases[] = {
      {"rewritten in place, same size", [&] { std::ofstream(path_) << "104=62000\n"; }, "62000"},
      {"appended to", [&] { std::ofstream(path_, std::ios::app) << "104=63000\n"; }, "63000"},
      {"replaced by a rename", [&] { std::ofstream(tmp) << "104=64000\n"; fs::rename(tmp, path_); }, "64000"},
      {"removed", [&] { fs::remove(path_); }, "60006"},
      {"made again", [&] { std::ofstream(path_) << "104=65000\n"; }, "65000"},
  };
  write("104=61000\n", 0600);
  ASSERT_EQ(testSettings().get(104), "61000");
  for (auto& c : cases) {
    c.change();
    EXPECT_EQ(testSettings().get(104), c.port) << c.what;
  }
  // A settings folder that does not exist yet, made later.
  const fs::path dir = path_.string() + ".d";
  ::setenv("ZV_TEST_SETTINGS", (dir / "s.conf").c_str(), 1);
  EXPECT_EQ(testSettings().get(104), "60006");
  fs::create_directories(dir);
  std::ofstream(dir / "s.conf") << "104=66000\n";
  EXPECT_EQ(testSettings().get(104), "66000");
  fs::remove_all(dir);
}

// The variable naming the file is followed however the environment changes.
TEST_F(SettingsTest, EveryChangeOfTheVariableIsSeenByTheNextRead) {
  const std::string other = path_.string() + ".other";
  std::ofstream(other) << "104=70000\n";
  write("104=61000\n", 0600);
  static char edited[512];  // putenv() keeps the very buffer
  std::snprintf(edited, sizeof edited, "ZV_TEST_SETTINGS=%s", other.c_str());
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* port;
  } cases[] = {
      {"set to another file", [&] { ::setenv("ZV_TEST_SETTINGS", other.c_str(), 1); }, "70000"},
      {"set back", [&] { ::setenv("ZV_TEST_SETTINGS", path_.c_str(), 1); }, "61000"},
      {"removed", [] { ::unsetenv("ZV_TEST_SETTINGS"); }, "60006"},
      {"another removed and this one added: as many entries as before",
       [&] {
         ::setenv("ZV_TEST_SETTINGS_PAD", "x", 1);
         EXPECT_EQ(testSettings().get(104), "60006");
         ::unsetenv("ZV_TEST_SETTINGS_PAD");
         ::setenv("ZV_TEST_SETTINGS", path_.c_str(), 1);
       },
       "61000"},
      {"put as a buffer of the program", [] { ::putenv(edited); }, "70000"},
      {"that buffer changed in place", [&] { std::snprintf(edited, sizeof edited, "ZV_TEST_SETTINGS=%s", path_.c_str()); }, "61000"},
      {"that buffer renamed in place", [] { edited[0] = 'Y'; }, "60006"},
      {"emptied", [] { ::setenv("ZV_TEST_SETTINGS", "", 1); }, "60006"},
  };
  ASSERT_EQ(testSettings().get(104), "61000");
  for (auto& c : cases) {
    c.change();
    EXPECT_EQ(testSettings().get(104), c.port) << c.what;
  }
  ::unsetenv("YV_TEST_SETTINGS");
  fs::remove(other);
}

// Within a run of reads (one call of an interface) the change notices are
// looked at once: a change made before the run's first read is seen by it,
// one made later in the run by the next run at the latest.
TEST_F(SettingsTest, ARunSeesWhatChangedBeforeItAndTheNextRunTheRest) {
  write("104=1\n", 0600);
  ASSERT_EQ(testSettings().get(104), "1");
  {
    zvplat::NoticeRun run;
    write("104=2\n", 0600);
    {
      zvplat::NoticeRun inner;
      EXPECT_EQ(testSettings().get(104), "2");
    }
    write("104=3\n", 0600);
  }
  EXPECT_EQ(testSettings().get(104), "3");  // outside any run: every read looks
  {
    zvplat::NoticeRun run;
    std::ofstream(path_) << "104=4\n";
    EXPECT_EQ(testSettings().get(104), "4");
  }
}

// Readers on many threads while the file changes: each read gives one of the
// values the file held, and once the writer is done every thread reads the last.
TEST_F(SettingsTest, ConcurrentReadersSeeWholeValues) {
  write("104=1000\n105=1000\n", 0600);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        long v = testSettings().getInt("104", -1);
        if (v < 1000 || v > 1200) ++bad;
      }
    });
  for (int i = 1; i <= 200; ++i) {
    fs::path tmp = path_.string() + ".new";
    std::ofstream(tmp) << "104=" << 1000 + i << "\n";
    fs::rename(tmp, path_);
  }
  std::atomic<int> last{0};
  std::vector<std::thread> after;
  for (int t = 0; t < 4; ++t)
    after.emplace_back([&] { last += testSettings().getInt("104", -1) == 1200; });
  for (auto& t : after) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(last.load(), 4);
}

// A child made by fork reads its own changes, and the parent still sees the
// changes made after it (the child does not take the parent's notices).
TEST_F(SettingsTest, ChangesAreSeenOnBothSidesOfAFork) {
  write("104=1\n", 0600);
  ASSERT_EQ(testSettings().get(104), "1");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ofstream(path_) << "104=2\n";
    bool ok = testSettings().get(104) == "2";
    std::ofstream(path_) << "104=3\n";
    ok = ok && testSettings().get(104) == "3";
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_EQ(zvtest::reapChild(pid), 0);
  EXPECT_EQ(testSettings().get(104), "3");
  std::ofstream(path_) << "104=4\n";
  EXPECT_EQ(testSettings().get(104), "4");
}

}  // namespace
