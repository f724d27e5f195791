#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "zvlog.h"
#include "zvplat/changewatch.h"
#include "zvplat/modules.h"
#include "zvwall.h"
#include "zvtest/child.h"

namespace fs = std::filesystem;
using zvlog::Variant;

namespace {

// A private log folder for each test, selected through the platform settings file.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zvlog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    settings_ = dir_ / "settings.conf";
    std::ofstream(settings_) << "log_dir=" << (dir_ / "logs").string() << "\n";
    ::setenv("ZV_SETTINGS", settings_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZV_SETTINGS");
    fs::remove_all(dir_);
  }
  void switchOn(Variant v) { std::ofstream(dir_ / "logs" / zvlog::switchFileName(v)) << ""; }
  void switchOff(Variant v) { fs::remove(dir_ / "logs" / zvlog::switchFileName(v)); }
  // All text written to the log folder (every log file, switch files excluded).
  std::string logged() {
    std::string all;
    for (auto& e : fs::directory_iterator(dir_ / "logs")) {
      if (e.path().extension() != ".log") continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    return all;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream ss(logged());
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  fs::path dir_, settings_;
};

TEST_F(LogTest, MiddlewareLineLayout) {
  switchOn(Variant::Middleware);
  LogWrite("ZVCtrlSecMiddleware.cpp", 42, zvlog::I, 0, "%s IN", "ZVCtrl_GetDevNum");
  LogWrite("short.cpp", 7, zvlog::E, 0x2F000001, "failed");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d{4}-\d\d-\d\d\d\d:\d\d:\d\d\]\[INFO\]\[OK\]\[ZVCtrlSecMiddleware.\]\[0042\]ZVCtrl_GetDevNum IN)")))
      << l[0];
  EXPECT_NE(l[1].find("[ERROR][0x2f000001][short.cpp           ][0007]failed"), std::string::npos) << l[1];
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "Midvale.log"));
  auto mode = fs::status(dir_ / "logs" / "Midvale.log").permissions();
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(LogTest, OtherVariantsColumnsAndFileNames) {
  struct Case {
    Variant v;
    const char* fileSuffix;
    std::regex line;
  } cases[] = {
      {Variant::Service, "server.log",
       std::regex(R"(\[\d{10}\]\[W\]\[[0-9a-f]{4,}\]\[sock.cpp       \]\[fn             \]\[0003\]\[ERR = 0000abcd\]msg)")},
      {Variant::Dialog, "-Dialex.log",
       std::regex(R"(\[\d{10}\]\[W\]\[[0-9a-f]{4,}\]\[sock.cpp       \]\[fn             \]\[0003\]\[ERR = 0000abcd\]msg)")},
      {Variant::DeviceApi, ".log",
       std::regex(R"(\[\d+-\d+-\d+ \d+:\d+:\d+:[0-9 ]{3}\]\[W\]\[[0-9a-f]{4,}\]\[sock.cpp       \]\[fn                  \]\[0003\]\[ERR = 0000abcd\]msg)")},
      {Variant::Transport, ".log",
       std::regex(R"(\[\d+-\d+-\d+ \d+:\d+:\d+:[0-9 ]{3}\]\[W\]\[[0-9a-f]{4,}\|[0-9a-f]{4,}\]\[sock.cpp {17}\]\[fn {18}\]\[0003\]\[ERR = 0000abcd\]msg)")},
  };
  for (auto& c : cases) {
    switchOn(c.v);
    zvlog::write(c.v, "/some/dir/sock.cpp", "fn", 3, zvlog::W, 0xabcd, "msg");
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(std::regex_match(l[0], c.line)) << l[0];
    bool found = false;
    for (auto& e : fs::directory_iterator(dir_ / "logs")) {
      std::string n = e.path().filename().string();
      if (n.rfind(zvplat::exeName(), 0) == 0 && n.size() > strlen(c.fileSuffix) &&
          n.compare(n.size() - strlen(c.fileSuffix), std::string::npos, c.fileSuffix) == 0)
        found = true;
      if (e.path().extension() == ".log") fs::remove(e.path());
    }
    EXPECT_TRUE(found) << c.fileSuffix;
    switchOff(c.v);
  }
  // Without an error code there is no error column.
  switchOn(Variant::Service);
  zvlog::write(Variant::Service, "a.cpp", "f", 1, zvlog::D, 0, "x");
  EXPECT_EQ(logged().find("ERR ="), std::string::npos);
}

