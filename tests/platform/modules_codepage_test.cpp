#include <cstring>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_TEST_ASAN 1
#endif
#endif
#ifdef ZV_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include "zvplat/codepage.h"
#include "zvplat/modules.h"
#include "zvplat/settings.h"
#include "zvtest/child.h"

namespace fs = std::filesystem;

namespace {

TEST(Modules, FoldersOfProgramAndModule) {
  std::string dir = zvplat::exeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(dir + "/" + zvplat::exeName()));
  static int marker;
  EXPECT_EQ(zvplat::moduleDir(&marker), dir);
  EXPECT_EQ(zvplat::joinPath("/a", "b.so"), "/a/b.so");
  EXPECT_EQ(zvplat::joinPath("/a", "/c/b.so"), "/c/b.so");
}

TEST(Modules, WindowsErrorNumbers) {
  uint32_t err = 0;
  std::string detail;
  EXPECT_EQ(zvplat::loadModule("/nonexistent/libx.so", &err, &detail), nullptr);
  EXPECT_EQ(err, zvplat::kErrModNotFound);
  EXPECT_FALSE(detail.empty());

  fs::path junk = fs::temp_directory_path() / "zv-not-a-library.so";
  std::ofstream(junk) << "this is not an ELF file at all";
  EXPECT_EQ(zvplat::loadModule(junk.string(), &err), nullptr);
  EXPECT_EQ(err, zvplat::kErrBadExeFormat);
  fs::remove(junk);

  EXPECT_EQ(zvplat::loadModule("libc.so.6", &err), nullptr);  // relative paths are refused
  EXPECT_EQ(err, zvplat::kErrModNotFound);

  void* h = zvplat::loadModule("/lib/x86_64-linux-gnu/libc.so.6", &err);
  if (h) {
    EXPECT_NE(zvplat::moduleSymbol(h, "strlen", &err), nullptr);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(zvplat::moduleSymbol(h, "no_such_name_here", &err), nullptr);
    EXPECT_EQ(err, zvplat::kErrProcNotFound);
    zvplat::unloadModule(h);
  }
}

// A failed load or lookup leaves nothing allocated with its thread: a thread
// still ending when the process exits would hold it then, and the leak check
// of the sanitizer build would report it.
TEST(Modules, FailuresLeaveNothingHeldByTheirThread) {
#ifndef ZV_TEST_ASAN
  GTEST_SKIP() << "needs the sanitizer's count of live allocations (the C library's own count includes "
                  "freed blocks kept in per-thread caches)";
#else
  auto heapInUse = [] { return static_cast<long>(__sanitizer_get_current_allocated_bytes()); };
  void* program = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(program, nullptr);
  auto fail = [program] {
    uint32_t loadErr = 0, symErr = 0;
    std::string detail;
    const bool loaded = zvplat::loadModule("/nonexistent/libx.so", &loadErr, &detail) != nullptr;
    const bool found = zvplat::moduleSymbol(program, "no_such_name_here", &symErr) != nullptr;
    return !loaded && !found && !detail.empty() && loadErr == zvplat::kErrModNotFound &&
           symErr == zvplat::kErrProcNotFound;
  };
  bool failed = false;
  std::thread([&] { failed = fail(); }).join();  // whatever a first use keeps for good
  ASSERT_TRUE(failed);
  long held = -1;
  std::thread([&] {
    const long before = heapInUse();
    failed = fail();
    held = heapInUse() - before;
  }).join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(held, 0) << "bytes a failed load and lookup left with their thread";
  ::dlclose(program);
#endif
}

