#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