TEST_F(LogTest, LongEntriesFollowEachVariantsRule) {
  std::string big5000(5000, 'Z'), big3000(3000, 'Q'), big20000(20000, 'c');

  switchOn(Variant::Service);
  zvlog::write(Variant::Service, "s.cpp", "f", 1, zvlog::I, 0, "%s", big5000.c_str());
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);  // pieces of 2046, 2046 and the rest
  EXPECT_EQ(l[0].size(), 2046u);
  EXPECT_EQ(l[1].size(), 2046u);
  EXPECT_EQ(l[0].size() + l[1].size() + l[2].size(), l[0].find('Z') + 5000);
  fs::remove_all(dir_ / "logs");
  fs::create_directories(dir_ / "logs");

  switchOn(Variant::Transport);
  zvlog::write(Variant::Transport, "t.cpp", "f", 1, zvlog::I, 0, "%s", big3000.c_str());
  l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("Log Info Not List,Len=3000"), std::string::npos);
  EXPECT_EQ(l[0].find('Q'), std::string::npos);
  fs::remove_all(dir_ / "logs");
  fs::create_directories(dir_ / "logs");

  switchOn(Variant::Middleware);
  LogWrite("m.cpp", 1, zvlog::I, 0, "%s", big20000.c_str());
  l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].size() + 1, 10239u);  // cut to the 10240-byte buffer with its line feed
}

// The tracing helper: each deliverable's entry and exit lines, stamped with
// the caller's file and line, the result recorded by done().
TEST_F(LogTest, TraceBracketsAnOperationAtTheCallersLine) {
  for (Variant v : {Variant::Middleware, Variant::Service, Variant::DeviceApi, Variant::Transport}) switchOn(v);
  int here = __LINE__ + 2;
  for (Variant v : {Variant::Middleware, Variant::Service, Variant::DeviceApi, Variant::Transport}) {
    zvlog::Trace t(v, "OpName");
    t.done(v == Variant::Service ? 0 : 0x2F000030);
  }
  { zvlog::Trace t(Variant::Middleware, "Version", zvlog::Trace::Exit::kBanner); }
  char at[8];
  std::snprintf(at, sizeof at, "[%04d]", here);
  std::string all = logged();
  for (std::string want :
       {std::string("[INFO][OK][log_test.cpp        ]") + at + "#####################OpName IN#####################",
        std::string("[ERROR][0x2f000030][log_test.cpp        ]") + at + "OpName OT rv = 0x2f000030",
        std::string("[INFO][OK][log_test.cpp        ]") + at + "OpName OT\n",
        std::string("[log_test.cpp   ][OpName         ]") + at + "OpName IN",
        std::string("[log_test.cpp   ][OpName         ]") + at + "OpName OT\n",
        std::string("[log_test.cpp             ][OpName              ]") + at + "[ERR = 2f000030]OpName OT rv",
        std::string("#####################Version OT#####################")})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  // Card commands log their entry only; the service logs no error line for 0.
  std::string deviceApi, service;
  for (auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    std::string name = e.path().filename().string();
    if (name.find("server.log") != std::string::npos) service = ss.str();
    else if (name.size() > 4 && name.find("Midvale") == std::string::npos && name.find("-Dialex") == std::string::npos &&
             ss.str().find("[OpName              ]") != std::string::npos && ss.str().find("|") == std::string::npos)
      deviceApi = ss.str();
  }
  EXPECT_NE(deviceApi.find("OpName IN"), std::string::npos) << deviceApi;
  EXPECT_EQ(deviceApi.find("OT"), std::string::npos) << deviceApi;
  EXPECT_EQ(service.find("ERR"), std::string::npos) << service;
}

