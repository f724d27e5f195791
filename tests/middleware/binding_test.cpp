// Key-type selection and library binding, from the ini file to the slot
// that becomes current. Each test starts from a fresh binding state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "DemlonSkf.h"
#include "DemlonSkfInit.h"
#include "MidLog.h"
#include "ZVContainerFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"
#include "midvale_env.h"

namespace {

using midtest::binDir;
using midtest::MidEnv;

// Key types and the current binding are global. Resetting them in SetUp and TearDown keeps slots
// from one test out of the next. keys_ records each added key so that TearDown removes it.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override { zvskf::ResetKeyTypes(); }
  void TearDown() override {
    zvskf::ResetKeyTypes();
    for (const auto& k : keys_) env_.removeKey(k);
  }
  void addKey(const std::string& name, uint32_t type, const std::string& serial = "") {
    env_.addKey(name, type, "APP1", serial);
    keys_.push_back(name);
  }
  // An empty string when no slot is current, so comparisons fail cleanly instead of dereferencing
  // null.
  std::string boundPath() const {
    CDemlonSkf* skf = zvskf::CurrentSkf();
    return skf ? skf->libraryPath() : "";
  }
  MidEnv env_;
  std::vector<std::string> keys_;
};

TEST_F(Binding, IniValuesAreBoundedAndRelativePathsBelongToTheIniFolder) {
  // Sixteen characters make entry 2 unusable, just as the 261-character path does for entry 3 and
  // the missing path does for entry 4.
  std::string longPid(16, 'p');
  env_.writeIni("[global]\ntotal = 9\n"
                "[keyinfo1]\npath = libsoftskf.so\npid = pid_5301\nvid = *\n"
                "[keyinfo2]\npath = /x/lib.so\npid = " + longPid + "\nvid = *\n"
                "[keyinfo3]\npath = /" + std::string(260, 'a') + "\npid = p\nvid = *\n"
                "[keyinfo4]\npid = p\nvid = *\n"
                "[keyinfo5]\npath = /x/five.so\npid = p\nvid = *\n");
  zvskf::LoadInit();
  ASSERT_EQ(zvskf::KeyTypeCount(), 4u);  // four slots: the fifth section is not read
  const zvskf::KeyInfoEntry* e = zvskf::KeyTypeEntry(0);
  EXPECT_TRUE(e->usable);
  // A relative path is stored already joined to the ini's folder.
  EXPECT_EQ(std::string(e->path), env_.iniDir() + "/libsoftskf.so");
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(zvskf::KeyTypeEntry(i)->usable) << i;  // too long, too long, missing
    // Each slot keeps its 1-based section number, even when unusable: slot 1 holds keyinfo2.
    EXPECT_EQ(zvskf::KeyTypeEntry(i)->index, i + 1);
  }
  // The relative path binds the library in the ini's folder, whatever the
  // working directory.
  ASSERT_EQ(::symlink((binDir() + "/libsoftskf.so").c_str(), (env_.iniDir() + "/libsoftskf.so").c_str()), 0);
  addKey("K1", 1);
  // 0 means a plugged key matched a usable slot and its library loaded.
  EXPECT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  EXPECT_EQ(boundPath(), env_.iniDir() + "/libsoftskf.so");
}

TEST_F(Binding, WithoutAnIniTheSoftwareKeyBesideTheMiddlewareIsTheDefault) {
  EXPECT_EQ(ZVLoadSKFByKeyInfo(), 0xFFFFFFFFu);  // no device of the maker yet
  // With no ini, a single default entry is built, whose vid is the wildcard text.
  ASSERT_EQ(zvskf::KeyTypeCount(), 1u);
  EXPECT_STREQ(zvskf::KeyTypeEntry(0)->vid, "*");
  addKey("K1", 1);
  EXPECT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  // The default library is the one in binDir, beside the middleware.
  EXPECT_EQ(boundPath(), binDir() + "/libsoftskf.so");
}

TEST_F(Binding, IniInTheProgramFolderComesBeforeTheMachineFolder) {
  // A program folder next to the ini folder. It is created empty first so that the lookup has to
  // fall back.
  std::string prog = env_.iniDir() + "/../prog";
  ASSERT_EQ(std::system(("mkdir -p '" + prog + "'").c_str()), 0);
  // With no ini in the program folder, the path points into the ini folder.
  EXPECT_EQ(zvskf::IniFilePath(prog), env_.iniDir() + "/zvukey60006.ini");
  midtest::writeFile(prog + "/zvukey60006.ini", "[global]\ntotal = 0\n");
  // Once the program folder holds the file, that file is chosen.
  EXPECT_EQ(zvskf::IniFilePath(prog), prog + "/zvukey60006.ini");
}

