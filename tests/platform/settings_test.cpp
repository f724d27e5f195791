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
  write("auth_key=ABCDEFABCDEFABCD\n105=other.so\n", 0644);
  EXPECT_EQ(testSettings().get("auth_key"), "1234567812345678");
  EXPECT_EQ(testSettings().get("105"), "other.so");
  write("auth_key=ABCDEFABCDEFABCD\n", 0600);
  EXPECT_EQ(testSettings().get("auth_key"), "ABCDEFABCDEFABCD");
}

}  // namespace