TEST_F(LogTest, HexDumpShowsAtMost1024Bytes) {
  switchOn(Variant::Middleware);
  std::vector<unsigned char> data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  LogHexDump("h.cpp", 9, zvlog::D, data.data(), 2000, "blob");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("blob length:[1024], Buffer: "), std::string::npos);
  EXPECT_EQ(l[1].size(), 2048u);
  EXPECT_EQ(l[1].substr(0, 8), "00010203");
  EXPECT_EQ(l[1].substr(2 * 255, 4), "FF00");
}

TEST_F(LogTest, SwitchFileAndLevelGateEveryCall) {
  LogWrite("a.cpp", 1, zvlog::I, 0, "before");
  switchOn(Variant::Middleware);
  LogWrite("a.cpp", 1, zvlog::NOLOG, 0, "level zero");
  LogWrite("a.cpp", 1, zvlog::I, 0, "on");
  switchOff(Variant::Middleware);
  LogWrite("a.cpp", 1, zvlog::I, 0, "after");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("]on"), std::string::npos);
  // Each deliverable has its own switch: the dialog library's does not turn on the others.
  switchOn(Variant::Dialog);
  LogWrite("a.cpp", 1, zvlog::I, 0, "middleware");
  zvlog::write(Variant::Transport, "a.cpp", "f", 1, zvlog::I, 0, "transport");
  EXPECT_EQ(lines().size(), 1u);
}

// A run of lines looks at the switch's news once, at its first line (nested
// runs included); the first line after the run follows the switch again.
TEST_F(LogTest, RunOfLinesFollowsTheSwitchFromItsFirstLine) {
  switchOn(Variant::Middleware);
  {
    zvlog::LineRun run;
    LogWrite("a.cpp", 1, zvlog::I, 0, "first");
    switchOff(Variant::Middleware);
    {
      zvlog::LineRun inner;
      LogWrite("a.cpp", 2, zvlog::I, 0, "inner");
    }
    LogHexDump("a.cpp", 3, zvlog::D, "\x01\x02", 2, "bytes");
  }
  LogWrite("a.cpp", 4, zvlog::I, 0, "after the run");
  {
    zvlog::LineRun run;
    LogHexDump("a.cpp", 5, zvlog::D, "\x01\x02", 2, "off");
    switchOn(Variant::Middleware);
    LogWrite("a.cpp", 6, zvlog::I, 0, "still off");
  }
  LogWrite("a.cpp", 7, zvlog::I, 0, "on again");
  auto l = lines();
  ASSERT_EQ(l.size(), 5u) << logged();
  EXPECT_NE(l[0].find("]first"), std::string::npos);
  EXPECT_NE(l[1].find("]inner"), std::string::npos);
  EXPECT_NE(l[2].find("]bytes length:[2], Buffer: "), std::string::npos);
  EXPECT_EQ(l[3], "0102");
  EXPECT_NE(l[4].find("]on again"), std::string::npos);
}

// A run's lines reach the file together when it ends; an error line takes
// those before it at once, and a call about to wait for a person writes out
// what it holds.
TEST_F(LogTest, RunHoldsItsLinesUntilItEndsOrAnErrorLine) {
  switchOn(Variant::Middleware);
  {
    zvlog::LineRun run;
    LogWrite("a.cpp", 1, zvlog::I, 0, "one");
    {
      zvlog::LineRun inner;
      LogWrite("a.cpp", 2, zvlog::I, 0, "two");
    }
    EXPECT_EQ(lines().size(), 0u);
    zvlog::writeHeldLines();
    EXPECT_EQ(lines().size(), 2u);
    LogWrite("a.cpp", 3, zvlog::I, 0, "three");
    LogWrite("a.cpp", 4, zvlog::E, 0x0A000001, "failed");
    EXPECT_EQ(lines().size(), 4u);
    LogWrite("a.cpp", 5, zvlog::I, 0, "four");
    EXPECT_EQ(lines().size(), 4u);
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 5u) << logged();
  const char* order[] = {"]one", "]two", "]three", "]failed", "]four"};
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(l[i].find(order[i]), std::string::npos) << l[i];
}

