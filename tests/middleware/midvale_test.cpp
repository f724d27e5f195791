// The middleware through its exports, over the software key: the real
// binding loads libsoftskf.so / libsoftskf2.so, chosen from a key-type ini
// file and a fake sysfs tree of USB devices.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "skf.h"
#include "softskf.h"
#include "zvplat/codepage.h"

namespace {

using namespace midtest;

// Registers Env once during static initialisation; gtest owns the object and deletes it. kEnv
// exists only so that the registration runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The middleware's fixed codes, all of the form 0x2F0000xx. The 0x0A0000xx codes below are raw key
// codes injected through setFault.
constexpr uint32_t kErrEnumDev = 0x2F000001;
constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrDevInfo = 0x2F000004;
constexpr uint32_t kErrInitEnv = 0x2F000007;
constexpr uint32_t kErrEnumApp = 0x2F000010;
constexpr uint32_t kErrOpenApp = 0x2F000011;
constexpr uint32_t kErrCreateFile = 0x2F000024;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrUnknown = 0x2F0000E0;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

TEST_F(Midvale, AllExportsArePresentAndNothingElse) {
  const char* names[] = {
      "ZVCtrl_ChangePinByName", "ZVCtrl_ChangePinPkcs12", "ZVCtrl_ClearAllSecureState", "ZVCtrl_ClearCachePin",
      "ZVCtrl_ClearSecureState",
      "ZVCtrl_CreateApplication", "ZVCtrl_CreateCon", "ZVCtrl_CreateFile", "ZVCtrl_DecFile",
      "ZVCtrl_DecVerifyFile", "ZVCtrl_DeleteApplication", "ZVCtrl_DeleteContainer", "ZVCtrl_DeleteFile",
      "ZVCtrl_DeleteTKFile", "ZVCtrl_DeleteSeal", "ZVCtrl_DevAuth", "ZVCtrl_ECCDncrypt", "ZVCtrl_ECCEncrypt",
      "ZVCtrl_ECCSignData", "ZVCtrl_ECCSignDataEx", "ZVCtrl_EncFile", "ZVCtrl_EncSignFile",
      "ZVCtrl_EnumApplication", "ZVCtrl_EnumDevice", "ZVCtrl_EnumFiles", "ZVCtrl_FormatDevice",
      "ZVCtrl_GenPkcs10CertRequest", "ZVCtrl_GenRandom", "ZVCtrl_GenSM2SigKeyPair",
      "ZVCtrl_GenSigKeyPairAndExportPubKey", "ZVCtrl_GetALLKeyTypeInfo", "ZVCtrl_GetCNFromCert",
      "ZVCtrl_GetCertDN", "ZVCtrl_GetCertData", "ZVCtrl_GetCertDataByConName", "ZVCtrl_GetCertDataByName",
      "ZVCtrl_GetCertDate", "ZVCtrl_GetCertInfoFromCert", "ZVCtrl_GetContainerName",
      "ZVCtrl_GetContainerNameList", "ZVCtrl_GetDeviceName", "ZVCtrl_GetErrorMsg", "ZVCtrl_GetFileInfo",
      "ZVCtrl_GetInfoFromPkcs12File", "ZVCtrl_GetKeyInfo", "ZVCtrl_GetKeySerialByName",
      "ZVCtrl_GetKeySerialNumber", "ZVCtrl_GetKeyType", "ZVCtrl_GetTKRemainNum", "ZVCtrl_GetLastErrMsg",
      "ZVCtrl_GetLocalFilePath", "ZVCtrl_GetPubDataByConName", "ZVCtrl_GetPubKeyFromCert", "ZVCtrl_GetSeal",
      "ZVCtrl_GetSealList", "ZVCtrl_GetSerailFromCert", "ZVCtrl_GetUserKeyNum", "ZVCtrl_GetVersionInfo",
      "ZVCtrl_ZVChangeUserPin", "ZVCtrl_ZVGetUserPin", "ZVCtrl_ZVVerifyUserPin", "ZVCtrl_ImportEncKey",
      "ZVCtrl_ImportX509Cert", "ZVCtrl_IsPresent", "ZVCtrl_Pkcs12Sign", "ZVCtrl_ReadFile", "ZVCtrl_ReadTKFile",
      "ZVCtrl_ReadLocalFile", "ZVCtrl_RemoteUnblockPin", "ZVCtrl_SM2EncDecData", "ZVCtrl_SetKeyType",
      "ZVCtrl_SetKeyTypeByHighLevel", "ZVCtrl_SignDatByName_Pin", "ZVCtrl_SignDataPinByContainer",
      "ZVCtrl_SignData_Pin", "ZVCtrl_SymEncDecData", "ZVCtrl_VerificationPin", "ZVCtrl_VerifyECCSignature",
      "ZVCtrl_VerifyPinByName", "ZVCtrl_VerifySignData", "ZVCtrl_WebExecute", "ZVCtrl_WebGetFile",
      "ZVCtrl_WebPutFile", "ZVCtrl_WriteFile", "ZVCtrl_WriteTKFile", "ZVCtrl_WritePkcs12", "ZVCtrl_WriteSeal",
      "ZVCtrl_getPubKeyFromContainer"};
  // Pins the list at 88 entries, so adding or dropping an export must change this count as well.
  static_assert(sizeof names / sizeof names[0] == 88, "88 exports");
  // RTLD_NOLOAD only returns a handle when the library is already in the process, so this fails if
  // the tests did not load the middleware; dlclose below releases that one reference.
  void* lib = ::dlopen((binDir() + "/libMidvale.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  for (const char* n : names) EXPECT_NE(::dlsym(lib, n), nullptr) << n;
  // Inner operations and the binding stay inside.
  for (const char* n : {"ZVLoadSKFByKeyInfo", "LogWrite", "Base64Encode", "GetAllKeyInfo"})
    EXPECT_EQ(::dlsym(lib, n), nullptr) << n;
  ::dlclose(lib);
  // Null inputs are refused before any key is touched.
  EXPECT_EQ(ZVCtrl_EncFile(nullptr, 0, nullptr, nullptr, nullptr), kErrInvalidInput);  // no file key
}

TEST_F(Midvale, ErrorMessagesVersionAndLastError) {
  struct Case {
    uint32_t code;
    // A zero len means the length is only compared with the size of the converted text.
    const char* utf8;  // null: buffer and length untouched
    uint32_t len;
  } cases[] = {
      {0x2F000034, "KEY已被锁定", 11}, {0x2F000082, "未知错误码", 10}, {0x2F000081, "未知错误码", 10},
      {0x00000000, "正常", 4},         {0xFFFFFFFF, "接口异常", 8},     {0x2F000073, "写入印章错误: 已经达到支持上限", 0},
      {0x0A00002D, nullptr, 0},        {0x30000013, nullptr, 0},
  };
  for (const auto& c : cases) {
    char msg[64];
    // The buffer is filled with 'Z' and terminated, and len is seeded with 12345, so a call that
    // writes nothing can be told apart from one that writes an empty message.
    std::memset(msg, 'Z', sizeof msg);
    msg[63] = '\0';
    uint32_t len = 12345;
    EXPECT_EQ(ZVCtrl_GetErrorMsg(c.code, msg, &len), 0u);
    if (!c.utf8) {
      EXPECT_EQ(len, 12345u) << std::hex << c.code;
      EXPECT_EQ(msg[0], 'Z');
      continue;
    }
    // Messages come back in GBK, and gbk converts the UTF-8 literal to match. For example,
    // "KEY已被锁定" is 3 ASCII bytes plus 4 characters at 2 bytes each, which gives 11; len counts no
    // terminator.
    std::string want = gbk(c.utf8);
    EXPECT_EQ(std::string(msg), want) << std::hex << c.code;
    EXPECT_EQ(len, want.size());
    if (c.len) {
      EXPECT_EQ(len, c.len);
    }
  }
  // "1.0.24.7311" is 11 characters plus the NUL, which fits the 16-byte buffer.
  char version[16] = {};
  EXPECT_EQ(ZVCtrl_GetVersionInfo(version), 0u);
  EXPECT_STREQ(version, "1.0.24.7311");

  // The last error keeps the raw code of the last failure and is not
  // cleared by later successes.
  addKey("K1");
  ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  // Only one SKF_EnumDev call fails: the next count at 212 is 1 again. GetUserKeyNum then returns
  // the raw code in place of a count.
  setFault("SKF_EnumDev:1:0x0A000006");
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 0x0A000006u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), 0x0A000006u);
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), 0x0A000006u);
}

