// Software certificates: PKCS#12 files made here by OpenSSL (current AES
// protection and the legacy RC2/3DES one), stored, read, re-protected and
// used for SM2 signatures that OpenSSL verifies.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "midvale_keys.h"
#include "midvale_samples.h"
#include "zvtest/child.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrPemToDer = 0x2F000045;
constexpr uint32_t kErrPkcs12Parse = 0x2F000046;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr uint32_t kFileExists = 80;
constexpr const char* kPassword = "pfx-pass-6731";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string certText(const char* name, const char* password, uint32_t* rv) {
  char out[4096] = {0};
  uint32_t len = sizeof out;
  *rv = ZVCtrl_GetInfoFromPkcs12File(name, password, 0, out, &len);
  return *rv == 0 ? std::string(out, len) : std::string();
}

class SoftCert : public Midvale {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/softcert-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ + "/a/b/softcert/";
    g_env->setMidSettings({"softcert_dir=" + dir_});
    key_ = oracle::newSm2Key();
    cert_ = oracle::selfSignedCert(key_.get(), {{"CN", "Alice"}}, {0x01, 0x02});
    ASSERT_FALSE(cert_.empty());
  }
  void TearDown() override {
    g_env->setMidSettings({});
    std::system(("rm -rf '" + top_ + "'").c_str());
    Midvale::TearDown();
  }
  void store(const char* name, const Bytes& p12) { ASSERT_EQ(ZVCtrl_WritePkcs12(name, b64(p12).c_str(), 1, 0), 0u); }

  std::string top_, dir_;
  oracle::PKey key_;
  Bytes cert_;
};

TEST_F(SoftCert, StoreReadAndRewrite) {
  Bytes p12 = makeP12(key_.get(), cert_, kPassword, Protection::kAes);
  const std::string text = b64(p12);
  EXPECT_EQ(ZVCtrl_WritePkcs12("alice", text.c_str(), 0, 0), 0u);
  EXPECT_EQ(modeOf(dir_ + "alice.pfx"), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(ZVCtrl_WritePkcs12("alice", text.c_str(), 0, 0), kFileExists);
  EXPECT_EQ(ZVCtrl_WritePkcs12("alice", text.c_str(), 1, 0), 0u);
  EXPECT_EQ(ZVCtrl_WritePkcs12("bob", "QUJD", 1, 0), 87u);
  EXPECT_EQ(ZVCtrl_WritePkcs12("bob", "-----BEGIN PKCS12-----\nQUJDRA", 1, 0), kErrPemToDer);
  EXPECT_FALSE(exists(dir_ + "bob.pfx"));

  uint32_t rv = 0;
  EXPECT_EQ(certText("alice.pfx", kPassword, &rv), b64(cert_));
  EXPECT_EQ(rv, 0u);
  certText("alice.pfx", "wrong", &rv);
  EXPECT_EQ(rv, kErrPkcs12Parse);
  ASSERT_EQ(ZVCtrl_WritePkcs12("junk", b64(randomBytes(200)).c_str(), 1, 0), 0u);
  certText("junk.pfx", kPassword, &rv);
  EXPECT_EQ(rv, kErrPkcs12Parse);
  certText("missing.pfx", kPassword, &rv);
  EXPECT_EQ(rv, static_cast<uint32_t>(ENOENT));

  // Too small a buffer: nothing written, the length with its NUL.
  char small[8] = "keep";
  uint32_t len = sizeof small;
  EXPECT_EQ(ZVCtrl_GetInfoFromPkcs12File("alice.pfx", kPassword, 0, small, &len), kErrBufferTooSmall);
  EXPECT_EQ(len, b64(cert_).size() + 1);
  EXPECT_STREQ(small, "keep");

  // The text and its terminating zero: a capacity of the text's length alone
  // is refused with the length + 1, and nothing is written into the buffer
  // or past it; one more byte takes the text.
  struct Exact {
    uint32_t selector;
    std::string text;
  } exact[] = {{0, b64(cert_)}, {ZVCTRL_CERT_ITEM_COMMON_NAME, "Alice"}};
  for (const Exact& c : exact) {
    const size_t n = c.text.size();
    std::vector<char> buf(n + 2, '#');
    len = static_cast<uint32_t>(n);
    EXPECT_EQ(ZVCtrl_GetInfoFromPkcs12File("alice.pfx", kPassword, c.selector, buf.data(), &len), kErrBufferTooSmall)
        << c.selector;
    EXPECT_EQ(len, n + 1) << c.selector;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(n + 2, '#')) << c.selector;
    len = static_cast<uint32_t>(n + 1);
    EXPECT_EQ(ZVCtrl_GetInfoFromPkcs12File("alice.pfx", kPassword, c.selector, buf.data(), &len), 0u) << c.selector;
    EXPECT_EQ(std::string(buf.data()), c.text) << c.selector;
    EXPECT_EQ(buf[n + 1], '#') << c.selector;
  }

  // Other selectors are the certificate's items.
  char cn[64] = {0};
  len = sizeof cn;
  EXPECT_EQ(ZVCtrl_GetInfoFromPkcs12File("alice.pfx", kPassword, ZVCTRL_CERT_ITEM_COMMON_NAME, cn, &len), 0u);
  EXPECT_STREQ(cn, "Alice");
}