// A file that is or names code: the file and every folder above it belong to
// this user or root, and neither group nor others may write them (a sticky
// folder excepted). The loader refuses anything else before dlopen runs.
// The library lies in top/up/mid/d: "up" is two folders above its own.
TEST(Modules, CodeOnlyFromFilesNobodyElseMayChange) {
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("cases of files of another user skipped: making them needs root\n");
  char tmpl[] = "/tmp/zv-code.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl, up = top + "/up", dir = up + "/mid/d", file = dir + "/lib.so";
  struct Case {
    const char* what;
    mode_t fileMode, dirMode, upMode;
    int fileOwner, dirOwner, upOwner;  // -1: ours
    bool accepted;
  } const cases[] = {
      {"ours, readable by all", 0755, 0755, 0755, -1, -1, -1, true},
      {"ours, owner only", 0600, 0700, 0700, -1, -1, -1, true},
      {"file writable by the group", 0775, 0755, 0755, -1, -1, -1, false},
      {"file writable by others", 0757, 0755, 0755, -1, -1, -1, false},
      {"file writable by all and sticky", 01777, 0755, 0755, -1, -1, -1, false},
      {"folder writable by the group", 0755, 0775, 0755, -1, -1, -1, false},
      {"folder writable by all", 0755, 0777, 0755, -1, -1, -1, false},
      {"folder writable by all but sticky", 0755, 01777, 0755, -1, -1, -1, true},
      {"file of another user", 0755, 0755, 0755, 65534, -1, -1, false},
      {"folder of another user", 0755, 0755, 0755, -1, 65534, -1, false},
      {"folder two above writable by the group", 0755, 0755, 0775, -1, -1, -1, false},
      {"folder two above writable by others", 0755, 0755, 0757, -1, -1, -1, false},
      {"folder two above writable by all but sticky", 0755, 0755, 01777, -1, -1, -1, true},
      {"folder two above of another user", 0755, 0755, 0755, -1, -1, 65534, false},
      {"folder two above of another user, sticky", 0755, 0755, 01777, -1, -1, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && (c.fileOwner >= 0 || c.dirOwner >= 0 || c.upOwner >= 0)) continue;
    fs::remove_all(up);
    fs::create_directories(dir);
    std::ofstream(file) << "not a library";
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(up.c_str(), c.upMode), 0);
    const std::pair<const std::string&, int> owners[] = {{file, c.fileOwner}, {dir, c.dirOwner}, {up, c.upOwner}};
    for (const auto& o : owners) {
      if (o.second >= 0) {
        ASSERT_EQ(::chown(o.first.c_str(), static_cast<uid_t>(o.second), gid_t(-1)), 0);
      }
    }
    const std::string refused = zvplat::codeFileRefusal(file);
    EXPECT_EQ(refused.empty(), c.accepted) << refused;
    // A symbolic link in a good folder is judged by what it leads to.
    fs::remove(top + "/link.so");
    fs::create_symlink(file, top + "/link.so");
    EXPECT_EQ(zvplat::codeFileRefusal(top + "/link.so").empty(), c.accepted);
    // The loader: a refused file is not opened at all (126 and the reason);
    // an accepted one reaches dlopen, which finds it is no library (193).
    uint32_t err = 0;
    std::string detail;
    EXPECT_EQ(zvplat::loadModule(file, &err, &detail), nullptr);
    EXPECT_EQ(err, c.accepted ? uint32_t{zvplat::kErrBadExeFormat} : uint32_t{zvplat::kErrModNotFound}) << detail;
    EXPECT_EQ(detail.rfind("refusing to load " + file, 0) == 0, !c.accepted) << detail;
  }
  EXPECT_FALSE(zvplat::codeFileRefusal(dir).empty()) << "a folder is no library";
  EXPECT_FALSE(zvplat::codeFileRefusal(top + "/missing.so").empty());
  fs::remove_all(top);
}

// Root's files may name code for every user (the system's libraries are
// root's), this user's too, another user's never: judged by a user that is
// not root, in a child when the test runs as root.
TEST(Modules, FilesOfRootOrThisUserNameCodeForIt) {
  char tmpl[] = "/tmp/zv-rootcode.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl, file = top + "/lib.so";  // root's when the test runs as root
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  std::ofstream(file) << "not a library";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  const unsigned user = root ? 65534 : ::geteuid(), other = user == 54320 ? 54321 : 54320;
  // 0 when every case is judged as expected, else the number of the first that is not.
  auto judge = [&]() -> int {
    struct Case {
      unsigned owner, mode;
      bool may;
    } const cases[] = {
        {0, 0644, true},  {0, 0755, true},  {user, 0644, true},  {user, 0600, true},
        {0, 0664, false}, {0, 0646, false}, {user, 0620, false}, {other, 0644, false},
    };
    int i = 0;
    for (const Case& c : cases) {
      ++i;
      if (zvplat::mayNameCode(c.owner, c.mode) != c.may) return i;
    }
    return zvplat::codeFileRefusal(file).empty() ? 0 : 100;
  };
  if (!root) {
    EXPECT_EQ(judge(), 0);
  } else {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(99);
      ::_exit(judge());
    }
    EXPECT_EQ(zvtest::reapChild(pid), 0) << "0: all as expected, 1-8: that case of the rule, 100: root's library refused";
  }
  fs::remove_all(top);
}

