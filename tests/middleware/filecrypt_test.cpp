// Whole-file encryption on the software key: ciphertext checked against
// OpenSSL's SM4 with the file key, round trips, the progress the dialog
// stub records, signatures over the plaintext that OpenSSL verifies, and
// failures that leave the target as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Midvale.h"
#include "file_key.h"
#include "files_fixture.h"
#include "midvale_keys.h"

namespace {

using namespace midtest;

// The status codes the exports are expected to answer in the cases below, and the two algorithm
// values the tests pass; openssl() treats kSm4Cbc as CBC and any other value as ECB.
constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrCipherFinal = 0x2F000053;
constexpr uint32_t kErrImportSessionKey = 0x2F000054;
constexpr uint32_t kErrVerifySign = 0x2F000065;
constexpr uint32_t kErrLocalFile = 0x2F000085;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr uint32_t kSm4Ecb = 0x401;
constexpr uint32_t kSm4Cbc = 0x402;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// SetUp order matters: the base fixture makes the private folder, then key "FK" is added and
// fileKeyFor creates its SM2 container, verifies the PIN and wraps a fresh key, so an empty
// wrapped_ stops the test. Only then is the dialog stub loaded and told where to append its
// progress lines; TearDown undoes both before the base removes the folder.
class FileCrypt : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    addKey("FK");
    wrapped_ = fileKeyFor(g_env->storeDir(), "FK", &fileKey_);
    ASSERT_FALSE(wrapped_.empty());
    g_env->setMidSettings({"dialog_library=libdialex_stub.so"});
    progressLog_ = at("progress.log");
    ::setenv("DIALEX_STUB_PROGRESS", progressLog_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DIALEX_STUB_PROGRESS");
    g_env->setMidSettings({});
    FilesTest::TearDown();
  }
  // The progress calls since the last look: the kind, the percentages
  // (repeats folded), and whether the window was closed.
  struct Progress {
    int kind = 0;
    std::vector<int> percents;
    bool final = false;
  };
  // Reads the stub's "init K", "update P" and "final" lines; only "final" has no number.
  // Consecutive equal percentages are folded, so "init 1, update 0, update 0, update 33, final"
  // gives kind 1, percents {0, 33} and final set. Deleting the log afterwards makes the next call
  // see only newer calls.
  Progress takeProgress() {
    Progress p;
    std::istringstream in(getFile(progressLog_));
    std::string word;
    int value = 0;
    while (in >> word) {
      if (word == "final") {
        p.final = true;
      } else if (in >> value) {
        if (word == "init") p.kind = value;
        else if (p.percents.empty() || p.percents.back() != value) p.percents.push_back(value);
      }
    }
    ::unlink(progressLog_.c_str());
    return p;
  }
  // CBC gets a zero IV of 16 bytes and ECB none, so a mismatch with the export's output points at
  // the export's cipher, not at the key.
  Bytes openssl(uint32_t alg, bool enc, const Bytes& in) const {
    return oracle::sm4(alg == kSm4Cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), enc, fileKey_,
                       alg == kSm4Cbc ? Bytes(16, 0) : Bytes(), in, true);
  }

  Bytes fileKey_;
  std::string wrapped_;
  std::string progressLog_;
};

