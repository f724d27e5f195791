/*
 * Tests configuration values stored as text enciphered with AES-128-ECB and PKCS#7 padding and
 * then base64, in INI-style files whose section is the key's first two characters, as "20ab" goes
 * under "[20]". Keys starting with "10" go to a language file picked from LC_ALL or LANG, others
 * to the main file in the user folder, with the machine folder serving when the user file is
 * missing. The cipher key is a built-in one unless an owner-only settings file names a 16-byte
 * key. Further tests cover argument checks, the rewrite of a hand-edited file, Windows-style
 * lookup rules, and files written by several processes or by two users.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LinkryCipher.h"
#include "LinkryConfig.h"
#include "LinkryIni.h"
#include "zvencode.h"
#include "test_env.h"
#include "zvtest/child.h"

using namespace linkry;
using namespace linkry_test;

namespace {

// The key the library is expected to use when no settings key is accepted; the tests compare its
// output against OpenSSL's.
constexpr char kBuiltInKey[] = "Qm7rTz2kWp9xLb4N";

// What OpenSSL makes of value under key: AES-128-ECB, PKCS#7 padding, base64.
std::string ecbText(const std::string& key, const std::string& value) {
  // Enciphers with OpenSSL directly, as a reference independent of the library; PKCS#7 adds 1 to
  // 16 bytes, hence 16 bytes of room.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(value.size() + 16);
  int n1 = 0, n2 = 0;
  if (!ctx || key.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                         nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, reinterpret_cast<const uint8_t*>(value.data()),
                        int(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    return "<cipher failed>";
  return zvencode::base64(out.data(), size_t(n1 + n2));
}

class ConfigTest : public ::testing::Test {
 protected:
  // Each test starts with an empty main file, since a write to a missing file fails, and with a
  // locale that selects the English language file.
  void SetUp() override {
    cfg = env.user / "PQCFG60006.dat";
    writeFile(cfg, "");
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  std::string getString(const char* key, const char* def = "dflt", uint32_t* rc = nullptr, const char* file = nullptr) {
    char buf[300];
    std::memset(buf, 0x5A, sizeof buf);
    int len = -1;
    uint32_t r = getConfigValueString(key, buf, &len, def, file);
    if (rc) *rc = r;
    else
      EXPECT_EQ(r, 0u) << key;
    return len < 0 ? "<none>" : std::string(buf, size_t(len));
  }
  TempEnv env;
  fs::path cfg;
};

TEST_F(ConfigTest, IntegerIsStoredAsEncipheredHexText) {
  ASSERT_EQ(setConfigValueInt("20ab", 255, nullptr), 0u);
  // The file is written back with a leading space on each line, and 255 is stored enciphered as
  // the hex text "ff".
  EXPECT_EQ(readFile(cfg), " [20]\n 20ab=aHS4kWHeL+ybZ13jZ6Q5sQ==\n");
  int v = 0;
  ASSERT_EQ(getConfigValueInt("20ab", &v, 7, nullptr), 0u);
  EXPECT_EQ(v, 255);
  ASSERT_EQ(setConfigValueInt("20ab", -1, nullptr), 0u);
  ASSERT_EQ(getConfigValueInt("20ab", &v, 7, nullptr), 0u);
  EXPECT_EQ(v, -1);
  // A key absent from the file gives the default.
  ASSERT_EQ(getConfigValueInt("20zz", &v, 0x1234, nullptr), 0u);
  EXPECT_EQ(v, 0x1234);
}

TEST_F(ConfigTest, StringLengthsAndTheStorageLimit) {
  struct Case {
    size_t len;
    size_t textLen;  // base64 characters stored
  } cases[] = {{1, 24}, {15, 24}, {16, 44}, {100, 152}, {191, 256}};
  for (const auto& c : cases) {
    std::string value(c.len, '\0');
    // At i = 73 the byte is 73*7+1 = 512, a zero, so the longer values hold a zero byte and must
    // be handled by length, not as C strings.
    for (size_t i = 0; i < c.len; ++i) value[i] = char(i * 7 + 1);
    ASSERT_EQ(setConfigValueString("30val", value.data(), int(value.size()), nullptr), 0u) << c.len;
    std::string stored;
    ASSERT_TRUE(profileRead(cfg, "30", "30val", stored, kProfileBuffer));
    EXPECT_EQ(stored.size(), c.textLen) << c.len;
    EXPECT_EQ(getString("30val"), value) << c.len;
  }
  // 192 bytes would need 260 characters: refused, the 191-byte value stays.
  std::string big(192, 'x');
  // The refused write leaves the stored 191-byte value in place.
  EXPECT_EQ(setConfigValueString("30val", big.data(), 192, nullptr), 87u);
  EXPECT_EQ(getString("30val").size(), 191u);
}

TEST_F(ConfigTest, BadArguments) {
  char buf[16];
  int len = 0;
  std::string longPath(261, 'p');
  EXPECT_EQ(getConfigValueString(nullptr, buf, &len, "", nullptr), 87u);
  EXPECT_EQ(getConfigValueString("", buf, &len, "", nullptr), 87u);
  EXPECT_EQ(getConfigValueString("20a", buf, &len, nullptr, nullptr), 87u);
  EXPECT_EQ(getConfigValueString("20a", buf, &len, "", longPath.c_str()), 87u);
  EXPECT_EQ(getConfigValueInt("20a", nullptr, 0, nullptr), 87u);
  EXPECT_EQ(setConfigValueString("20a", "x", 0, nullptr), 87u);
  EXPECT_EQ(setConfigValueString("20a", "x", -3, nullptr), 87u);
  EXPECT_EQ(setConfigValueString("20a", nullptr, 1, nullptr), 87u);
  EXPECT_EQ(setConfigValueString("20a", "x", 1, longPath.c_str()), 87u);
  EXPECT_EQ(setConfigValueInt(nullptr, 1, nullptr), 87u);
  // Keys that would not read back as written.
  for (const char* key : {"20a=b", "20a\nx=1", ";20", "[20", " 20a"})
    EXPECT_EQ(setConfigValueString(key, "x", 1, nullptr), 87u) << key;
  // None of the refused calls wrote anything to the file.
  EXPECT_EQ(readFile(cfg), "");
}

TEST_F(ConfigTest, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(getString("20none", "fallback"), "fallback");
  fs::remove(cfg);
  EXPECT_EQ(getString("20none", "fallback"), "fallback");
  // A write to a missing file fails and creates nothing.
  EXPECT_EQ(setConfigValueInt("20none", 1, nullptr), 2u);
  EXPECT_FALSE(fs::exists(cfg));
  EXPECT_FALSE(fs::exists(env.machine / "PQCFG60006.dat"));
  std::string other = (env.root / "other.dat").string();
  EXPECT_EQ(setConfigValueInt("20none", 1, other.c_str()), 2u);
  EXPECT_EQ(getString("20none", "d2", nullptr, other.c_str()), "d2");
}

TEST_F(ConfigTest, ValuesThatDoNotDecipherAreErrors) {
  // "AAAA" decodes to 3 bytes, not a whole block; badPad is one 16-byte block that was never
  // enciphered, so its padding is expected not to check.
  std::string badPad = zvencode::base64(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  writeFile(cfg, "[20]\n20short=AAAA\n20pad=" + badPad + "\n20empty=\n");
  uint32_t rc = 0;
  // Both give an error and an empty result, not the default; an empty value gives the default.
  EXPECT_EQ(getString("20short", "d", &rc), "");
  EXPECT_EQ(rc, 13u);
  EXPECT_EQ(getString("20pad", "d", &rc), "");
  EXPECT_EQ(rc, 13u);
  EXPECT_EQ(getString("20empty", "d"), "d");
  int v = 5;
  // A failed integer read leaves the output untouched.
  EXPECT_EQ(getConfigValueInt("20pad", &v, 9, nullptr), 13u);
  EXPECT_EQ(v, 5);
}

TEST_F(ConfigTest, IntegerReadRefusesOverlongText) {
  // 40 hex digits cannot be an int and are refused; 7 digits fit and read as 0xfffffff.
  std::string text(40, 'f');
  ASSERT_EQ(setConfigValueString("20long", text.data(), int(text.size()), nullptr), 0u);
  int v = 5;
  EXPECT_EQ(getConfigValueInt("20long", &v, 9, nullptr), 13u);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(setConfigValueString("20long", "fffffff", 7, nullptr), 0u);
  EXPECT_EQ(getConfigValueInt("20long", &v, 9, nullptr), 0u);
  EXPECT_EQ(v, 0xfffffff);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  ASSERT_EQ(setConfigValueString("2aKey", "one", 3, nullptr), 0u);
  // The second write replaces the first value, since keys match whatever their case.
  ASSERT_EQ(setConfigValueString("2AKEY", "two", 3, nullptr), 0u);
  EXPECT_EQ(getString("2akey"), "two");
  IniModel m;
  m.parse(readFile(cfg));
  // Only two records remain, and the key keeps the spelling of its first write.
  ASSERT_EQ(m.records().size(), 2u);
  EXPECT_EQ(m.records()[1].key, "2aKey");
}

TEST_F(ConfigTest, LanguageKeysGoToTheLanguageFile) {
  for (const char* f : {"PQCN60006.dat", "PQEN60006.dat"}) writeFile(env.user / f, "");
  struct Case {
    const char* lang;
    const char* key;
    const char* file;
  } cases[] = {
      {"zh_CN.UTF-8", "10title", "PQCN60006.dat"}, {"zh_CN", "10name", "PQCN60006.dat"},
      {"en_US.UTF-8", "10title", "PQEN60006.dat"}, {"zh_TW.UTF-8", "10title", "PQEN60006.dat"},
      {"C", "10title", "PQEN60006.dat"},           {"zh_CN.UTF-8", "20title", "PQCFG60006.dat"},
      {"zh_CN.UTF-8", "1", "PQCFG60006.dat"},
  };
  for (const auto& c : cases) {
    ::setenv("LANG", c.lang, 1);
    std::string path;
    ASSERT_EQ(configFilePath(c.key, false, path), 0u);
    EXPECT_EQ(path, (env.user / c.file).string()) << c.lang << " " << c.key;
  }
  ::setenv("LANG", "zh_CN.GBK", 1);
  ::setenv("LC_ALL", "en_GB.UTF-8", 1);
  ASSERT_EQ(setConfigValueString("10hello", "hi", 2, nullptr), 0u);
  EXPECT_NE(readFile(env.user / "PQEN60006.dat").find("10hello="), std::string::npos);
  EXPECT_EQ(readFile(env.user / "PQCN60006.dat"), "");
}

TEST_F(ConfigTest, MachineFolderServesWhenTheUserFileIsMissing) {
  fs::remove(cfg);
  fs::path machineCfg = env.machine / "PQCFG60006.dat";
  writeFile(machineCfg, "");
  // With no user file the write lands in the machine file and the read comes from it; once a user
  // file exists again it wins and the key gives the default.
  ASSERT_EQ(setConfigValueString("20m", "machine", 7, nullptr), 0u);
  EXPECT_EQ(getString("20m"), "machine");
  EXPECT_FALSE(fs::exists(cfg));
  writeFile(cfg, "");
  EXPECT_EQ(getString("20m"), "dflt");
}

TEST_F(ConfigTest, StoredTextIsAesEcbWithPkcs7BothWays) {
  // The lengths cover one byte, both sides of each block boundary and the 191-byte maximum.
  for (size_t n : {1u, 15u, 16u, 17u, 100u, 191u}) {
    std::string value(n, '\0');
    for (size_t i = 0; i < n; ++i) value[i] = char(i * 11 + 3);
    const std::string expected = ecbText(kBuiltInKey, value);
    ASSERT_EQ(setConfigValueString("30kat", value.data(), int(n), nullptr), 0u) << n;
    std::string stored;
    ASSERT_TRUE(profileRead(cfg, "30", "30kat", stored, kProfileBuffer));
    EXPECT_EQ(stored, expected) << n;
    // A text written by another program reads back as the value.
    writeFile(cfg, "[30]\n30other=" + expected + "\n");
    EXPECT_EQ(getString("30other"), value) << n;
  }
}

// The settings file is linkry.conf in the test root; its key is used only when others may neither
// read nor write it and, as checked under root, when it is not owned by another user.
TEST_F(ConfigTest, CipherKeyComesFromAnOwnerOnlySetting) {
  ASSERT_EQ(setConfigValueInt("20k", 255, nullptr), 0u);
  const std::string line = "config_key=0123456789abcdef\n";
  int v = 0;
  // Files that others may read or write, or that another user owns: the
  // built-in key is still used.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    env.writeSettings(line, mode);
    v = 0;
    ASSERT_EQ(getConfigValueInt("20k", &v, 0, nullptr), 0u) << std::oct << mode;
    // Reading back 255, stored with the built-in key, shows that key was still used.
    EXPECT_EQ(v, 255) << std::oct << mode;
  }
  env.writeSettings(line, 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((env.root / "linkry.conf").c_str(), 65534, 65534), 0);
    v = 0;
    ASSERT_EQ(getConfigValueInt("20k", &v, 0, nullptr), 0u) << "owned by another user";
    EXPECT_EQ(v, 255) << "owned by another user";
    env.writeSettings(line, 0600);
  }
  // Once the settings key is accepted, the value enciphered with the built-in key no longer
  // deciphers.
  EXPECT_EQ(getConfigValueInt("20k", &v, 0, nullptr), 13u);
  ASSERT_EQ(setConfigValueInt("20k", 255, nullptr), 0u);
  std::string stored;
  ASSERT_TRUE(profileRead(cfg, "20", "20k", stored, kProfileBuffer));
  EXPECT_EQ(stored, ecbText("0123456789abcdef", "ff"));
  ASSERT_EQ(getConfigValueInt("20k", &v, 0, nullptr), 0u);
  EXPECT_EQ(v, 255);
  // A key of any length but 16 is refused, never cut or filled.
  for (const char* key : {"short", "0123456789abcde", "0123456789abcdef0", "0123456789abcdef0123456789abcdef"}) {
    env.writeSettings(std::string("config_key=") + key + "\n", 0600);
    EXPECT_EQ(setConfigValueInt("20k", 1, nullptr), 1610u) << key;
    EXPECT_EQ(getConfigValueInt("20k", &v, 0, nullptr), 1610u) << key;
  }
}

TEST_F(ConfigTest, RewriteFollowsTheIniModel) {
  // The file holds comments, a blank line, a CR-LF line, padded spaces, a duplicate key, a line
  // without '=', an empty key and a second [20] section.
  writeFile(cfg,
            "# comment\n[20]\r\n  20a = x1  \n\n; note\n[30]\n30a=y\n30a=dup\njunk line\n=novalue\n"
            "[20]\n20b=z\n");
  ASSERT_EQ(setConfigValueString("20new", "v", 1, nullptr), 0u);
  std::string stored;
  ASSERT_TRUE(profileRead(cfg, "20", "20new", stored, kProfileBuffer));
  // The rewrite drops comments, blank, junk, empty-key and duplicate lines, trims spaces, puts the
  // new key first in the first [20] section and keeps the second [20] apart.
  EXPECT_EQ(readFile(cfg), " [20]\n 20new=" + stored + "\n 20a=x1\n [30]\n 30a=y\n [20]\n 20b=z\n");
  ASSERT_EQ(setConfigValueString("40x", "v", 1, nullptr), 0u);
  // A new section is added at the end of the file.
  EXPECT_NE(readFile(cfg).find(" [20]\n 20b=z\n [40]\n 40x="), std::string::npos);
}

TEST_F(ConfigTest, SectionsWithABracketReadBackAsWritten) {
  // The section is "2]": its header "[2]]" is read up to its last "]" by the
  // reader and the writer alike.
  ASSERT_EQ(setConfigValueString("2]a", "one", 3, nullptr), 0u);
  ASSERT_EQ(setConfigValueString("2]b", "two", 3, nullptr), 0u);
  EXPECT_EQ(getString("2]a"), "one");
  EXPECT_EQ(getString("2]b"), "two");
  std::string text = readFile(cfg);
  // The first and last match are at the same place, so the header appears once: the second write
  // found the section.
  EXPECT_EQ(text.find("[2]]"), text.rfind("[2]]"));  // one section
}

constexpr uid_t kOtherUser = 65534;

// Runs fn in a child process as the unprivileged user 65534: fn's result,
// 100 when the child could not become that user, -1 when it did not end.
int asOtherUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups are dropped first and the group is set before the user, since once the
    // user is no longer root the group can no longer change.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(fn());
  }
  return pid < 0 ? -1 : zvtest::reapChild(pid);
}

TEST_F(ConfigTest, AUsersFileKeepsItsOwnerAndModeWhoeverWrites) {
  // The test needs root, since the child must become user 65534 and the file is chowned.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  // The user's file lies in a folder only root may write.
  fs::permissions(env.root, fs::perms(0755));
  fs::permissions(env.user, fs::perms(0755));
  ASSERT_EQ(::chown(cfg.c_str(), kOtherUser, kOtherUser), 0);
  auto ownerAndMode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(cfg.c_str(), &st), 0);
    char text[64];
    // The mask 07777 keeps the setuid, setgid and sticky bits, so any change to them shows too.
    std::snprintf(text, sizeof text, "%u:%u %04o", unsigned(st.st_uid), unsigned(st.st_gid), unsigned(st.st_mode & 07777));
    return std::string(text);
  };
  const std::string theUsers = "65534:65534 0600";
  ASSERT_EQ(ownerAndMode(), theUsers);

  ASSERT_EQ(setConfigValueString("20a", "one", 3, nullptr), 0u);  // root writes
  EXPECT_EQ(ownerAndMode(), theUsers);
  // The user still reads the value, and writes the file although the folder is not theirs.
  EXPECT_EQ(asOtherUser([] {
              char buf[16];
              int len = 0;
              if (getConfigValueString("20a", buf, &len, "dflt", nullptr) != 0 || std::string(buf, size_t(len)) != "one")
                return 1;
              return setConfigValueString("20b", "two", 3, nullptr) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ownerAndMode(), theUsers);
  EXPECT_EQ(getString("20a"), "one");
  EXPECT_EQ(getString("20b"), "two");
  // Another mode is kept as well.
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  ASSERT_EQ(setConfigValueInt("20c", 3, nullptr), 0u);
  EXPECT_EQ(ownerAndMode(), "65534:65534 0640");
  // The user folder holds only the main file: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(env.user), fs::directory_iterator()), 1);  // no temporaries left
}

TEST_F(ConfigTest, ProfileLookupFollowsTheWindowsRules) {
  // The text has a key before any section, quoted and padded values, an unmatched quote, a line
  // without '=' and a second section whose name differs only in case.
  const std::string text =
      "top=ignored\n[Sec]\nKey = \"quoted\" \nplain=  a b  \nsingle='x'\nhalf=\"x\nnovalue\n"
      "[sec]\nother=second section\n[Other]\nkey=o\n";
  struct Case {
    const char* section;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"sec", "key", true, "quoted"}, {"SEC", "PLAIN", true, "a b"}, {"sec", "single", true, "x"},
      {"sec", "half", true, "\"x"},   {"sec", "novalue", true, ""},  {"sec", "other", false, ""},
      {"", "top", false, ""},         {"other", "key", true, "o"},   {"none", "key", false, ""},
  };
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(profileLookup(text, c.section, c.key, v, 260), c.found) << c.section << "/" << c.key;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.key;
    }
  }
  std::string v;
  // A 300-character value is cut to 259, one less than the size given.
  ASSERT_TRUE(profileLookup("[s]\nk=" + std::string(300, 'A') + "\n", "s", "k", v, 260));
  EXPECT_EQ(v.size(), 259u);
}

TEST_F(ConfigTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcs = 4, kKeys = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int k = 0; k < kKeys; ++k) {
        // Keys of process p fall in section "5p", so the four processes write four sections of one
        // file; the value p*100+k, as 319 for p=3, k=19, tells who wrote it.
        std::string key = "5" + std::to_string(p) + "k" + std::to_string(k);
        bad += setConfigValueInt(key.c_str(), p * 100 + k, nullptr) != 0;
      }
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) EXPECT_EQ(zvtest::reapChild(pid), 0) << "a writer failed";
  for (int p = 0; p < kProcs; ++p)
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "5" + std::to_string(p) + "k" + std::to_string(k);
      int v = -1;
      ASSERT_EQ(getConfigValueInt(key.c_str(), &v, -1, nullptr), 0u);
      EXPECT_EQ(v, p * 100 + k) << key;
    }
  // All 80 values are present and the folder holds only the main file.
  EXPECT_EQ(std::distance(fs::directory_iterator(env.user), fs::directory_iterator()), 1);
}

}  // namespace