// Every export runs in one frame that logs under the export's own name and
// source file: status exports with their exit lines, the version with its
// own, the last error with none.
TEST_F(Midvale, ExportsLogUnderTheirOwnNames) {
  addKey("K1");
  // Only log text written after this point is searched, so lines left by earlier tests cannot
  // satisfy the checks.
  size_t before = g_env->readLog().size();
  g_env->setLogging(true);
  char msg[64], version[16];
  uint32_t len = 0;
  EXPECT_EQ(ZVCtrl_GetErrorMsg(ZVCTRL_ERR_PIN_LOCKED, msg, &len), 0u);
  EXPECT_EQ(ZVCtrl_GetVersionInfo(version), 0u);
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  // The result is ignored; only the absence of this export from the log is checked below.
  ZVCtrl_GetLastErrMsg(nullptr);
  char serial[ZVCTRL_KEY_SERIAL_SIZE];
  // The exit line prints rv in lower-case hex, so this failure shows up as 0x2f0000e5, which is
  // kErrInvalidInput.
  EXPECT_EQ(ZVCtrl_GetKeySerialByName(nullptr, serial), ZVCTRL_ERR_INVALID_INPUT);
  g_env->setLogging(false);
  std::string log = g_env->readLog().substr(before);
  for (const char* line : {"#####################ZVCtrl_GetErrorMsg IN#####################", "ZVCtrl_GetErrorMsg OT",
                           "#####################ZVCtrl_GetVersionInfo IN#####################",
                           "#####################ZVCtrl_GetVersionInfo OT#####################",
                           "ZVCtrl_GetUserKeyNum OT", "ZVCtrl_GetKeySerialByName OT rv = 0x2f0000e5",
                           "Midvale.cpp"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("ZVCtrl_GetLastErrMsg"), std::string::npos);
}

TEST_F(Midvale, NoMatchingKeyType) {
  // No key has been added, so no key type matches and binding fails with kErrInitEnv.
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), kErrInitEnv);
  char name[512] = "unchanged";
  EXPECT_EQ(ZVCtrl_EnumDevice(name), kErrInitEnv);
  EXPECT_STREQ(name, "unchanged");
  // IsPresent answers 0 for "absent" and not an error code.
  EXPECT_EQ(ZVCtrl_IsPresent(), 0u);
  EXPECT_EQ(ZVCtrl_CreateCon("123456", "C1"), kErrInitEnv);
  // These pass the binding step's own code on.
  unsigned char bytes[3000];
  uint32_t len = sizeof bytes;
  char text[420];
  // These exports return 0xFFFFFFFF here instead of kErrInitEnv.
  EXPECT_EQ(ZVCtrl_GenRandom(bytes, 8), 0xFFFFFFFFu);
  EXPECT_EQ(ZVCtrl_GenSM2SigKeyPair("123456", text), 0xFFFFFFFFu);
  EXPECT_EQ(ZVCtrl_GetCertDataByConName("C1", 1, bytes, &len), 0xFFFFFFFFu);
  EXPECT_EQ(ZVCtrl_GetPubDataByConName("C1", 1, bytes, &len), 0xFFFFFFFFu);
  // A device of the maker that no type lists does not match either.
  ASSERT_TRUE(g_env->addUsbDevice("1-7", 0x565a, 0x5399, "OTHER"));
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), kErrInitEnv);
  // The device is removed again so that later tests start from the same fake tree.
  g_env->removeUsbDevice("1-7");
}