TEST_F(SoftCert, LegacyProtectedFileOpens) {
  store("old.pfx", makeP12(key_.get(), cert_, kPassword, Protection::kLegacy));
  uint32_t rv = 0;
  EXPECT_EQ(certText("old.pfx.pfx", kPassword, &rv), b64(cert_));
  EXPECT_EQ(rv, 0u);
  char sig[ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE];
  const Bytes data = {'h', 'i'};
  EXPECT_EQ(ZVCtrl_Pkcs12Sign("old.pfx.pfx", kPassword, data.data(), 2, 0, sig), 0u);
}

TEST_F(SoftCert, NamesOutsideTheFolderAreRefused) {
  store("victim", makeP12(key_.get(), cert_, kPassword, Protection::kAes));
  const std::string text = b64(makeP12(key_.get(), cert_, kPassword, Protection::kAes));
  const std::string longName(300, 'x');
  // Also names that are not GBK (a lone lead byte, 0xFF), and a real
  // backslash after 乗 (81 5C).
  const char* names[] = {nullptr, "", "../victim.pfx", "..", "a/b", "a\\b", "c:x", longName.c_str(),
                         "a\x81", "a\xFF", "\x81\x5C\\x"};
  for (const char* name : names) {
    SCOPED_TRACE(name ? name : "(null)");
    EXPECT_EQ(ZVCtrl_WritePkcs12(name, text.c_str(), 1, 0), kErrInvalidInput);
    char out[4096];
    uint32_t len = sizeof out;
    EXPECT_EQ(ZVCtrl_GetInfoFromPkcs12File(name, kPassword, 0, out, &len), kErrInvalidInput);
    EXPECT_EQ(ZVCtrl_ChangePinPkcs12(name, kPassword, "new", 0), kErrInvalidInput);
    EXPECT_EQ(ZVCtrl_Pkcs12Sign(name, kPassword, reinterpret_cast<const unsigned char*>("x"), 1, 0, out),
              kErrInvalidInput);
  }
  // Nothing was written beside or above the folder.
  EXPECT_FALSE(exists(top_ + "/a/b/.pfx"));
  EXPECT_FALSE(exists(top_ + "/a/b/b.pfx"));
}

