// Local files through the exports: a file's content as text, the places the
// middleware keeps for itself (refused whatever the path's form), and the
// file chooser of the dialog library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Midvale.h"
#include "files_fixture.h"

namespace {

using namespace midtest;

// Registering the environment from a static initialiser sets up g_env before any test runs. gtest
// owns the object; kEnv exists only to force the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// These are the codes the exports answer with, as the cases below expect them.
constexpr uint32_t kErrFileChooser = 0x2F000083;
constexpr uint32_t kErrChooserCancelled = 0x2F000084;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

class LocalFile : public FilesTest {};

// Format 0 gives the raw bytes, 2 gives upper-case hex, and 1 or 7 give base64. Each needed length
// counts the terminating zero, so four.bin in hex needs 8 + 1 = 9 bytes and the empty file needs 1
// in every form. The 16-byte buffer holds the longest case.
TEST_F(LocalFile, ContentInEachFormWithItsNeededLength) {
  const std::string bytes("\x01\x02\xAB\xFF", 4);
  putFile(at("four.bin"), bytes);
  putFile(at("empty.bin"), "");
  struct Case {
    const char* file;
    uint32_t format;
    std::string text;
  } cases[] = {
      {"four.bin", 0, bytes},       {"four.bin", 2, "0102ABFF"}, {"four.bin", 1, "AQKr/w=="},
      {"four.bin", 7, "AQKr/w=="},  {"empty.bin", 0, ""},        {"empty.bin", 2, ""},
      {"empty.bin", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " format " + std::to_string(c.format));
    const std::string path = at(c.file);
    const uint32_t need = static_cast<uint32_t>(c.text.size() + 1);
    uint32_t len = 0;
    ASSERT_EQ(ZVCtrl_ReadLocalFile(path.c_str(), c.format, nullptr, &len), 0u);
    EXPECT_EQ(len, need);
    // One byte short: nothing written, the needed length back.
    char out[16];
    // Filling with '#' shows whether the short call wrote anything.
    std::memset(out, '#', sizeof out);
    len = need - 1;
    EXPECT_EQ(ZVCtrl_ReadLocalFile(path.c_str(), c.format, out, &len), kErrBufferTooSmall);
    EXPECT_EQ(len, need);
    EXPECT_EQ(out[0], '#');
    len = need;
    ASSERT_EQ(ZVCtrl_ReadLocalFile(path.c_str(), c.format, out, &len), 0u);
    EXPECT_EQ(len, need);
    EXPECT_EQ(std::string(out, need - 1), c.text);
    EXPECT_EQ(out[need - 1], '\0');
  }
}

TEST_F(LocalFile, PathInTheSystemCodePage) {
  putFile(at("证书.txt"), "abc");
  // The file is created under its UTF-8 name, but the export is given the GBK bytes, so it must
  // convert the path before opening it.
  const std::string path = gbk((dir_ + "/证书.txt").c_str());
  char out[8];
  uint32_t len = sizeof out;
  ASSERT_EQ(ZVCtrl_ReadLocalFile(path.c_str(), 0, out, &len), 0u);
  EXPECT_STREQ(out, "abc");
}

// Each failure returns the errno value itself. A FIFO is refused with EINVAL, and a symbolic link
// to a plain file is followed and read.
TEST_F(LocalFile, WhatIsNotAPlainFileGivesTheSystemsCode) {
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // must not block the read
  putFile(at("real.txt"), "via link");
  ASSERT_EQ(::symlink(at("real.txt").c_str(), at("link.txt").c_str()), 0);
  struct Case {
    const char* name;
    uint32_t rv;
  } cases[] = {{"missing.txt", ENOENT}, {"folder", EISDIR}, {"fifo", EINVAL}, {"link.txt", 0}};
  for (const Case& c : cases) {
    char out[64] = {0};
    uint32_t len = sizeof out;
    EXPECT_EQ(ZVCtrl_ReadLocalFile(at(c.name).c_str(), 0, out, &len), c.rv) << c.name;
  }
}

// The software key's store, the software certificates, settings files, the
// log folder and the libraries' folder are never read for a caller, however
// the path reaches them; nor are over-long or undecodable paths.
TEST_F(LocalFile, KeptPlacesAndBadPathsAreRefused) {
  // A software-certificate folder named in the settings is one of the refused places.
  const std::string softcert = at("softcert");
  ASSERT_EQ(::mkdir(softcert.c_str(), 0700), 0);
  putFile(softcert + "/a.pfx", "p12");
  g_env->setMidSettings({"softcert_dir=" + softcert});
  // Turning logging on creates the log folder with its ZVCorvantLog.cfg, which is another refused
  // path.
  g_env->setLogging(true);
  const std::string store = g_env->storeDir();
  ::mkdir(store.c_str(), 0700);  // made by the first key otherwise
  // With the store's own name, a path can leave through .. and come back in; that path must still
  // be refused.
  const std::string storeName = store.substr(store.find_last_of('/') + 1);
  ASSERT_EQ(::symlink(store.c_str(), at("store-link").c_str()), 0);
  putFile(store + "/planted", "x");
  const std::string logDir = store.substr(0, store.find_last_of('/')) + "/log";
  const char* settings = std::getenv("MIDVALE_SETTINGS");
  ASSERT_NE(settings, nullptr);
  // The kept places are reached directly, through a file not yet made, through .., and through a
  // symbolic link. Added to these are an over-long path, undecodable bytes and an empty string.
  const std::string cases[] = {
      store + "/planted",
      store + "/not-there-yet",
      store + "/../" + storeName + "/planted",
      at("store-link/planted"),
      softcert + "/a.pfx",
      settings,
      logDir + "/ZVCorvantLog.cfg",
      binDir() + "/libMidvale.so",
      "/" + std::string(5000, 'a'),
      "/tmp/\xff\xfe.txt",
      "",
  };
  for (const std::string& path : cases) {
    char out[256];
    uint32_t len = sizeof out;
    EXPECT_EQ(ZVCtrl_ReadLocalFile(path.c_str(), 0, out, &len), kErrInvalidInput) << path.substr(0, 200);
  }
  uint32_t len = 0;
  // A null path is refused the same way, even when only the length pointer is given.
  EXPECT_EQ(ZVCtrl_ReadLocalFile(nullptr, 0, nullptr, &len), kErrInvalidInput);
  // Settings and logging go back to their defaults so that later tests do not see them.
  g_env->setLogging(false);
  g_env->setMidSettings({});
}

TEST_F(LocalFile, FileChooserAnswers) {
  // The cases drive the stub through DIALEX_STUB_FILE: left unset it cancels, "!" makes the
  // chooser fail, and any other text comes back as the chosen path.
  g_env->setMidSettings({"dialog_library=libdialex_stub.so"});
  struct Case {
    const char* chosen;  // null: the user cancels
    uint32_t rv;
  } cases[] = {{nullptr, kErrChooserCancelled}, {"!", kErrFileChooser}, {"/home/u/b.txt", 0}};
  for (const Case& c : cases) {
    if (c.chosen) ::setenv("DIALEX_STUB_FILE", c.chosen, 1);
    else ::unsetenv("DIALEX_STUB_FILE");
    char path[ZVCTRL_LOCAL_PATH_SIZE] = "untouched";
    EXPECT_EQ(ZVCtrl_GetLocalFilePath(path), c.rv) << (c.chosen ? c.chosen : "cancel");
    // On any failure the caller's buffer keeps its text.
    EXPECT_STREQ(path, c.rv == 0 ? c.chosen : "untouched");
  }
  ::unsetenv("DIALEX_STUB_FILE");
  g_env->setMidSettings({});
}

}  // namespace