TEST_F(Midvale, OneKeyNamesSerialAndKeyInfo) {
  addKey("K1");
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  EXPECT_EQ(ZVCtrl_IsPresent(), 1u);
  char name[512] = {};
  EXPECT_EQ(ZVCtrl_EnumDevice(name), 0u);
  EXPECT_STREQ(name, "K1");
  std::strcpy(name, "x");
  // The index equal to the key count still succeeds with an empty name; only a larger index fails.
  EXPECT_EQ(ZVCtrl_GetDeviceName(1, name), 0u);  // one past the end: an empty name
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ZVCtrl_GetDeviceName(2, name), 0xFFFFFFFFu);

  char serial[33] = {};
  EXPECT_EQ(ZVCtrl_GetKeySerialNumber(serial), 0u);
  EXPECT_STREQ(serial, "SN-K1");
  std::memset(serial, 0, sizeof serial);
  EXPECT_EQ(ZVCtrl_GetKeySerialByName("K1", serial), 0u);
  EXPECT_STREQ(serial, "SN-K1");
  EXPECT_EQ(ZVCtrl_GetKeySerialByName("", serial), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_GetKeySerialByName(nullptr, serial), kErrInvalidInput);
  // The name passes the argument checks, so the failure comes from connecting to a device that
  // does not exist.
  EXPECT_EQ(ZVCtrl_GetKeySerialByName("NOSUCH", serial), kErrConnectDev);

  // Bit 0 of flags asks for the serial and bit 1 for the application list; a set bit 2 fails. The
  // list is NUL-separated and ends with a second NUL, so "APP1" comes back as 6 bytes.
  struct Case {
    uint32_t flags, rv;
    std::string out;
  } cases[] = {
      {1, 0, "SN-K1"},
      {3, 0, "SN-K1"},  // bit 0 wins
      {2, 0, std::string("APP1\0\0", 6)},
      {6, kErrDevInfo, ""},  // the list wants exactly 2
      {4, kErrUnknown, ""},
  };
  for (const auto& c : cases) {
    char out[256] = {};
    uint32_t len = sizeof out;
    EXPECT_EQ(ZVCtrl_GetKeyInfo("K1", c.flags, out, &len), c.rv) << c.flags;
    if (c.rv == 0) {
      // Built with len, so the embedded NULs of the list are counted.
      EXPECT_EQ(std::string(out, len), c.out) << c.flags;
    }
  }
  uint32_t len = 0;
  // A null buffer only reports the needed size: 4 for "APP1" plus two NULs gives 6.
  EXPECT_EQ(ZVCtrl_GetKeyInfo("K1", 2, nullptr, &len), 0u);
  EXPECT_EQ(len, 6u);
  // The size query still fails for an unknown device.
  EXPECT_EQ(ZVCtrl_GetKeyInfo("NOSUCH", 2, nullptr, &len), kErrDevInfo);
}