// The path limit (255) is counted on the name as the caller gives it, in
// GBK: 80 Chinese characters are 160 bytes there and 240 in UTF-8. In a
// folder of 91 bytes, the name and ".pfx" fill the limit exactly.
TEST_F(SoftCert, PathLimitCountsTheGbkName) {
  const size_t kFolder = 91;
  const std::string dir = top_ + "/" + std::string(kFolder - top_.size() - 2, 'd') + "/";
  ASSERT_EQ(dir.size(), kFolder);
  g_env->setMidSettings({"softcert_dir=" + dir});
  std::string gbk, utf8;
  for (int i = 0; i < 80; ++i) {
    gbk += "\xD6\xD0";  // 中
    utf8 += "\xE4\xB8\xAD";
  }
  const std::string text = b64(makeP12(key_.get(), cert_, kPassword, Protection::kAes));
  struct Case {
    const char* what;
    std::string name;
    uint32_t rv;
  } cases[] = {
      {"255 bytes in GBK, 335 in UTF-8", gbk, 0},
      {"256 bytes in GBK", gbk + "x", kErrInvalidInput},
      {"256 bytes, all ASCII", std::string(161, 'x'), kErrInvalidInput},
      {"255 bytes, all ASCII", std::string(160, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ZVCtrl_WritePkcs12(c.name.c_str(), text.c_str(), 1, 0), c.rv);
    uint32_t rv = 1;
    const std::string cert = certText((c.name + ".pfx").c_str(), kPassword, &rv);
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(cert, c.rv ? "" : b64(cert_));
  }
  EXPECT_TRUE(exists(dir + utf8 + ".pfx"));
  EXPECT_FALSE(exists(dir + utf8 + "x.pfx"));
  EXPECT_FALSE(exists(dir + std::string(161, 'x') + ".pfx"));
}

// Callers name files in GBK; the folder holds their UTF-8 names. A file an
// earlier version stored under the GBK bytes is found, counts as existing,
// and moves to the UTF-8 name when it is rewritten.
TEST_F(SoftCert, GbkNamesLieUnderUtf8Names) {
  const Bytes p12 = makeP12(key_.get(), cert_, kPassword, Protection::kAes);
  const std::string text = b64(p12);
  // 乗 (81 5C) and 億 (83 7C): trail bytes of "\\" and "|".
  EXPECT_EQ(ZVCtrl_WritePkcs12("\x81\x5C\x83\x7C", text.c_str(), 0, 0), 0u);
  EXPECT_TRUE(exists(dir_ + "乗億.pfx"));
  EXPECT_FALSE(exists(dir_ + "\x81\x5C\x83\x7C.pfx"));
  uint32_t rv = 0;
  EXPECT_EQ(certText("\x81\x5C\x83\x7C.pfx", kPassword, &rv), b64(cert_));

  // 王五 stored under its GBK bytes.
  const std::string legacy = dir_ + "\xCD\xF5\xCE\xE5.pfx", utf8 = dir_ + "王五.pfx";
  FILE* f = std::fopen(legacy.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(p12.data(), 1, p12.size(), f);
  std::fclose(f);
  EXPECT_EQ(certText("\xCD\xF5\xCE\xE5.pfx", kPassword, &rv), b64(cert_));
  EXPECT_EQ(ZVCtrl_WritePkcs12("\xCD\xF5\xCE\xE5", text.c_str(), 0, 0), kFileExists);
  EXPECT_FALSE(exists(utf8));
  certText("\xCD\xF5\xCE\xE5.pfx", "wrong", &rv);
  EXPECT_EQ(rv, kErrPkcs12Parse);
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("\xCD\xF5\xCE\xE5.pfx", "wrong", "next-pass-5520", 0), kErrPkcs12Parse);
  EXPECT_TRUE(exists(legacy)) << "a failed change leaves the file as it was";
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("\xCD\xF5\xCE\xE5.pfx", kPassword, "next-pass-5520", 0), 0u);
  EXPECT_FALSE(exists(legacy));
  EXPECT_EQ(certText("\xCD\xF5\xCE\xE5.pfx", "next-pass-5520", &rv), b64(cert_));
  EXPECT_TRUE(exists(utf8));

  // Replacing a file kept under the GBK bytes leaves the UTF-8 name alone.
  const std::string legacy2 = dir_ + "\xC0\xEE.pfx";  // 李
  ASSERT_EQ(::link(utf8.c_str(), legacy2.c_str()), 0);
  EXPECT_EQ(ZVCtrl_WritePkcs12("\xC0\xEE", text.c_str(), 1, 0), 0u);
  EXPECT_TRUE(exists(dir_ + "李.pfx"));
  EXPECT_FALSE(exists(legacy2));
}