// Sizes straddle the 1024-byte mark and include 0 and 10 MiB, with ECB and CBC mixed among them.
TEST_F(FileCrypt, CiphertextIsOpensslSm4AndDecryptsBack) {
  struct Case {
    size_t size;
    uint32_t alg;
  } cases[] = {{0, kSm4Cbc},    {1, kSm4Cbc},    {1023, kSm4Ecb}, {1024, kSm4Cbc},
               {1025, kSm4Ecb}, {3000, kSm4Cbc}, {10u << 20, kSm4Cbc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, alg " + std::to_string(c.alg));
    Bytes plain = randomBytes(c.size);
    putFile(at("plain"), str(plain));
    ASSERT_EQ(ZVCtrl_EncFile("FK", c.alg, wrapped_.c_str(), at("plain").c_str(), at("cipher").c_str()), 0u);
    Bytes cipher = bytes(getFile(at("cipher")));
    // Padding always adds bytes: 0 gives 16, 1023 gives 1024, and an exact 1024 gives 1040.
    EXPECT_EQ(cipher.size(), (c.size / 16 + 1) * 16);
    EXPECT_TRUE(cipher == openssl(c.alg, true, plain)) << "the ciphertext differs from OpenSSL's";
    Progress p = takeProgress();
    EXPECT_EQ(p.kind, 1);
    EXPECT_TRUE(p.final);
    ASSERT_FALSE(p.percents.empty());
    EXPECT_EQ(p.percents.back(), 100);
    // Strictly increasing works only because takeProgress folded repeated percentages.
    for (size_t i = 1; i < p.percents.size(); ++i) EXPECT_LT(p.percents[i - 1], p.percents[i]);
    if (c.size == 3000) {
      EXPECT_EQ(p.percents, (std::vector<int>{0, 33, 66, 100}));
    }

    ASSERT_EQ(ZVCtrl_DecFile("FK", c.alg, wrapped_.c_str(), at("cipher").c_str(), at("back").c_str()), 0u);
    EXPECT_TRUE(bytes(getFile(at("back"))) == plain);
    p = takeProgress();
    // Decryption opens a window of kind 2, encryption one of kind 1.
    EXPECT_EQ(p.kind, 2);
    EXPECT_TRUE(p.final);
  }
}

TEST_F(FileCrypt, SignatureOverThePlaintextVerifies) {
  Bytes plain = randomBytes(5000);
  putFile(at("plain"), str(plain));
  unsigned char sig[ZVCTRL_FILE_SIGNATURE_SIZE] = {0};
  ASSERT_EQ(ZVCtrl_EncSignFile("FK", kSm4Cbc, wrapped_.c_str(), at("plain").c_str(), at("cipher").c_str(), sig), 0u);
  EXPECT_TRUE(bytes(getFile(at("cipher"))) == openssl(kSm4Cbc, true, plain));
  ECCPUBLICKEYBLOB signPub = {};
  Bytes point = shortPublicKey("FK", "SM2", 1);
  ASSERT_EQ(point.size(), 64u);
  // The blob's coordinate fields hold 64 bytes with a 256-bit value right-aligned, hence the
  // offset of 32 for the X and Y halves of the 64-byte point.
  std::copy(point.begin(), point.begin() + 32, signPub.XCoordinate + 32);
  std::copy(point.begin() + 32, point.end(), signPub.YCoordinate + 32);
  signPub.BitLen = 256;
  ECCSIGNATUREBLOB blob = {};
  // The file signature carries r in its first 32 bytes and s in the next 32.
  std::copy(sig, sig + 32, blob.r + 32);
  std::copy(sig + 32, sig + 64, blob.s + 32);
  EXPECT_TRUE(oracle::sm2VerifyData(oracle::sm2FromBlob(signPub).get(), plain, oracle::kDefaultId, blob));
  EXPECT_TRUE(takeProgress().percents.empty()) << "no progress window for the signing forms";

  ASSERT_EQ(ZVCtrl_DecVerifyFile("FK", kSm4Cbc, wrapped_.c_str(), at("cipher").c_str(), at("back").c_str(), sig, 0),
            0u);
  EXPECT_TRUE(bytes(getFile(at("back"))) == plain);

  // A changed signature, or a changed byte of the ciphertext: no plaintext
  // is left behind.
  ::unlink(at("back").c_str());
  unsigned char wrong[ZVCTRL_FILE_SIGNATURE_SIZE];
  std::copy(sig, sig + 64, wrong);
  // Byte 40 lies inside s, so only the signature is changed.
  wrong[40] ^= 1;
  EXPECT_EQ(ZVCtrl_DecVerifyFile("FK", kSm4Cbc, wrapped_.c_str(), at("cipher").c_str(), at("back").c_str(), wrong, 0),
            kErrVerifySign);
  std::string cipher = getFile(at("cipher"));
  // In CBC a change at byte 100 spoils block 6 (bytes 96 to 111) and one bit of block 7 but leaves
  // the padding intact, so decryption succeeds and only the signature check can fail.
  cipher[100] = static_cast<char>(cipher[100] ^ 0x80);
  putFile(at("cipher"), cipher);
  EXPECT_EQ(ZVCtrl_DecVerifyFile("FK", kSm4Cbc, wrapped_.c_str(), at("cipher").c_str(), at("back").c_str(), sig, 0),
            kErrVerifySign);
  EXPECT_FALSE(fileExists(at("back")));
}

// The plaintext of a file, read or decrypted, never reaches the log.
TEST_F(FileCrypt, PlaintextIsNotLogged) {
  const std::string plain = "Quarterly figures, not for the log: 4711";
  putFile(at("plain"), plain);
  g_env->setLogging(true);
  unsigned char sig[ZVCTRL_FILE_SIGNATURE_SIZE];
  ASSERT_EQ(ZVCtrl_EncSignFile("FK", kSm4Cbc, wrapped_.c_str(), at("plain").c_str(), at("cipher").c_str(), sig), 0u);
  ASSERT_EQ(ZVCtrl_DecVerifyFile("FK", kSm4Cbc, wrapped_.c_str(), at("cipher").c_str(), at("back").c_str(), sig, 0),
            0u);
  ASSERT_EQ(ZVCtrl_DecFile("FK", kSm4Cbc, wrapped_.c_str(), at("cipher").c_str(), at("back2").c_str()), 0u);
  g_env->setLogging(false);
  const std::string log = g_env->readLog();
  // Finding the export's name proves logging was on, so the two absent searches below mean
  // something.
  EXPECT_NE(log.find("ZVSecMiddlewarePubFunc_DecVerifyFile"), std::string::npos);
  const Bytes head = bytes(plain.substr(0, 16));
  EXPECT_EQ(log.find(zvencode::hex(head.data(), head.size())), std::string::npos);
  EXPECT_EQ(log.find(plain.substr(0, 16)), std::string::npos);
}

TEST_F(FileCrypt, FailuresLeaveTheTargetAsItWas) {
  putFile(at("plain"), "some plaintext");
  putFile(at("target"), "old target");
  // 40 bytes is not a whole number of 16-byte blocks, so decryption fails only at the final step.
  putFile(at("ragged"), std::string(40, 'x'));  // not whole blocks
  // A hard link names the same file under another path, so the export must compare the files
  // themselves, not their names.
  ASSERT_EQ(::link(at("plain").c_str(), at("plain-link").c_str()), 0);
  const std::string longKey(257, 'A');
  // 112 bytes is the length of a real wrapped key, so the text passes the length checks and fails
  // only when the container imports it.
  const std::string garbageKey = b64(randomBytes(112));
  struct Case {
    const char* what;
    bool encrypt;
    const char* device;
    std::string key, source, target;
    uint32_t rv;
  } cases[] = {
      {"key text of 257 characters", true, "FK", longKey, at("plain"), at("target"), kErrInvalidInput},
      {"no such key", true, "NOKEY", wrapped_, at("plain"), at("target"), kErrConnectDev},
      {"key not for this container", true, "FK", garbageKey, at("plain"), at("target"), kErrImportSessionKey},
      {"missing source", true, "FK", wrapped_, at("none"), at("target"), kErrLocalFile},
      {"target folder missing", true, "FK", wrapped_, at("plain"), at("no/target"), kErrLocalFile},
      {"source is the target", true, "FK", wrapped_, at("plain"), at("plain"), kErrInvalidInput},
      {"target is a link to the source", true, "FK", wrapped_, at("plain"), at("plain-link"), kErrInvalidInput},
      {"target kept by the system", true, "FK", wrapped_, at("plain"), g_env->storeDir() + "/x", kErrInvalidInput},
      {"padding rejected", false, "FK", wrapped_, at("ragged"), at("target"), kErrCipherFinal},
  };
  for (const Case& c : cases) {
    uint32_t rv = c.encrypt ? ZVCtrl_EncFile(c.device, kSm4Cbc, c.key.c_str(), c.source.c_str(), c.target.c_str())
                            : ZVCtrl_DecFile(c.device, kSm4Cbc, c.key.c_str(), c.source.c_str(), c.target.c_str());
    EXPECT_EQ(rv, c.rv) << c.what;
    // Every case, whatever its status, must leave the old target and the source untouched.
    EXPECT_EQ(getFile(at("target")), "old target") << c.what;
    EXPECT_EQ(getFile(at("plain")), "some plaintext") << c.what;
  }
  EXPECT_FALSE(fileExists(g_env->storeDir() + "/x"));
  // No progress window for the failures before the work starts; the one of
  // a failed decryption is closed.
  Progress p = takeProgress();
  EXPECT_EQ(p.kind, 2);
  EXPECT_TRUE(p.final);
  // takeProgress has already removed the log, so any name beyond the four files put here would be
  // a leftover of a failed export.
  std::vector<std::string> names = listFolder(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "plain-link", "ragged", "target"}));
}

}  // namespace