TEST_F(Midvale, TwoKeysOfOneType) {
  addKey("K1");
  addKey("K2");
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 2u);
  char name[512];
  ASSERT_EQ(ZVCtrl_GetDeviceName(0, name), 0u);
  std::string first = name;
  ASSERT_EQ(ZVCtrl_GetDeviceName(1, name), 0u);
  EXPECT_NE(first, name);
  // With two keys, index 2 is one past the end: it succeeds with an empty name, and index 3 fails.
  EXPECT_EQ(ZVCtrl_GetDeviceName(2, name), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ZVCtrl_GetDeviceName(3, name), 0xFFFFFFFFu);
  char serial[33];
  ASSERT_EQ(ZVCtrl_GetKeySerialByName("K2", serial), 0u);
  EXPECT_STREQ(serial, "SN-K2");
  // With more than one key the operations that pick "the" key connect with
  // an empty name, which the software key refuses.
  EXPECT_EQ(ZVCtrl_EnumApplication(name), kErrConnectDev);
  EXPECT_EQ(ZVCtrl_GetContainerNameList(name), kErrConnectDev);
}

TEST_F(Midvale, AdministratorMarkerAndKeyCensus) {
  addKey("K1");
  addKey("K2");
  // The type is seeded with 7 so that the write of 0, meaning a user key, can be seen.
  uint32_t type = 7;
  EXPECT_EQ(ZVCtrl_GetKeyType("K1", &type), 0u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(ZVCtrl_GetKeyType(nullptr, &type), 87u);
  EXPECT_EQ(ZVCtrl_SetKeyType(nullptr, 1), 87u);

  uint32_t users = 9, admins = 9;
  // firstAdmin starts as "none" to show that it is cleared when no administrator key exists.
  char firstUser[64] = {}, firstAdmin[64] = "none";
  EXPECT_EQ(ZVCtrl_GetALLKeyTypeInfo(&users, &admins, firstUser, firstAdmin), 0u);
  EXPECT_EQ(users, 2u);
  EXPECT_EQ(admins, 0u);
  EXPECT_STREQ(firstAdmin, "");

  EXPECT_EQ(ZVCtrl_SetKeyType("K2", 0), 0u);  // any type marks an administrator key
  EXPECT_EQ(ZVCtrl_SetKeyTypeByHighLevel("K2", 5, 0), 0x0A00002Fu);
  EXPECT_EQ(ZVCtrl_GetKeyType("K2", &type), 0u);
  // The marker written above reads back as 1, although the type passed was 0.
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(ZVCtrl_GetALLKeyTypeInfo(&users, &admins, firstUser, firstAdmin), 0u);
  EXPECT_EQ(users, 1u);
  EXPECT_EQ(admins, 1u);
  EXPECT_STREQ(firstUser, "K1");
  EXPECT_STREQ(firstAdmin, "K2");
  EXPECT_EQ(ZVCtrl_GetALLKeyTypeInfo(nullptr, &admins, nullptr, nullptr), 87u);

  // A key whose steps fail is skipped; the walk still closes every handle
  // (checked after each test).
  setFault("SKF_EnumFiles:1:0x0A000001");
  EXPECT_EQ(ZVCtrl_GetALLKeyTypeInfo(&users, &admins, nullptr, nullptr), 0u);
  EXPECT_EQ(users + admins, 1u);
}

TEST_F(Midvale, ApplicationsCreatedListedAndDeleted) {
  addKey("K1", 1, "");
  char app[512] = "unchanged";
  EXPECT_EQ(ZVCtrl_EnumApplication(app), 0u);  // no application: an empty name
  EXPECT_STREQ(app, "");
  EXPECT_EQ(ZVCtrl_CreateApplication("WORK", "12345678", "654321"), 0u);
  EXPECT_EQ(ZVCtrl_EnumApplication(app), 0u);
  EXPECT_STREQ(app, "WORK");
  // The export reports its fixed code, while the last error keeps the key's own
  // SAR_APPLICATION_EXISTS.
  EXPECT_EQ(ZVCtrl_CreateApplication("WORK", "12345678", "654321"), kErrEnumApp);  // exists
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_APPLICATION_EXISTS));

  uint32_t retry = 0;
  EXPECT_EQ(ZVCtrl_DeleteApplication("WORK", "000000", &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(ZVCtrl_EnumApplication(app), 0u);
  EXPECT_STREQ(app, "WORK");
  EXPECT_EQ(ZVCtrl_DeleteApplication("WORK", "654321", &retry), 0u);
  std::strcpy(app, "x");
  EXPECT_EQ(ZVCtrl_EnumApplication(app), 0u);
  EXPECT_STREQ(app, "");
}

TEST_F(Midvale, ContainersCreatedListedAndDeleted) {
  addKey("K1");
  char list[512] = "unchanged";
  // Unlike GetContainerNameList, this joins names with commas.
  EXPECT_EQ(ZVCtrl_GetContainerName("K1", "APP1", list), 0u);  // none: output untouched
  EXPECT_STREQ(list, "unchanged");

  // A wrong PIN creates nothing.
  EXPECT_EQ(ZVCtrl_CreateCon("000000", "C1"), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(ZVCtrl_GetContainerNameList(list), 0u);
  EXPECT_STREQ(list, "unchanged");

  EXPECT_EQ(ZVCtrl_CreateCon("123456", "C1"), 0u);
  EXPECT_EQ(ZVCtrl_CreateCon("123456", "C2"), 0u);
  EXPECT_EQ(ZVCtrl_GetContainerName("K1", "APP1", list), 0u);
  EXPECT_STREQ(list, "C1,C2");
  EXPECT_EQ(ZVCtrl_GetContainerName("K1", "", list), 0u);  // empty: the first application
  EXPECT_STREQ(list, "C1,C2");
  EXPECT_EQ(ZVCtrl_GetContainerNameList(list), 0u);
  EXPECT_STREQ(list, "C1;C2");
  // An unknown application fails when the application is opened, while an unknown device fails at
  // connect.
  EXPECT_EQ(ZVCtrl_GetContainerName("K1", "NOAPP", list), kErrOpenApp);
  EXPECT_EQ(ZVCtrl_GetContainerName("NOSUCH", "APP1", list), kErrConnectDev);

  // A wrong PIN deletes nothing.
  uint32_t retry = 0;
  EXPECT_EQ(ZVCtrl_DeleteContainer("K1", "APP1", "C1", "000000", &retry), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(ZVCtrl_GetContainerNameList(list), 0u);
  EXPECT_STREQ(list, "C1;C2");
  EXPECT_EQ(ZVCtrl_DeleteContainer("K1", "APP1", "C1", "123456", &retry), 0u);
  EXPECT_EQ(ZVCtrl_GetContainerNameList(list), 0u);
  EXPECT_STREQ(list, "C2");
  // A container the key does not have: the key's own code, also as last error.
  EXPECT_EQ(ZVCtrl_DeleteContainer("K1", "APP1", "C9", "123456", &retry), static_cast<uint32_t>(SAR_KEYNOTFOUNTERR));
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_KEYNOTFOUNTERR));
}

// A failing SKF step gives its fixed code (or the raw code where the
// operation passes it on) and leaves the raw code as last error.
TEST_F(Midvale, FailingStepsMapToTheirCodes) {
  addKey("K1");
  char buf[512];
  char serial[33];
  uint32_t type = 0;
  struct Case {
    const char* fault;
    // Each case arms one fault, runs one export and states the code that export must return; the
    // same failing step can map to different codes in different exports.
    std::function<uint32_t()> call;
    uint32_t rv;
  } cases[] = {
      {"SKF_EnumDev:1:0x0A000001", [&] { return ZVCtrl_EnumDevice(buf); }, 0x0A000001},
      {"SKF_EnumDev:1:0x0A000001", [&] { return ZVCtrl_IsPresent(); }, 0},
      {"SKF_EnumDev:1:0x0A000001", [&] { return ZVCtrl_GetKeySerialNumber(serial); }, kErrEnumDev},
      {"SKF_EnumDev:1:0x0A000001", [&] { return ZVCtrl_CreateCon("123456", "C1"); }, kErrEnumDev},
      {"SKF_ConnectDev:1:0x0A000023", [&] { return ZVCtrl_GetKeySerialNumber(serial); }, kErrConnectDev},
      {"SKF_ConnectDev:1:0x0A000023", [&] { return ZVCtrl_EnumApplication(buf); }, kErrConnectDev},
      {"SKF_GetDevInfo:1:0x0A000001", [&] { return ZVCtrl_GetKeySerialByName("K1", serial); }, kErrDevInfo},
      {"SKF_EnumApplication:1:0x0A000001", [&] { return ZVCtrl_EnumApplication(buf); }, kErrEnumApp},
      {"SKF_EnumApplication:1:0x0A000001", [&] { return ZVCtrl_GetContainerName("K1", "", buf); }, kErrOpenApp},
      {"SKF_EnumApplication:1:0x0A000001", [&] { return ZVCtrl_GetKeyType("K1", &type); }, 0x0A000001},
      {"SKF_EnumApplication:1:0x0A000001", [&] { return ZVCtrl_CreateCon("123456", "C1"); }, kErrEnumApp},
      {"SKF_OpenApplication:1:0x0A00002E", [&] { return ZVCtrl_GetContainerNameList(buf); }, kErrOpenApp},
      {"SKF_EnumContainer:1:0x0A000001", [&] { return ZVCtrl_GetContainerNameList(buf); }, 0x0A000001},
      {"SKF_EnumFiles:1:0x0A000001", [&] { return ZVCtrl_GetKeyType("K1", &type); }, 0x0A000001},
      {"SKF_CreateFile:1:0x0A000030", [&] { return ZVCtrl_SetKeyType("K1", 1); }, kErrCreateFile},
      {"SKF_CreateContainer:1:0x0A000032", [&] { return ZVCtrl_CreateCon("123456", "C1"); }, 0x0A000032},
  };
  for (const auto& c : cases) {
    setFault(c.fault);
    EXPECT_EQ(c.call(), c.rv) << c.fault;
    // Reads the injected code from the fault text. For "SKF_EnumDev:1:0x0A000001", strrchr finds
    // the last ':', +1 gives "0x0A000001", and base 16 accepts the 0x prefix, so the result is
    // 0x0A000001.
    uint32_t injected = static_cast<uint32_t>(std::stoul(std::strrchr(c.fault, ':') + 1, nullptr, 16));
    EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), injected) << c.fault;
    // Disarmed after each case so that a fault never carries into the next call.
    setFault(nullptr);
  }
}