TEST_F(LogTest, MissingFolderDropsLinesAndKeepsErrno) {
  std::ofstream(settings_) << "log_dir=" << (dir_ / "absent").string() << "\n";
  errno = 1234;
  LogWrite("a.cpp", 1, zvlog::I, 0, "dropped");
  EXPECT_EQ(errno, 1234);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  switchOn(Variant::Service);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      // Odd threads write in runs of 10 lines, which go to the file together.
      std::unique_ptr<zvlog::LineRun> run;
      for (int i = 0; i < 1000; ++i) {
        if (t % 2 && i % 10 == 0) run.reset(new zvlog::LineRun);
        zvlog::write(Variant::Service, "c.cpp", "f", t, zvlog::I, 0, "T%d-%04d-%s", t, i, std::string(100, 'a' + t).c_str());
        if (i % 10 == 9) run.reset();
      }
    });
  for (auto& t : ts) t.join();
  auto l = lines();
  ASSERT_EQ(l.size(), 8000u);
  std::regex whole(R"(.*\]T(\d)-\d{4}-([a-h])\2{99})");
  std::set<std::string> seen;
  for (auto& s : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, whole)) << s;
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    seen.insert(s.substr(s.find("]T") + 1, 7));
  }
  EXPECT_EQ(seen.size(), 8000u);
}

TEST_F(LogTest, RefusesToFollowASymlinkedLogFile) {
  switchOn(Variant::Middleware);
  fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir_ / "logs" / "Midvale.log");
  LogWrite("a.cpp", 1, zvlog::I, 0, "line");
  EXPECT_EQ(fs::file_size(target), 0u);
}

}  // namespace

// A log that reaches the size setting becomes NAME.1, replacing an older one,
// and the next entry starts the file afresh.
TEST_F(LogTest, FullLogIsRenamedToOneOlderFile) {
  std::ofstream(settings_) << "log_dir=" << (dir_ / "logs").string() << "\nlog_max_size=4096\n";
  switchOn(Variant::Middleware);
  const fs::path log = dir_ / "logs" / "Midvale.log", older = dir_ / "logs" / "Midvale.log.1";
  const std::string body(100, 'x');
  auto fillUntilRotated = [&](const char* tag) {
    for (int i = 0; i < 200; ++i) {
      LogWrite("first.cpp", i, 1, 0, "%s %d %s", tag, i, body.c_str());
      if (!fs::exists(log)) return true;
    }
    return false;
  };
  ASSERT_TRUE(fillUntilRotated("first")) << "no rotation after 200 entries of 4096 bytes at most";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_GE(fs::file_size(older), 4096u);
  EXPECT_LT(fs::file_size(older), 4096u + 200u);  // renamed with the entry that filled it
  LogWrite("first.cpp", 1, 1, 0, "afresh");
  ASSERT_TRUE(fs::exists(log));
  EXPECT_LT(fs::file_size(log), 200u);

  ASSERT_TRUE(fillUntilRotated("second"));
  std::ifstream f(older);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("afresh"), std::string::npos) << "the second rotation keeps the newer entries";
  EXPECT_EQ(ss.str().find("]first "), std::string::npos);
  EXPECT_NE(ss.str().find("]second "), std::string::npos);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_ / "logs")) files += e.path().filename().string().rfind("Midvale", 0) == 0;
  EXPECT_EQ(files, 1) << "one older file only";
}

