/*
 * Exercises the zvplat file helpers against a scratch folder that is made fresh for each test and
 * deleted afterwards. The helpers covered are a locked file that is read and replaced whole, reads
 * that refuse a symlink unless told to follow it, temporary files written beside a target and then
 * linked or renamed into place, and a single-holder process lock. The fixture's helpers write a
 * file with a chosen mode, read it back as raw bytes, report its permission bits and count the
 * folder's entries. With these, each test checks content, mode and leftover files after each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zvplat/files.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running side by side apart, and remove_all first clears a
    // folder left by an earlier process with the same pid.
    dir_ = fs::temp_directory_path() / ("zvfiles-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const std::string& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    // Keeps the permission, set-id and sticky bits and drops the file-type bits, so a regular file
    // made 0640 compares equal to 0640; a failed stat gives 0.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Names in the folder other than the ones given (temporary files left over).
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FilesTest, LockedFileReplacesWholeTextAndKeepsTheMode) {
  const std::string ini = path("a.ini");
  // The old text is longer than the new one, so the check below also catches a replace that writes
  // in place but leaves the old tail.
  write(ini, "[s]\nk=a much longer old value than the new one\n", 0640);
  zvplat::LockedFile f;
  ASSERT_EQ(f.open(ini, 100), 0);
  std::string text;
  ASSERT_EQ(f.readAll(text), 0);
  EXPECT_EQ(text, "[s]\nk=a much longer old value than the new one\n");
  ASSERT_EQ(f.replace("[s]\nk=new\n"), 0);
  EXPECT_EQ(contents(ini), "[s]\nk=new\n");
  EXPECT_EQ(modeOf(ini), 0640u);
  // Only a.ini may be in the folder; a temporary file left by replace would make the count 2.
  EXPECT_EQ(entries(), 1u) << "the temporary file is left behind";
}

TEST_F(FilesTest, LockedFileWaitsABoundedTimeForAnotherHolder) {
  const std::string ini = path("b.ini");
  write(ini, "x", 0600);
  zvplat::LockedFile first;
  // Going by the test's name, the second argument bounds how long open waits for the lock; results
  // are 0 or an errno value.
  ASSERT_EQ(first.open(ini, 100), 0);
  zvplat::LockedFile second;
  // first still holds the lock, so second gives up after its wait with EWOULDBLOCK instead of
  // blocking.
  EXPECT_EQ(second.open(ini, 50), EWOULDBLOCK);
  EXPECT_EQ(zvplat::LockedFile().open(path("missing.ini"), 50), ENOENT);
}

TEST_F(FilesTest, ReadFileRefusesALinkOnlyWhenAsked) {
  const std::string target = path("target");
  const std::string link = path("link");
  write(target, "bytes", 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::vector<unsigned char> out;
  // With false the final link is refused with ELOOP; with true it is followed to the target's
  // bytes.
  EXPECT_EQ(zvplat::readFile(link, out, false), ELOOP);
  ASSERT_EQ(zvplat::readFile(link, out, true), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "bytes");
  // With false pathExists judges the name itself, while isRegularFile follows the link to the file
  // behind it.
  EXPECT_TRUE(zvplat::pathExists(link, false));
  EXPECT_TRUE(zvplat::isRegularFile(link));
  ::unlink(target.c_str());
  EXPECT_TRUE(zvplat::pathExists(link, false)) << "a dangling link is still a name";
  EXPECT_FALSE(zvplat::pathExists(link, true));
  EXPECT_FALSE(zvplat::isRegularFile(dir_.string()));
}

TEST_F(FilesTest, TemporaryFileIsLinkedWithoutReplacingAnExistingOne) {
  const std::string folder = path("x/y/z");
  // Makes all three missing levels; the mode is checked on the last one.
  ASSERT_EQ(zvplat::makeDirs(folder, 0700), 0);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(zvplat::makeDirs(folder, 0700), 0) << "an existing folder is no error";

  const std::string target = folder + "/cert.pfx";
  std::string tmp;
  ASSERT_EQ(zvplat::writeTempBeside(target, "new", 3, 0600, tmp), 0);
  EXPECT_EQ(modeOf(tmp), 0600u);
  // linkFile gives the target a second name for the temp file, and removeFile then drops the temp
  // name, so only cert.pfx remains.
  EXPECT_EQ(zvplat::linkFile(tmp, target), 0);
  EXPECT_EQ(zvplat::removeFile(tmp), 0);

  ASSERT_EQ(zvplat::writeTempBeside(target, "newer", 5, 0600, tmp), 0);
  // Unlike renameFile below, linkFile refuses a name that already exists and leaves its content
  // alone.
  EXPECT_EQ(zvplat::linkFile(tmp, target), EEXIST);
  EXPECT_EQ(contents(target), "new");
  ASSERT_EQ(zvplat::renameFile(tmp, target), 0);
  EXPECT_EQ(contents(target), "newer");
  EXPECT_EQ(zvplat::removeFile(tmp), 0) << "a missing file is no error";
  EXPECT_EQ(zvplat::writeTempBeside(path("none/f"), "a", 1, 0600, tmp), ENOENT);
}

TEST_F(FilesTest, ProcessLockIsHeldOnceAndNeverThroughALink) {
  const std::string lock = path("svc.lock");
  int err = 0;
  // err receives an errno on failure; a second call in the same process finds the lock already
  // held and reports Busy.
  EXPECT_EQ(zvplat::holdProcessLock(lock, &err), zvplat::ProcessLock::Held);
  EXPECT_EQ(modeOf(lock), 0600u);
  EXPECT_EQ(zvplat::holdProcessLock(lock, &err), zvplat::ProcessLock::Busy);

  const std::string link = path("other.lock");
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), link.c_str()), 0);
  // A symlink at the lock path is refused with ELOOP, and the check after shows that nothing was
  // created at the link's target.
  EXPECT_EQ(zvplat::holdProcessLock(link, &err), zvplat::ProcessLock::Failed);
  EXPECT_EQ(err, ELOOP);
  EXPECT_FALSE(zvplat::pathExists(path("elsewhere")));
}

}  // namespace