TEST_F(Midvale, TwoKeyTypesBoundSideBySide) {
  // A type-2 key binds libsoftskf2.so, and a type-1 key binds libsoftskf.so.
  addKey("T2", 2);
  char name[512] = {};
  ASSERT_EQ(ZVCtrl_EnumDevice(name), 0u);
  EXPECT_STREQ(name, "T2");
  EXPECT_TRUE(isLoaded("libsoftskf2.so"));
  char serial[33];
  EXPECT_EQ(ZVCtrl_GetKeySerialNumber(serial), 0u);
  EXPECT_STREQ(serial, "SN-T2");

  g_env->plug("T2", false);
  addKey("T1", 1);
  ASSERT_EQ(ZVCtrl_EnumDevice(name), 0u);
  EXPECT_STREQ(name, "T1");
  EXPECT_TRUE(isLoaded("libsoftskf.so"));
  EXPECT_TRUE(isLoaded("libsoftskf2.so"));  // the other slot keeps its library

  g_env->plug("T1", false);
  g_env->plug("T2", true);
  ASSERT_EQ(ZVCtrl_EnumDevice(name), 0u);
  EXPECT_STREQ(name, "T2");
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u);  // each library lists its own keys only
}

TEST_F(Midvale, LibraryWithoutARequiredEntryPointIsRefused) {
  ASSERT_TRUE(g_env->addUsbDevice("1-8", 0x565a, 0x53ff, "BROKEN"));
  // Called twice to show that the refused library is neither kept loaded nor remembered as bound
  // between calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ZVCtrl_GetUserKeyNum(), kErrInitEnv) << "call " << i;
    EXPECT_FALSE(isLoaded("libskf_missing_app.so")) << "call " << i;
  }
  g_env->removeUsbDevice("1-8");
  // A normal key still binds after the refusal.
  addKey("K1");
  EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
}