namespace {

// Descriptors of this process open on path (a removed file shows as "path (deleted)").
int openCount(const fs::path& path) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(path.string(), 0) == 0) ++n;
  }
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// The log stays open between lines, yet every line lands in the file that is
// at the log's path when it is written, whatever happened to the last one.
TEST_F(LogTest, EachLineGoesToTheFileNowAtTheLogPath) {
  const fs::path log = dir_ / "logs" / "Midvale.log", aside = dir_ / "aside.log", other = dir_ / "other";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool written;  // the next line reaches the log path
  } cases[] = {
      {"removed", [&] { fs::remove(log); }, true},
      {"renamed by another writer", [&] { fs::rename(log, aside); }, true},
      {"replaced by a file of its own", [&] { fs::remove(log); std::ofstream(log) << "fresh\n"; }, true},
      {"replaced by a symbolic link", [&] { fs::remove(log); std::ofstream(other) << ""; fs::create_symlink(other, log); }, false},
  };
  switchOn(Variant::Middleware);
  for (auto& c : cases) {
    LogWrite("a.cpp", 1, zvlog::I, 0, "before %s", c.what);
    ASSERT_EQ(openCount(log), 1) << c.what << ": the log is kept open";
    c.change();
    LogWrite("a.cpp", 2, zvlog::I, 0, "after %s", c.what);
    std::string now = fs::is_symlink(log) ? "" : slurp(log);
    EXPECT_EQ(now.find("after " + std::string(c.what)) != std::string::npos, c.written) << c.what << "\n" << now;
    EXPECT_EQ(now.find("before " + std::string(c.what)), std::string::npos) << c.what;
    if (fs::exists(aside)) {
      EXPECT_EQ(slurp(aside).find("after"), std::string::npos) << c.what;
    }
    if (fs::exists(other)) {
      EXPECT_EQ(fs::file_size(other), 0u) << c.what;
    }
    fs::remove(log);
    fs::remove(aside);
    fs::remove(other);
  }
  // A new log folder in the settings takes the next line there.
  fs::create_directories(dir_ / "logs2");
  std::ofstream(dir_ / "logs2" / zvlog::switchFileName(Variant::Middleware)) << "";
  std::ofstream(settings_) << "log_dir=" << (dir_ / "logs2").string() << "\n";
  LogWrite("a.cpp", 3, zvlog::I, 0, "moved");
  EXPECT_NE(slurp(dir_ / "logs2" / "Midvale.log").find("]moved"), std::string::npos);
  EXPECT_EQ(openCount(log), 0);
}

// A run's held lines each go to the log of the folder their line was written
// for, when the log folder setting changes while the run is open (another
// settings file named, or the file rewritten and its news taken by another
// thread's look at the change notices).
TEST_F(LogTest, HeldLinesGoToTheFolderOfTheirLine) {
  const fs::path a = dir_ / "logs", b = dir_ / "logs2", settingsB = dir_ / "settings2.conf";
  fs::create_directories(b);
  switchOn(Variant::Middleware);
  std::ofstream(b / zvlog::switchFileName(Variant::Middleware)) << "";
  std::ofstream(settingsB) << "log_dir=" << b.string() << "\n";
  auto rewrite = [&](const fs::path& folder) {
    std::ofstream(settings_) << "log_dir=" << folder.string() << "\n";
    std::thread([] { zvplat::ChangeWatch::get().deliver(); }).join();
  };
  struct Case {
    const char* what;
    std::function<void()> toB, toA;
  } cases[] = {
      {"another settings file", [&] { ::setenv("ZV_SETTINGS", settingsB.c_str(), 1); },
       [&] { ::setenv("ZV_SETTINGS", settings_.c_str(), 1); }},
      {"the settings file rewritten", [&] { rewrite(b); }, [&] { rewrite(a); }},
  };
  for (const Case& c : cases) {
    {
      zvlog::LineRun run;
      LogWrite("a.cpp", 1, zvlog::I, 0, "one");
      c.toB();
      LogWrite("a.cpp", 2, zvlog::I, 0, "two");
      c.toA();
      LogWrite("a.cpp", 3, zvlog::I, 0, "three");
    }
    const std::string inA = slurp(a / "Midvale.log"), inB = slurp(b / "Midvale.log");
    EXPECT_NE(inA.find("]one"), std::string::npos) << c.what << "\n" << inA;
    EXPECT_NE(inA.find("]three"), std::string::npos) << c.what << "\n" << inA;
    EXPECT_EQ(inA.find("]two"), std::string::npos) << c.what << "\n" << inA;
    EXPECT_NE(inB.find("]two"), std::string::npos) << c.what << "\n" << inB;
    EXPECT_EQ(inB.find("]one"), std::string::npos) << c.what << "\n" << inB;
    EXPECT_EQ(inB.find("]three"), std::string::npos) << c.what << "\n" << inB;
    fs::remove(a / "Midvale.log");
    fs::remove(b / "Midvale.log");
  }
}

