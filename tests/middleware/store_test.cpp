// Files, seals and challenge pools in the first application of a software
// key, through the exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "skf.h"

namespace {

using namespace midtest;

// Codes the exports return, compared exactly; the connect code is what an unknown device name such
// as "NOSUCH" gives, and the buffer code is what a too-small capacity gives.
constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr char kPin[] = "123456";

// Every test starts with one software key, "K1", which must be counted before any file call. The
// helpers pass a null device and turn a failing call into the text "rv <code>", so results compare
// as plain strings.
class Store : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);  // binds the software key
  }
  static std::string fileList() {
    // The output starts as "-", so an export that succeeds without writing (no files) still shows
    // as "-".
    char out[ZVCTRL_FILE_LIST_SIZE] = "-";
    uint32_t rv = ZVCtrl_EnumFiles(nullptr, out);
    return rv == 0 ? std::string(out) : "rv " + std::to_string(rv);
  }
  static std::string readFile(const char* name) {
    unsigned char out[4096];
    uint32_t len = sizeof out;
    uint32_t rv = ZVCtrl_ReadFile(nullptr, name, out, &len);
    // Exactly len bytes are kept, zeros included, so a binary record such as the 48-byte control
    // record compares whole.
    return rv == 0 ? std::string(reinterpret_cast<char*>(out), len) : "rv " + std::to_string(rv);
  }
  static FILEATTRIBUTE fileInfo(const char* name, uint32_t* rv) {
    // Zeroed first, so a failed lookup hands back empty attributes beside its code.
    FILEATTRIBUTE attr{};
    *rv = ZVCtrl_GetFileInfo(nullptr, name, &attr);
    return attr;
  }
};