TEST_F(Midvale, ExportsAreSerialised) {
  addKey("K1");
  // Atomic because all four threads may count failures at the same time; 4 threads times 25 rounds
  // run 100 pairs of calls.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        char name[512] = {};
        // A wrong count, a failed enumeration or a wrong name each count as one bad round.
        if (ZVCtrl_GetUserKeyNum() != 1u || ZVCtrl_EnumDevice(name) != 0u || std::strcmp(name, "K1") != 0) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// While one thread's export holds the key (the probe keeps its call inside),
// the exports of other threads, whether they answer a status, a count or a
// buffer, do not reach the key before it is released. Without the export
// lock they would be inside within moments; the test gives them two seconds.
TEST_F(Midvale, ExportsOfSeveralThreadsNeverMeetAtTheKey) {
  // This device selects libskf_probe.so, whose entry points the test steers below.
  ASSERT_TRUE(g_env->addUsbDevice("1-9", 0x565a, 0x53fe, "PROBE"));
  char name[ZVCTRL_DEVICE_NAME_SIZE] = {};
  ASSERT_EQ(ZVCtrl_EnumDevice(name), 0u);  // binds the probe
  ASSERT_STREQ(name, "PROBE");
  auto arm = softskfSymbol<void (*)()>("libskf_probe.so", "SkfProbe_Arm");
  auto await = softskfSymbol<int (*)(int, int)>("libskf_probe.so", "SkfProbe_Await");
  auto release = softskfSymbol<void (*)()>("libskf_probe.so", "SkfProbe_Release");
  auto most = softskfSymbol<int (*)()>("libskf_probe.so", "SkfProbe_Most");
  ASSERT_TRUE(arm && await && release && most);

  arm();
  std::thread holder([] { EXPECT_EQ(ZVCtrl_GetUserKeyNum(), 1u); });
  // Stored so that the second wait is skipped if the holder never arrived; otherwise the test
  // would spend two more seconds and report a misleading failure.
  const bool held = await(0, 10000);
  EXPECT_TRUE(held) << "the first export never reached the key";
  const struct {
    const char* what;
    bool (*call)();
  } others[] = {
      {"ZVCtrl_GetUserKeyNum", [] { return ZVCtrl_GetUserKeyNum() == 1u; }},
      {"ZVCtrl_IsPresent", [] { return ZVCtrl_IsPresent() == 1u; }},
      {"ZVCtrl_EnumDevice",
       [] {
         char n[ZVCTRL_DEVICE_NAME_SIZE] = {};
         return ZVCtrl_EnumDevice(n) == 0u && std::strcmp(n, "PROBE") == 0;
       }},
      {"ZVCtrl_GetKeySerialNumber",
       [] {
         char serial[ZVCTRL_KEY_SERIAL_SIZE] = {};
         return ZVCtrl_GetKeySerialNumber(serial) == 0u && std::strcmp(serial, "SN-PROBE") == 0;
       }},
      {"ZVCtrl_GetKeyInfo",
       [] {
         char out[ZVCTRL_KEY_INFO_SIZE] = {};
         uint32_t len = 0;
         return ZVCtrl_GetKeyInfo("PROBE", 1, out, &len) == 0u && std::strcmp(out, "SN-PROBE") == 0;
       }},
  };
  std::vector<std::thread> threads;
  // Each thread captures its element of others by reference, which stays valid until the joins
  // below.
  for (const auto& o : others) threads.emplace_back([&o] { EXPECT_TRUE(o.call()) << o.what; });
  if (held) {
    // If this wait is satisfied, a second call reached the key while the holder was still inside.
    EXPECT_FALSE(await(1, 2000)) << "an export reached the key while another thread's held it";
  }
  // Must come before the joins: the holder stays inside the key until release, so joining first
  // would wait forever.
  release();
  holder.join();
  for (auto& t : threads) t.join();
  // Checked only after every thread has joined, so all calls have finished before the probe's
  // figure is read.
  EXPECT_EQ(most(), 1);
  // Removed so that later tests do not find the probe device.
  g_env->removeUsbDevice("1-9");
}

}  // namespace