TEST_F(SoftCert, PasswordChange) {
  store("carol", makeP12(key_.get(), cert_, kPassword, Protection::kLegacy));
  g_env->setLogging(true);
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("carol.pfx", "wrong", "next-pass-5520", 0), kErrPkcs12Parse);
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("carol.pfx", kPassword, "", 0), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("carol.pfx", nullptr, "next-pass-5520", 0), kErrInvalidInput);
  uint32_t rv = 0;
  EXPECT_EQ(certText("carol.pfx", kPassword, &rv), b64(cert_));

  // What a change killed at its rename leaves (a complete copy under a hidden
  // name, held by no writer) is gone after the next change.
  {
    std::FILE* f = std::fopen((dir_ + ".~00112233445566ff.part").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("copy of an earlier change", f);
    std::fclose(f);
  }
  EXPECT_EQ(ZVCtrl_ChangePinPkcs12("carol.pfx", kPassword, "next-pass-5520", 0), 0u);
  std::string log = g_env->readLog();
  g_env->setLogging(false);
  EXPECT_EQ(certText("carol.pfx", "next-pass-5520", &rv), b64(cert_));
  certText("carol.pfx", kPassword, &rv);
  EXPECT_EQ(rv, kErrPkcs12Parse);
  EXPECT_FALSE(exists(dir_ + "carol.pfx.bak"));
  EXPECT_EQ(modeOf(dir_ + "carol.pfx"), 0600u);
  // Only the file itself is left in the folder, and no password reached the log.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
  EXPECT_NE(log.find("changePinP12"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("next-pass-5520"), std::string::npos);
}

// A user with no home folder (HOME unset, no entry in the password
// database) has no certificate folder: every certificate command refuses,
// and nothing is written at "/" nor below the working folder.
TEST_F(SoftCert, WithoutAHomeThereIsNoFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as a uid without a password entry needs root";
  g_env->setMidSettings({});  // no softcert_dir
  const std::string name = "nohome-" + std::to_string(::getpid());
  const std::string text = b64(makeP12(key_.get(), cert_, kPassword, Protection::kAes));
  uint32_t rv = 0;
  certText((name + ".pfx").c_str(), kPassword, &rv);  // the settings as they are now, read before the fork
  char tmpl[] = "/tmp/nohome-XXXXXX";  // a working folder the child may write
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  uid_t lost = 54321;
  while (::getpwuid(lost)) ++lost;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    if (::chdir(work.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(lost) != 0 || ::setuid(lost) != 0)
      ::_exit(2);
    const std::string file = name + ".pfx";
    char buf[4096];
    uint32_t len = sizeof buf;
    const uint32_t got[] = {
        ZVCtrl_WritePkcs12(name.c_str(), text.c_str(), 1, 0),
        ZVCtrl_WritePkcs12(name.c_str(), text.c_str(), 0, 0),
        ZVCtrl_GetInfoFromPkcs12File(file.c_str(), kPassword, 0, buf, &len),
        ZVCtrl_ChangePinPkcs12(file.c_str(), kPassword, "next-pass-5520", 0),
        ZVCtrl_Pkcs12Sign(file.c_str(), kPassword, reinterpret_cast<const unsigned char*>("x"), 1, 0, buf),
    };
    ::_exit(::write(out[1], got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 3);
  }
  ::close(out[1]);
  uint32_t got[5] = {};
  ASSERT_TRUE(zvtest::awaitReadable(out[0])) << "the child said nothing";
  const ssize_t n = ::read(out[0], got, sizeof got);
  ::close(out[0]);
  ASSERT_EQ(zvtest::reapChild(pid), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  const char* what[] = {"write", "write new", "read", "change password", "sign"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], kErrInvalidInput) << what[i];
  EXPECT_FALSE(exists("/" + name + ".pfx"));
  DIR* d = ::opendir(work.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
  ::closedir(d);
  std::system(("rm -rf '" + work + "'").c_str());
  EXPECT_TRUE(left.empty()) << left.front() << " made in the working folder";
}

ECCSIGNATUREBLOB blobOf(const std::string& text) {
  Bytes raw = unb64(text);
  ECCSIGNATUREBLOB b{};
  if (raw.size() == sizeof b) memcpy(&b, raw.data(), sizeof b);
  return b;
}

TEST_F(SoftCert, SignaturesVerifyInOpenssl) {
  // A key whose private scalar starts with a zero byte signs like any other.
  oracle::PKey zeroLead = oracle::newSm2Key();
  while (oracle::sm2Scalar(zeroLead.get())[0] != 0) zeroLead = oracle::newSm2Key();
  Bytes zeroCert = oracle::selfSignedCert(zeroLead.get(), {{"CN", "Zero"}}, {0x03});
  store("dave", makeP12(key_.get(), cert_, kPassword, Protection::kAes));
  store("zero", makeP12(zeroLead.get(), zeroCert, kPassword, Protection::kAes));

  const Bytes data = randomBytes(300);
  const Bytes digest = oracle::sm3(data);
  struct Case {
    const char* file;
    EVP_PKEY* key;
    uint32_t flags;
    const Bytes* signed_;
    bool withZ;
  } cases[] = {
      {"dave.pfx", key_.get(), 0, &data, true},
      {"dave.pfx", key_.get(), 0x00020001, &data, true},
      {"dave.pfx", key_.get(), 0x00020002, &data, false},
      {"dave.pfx", key_.get(), 0x00010000, &digest, false},
      {"zero.pfx", zeroLead.get(), 0, &data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
    char a[ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE], b[ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE];
    const auto len = static_cast<uint32_t>(c.signed_->size());
    ASSERT_EQ(ZVCtrl_Pkcs12Sign(c.file, kPassword, c.signed_->data(), len, c.flags, a), 0u);
    ASSERT_EQ(ZVCtrl_Pkcs12Sign(c.file, kPassword, c.signed_->data(), len, c.flags, b), 0u);
    EXPECT_EQ(strlen(a), 172u);
    EXPECT_STRNE(a, b);  // k is drawn afresh
    for (const char* t : {a, b}) {
      ECCSIGNATUREBLOB sig = blobOf(t);
      EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0));
      EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0));
      bool ok = c.withZ ? oracle::sm2VerifyData(c.key, data, "1234567812345678", sig)
                        : oracle::sm2VerifyDigest(c.key, digest, sig);
      EXPECT_TRUE(ok);
    }
  }

  char out[ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE];
  EXPECT_EQ(ZVCtrl_Pkcs12Sign("dave.pfx", "wrong", data.data(), 10, 0, out), kErrPkcs12Parse);
  EXPECT_EQ(ZVCtrl_Pkcs12Sign("dave.pfx", kPassword, data.data(), 31, 0x00010000, out), 87u);
  EXPECT_EQ(ZVCtrl_Pkcs12Sign("dave.pfx", kPassword, data.data(), 10, 0x7, out), 87u);

  // A key that is not an elliptic-curve key.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  ASSERT_NE(rsa, nullptr);
  Bytes rsaCert = oracle::selfSignedCert(rsa, {{"CN", "Rsa"}}, {0x04});
  store("rsa", makeP12(rsa, rsaCert, kPassword, Protection::kAes));
  EVP_PKEY_free(rsa);
  EXPECT_EQ(ZVCtrl_Pkcs12Sign("rsa.pfx", kPassword, data.data(), 10, 0, out), 0xFFFFFFFFu);
}

}  // namespace
