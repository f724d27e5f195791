// The local-file routines other operations build on: folder creation level
// by level, and whole-file writes that replace or refuse an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ZVLocalFileFunction.h"
#include "files_fixture.h"

namespace {

using midtest::getFile;
using midtest::listFolder;
using midtest::putFile;

// Each test works in a fresh folder from mkdtemp, so the modes and listings it checks see only
// what the test made; TearDown removes the folder with rm -rf and expects the shell to succeed.
class LocalRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/midvale-routines-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string dir_;
};

// Keeps only the permission bits (07777 includes setuid, setgid and sticky), or gives 0 when stat
// fails, so a missing path never matches an expected mode such as 0700.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(LocalRoutines, MakeDirCreatesEveryMissingLevel) {
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0755), 0);
  // Both separators divide levels.
  EXPECT_EQ(ZVSecMiddlewarePubFunc_MakeDir(dir_ + "/a\\b/c"), 0u);
  // New levels get 0700, whatever the parent's mode (0755 here).
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
  EXPECT_EQ(ZVSecMiddlewarePubFunc_MakeDir(dir_ + "/a/b/c"), 0u);  // exists
  putFile(dir_ + "/f", "x");
  // A regular file in the middle of the path ends the walk, with the system's errno as the result
  // (ENOTDIR here).
  EXPECT_EQ(ZVSecMiddlewarePubFunc_MakeDir(dir_ + "/f/g"), static_cast<uint32_t>(ENOTDIR));
  EXPECT_EQ(MakepDirectoryRecursion(""), 87u);
}

TEST_F(LocalRoutines, WholeFileWritesReplaceOrRefuse) {
  const std::string path = dir_ + "/w.bin";
  const unsigned char first[] = {1, 2, 3};
  const unsigned char second[] = {9, 8};
  ASSERT_EQ(ZVSecMiddlewarePubFunc_WriteLocalFile(path, first, sizeof first, 0), 0u);
  EXPECT_EQ(modeOf(path), 0600u);
  // The last argument chooses. With 0 an existing file is refused with 80 and keeps its bytes;
  // with 1 it is replaced.
  EXPECT_EQ(ZVSecMiddlewarePubFunc_WriteLocalFile(path, second, sizeof second, 0), 80u);
  EXPECT_EQ(getFile(path), std::string("\x01\x02\x03", 3));
  ASSERT_EQ(ZVSecMiddlewarePubFunc_WriteLocalFile(path, second, sizeof second, 1), 0u);
  EXPECT_EQ(getFile(path), std::string("\x09\x08", 2));
  // Only the target remains, so the replacing write leaves no helper file beside it.
  EXPECT_EQ(listFolder(dir_), std::vector<std::string>{"w.bin"});
  std::vector<unsigned char> back;
  uint32_t size = 0;
  // A null vector asks for the size alone.
  ASSERT_EQ(ZVSecMiddlewarePubFunc_ReadLocalFile(path, nullptr, &size), 0u);
  EXPECT_EQ(size, 2u);
  ASSERT_EQ(ZVSecMiddlewarePubFunc_ReadLocalFile(path, &back, &size), 0u);
  EXPECT_EQ(back, (std::vector<unsigned char>{9, 8}));
}

}  // namespace