// Switched off, the log file is let go; switched on again, lines follow on.
TEST_F(LogTest, SwitchingOffClosesTheLog) {
  const fs::path log = dir_ / "logs" / "Midvale.log";
  switchOn(Variant::Middleware);
  LogWrite("a.cpp", 1, zvlog::I, 0, "one");
  EXPECT_EQ(openCount(log), 1);
  switchOff(Variant::Middleware);
  LogWrite("a.cpp", 1, zvlog::I, 0, "dropped");
  EXPECT_EQ(openCount(log), 0);
  switchOn(Variant::Middleware);
  LogWrite("a.cpp", 1, zvlog::I, 0, "two");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].find("]two"), std::string::npos);
}

// Threads writing while the log rotates: every line stays whole, and the
// file at the log path keeps near the size setting.
TEST_F(LogTest, ConcurrentLinesAcrossRotation) {
  std::ofstream(settings_) << "log_dir=" << (dir_ / "logs").string() << "\nlog_max_size=8192\n";
  switchOn(Variant::Service);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        zvlog::write(Variant::Service, "c.cpp", "f", t, zvlog::I, 0, "T%d-%04d-%s", t, i, std::string(100, 'a' + t).c_str());
    });
  for (auto& t : ts) t.join();
  std::regex whole(R"(.*\]T(\d)-\d{4}-([a-h])\2{99})");
  size_t files = 0;
  std::string seen;
  for (auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::string name = e.path().filename().string();
    seen += name + " (" + std::to_string(fs::file_size(e.path())) + ") ";
    if (name.find("server.log") == std::string::npos) continue;
    ++files;
    std::stringstream ss(slurp(e.path()));
    for (std::string s; std::getline(ss, s);) ASSERT_TRUE(std::regex_match(s, whole)) << name << ": " << s;
    if (name.size() > 10 && name.compare(name.size() - 10, 10, "server.log") == 0) {
      EXPECT_LT(fs::file_size(e.path()), 8192u + 8 * 200u) << name;
    }
  }
  // The older file, and the log unless the very last line filled it (a full
  // log is renamed after the line that filled it; the next line starts anew).
  EXPECT_NE(seen.find("server.log.1 "), std::string::npos) << "no older file; seen: " << seen;
  EXPECT_GE(files, 1u) << seen;
  EXPECT_LE(files, 2u) << "more than the log and one older file; seen: " << seen;
}

// However the switch file comes and goes (also by another process, or with
// the whole log folder), the next line follows it.
TEST_F(LogTest, NextLineFollowsTheSwitchWhateverMovesIt) {
  const fs::path logs = dir_ / "logs", sw = logs / zvlog::switchFileName(Variant::Middleware);
  auto inChild = [](std::function<void()> fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      fn();
      ::_exit(0);
    }
    return zvtest::reapChild(pid) == 0;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool on;
  } steps[] = {
      {"made by another process", [&] { ASSERT_TRUE(inChild([&] { std::ofstream(sw) << ""; })); }, true},
      {"renamed away", [&] { fs::rename(sw, logs / "off.cfg"); }, false},
      {"renamed back", [&] { fs::rename(logs / "off.cfg", sw); }, true},
      {"removed by another process", [&] { ASSERT_TRUE(inChild([&] { fs::remove(sw); })); }, false},
      {"made again", [&] { std::ofstream(sw) << ""; }, true},
      {"folder removed", [&] { fs::remove_all(logs); }, false},
      {"folder made without the switch", [&] { fs::create_directories(logs); }, false},
      {"switch made in the new folder", [&] { std::ofstream(sw) << ""; }, true},
  };
  int n = 0;
  for (auto& s : steps) {
    s.change();
    std::string tag = "step" + std::to_string(++n);
    LogWrite("a.cpp", 1, zvlog::I, 0, "%s", tag.c_str());
    bool written = fs::exists(logs / "Midvale.log") && slurp(logs / "Midvale.log").find("]" + tag) != std::string::npos;
    EXPECT_EQ(written, s.on) << s.what;
  }
  // A log folder several levels below what exists, made while the program runs.
  const fs::path deep = dir_ / "deep" / "a" / "b";
  std::ofstream(settings_) << "log_dir=" << deep.string() << "\n";
  LogWrite("a.cpp", 1, zvlog::I, 0, "before the folder");
  fs::create_directories(deep);
  std::ofstream(deep / zvlog::switchFileName(Variant::Middleware)) << "";
  LogWrite("a.cpp", 1, zvlog::I, 0, "in the new folder");
  EXPECT_NE(slurp(deep / "Midvale.log").find("]in the new folder"), std::string::npos);
  EXPECT_EQ(slurp(deep / "Midvale.log").find("before"), std::string::npos);
}