TEST_F(Binding, SlotsAreReusedAndTheSlotDecidesNotOnlyThePid) {
  // Both types match the same product text; the serial in the device path
  // tells them apart, so a change of key must change the slot even though
  // the pid text stays the same.
  env_.writeIni("[global]\ntotal = 2\n"
                "[keyinfo1]\npath = " + binDir() + "/libsoftskf.so\npid = pid_530\nvid = sn-a\n"
                "[keyinfo2]\npath = " + binDir() + "/libsoftskf2.so\npid = pid_530\nvid = *\n");
  // Serial SN-A against vid sn-a: binding slot 0 here shows the serial match ignores case.
  addKey("A", 1, "SN-A");
  ASSERT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  CDemlonSkf* first = zvskf::CurrentSkf();
  // The entry point's address is kept to prove later that slot 0's library was not loaded again.
  auto firstEnum = first->entries().SKF_EnumDev;
  EXPECT_EQ(boundPath(), binDir() + "/libsoftskf.so");

  // A is unplugged and B is plugged. B's serial does not match sn-a, so only keyinfo2's wildcard
  // fits it.
  env_.plug("A", false);
  addKey("B", 2, "SN-B");
  ASSERT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  EXPECT_EQ(boundPath(), binDir() + "/libsoftskf2.so");
  // The switch produced a different slot object, not a reload of the first.
  EXPECT_NE(zvskf::CurrentSkf(), first);

  env_.plug("B", false);
  env_.plug("A", true);
  ASSERT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  EXPECT_EQ(zvskf::CurrentSkf(), first);  // slot 0 again, without reloading
  EXPECT_EQ(first->entries().SKF_EnumDev, firstEnum);
  // A repeated call with the same key plugged also returns 0.
  EXPECT_EQ(ZVLoadSKFByKeyInfo(), 0u);
}

TEST_F(Binding, LoaderRefusals) {
  CDemlonSkf slot;
  // Null, empty and over-long paths are refused with 87 before any open. A missing file gets 126.
  // The library that opens but is rejected gets 87 again.
  EXPECT_EQ(slot.SKF_LoadLibrary(nullptr), 87u);
  EXPECT_EQ(slot.SKF_LoadLibrary(""), 87u);
  EXPECT_EQ(slot.SKF_LoadLibrary(("/" + std::string(127, 'a')).c_str()), 87u);  // 128 characters
  EXPECT_EQ(slot.SKF_LoadLibrary("/nonexistent/libskf.so"), 126u);
  EXPECT_EQ(slot.SKF_LoadLibrary((binDir() + "/libskf_missing_app.so").c_str()), 87u);
  EXPECT_FALSE(slot.usable());
  EXPECT_EQ(slot.Unload(), 126u);  // refused libraries are not kept
  // After all those refusals, the same slot object can still load and unload normally.
  EXPECT_EQ(slot.SKF_LoadLibrary((binDir() + "/libsoftskf.so").c_str()), 0u);
  EXPECT_TRUE(slot.usable());
  EXPECT_EQ(slot.Unload(), 0u);
}