TEST_F(Store, FilesCreatedWrittenReadListedDeleted) {
  uint32_t retry = 99;
  EXPECT_EQ(fileList(), "-") << "no file leaves the list untouched";
  g_env->setLogging(true);
  EXPECT_EQ(ZVCtrl_CreateFile(nullptr, kPin, "A", 16, &retry), 0u);
  EXPECT_EQ(ZVCtrl_CreateFile("K1", kPin, "B", 4, &retry), 0u);
  // A name that exists is refused with the key library's own code, passed through unchanged.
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
  // "B" was created with 4 bytes, so writing 14 is refused; a file's size is fixed when it is
  // created.
  EXPECT_EQ(ZVCtrl_WriteFile(nullptr, kPin, "B", data, 14, &retry), static_cast<uint32_t>(SAR_INDATALENERR));
  g_env->setLogging(false);
  // The log is read after logging stops; the call's name must be there, but neither the contents
  // nor the PIN.
  std::string log = g_env->readLog();
  EXPECT_NE(log.find("ZVSecMiddlewarePubFunc_SKF_WriteFile"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << "file contents reached the log";
  EXPECT_EQ(log.find(kPin), std::string::npos) << "the PIN reached the log";

  // The caller's length is the capacity of the output.
  unsigned char out[32];
  std::memset(out, '#', sizeof out);
  uint32_t len = 0;
  // A null buffer asks only for the size: 16, the created size, not the 14 bytes written.
  EXPECT_EQ(ZVCtrl_ReadFile(nullptr, "A", nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = 15;
  // A capacity of 15 is one short: the call reports 16 and leaves the first byte as '#'.
  EXPECT_EQ(ZVCtrl_ReadFile("K1", "A", out, &len), kErrBufferTooSmall);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(out[0], '#');
  len = sizeof out;
  EXPECT_EQ(ZVCtrl_ReadFile(nullptr, "A", out, &len), 0u);
  EXPECT_EQ(len, 16u);
  // Bytes never written read back as zeros: 14 of text plus 2 zeros make 16.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string("SECRET-CONTENT\0\0", 16));

  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, "000000", "A", &retry), kErrVerifyPin);
  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, kPin, "A", &retry), 0u);
  EXPECT_EQ(ZVCtrl_DeleteFile(nullptr, kPin, "A", &retry), static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  fileInfo("A", &rv);
  EXPECT_EQ(rv, static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(readFile("A"), "rv " + std::to_string(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(fileList(), "B");
}

TEST_F(Store, FileDeviceArgument) {
  uint32_t retry = 0;
  std::string longName(64, 'K');
  // A 64-character device name is refused as invalid input, before any connection is tried.
  EXPECT_EQ(ZVCtrl_CreateFile(longName.c_str(), kPin, "A", 4, &retry), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_CreateFile("NOSUCH", kPin, "A", 4, &retry), kErrConnectDev);
  EXPECT_EQ(ZVCtrl_EnumFiles("NOSUCH", nullptr), kErrConnectDev);
  EXPECT_EQ(fileList(), "-");
}

// ---- Challenge pools -------------------------------------------------------

class Pools : public Store {
 protected:
  static uint32_t remain() {
    // Starts at 999 so that an output left unwritten cannot pass for 0.
    uint32_t n = 999;
    EXPECT_EQ(ZVCtrl_GetTKRemainNum("K1", &n), 0u);
    return n;
  }
  // The next unit, or "rv <code>".
  std::string take(uint32_t* taken = nullptr, const char* pin = kPin) {
    // Filled with '#' so a failing call that still wrote into out is flagged; a success is
    // returned as a C string and stops at the first zero.
    char out[ZVCTRL_TK_UNIT_SIZE];
    std::memset(out, '#', sizeof out);
    uint32_t t = 0;
    uint32_t rv = ZVCtrl_ReadTKFile("K1", pin, out, &t, &retry_);
    if (taken) *taken = t;
    if (rv != 0) return "rv " + std::to_string(rv) + (out[0] == '#' ? "" : " (out written)");
    return out;
  }
  uint32_t writePool(const std::string& pool, const char* pin = kPin) {
    return ZVCtrl_WriteTKFile("K1", pin, pool.data(), static_cast<uint32_t>(pool.size()), &retry_);
  }
  // Sets the number of units taken in the control record.
  void setTaken(uint32_t n) {
    // Only the low 16 bits reach the file, little-endian: 300 becomes 2C 01 00 00.
    const unsigned char le[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0, 0};
    ASSERT_EQ(ZVCtrl_WriteFile("K1", kPin, "TK_MANAGE_MANAGE_FILE", le, 4, &retry_), 0u);
  }
  static std::string unitText(int i) {
    // Sixteen characters and the NUL, e.g. "unit-007-abcdefg"; three digits hold up to 999.
    char u[17];
    std::snprintf(u, sizeof u, "unit-%03d-abcdefg", i);
    return u;
  }
  uint32_t retry_ = 99;
};

TEST_F(Pools, TakeRemainAndDelete) {
  EXPECT_EQ(remain(), 0u);
  EXPECT_EQ(ZVCtrl_DeleteTKFile("K1", kPin, &retry_), 0u) << "no pool to delete";
  std::string pool;
  // 128 units of 16 bytes make 2048, the pool file's expected size.
  for (int i = 0; i < 128; ++i) pool += unitText(i);
  ASSERT_EQ(writePool(pool), 0u);
  EXPECT_EQ(remain(), 128u);

  std::string control = readFile("TK_MANAGE_MANAGE_FILE");
  ASSERT_EQ(control.size(), 48u);
  EXPECT_EQ(control.substr(0, 16), std::string("\0\0\0\0\0\x08\0\0\x10\0\0\0\0\0\0\0", 16));
  // After the first 16 bytes the record holds the pool file's 14-character name padded with 18
  // zeros to 32.
  EXPECT_EQ(control.substr(16), std::string("TK_MANAGE_FILE") + std::string(18, '\0'));
  uint32_t rv = 0;
  FILEATTRIBUTE attr = fileInfo("TK_MANAGE_MANAGE_FILE", &rv);
  EXPECT_EQ(attr.WriteRights, 0xFFu);
  attr = fileInfo("TK_MANAGE_FILE", &rv);
  EXPECT_EQ(attr.FileSize, 2048u);
  // The pool file alone has write rights 0x10; the control file keeps 0xFF.
  EXPECT_EQ(attr.WriteRights, 0x10u);

  uint32_t taken = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(&taken), unitText(i));
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(remain(), 125u);
  EXPECT_EQ(take(nullptr, "000000"), "rv " + std::to_string(SAR_PIN_INCORRECT));
  EXPECT_EQ(retry_, 5u);
  EXPECT_EQ(writePool("other", "000000"), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  // A length of 0 succeeds and leaves the count at 125.
  EXPECT_EQ(ZVCtrl_WriteTKFile("K1", kPin, "x", 0, &retry_), 0u) << "an empty pool changes nothing";
  EXPECT_EQ(remain(), 125u);
  EXPECT_EQ(take(), unitText(3));

  // The last unit, then a used-up pool; the count stays at 0.
  setTaken(127);
  EXPECT_EQ(remain(), 1u);
  EXPECT_EQ(take(&taken), unitText(127));
  EXPECT_EQ(taken, 128u);
  EXPECT_EQ(remain(), 0u);
  EXPECT_EQ(take(), "rv " + std::to_string(0x2F000027u));
  // A taken count beyond 128 still reads as 0 left.
  setTaken(300);
  EXPECT_EQ(remain(), 0u);

  EXPECT_EQ(ZVCtrl_DeleteTKFile("K1", "000000", &retry_), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(ZVCtrl_DeleteTKFile("K1", kPin, &retry_), 0u);
  EXPECT_EQ(remain(), 0u);
  EXPECT_EQ(fileList(), "-");
}

TEST_F(Pools, ShortPoolAndUnitsWithZeroBytes) {
  std::string pool;
  for (int i = 0; i < 10; ++i) pool += unitText(i);
  pool[5 * 16 + 4] = '\0';  // unit 5 ends after four bytes
  ASSERT_EQ(writePool(pool), 0u);
  // Ten units written, yet 128 counted: the count assumes a full pool, and after ten takes 128 −
  // 10 = 118 remain.
  EXPECT_EQ(remain(), 128u) << "the count is that of a full pool";
  uint32_t taken = 0;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(take(&taken), i == 5 ? "unit" : unitText(i)) << i;
  // Past the written units the take fails and reports 0 taken.
  EXPECT_EQ(take(&taken), "rv " + std::to_string(0x2F000027u)) << "past the end of the pool";
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(remain(), 118u);
  // A new pool replaces the old one.
  ASSERT_EQ(writePool(unitText(42)), 0u);
  EXPECT_EQ(remain(), 128u);
  uint32_t left = 0;
  EXPECT_EQ(ZVCtrl_GetTKRemainNum(nullptr, &left), 0u) << "a null device is the first key";
  EXPECT_EQ(left, 128u);
  EXPECT_EQ(take(), unitText(42));
}

TEST_F(Pools, FailuresHandNothingOutAndLeaveNoPool) {
  ASSERT_EQ(writePool(unitText(0) + unitText(1)), 0u);
  // Storing the advanced count fails: the unit is not handed out.
  setFault("SKF_WriteFile:1:0x0A000001");
  uint32_t taken = 77;
  // The injected code comes back unchanged, taken is reset to 0, and the count stays at 128, so
  // unit 0 is still the next one.
  EXPECT_EQ(take(&taken), "rv " + std::to_string(0x0A000001u));
  EXPECT_EQ(taken, 0u);
  setFault(nullptr);
  EXPECT_EQ(remain(), 128u);
  EXPECT_EQ(take(), unitText(0));

  // The pool text's write fails: neither file stays, and the old pool is gone.
  setFault("SKF_WriteFile:2:0x0A000001");
  // After this failure the file list is empty and nothing remains, not even the earlier pool.
  EXPECT_EQ(writePool(unitText(5)), 0x0A000001u);
  setFault(nullptr);
  EXPECT_EQ(fileList(), "-");
  EXPECT_EQ(remain(), 0u);
}

}  // namespace