// A forked child names its file and its lines by its own process and thread,
// not by the ones its parent used before the fork.
TEST_F(LogTest, ForkedChildLogsUnderItsOwnIds) {
  switchOn(Variant::Transport);
  zvlog::write(Variant::Transport, "a.cpp", "f", 1, zvlog::I, 0, "parent");
  const fs::path logs = dir_ / "logs";
  pid_t pid;
  {
    // Forked inside a run: what the parent holds is the parent's to write.
    zvlog::LineRun run;
    zvlog::write(Variant::Transport, "a.cpp", "f", 1, zvlog::I, 0, "held by the parent");
    pid = ::fork();
    if (pid == 0) {
      zvlog::write(Variant::Transport, "a.cpp", "f", 1, zvlog::I, 0, "child");
      zvlog::writeHeldLines();
      char id[32], name[32];
      std::snprintf(id, sizeof id, "[%04x|%04x]", static_cast<unsigned>(::getpid()), static_cast<unsigned>(::getpid()));
      std::snprintf(name, sizeof name, "%04x.log", static_cast<unsigned>(::getpid()));
      const fs::path file = logs / (zvplat::exeName() + name);
      const std::string text = fs::exists(file) ? slurp(file) : "";
      ::_exit(text.find(std::string(id)) != std::string::npos && text.find("child") != std::string::npos &&
                      text.find("held by the parent") == std::string::npos
                  ? 0
                  : 1);
    }
    EXPECT_EQ(0, zvtest::reapChild(pid)) << "the child's line is not in a file of its own under its ids";
  }
  const std::string parent = logged();
  EXPECT_EQ(parent.find("held by the parent"), parent.rfind("held by the parent")) << parent;
  EXPECT_NE(parent.find("held by the parent"), std::string::npos) << parent;
}

// ---- The common wall of the exports (zvwall.h) --------------------------------

namespace {

bool g_wallLocked = false;
uint32_t g_wallRefusal = 0;
std::vector<uint32_t> g_wallCaught;
std::string g_wallWhat;

struct TestWall : zvwall::Defaults {
  static constexpr Variant kVariant = Variant::Transport;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kResult;
  static constexpr uint32_t kNoMemory = 0x10000008;
  static constexpr uint32_t kFailure = 31;
  struct Lock {
    Lock() { g_wallLocked = true; }
    ~Lock() { g_wallLocked = false; }
  };
  static uint32_t Admit() { return g_wallRefusal; }
  static void Caught(const char* /*name*/, uint32_t status, const char* what) {
    g_wallCaught.push_back(status);
    g_wallWhat = what;
  }
};

struct TestOutcome {
  uint32_t status, value;
};

}  // namespace