// The key-type ini and the settings that find it choose code to load: they
// count only from files of this user or root that group and others may not
// write, else the default key type is used; a library they name must be such
// too (and its folder), else it is not loaded. Each refusal is logged.
TEST_F(Binding, KeyTypesAndLibrariesOnlyFromFilesNobodyElseMayChange) {
  // Handing files to another uid needs chown, which only root may do. Without root, those cases
  // are skipped in both loops below.
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("cases of files of another user skipped: making them needs root\n");
  env_.setLogging(true);
  const std::string chosen = env_.iniDir() + "/libsoftskf.so", dflt = binDir() + "/libsoftskf.so";
  // The ini-folder path is a symlink to the default library, so the two outcomes differ only in
  // the path string that boundPath reports.
  ASSERT_EQ(::symlink(dflt.c_str(), chosen.c_str()), 0);
  addKey("K1", 1);
  // An ini of another name, chosen by its full path.
  const std::string named = "103=" + env_.iniDir() + "/other.ini";
  midtest::writeFile(env_.iniDir() + "/other.ini",
                     "[global]\ntotal = 1\n[keyinfo1]\npath = libsoftskf.so\npid = pid_5301\nvid = *\n");
  struct Case {
    const char* what;
    mode_t iniMode, settingsMode;
    int iniOwner, settingsOwner;  // -1: ours
    // A reference, compared by address further down to decide whether a refusal must appear in the
    // log.
    const std::string& bound;
    std::vector<std::string> settings = {};
  } const cases[] = {
      {"ours, readable by all", 0644, 0644, -1, -1, chosen},
      {"ini writable by the group", 0620, 0600, -1, -1, dflt},
      {"ini writable by all", 0666, 0600, -1, -1, dflt},
      {"ini of another user", 0644, 0600, 65534, -1, dflt},
      {"ini_dir from a settings file writable by all", 0644, 0666, -1, -1, dflt},
      {"ini_dir from a settings file of another user", 0644, 0644, -1, 65534, dflt},
      {"ini name from a settings file writable by the group", 0644, 0620, -1, -1, dflt, {named}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && (c.iniOwner >= 0 || c.settingsOwner >= 0)) continue;
    zvskf::ResetKeyTypes();
    // The settings file is written with the case's mode and owner before the ini, so both are in
    // place when ZVLoadSKFByKeyInfo runs.
    env_.setMidSettings(c.settings, c.settingsMode, c.settingsOwner);
    env_.writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = libsoftskf.so\npid = pid_5301\nvid = *\n");
    // The mode is applied after every write, so the loader sees the case's mode and not whatever
    // the write left.
    ASSERT_EQ(::chmod(env_.iniPath().c_str(), c.iniMode), 0);
    if (c.iniOwner >= 0) {
      ASSERT_EQ(::chown(env_.iniPath().c_str(), static_cast<uid_t>(c.iniOwner), gid_t(-1)), 0);
    }
    // A refused ini still returns 0: loading falls back to the default entry and binds dflt.
    EXPECT_EQ(ZVLoadSKFByKeyInfo(), 0u);
    EXPECT_EQ(boundPath(), c.bound);
    const std::string log = env_.readLog();
    // Either message counts as the logged refusal.
    const bool logged = log.find("not taken") != std::string::npos || log.find("ini refused") != std::string::npos;
    // A refusal must be logged exactly when the binding fell back to the default, and never
    // otherwise.
    EXPECT_EQ(logged, &c.bound == &dflt);
    // The log is emptied so the next case's check sees only its own messages.
    midtest::writeFile(env_.iniDir() + "/../log/Midvale.log", "");
  }

  // A library of the wrong owner or mode, or in a folder others may write.
  env_.setMidSettings({});
  const std::string dir = env_.iniDir() + "/libs";
  struct Lib {
    const char* what;
    mode_t mode, folderMode;
    int owner;
  } const libs[] = {
      {"library writable by all", 0777, 0755, -1},
      {"library writable by the group", 0775, 0755, -1},
      {"library of another user", 0755, 0755, 65534},
      {"folder writable by all", 0755, 0777, -1},
  };
  for (const Lib& l : libs) {
    SCOPED_TRACE(l.what);
    if (!root && l.owner >= 0) continue;
    zvskf::ResetKeyTypes();
    // The folder is rebuilt for each case so that the previous case's modes and owner do not carry
    // over.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir '" + dir + "' && cp '" + dflt + "' '" + dir + "/libskf.so'").c_str()), 0);
    ASSERT_EQ(::chmod((dir + "/libskf.so").c_str(), l.mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), l.folderMode), 0);
    if (l.owner >= 0) {
      ASSERT_EQ(::chown((dir + "/libskf.so").c_str(), static_cast<uid_t>(l.owner), gid_t(-1)), 0);
    }
    env_.writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = libs/libskf.so\npid = pid_5301\nvid = *\n");
    // Unlike a refused ini, a refused library gives 126 and leaves nothing bound.
    EXPECT_EQ(ZVLoadSKFByKeyInfo(), 126u);
    EXPECT_EQ(zvskf::CurrentSkf(), nullptr);
    EXPECT_NE(env_.readLog().find("refusing to load " + dir + "/libskf.so"), std::string::npos) << env_.readLog();
  }
}

TEST_F(Binding, ACurrentBindingSurvivesAFailedLoad) {
  env_.writeIni("[global]\ntotal = 2\n"
                "[keyinfo1]\npath = " + binDir() + "/libsoftskf.so\npid = pid_5301\nvid = *\n"
                "[keyinfo2]\npath = /nonexistent/libskf.so\npid = pid_5302\nvid = *\n");
  addKey("K1", 1);
  ASSERT_EQ(ZVLoadSKFByKeyInfo(), 0u);
  CDemlonSkf* bound = zvskf::CurrentSkf();
  env_.plug("K1", false);
  // K2 matches only keyinfo2, whose library does not exist.
  addKey("K2", 2);
  // The failed load returns 126 but keeps the earlier slot current instead of clearing it.
  EXPECT_EQ(ZVLoadSKFByKeyInfo(), 126u);
  EXPECT_EQ(zvskf::CurrentSkf(), bound);
}

