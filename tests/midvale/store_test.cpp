// Files, seals and challenge pools in the first application of a software
// key, through the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "skf.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr char kPin[] = "123456";

// Each test starts with the single key "K1" added; the functions below pass nullptr or "K1" as the
// device, and both reach the same application.
class Store : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);  // binds the software key
  }
  // The buffer starts as "-", so a call that succeeds but writes nothing still shows as "-"; a
  // failing call turns into "rv N" so the assertion message carries the code rather than buffer
  // contents.
  static std::string fileList() {
    char out[ZVCTRL_FILE_LIST_SIZE] = "-";
    uint32_t rv = ZVCtrl_EnumFiles(nullptr, out);
    return rv == 0 ? std::string(out) : "rv " + std::to_string(rv);
  }
  // len goes in as the 4096-byte capacity and comes back as the bytes read, which bound the
  // returned string.
  static std::string readFile(const char* name) {
    unsigned char out[4096];
    uint32_t len = sizeof out;
    uint32_t rv = ZVCtrl_ReadFile(nullptr, name, out, &len);
    return rv == 0 ? std::string(reinterpret_cast<char*>(out), len) : "rv " + std::to_string(rv);
  }
  static FILEATTRIBUTE fileInfo(const char* name, uint32_t* rv) {
    // Zero-initialized, so a failed lookup hands back an all-zero record and the caller decides by
    // *rv alone.
    FILEATTRIBUTE attr{};
    *rv = ZVCtrl_GetFileInfo(nullptr, name, &attr);
    return attr;
  }
};

TEST_F(Store, FilesCreatedWrittenReadListedDeleted) {
  // Set to 99 so that a later value of 5 proves the failed call wrote it.
  uint32_t retry = 99;
  EXPECT_EQ(fileList(), "-") << "no file leaves the list untouched";
  // Logging covers only the creating and writing calls, so the log can be checked for the function
  // name while neither the written bytes nor the PIN may appear in it.
  g_env->setLogging(true);
  EXPECT_EQ(ZVCtrl_CreateFile(nullptr, kPin, "A", 16, &retry), 0u);
  EXPECT_EQ(ZVCtrl_CreateFile("K1", kPin, "B", 4, &retry), 0u);
  EXPECT_EQ(ZVCtrl_CreateFile(nullptr, kPin, "A", 8, &retry), static_cast<uint32_t>(SAR_FILE_ALREADY_EXIST));
  EXPECT_EQ(ZVCtrl_CreateFile(nullptr, "000000", "C", 8, &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(fileList(), "A;B");

  uint32_t rv = 0;
  FILEATTRIBUTE attr = fileInfo("A", &rv);
  EXPECT_EQ(rv, 0u);
  EXPECT_STREQ(attr.FileName, "A");
  EXPECT_EQ(attr.FileSize, 16u);
  EXPECT_EQ(attr.ReadRights, 0xFFu);
  EXPECT_EQ(attr.WriteRights, 0xFFu);

  const unsigned char data[] = "SECRET-CONTENT";
  EXPECT_EQ(ZVCtrl_WriteFile(nullptr, kPin, "A", data, 14, &retry), 0u);
  EXPECT_EQ(ZVCtrl_WriteFile(nullptr, "000000", "A", reinterpret_cast<const unsigned char*>("XX"), 2, &retry),
            kErrVerifyPin);
  EXPECT_EQ(retry, 5u);  // the right PIN before reset the count
  // "B" was created with size 4, so 14 bytes do not fit and the write is refused with the SKF
  // length error.
  EXPECT_EQ(ZVCtrl_WriteFile(nullptr, kPin, "B", data, 14, &retry), static_cast<uint32_t>(SAR_INDATALENERR));
  g_env->setLogging(false);
  std::string log = g_env->readLog();
  EXPECT_NE(log.find("ZVSecMiddlewarePubFunc_SKF_WriteFile"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << "file contents reached the log";
  EXPECT_EQ(log.find(kPin), std::string::npos) << "the PIN reached the log";

  // The caller's length is the capacity of the output.
  unsigned char out[32];
  std::memset(out, '#', sizeof out);
  uint32_t len = 0;
  // A null buffer only asks for the size: 16, the size given at creation, not the 14 bytes
  // written.
  EXPECT_EQ(ZVCtrl_ReadFile(nullptr, "A", nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = 15;
  // Capacity 15 against a 16-byte file: refused, len reports the 16 needed, and out[0] still
  // holding '#' shows nothing was copied.
  EXPECT_EQ(ZVCtrl_ReadFile("K1", "A", out, &len), kErrBufferTooSmall);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(out[0], '#');
  len = sizeof out;
  EXPECT_EQ(ZVCtrl_ReadFile(nullptr, "A", out, &len), 0u);
  EXPECT_EQ(len, 16u);
  // The whole created size comes back: 14 written bytes followed by two zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string("SECRET-CONTENT\0\0", 16));

  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, "000000", "A", &retry), kErrVerifyPin);
  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, kPin, "A", &retry), 0u);
  // Deleting a name a second time reports it as not existing rather than succeeding.
  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, kPin, "A", &retry), static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  fileInfo("A", &rv);
  EXPECT_EQ(rv, static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(readFile("A"), "rv " + std::to_string(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(fileList(), "B");
}

TEST_F(Store, FileDeviceArgument) {
  uint32_t retry = 0;
  std::string longName(64, 'K');
  // A 64-character device name is refused as invalid input, while an unknown short name gets as
  // far as the failed device connection.
  EXPECT_EQ(ZVCtrl_CreateFile(longName.c_str(), kPin, "A", 4, &retry), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_CreateFile("NOSUCH", kPin, "A", 4, &retry), kErrConnectDev);
  EXPECT_EQ(ZVCtrl_EnumFiles("NOSUCH", nullptr), kErrConnectDev);
  // The list still reads "-", so none of the refused calls created a file.
  EXPECT_EQ(fileList(), "-");
}

}  // namespace