TEST(CodePage, RoundTripsAndRefusesInvalidInput) {
  using zvplat::CodePage;
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 seal";  // "中文 seal"
  std::string gbk, back, u16, gb;
  ASSERT_TRUE(zvplat::convertText(utf8, CodePage::UTF8, CodePage::GBK, gbk));
  EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4 seal");
  ASSERT_TRUE(zvplat::convertText(gbk, CodePage::GBK, CodePage::UTF8, back));
  EXPECT_EQ(back, utf8);
  ASSERT_TRUE(zvplat::convertText(utf8, CodePage::UTF8, CodePage::UTF16LE, u16));
  EXPECT_EQ(u16.substr(0, 2), std::string("\x2D\x4E", 2));
  // GB18030 reaches beyond GBK: U+20000 is a four-byte sequence.
  ASSERT_TRUE(zvplat::convertText("\xF0\xA0\x80\x80", CodePage::UTF8, CodePage::GB18030, gb));
  EXPECT_EQ(gb, "\x95\x32\x82\x36");
  EXPECT_FALSE(zvplat::convertText("\xF0\xA0\x80\x80", CodePage::UTF8, CodePage::GBK, gb));
  EXPECT_TRUE(gb.empty());
  // Invalid or truncated input is refused, never half-converted.
  std::string out = "stale";
  EXPECT_FALSE(zvplat::convertText("ab\xFF", CodePage::UTF8, CodePage::GBK, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(zvplat::convertText("ab\xD6", CodePage::GBK, CodePage::UTF8, out));
  EXPECT_TRUE(out.empty());
  // Also one bad byte inside Chinese text: no character around it survives.
  out = "stale";
  EXPECT_FALSE(zvplat::convertText("\xD6\xD0\xFF\xCE\xC4", CodePage::GBK, CodePage::UTF8, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(zvplat::isValidUtf8(utf8));
  EXPECT_FALSE(zvplat::isValidUtf8("\xC0\x80"));
  EXPECT_FALSE(zvplat::isValidUtf8("\xED\xA0\x80"));
}

// What passes as UTF-8 goes to a page unchanged, where a browser ends the
// connection on a text that is not: each length's first and last character
// and everything just beyond them.
TEST(CodePage, Utf8CheckAtTheEdgesOfEachLength) {
  const char* valid[] = {"", "a\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                         "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  const char* invalid[] = {
      "\xC1\xBF",              // U+7F in two bytes
      "\xE0\x9F\xBF",          // U+7FF in three
      "\xF0\x8F\xBF\xBF",      // U+FFFF in four
      "\xED\xBF\xBF",          // the last surrogate
      "\xF4\x90\x80\x80",      // past U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five bytes
      "\x80",                   // a continuation byte alone
      "\xE4\xB8",               // cut short
      "\xE4\xB8\x61",           // cut short by an "a"
      "\xE4\x41\xAD",
      "\xD6\xD0\xCE\xC4",      // GBK text
  };
  for (const char* t : valid) EXPECT_TRUE(zvplat::isValidUtf8(t)) << testing::PrintToString(t);
  for (const char* t : invalid) EXPECT_FALSE(zvplat::isValidUtf8(t)) << testing::PrintToString(t);
  // A view ends where it ends, whatever byte lies after it.
  EXPECT_FALSE(zvplat::isValidUtf8(std::string_view("\xE4\xB8\xAD", 2)));
}

// GBK texts are searched and split by characters: 億 (83 7C), 墊 (89 7C) and
// 乗 (81 5C) end in the bytes of "|" and "\\".
TEST(CodePage, GbkTrailBytesAreNotSeparators) {
  const std::string yi = "\x83\x7C", dian = "\x89\x7C", cheng = "\x81\x5C";
  struct {
    std::string text;
    std::vector<std::string> pieces;
  } splits[] = {
      {yi + ".pfx|" + dian + ".pfx|", {yi + ".pfx", dian + ".pfx"}},
      {"a|" + yi + "|", {"a", yi}},
      {yi + dian, {yi + dian}},
      {"||x", {"", "", "x"}},
      {"", {}},
      {"a|\x83", {"a", "\x83"}},  // a lone lead byte at the end is a character of its own
  };
  for (const auto& c : splits) {
    std::vector<std::string> got;
    for (std::string_view p : zvplat::gbkSplit(c.text, '|')) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  EXPECT_EQ(zvplat::gbkFindAnyOf(cheng + yi + "ab", "/\\:|"), std::string::npos);
  EXPECT_EQ(zvplat::gbkFindAnyOf(cheng + "\\" + yi, "/\\:"), 2u);
  EXPECT_EQ(zvplat::gbkFindAnyOf("a:b", "/\\:"), 1u);
  // A needle is found only where a character begins: "|." inside 億.pfx is not.
  EXPECT_EQ(zvplat::gbkFind(yi + ".pfx", "|.pfx"), std::string::npos);
  EXPECT_EQ(zvplat::gbkFind(yi + ".pfx", ".pfx"), 2u);
  EXPECT_EQ(zvplat::gbkFind(cheng + ".." + cheng, ".."), 2u);
  EXPECT_EQ(zvplat::gbkFind("a.pfx.pfx", ".pfx", 2), 5u);
  EXPECT_EQ(zvplat::gbkFind("\xB0\x40", "@"), std::string::npos);
}

TEST(CodePage, ConvertsIntoCallerMemoryWithinItsRoom) {
  using zvplat::CodePage;
  char buf[8];
  size_t n = 99;
  // "口令" is 6 bytes of UTF-8 and 4 of GBK.
  ASSERT_TRUE(zvplat::convertTextInto("\xE5\x8F\xA3\xE4\xBB\xA4", CodePage::UTF8, CodePage::GBK, buf, 5, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf), "\xBF\xDA\xC1\xEE");
  // No room for the terminating zero, or invalid input: false, nothing left behind.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(zvplat::convertTextInto("\xE5\x8F\xA3\xE4\xBB\xA4", CodePage::UTF8, CodePage::GBK, buf, 4, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_FALSE(zvplat::convertTextInto("ab\xFF", CodePage::UTF8, CodePage::GBK, buf, sizeof buf, &n));
  EXPECT_TRUE(zvplat::convertTextInto("abc", CodePage::UTF8, CodePage::UTF8, buf, 4, &n));
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_FALSE(zvplat::convertTextInto("abc", CodePage::UTF8, CodePage::UTF8, buf, 3, &n));
}

}  // namespace