// The wrappers name PINs and keys in the log but never show them.
TEST_F(Binding, WrappersNeverLogPins) {
  std::string logDir = env_.iniDir() + "/../log";
  ASSERT_EQ(std::system(("mkdir -p '" + logDir + "'").c_str()), 0);
  // An empty log configuration is placed in the log folder beside the log it checks.
  midtest::writeFile(logDir + "/ZVCorvantLog.cfg", "");
  // The settings file named by ZV_SETTINGS is saved here, extended with log_dir, and written back
  // unchanged once the calls are done.
  const char* zv = std::getenv("ZV_SETTINGS");
  std::string old;
  {
    std::ifstream f(zv);
    std::stringstream ss;
    ss << f.rdbuf();
    old = ss.str();
  }
  midtest::writeFile(zv, old + "log_dir=" + logDir + "\n");
  addKey("K1", 1);
  EXPECT_EQ(ZVSecMiddlewarePubFunc_CreateApplication("LOGAPP", "AdminSecret77", "UserSecret55"), 0u);
  SkfSession s;
  ASSERT_EQ(ZVSecMiddlewarePubFunc_OpenApp("K1", "LOGAPP", s), 0u);
  uint32_t retry = 0;
  // A wrong PIN is tried first, so a failed verification must hide its PIN as well.
  EXPECT_NE(ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), "WrongSecret33", &retry), 0u);
  // Data to be encrypted and file contents: logged by their length only.
  const std::string plain = "PLAINFORSM4BLOCK", content = "FILECONTENTSECRET77";
  ASSERT_EQ(ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), "UserSecret55", &retry), 0u);
  // 19 bytes, which the log must show only as "pbData[in] length:[19]".
  const ULONG size = static_cast<ULONG>(content.size());
  ASSERT_EQ(s.skf->SKF_CreateFile(s.app.get(), "memo", size, 0xFF, 0xFF), 0u);
  EXPECT_EQ(s.skf->SKF_WriteFile(s.app.get(), "memo", 0, reinterpret_cast<const BYTE*>(content.data()), size), 0u);
  BYTE back[64] = {};
  ULONG backLen = sizeof back;
  EXPECT_EQ(s.skf->SKF_ReadFile(s.app.get(), "memo", 0, size, back, &backLen), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLen), content);
  BYTE key[16] = {1, 2, 3};
  HANDLE hKey = nullptr;
  ASSERT_EQ(s.skf->SKF_SetSymmKey(s.dev.get(), key, SGD_SM4_ECB, &hKey), 0u);
  BLOCKCIPHERPARAM param{};
  BYTE cipher[64];
  // The first pass encrypts in one call, the second through the update path, each after its own
  // init, so both paths are checked for logging the data.
  for (int update = 0; update < 2; ++update) {
    ASSERT_EQ(s.skf->SKF_EncryptInit(hKey, param), 0u);
    ULONG cipherLen = sizeof cipher;
    const BYTE* in = reinterpret_cast<const BYTE*>(plain.data());
    EXPECT_EQ(update ? s.skf->SKF_EncryptUpdate(hKey, in, 16, cipher, &cipherLen)
                     : s.skf->SKF_Encrypt(hKey, in, 16, cipher, &cipherLen),
              0u);
  }
  s.skf->SKF_CloseHandle(hKey);
  // The session is closed before the settings are restored and the log is read.
  s.close();
  midtest::writeFile(zv, old);

  std::ifstream f(logDir + "/Midvale.log");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string log = ss.str();
  EXPECT_NE(log.find("CDemlonSkf::SKF_VerifyPIN"), std::string::npos);
  EXPECT_NE(log.find("szAppName = LOGAPP[in]"), std::string::npos);
  EXPECT_NE(log.find("pbData[in] length:[19]"), std::string::npos);
  for (const std::string secret : {"AdminSecret77", "UserSecret55", "WrongSecret33", "PLAINFORSM4BLOCK",
                                   "FILECONTENTSECRET77"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The hex form is searched as well, so a hex dump of a secret also fails the test.
    EXPECT_EQ(log.find(HexOf(secret.data(), secret.size())), std::string::npos) << secret;
  }
}

}  // namespace