// The body's status, or the policy's status for an exception, is answered and
// written on the exit line; a refusal of the policy answers before any line.
TEST_F(LogTest, WallAnswersForItsBody) {
  switchOn(Variant::Transport);
  struct Case {
    const char* name;
    uint32_t refusal;
    std::function<uint32_t()> body;
    uint32_t want;
    bool caught;
    const char* what;  // the exception's text handed to Caught
  };
  const Case cases[] = {
      {"WallOk", 0, [] { return 0u; }, 0, false, ""},
      {"WallFails", 0, [] { return 0x2F000030u; }, 0x2F000030, false, ""},
      {"WallNoMemory", 0, []() -> uint32_t { throw std::bad_alloc(); }, 0x10000008, true, std::bad_alloc().what()},
      {"WallThrowsText", 0, []() -> uint32_t { throw std::runtime_error("no room"); }, 31, true, "no room"},
      {"WallThrows", 0, []() -> uint32_t { throw 7; }, 31, true, ""},
      {"WallRefused", 0xE0020007, [] { return 0u; }, 0xE0020007, false, ""},
  };
  for (const Case& c : cases) {
    g_wallRefusal = c.refusal;
    g_wallCaught.clear();
    g_wallWhat.clear();
    bool ran = false, lockedInBody = false;
    const uint32_t rv = zvwall::Run<TestWall>({c.name, "wall.cpp", 7}, [&] {
      ran = true;
      lockedInBody = g_wallLocked;
      return c.body();
    });
    EXPECT_EQ(rv, c.want) << c.name;
    EXPECT_EQ(ran, c.refusal == 0) << c.name;
    EXPECT_EQ(lockedInBody, ran) << c.name;
    EXPECT_FALSE(g_wallLocked) << c.name;
    EXPECT_EQ(g_wallCaught, c.caught ? std::vector<uint32_t>{c.want} : std::vector<uint32_t>{}) << c.name;
    EXPECT_EQ(g_wallWhat, c.what) << c.name;
    const std::string all = logged(), name = c.name;
    char failed[64];
    std::snprintf(failed, sizeof failed, "%s OT rv = 0x%08x", c.name, c.want);
    EXPECT_EQ(all.find(name + " IN") != std::string::npos, c.refusal == 0) << all;
    EXPECT_EQ(all.find(name + " OT\n") != std::string::npos, c.refusal == 0) << all;
    EXPECT_EQ(all.find(failed) != std::string::npos, c.refusal == 0 && c.want != 0) << all;
  }
  g_wallRefusal = 0;
  // A body may answer a value apart from the status of its exit line.
  EXPECT_EQ(zvwall::Run<TestWall>({"WallCount", "wall.cpp", 7}, [] { return TestOutcome{0x2F000031, 3}; }), 3u);
  EXPECT_NE(logged().find("WallCount OT rv = 0x2f000031"), std::string::npos);
  EXPECT_EQ(zvwall::Run<TestWall>({"WallSilent", "wall.cpp", 7}, [] { return 5u; }, zvwall::Lines::kNone), 5u);
  EXPECT_EQ(logged().find("WallSilent"), std::string::npos);
}

#define ZVLOG_VARIANT DeviceApi

namespace {

void WallHelper() { ZVLOG(zvlog::I, 0, "helper line"); }

uint32_t WallExport() {
  return zvwall::Run<TestWall>({__func__, __FILE__, __LINE__}, ZVWALL_BODY
    ZVLOG(zvlog::I, 0, "body line of %s", ZVLOG_FUNC);
    WallHelper();
    return 0u;
  });
}

}  // namespace

// Lines a body written with ZVWALL_BODY logs carry the export's name in their
// function column, as when the body was the export's own; a function the body
// calls keeps its own.
TEST_F(LogTest, WallBodyLogsUnderTheExportsName) {
  switchOn(Variant::DeviceApi);
  ASSERT_EQ(WallExport(), 0u);
  const std::string all = logged();
  EXPECT_NE(all.find("[WallExport          ][0"), std::string::npos) << all;
  EXPECT_NE(all.find("body line of WallExport"), std::string::npos) << all;
  EXPECT_NE(all.find("[WallHelper          ][0"), std::string::npos) << all;
  EXPECT_EQ(all.find("operator()"), std::string::npos) << all;
}
