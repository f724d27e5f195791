// The secure-file stand-in over the software key: a container made for the
// key's certificates round-trips a file, the call log keeps PINs out, and each
// injected failure is reported.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <softskf_fixture.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sff.h"
#include "skf.h"
#include "zvplat/modules.h"

namespace {

// Its six characters are what the call-log check expects as pin_len=6, and the PIN text itself
// must never appear in the log.
constexpr char kPin[] = "246810";

// Reads the whole file as binary, so ciphertext bytes come back unaltered.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
// Truncates any existing file, which lets tests rewrite the settings and input files between
// calls.
void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

template <typename F>
F sym(void* m, const char* name) {
  return reinterpret_cast<F>(::dlsym(m, name));
}

class SecureFile : public ::testing::Test {
 protected:
  // The settings file is written, and ZVSFF_SETTINGS set, before the library is loaded, so even
  // its first call sees the log path and no injected failure. skfPath_ must be set before
  // readCerts, which opens that library.
  void SetUp() override {
    dir_ = store_.root();
    settings_ = dir_ + "/sff.conf";
    log_ = dir_ + "/calls.log";
    setSff("");
    ::setenv("ZVSFF_SETTINGS", settings_.c_str(), 1);
    std::string err;
    ASSERT_TRUE(softskf::fixture::createAppKey(store_.storeDir(), "K1", "SN-SFF", kPin, "13579135", "C1", "softskf", &err))
        << err;
    skfPath_ = zvplat::exeDir() + "/libsoftskf.so";
    sff_ = ::dlopen((zvplat::exeDir() + "/libZVSecureFile.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sff_, nullptr) << ::dlerror();
    readCerts();
  }
  void TearDown() override {
    if (sff_) ::dlclose(sff_);
  }
  // The fail entry names one SFF_ function that should report failure; an empty value injects
  // none.
  void setSff(const std::string& fail) { spill(settings_, "call_log=" + log_ + "\nfail=" + fail + "\n"); }

  // The key's encryption (0) and signing (1) certificates, straight from the key.
  void readCerts() {
    // The provider library is opened on its own handle and closed again, so the certificates are
    // read without going through the library under test.
    void* skf = ::dlopen(skfPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(skf, nullptr);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ASSERT_EQ(sym<PFN_SKF_ConnectDev>(skf, "SKF_ConnectDev")(const_cast<char*>("K1"), &dev), 0u);
    ASSERT_EQ(sym<PFN_SKF_OpenApplication>(skf, "SKF_OpenApplication")(dev, const_cast<char*>("APP1"), &app), 0u);
    ASSERT_EQ(sym<PFN_SKF_OpenContainer>(skf, "SKF_OpenContainer")(app, const_cast<char*>("C1"), &con), 0u);
    auto exportCert = sym<PFN_SKF_ExportCertificate>(skf, "SKF_ExportCertificate");
    // The second argument picks the certificate: 1 for signing and 0 for encryption. The 4096-byte
    // buffer is shrunk to the length the call reports.
    for (int sign = 0; sign < 2; ++sign) {
      std::vector<uint8_t>& out = sign ? signCert_ : encCert_;
      out.resize(4096);
      ULONG len = 4096;
      ASSERT_EQ(exportCert(con, sign, out.data(), &len), 0u);
      out.resize(len);
    }
    sym<PFN_SKF_CloseContainer>(skf, "SKF_CloseContainer")(con);
    sym<PFN_SKF_CloseApplication>(skf, "SKF_CloseApplication")(app);
    sym<PFN_SKF_DisConnectDev>(skf, "SKF_DisConnectDev")(dev);
    ::dlclose(skf);
  }
  // The token points into encCert_ and signCert_, so changing a byte of those vectors in place
  // changes which certificate the token names.
  SffToken token() { return {encCert_.data(), uint32_t(encCert_.size()), signCert_.data(), uint32_t(signCert_.size())}; }

  // Provider, login and a new container saved to sfl: the first failing status.
  uint32_t create(const std::string& sfl) {
    // Each step runs only while the status is still 0. CloseSFL runs whenever a handle was opened,
    // but its status is reported only if every earlier step succeeded.
    SffToken t = token();
    SFF_HANDLE h = nullptr;
    // These values reappear in the saved container text that the round-trip test searches for.
    SffAlgAttr alg{1, SFF_SM4_OID, 1, 4, SFF_SM2_SM3_OID};
    SffBlob cert{encCert_.data(), uint32_t(encCert_.size())};
    SffPrivilegeAttr priv{&cert, 1, 10000, 10, 1, 1, 1, 1000, 100, 0, 0};
    uint32_t rv = sym<PFN_SFF_SetProvider>(sff_, "SFF_SetProvider")(skfPath_.c_str());
    if (!rv) rv = sym<PFN_SFF_Login>(sff_, "SFF_Login")(kPin);
    // A null path asks OpenSFL for a new container rather than opening a saved one.
    if (!rv) rv = sym<PFN_SFF_OpenSFL>(sff_, "SFF_OpenSFL")(&t, nullptr, &h);
    if (!rv) rv = sym<PFN_SFF_SetAlgAttr>(sff_, "SFF_SetAlgAttr")(h, &alg);
    if (!rv) rv = sym<PFN_SFF_AddPrivilegeAttr>(sff_, "SFF_AddPrivilegeAttr")(h, &priv);
    if (!rv) rv = sym<PFN_SFF_SaveSFL>(sff_, "SFF_SaveSFL")(h, sfl.c_str());
    if (h) {
      uint32_t closed = sym<PFN_SFF_CloseSFL>(sff_, "SFF_CloseSFL")(h);
      if (!rv) rv = closed;
    }
    return rv;
  }
  // Opens sfl and encrypts (or decrypts) from into to.
  uint32_t apply(bool write, const std::string& sfl, const std::string& from, const std::string& to) {
    // The container is closed whatever the outcome, and its close status is ignored; only the open
    // or transfer status is returned.
    SffToken t = token();
    SFF_HANDLE h = nullptr;
    uint32_t rv = sym<PFN_SFF_OpenSFL>(sff_, "SFF_OpenSFL")(&t, sfl.c_str(), &h);
    if (!rv)
      rv = write ? sym<PFN_SFF_ExternalWriteSF>(sff_, "SFF_ExternalWriteSF")(h, from.c_str(), to.c_str())
                 : sym<PFN_SFF_ExternalReadSF>(sff_, "SFF_ExternalReadSF")(h, from.c_str(), to.c_str());
    if (h) sym<PFN_SFF_CloseSFL>(sff_, "SFF_CloseSFL")(h);
    return rv;
  }

  softskf::fixture::TempStore store_;
  std::string dir_, settings_, log_, skfPath_;
  void* sff_ = nullptr;
  std::vector<uint8_t> encCert_, signCert_;
};

TEST_F(SecureFile, ContainerRoundTripsAFileAndLogsPinsByLengthOnly) {
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/plain.txt", cip = dir_ + "/plain.sf", back = dir_ + "/back.txt";
  // The plaintext ends with a marker, so its absence from the ciphertext shows the file was
  // actually transformed.
  std::string text(5000, 'x');
  text += "the end";
  spill(src, text);
  ASSERT_EQ(create(sfl), 0u);
  std::string box = slurp(sfl);
  EXPECT_NE(box.find("alg 1 1.2.156.10197.1.104 1 4 1.2.156.10197.1.501"), std::string::npos) << box;
  EXPECT_NE(box.find(" 1 10000 10 1 1 1 1000 100 0 0"), std::string::npos) << box;
  ASSERT_EQ(apply(true, sfl, src, cip), 0u);
  EXPECT_EQ(slurp(cip).find("the end"), std::string::npos);
  ASSERT_EQ(apply(false, sfl, cip, back), 0u);
  EXPECT_EQ(slurp(back), text);
  // An empty file and exactly one 16-byte block cover the length edges of the padding.
  for (size_t size : {0, 16}) {  // nothing, and a whole block
    SCOPED_TRACE(size);
    spill(src, std::string(size, 'b'));
    ASSERT_EQ(apply(true, sfl, src, cip), 0u);
    ASSERT_EQ(apply(false, sfl, cip, back), 0u);
    EXPECT_EQ(slurp(back), std::string(size, 'b'));
  }

  std::string calls = slurp(log_);
  // The PIN is logged only by its length (6 for kPin), never as text.
  EXPECT_NE(calls.find("SFF_Login pin_len=6"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(kPin), std::string::npos) << calls;
  // No temporary file is left beside the written ones.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    for (const std::string& f : {sfl, cip, back}) EXPECT_NE(e.path().string().rfind(f + ".", 0), 0u) << e.path();
}

TEST_F(SecureFile, WrongPinTamperedFileAndAnotherKeysContainerFail) {
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/p.txt", cip = dir_ + "/p.sf";
  spill(src, "secret text");
  ASSERT_EQ(create(sfl), 0u);
  ASSERT_EQ(apply(true, sfl, src, cip), 0u);
  std::string c = slurp(cip);
  // Flipping one bit of the last byte must make the read fail and leave no output file behind.
  c.back() ^= 1;
  spill(dir_ + "/bad.sf", c);
  EXPECT_NE(apply(false, sfl, dir_ + "/bad.sf", dir_ + "/out.txt"), 0u);
  EXPECT_EQ(::access((dir_ + "/out.txt").c_str(), F_OK), -1);
  // The byte is changed in place, so token() now names a certificate that the container was not
  // made for.
  encCert_[encCert_.size() / 2] ^= 1;  // a token of another certificate
  EXPECT_NE(apply(true, sfl, src, cip), 0u);
  // A PIN other than kPin must be rejected.
  EXPECT_NE(sym<PFN_SFF_Login>(sff_, "SFF_Login")("000000"), 0u);
}

// A secured file is refused when any byte of it changed (its header, its body
// or its last byte), when it is cut short or grown, and when it has the older
// format that carried no MAC; nothing is written for a refused file. A file
// checked only by its padding lets about one change in 256 of its last block
// through (and changes of the body before it every time), so the last bytes are
// changed under many masks, the last one under every mask.
TEST_F(SecureFile, EveryChangedByteOfASecuredFileIsRefused) {
  const std::string sfl = dir_ + "/box.sfl", src = dir_ + "/p.txt", cip = dir_ + "/p.sf", bad = dir_ + "/bad.sf",
                    out = dir_ + "/out.txt";
  // 33 bytes is two whole 16-byte blocks plus one byte, so the last block is partly padding.
  const std::string plain = "thirty-three bytes of plain text!";
  spill(src, plain);
  ASSERT_EQ(create(sfl), 0u);
  ASSERT_EQ(apply(true, sfl, src, cip), 0u);
  const std::string good = slurp(cip);
  ASSERT_GT(good.size(), plain.size());

  // One handle is opened and reused for every read below; the clean read first proves that the
  // handle and file are good.
  SffToken t = token();
  SFF_HANDLE h = nullptr;
  ASSERT_EQ(sym<PFN_SFF_OpenSFL>(sff_, "SFF_OpenSFL")(&t, sfl.c_str(), &h), 0u);
  auto read = sym<PFN_SFF_ExternalReadSF>(sff_, "SFF_ExternalReadSF");
  ASSERT_EQ(read(h, cip.c_str(), out.c_str()), 0u);
  ASSERT_EQ(slurp(out), plain);
  ::unlink(out.c_str());

  size_t tried = 0;
  std::vector<std::string> accepted;
  // A change counts as accepted if the read returns 0 or leaves an output file; any such file is
  // removed so that the next attempt starts clean.
  auto refused = [&](const std::string& what, const std::string& file) {
    ++tried;
    spill(bad, file);
    uint32_t rv = read(h, bad.c_str(), out.c_str());
    if (rv == 0 || ::access(out.c_str(), F_OK) == 0) {
      accepted.push_back(what + " (status " + std::to_string(rv) + ")");
      ::unlink(out.c_str());
    }
    return rv;
  };
  const size_t n = good.size();
  for (size_t at = 0; at < n; ++at) {
    // The first 5 + 16 bytes are labelled header, with the first 5 being the ones that the
    // older-format case replaces.
    const char* where = at < 5 + 16 ? "header" : at + 1 == n ? "last byte" : "body";
    // Outside the last 16 bytes, one bit is flipped, chosen by position (at % 8), so all eight bit
    // positions recur along the file.
    std::vector<unsigned> masks{1u << (at % 8)};
    // Within the last 16 bytes, masks 1, 9, ..., 249 (32 of them) are tried; the very last byte
    // gets all 255 nonzero masks.
    if (at + 16 >= n) {
      masks.clear();
      for (unsigned m = 1; m < 256; m += at + 1 == n ? 1 : 8) masks.push_back(m);
    }
    for (unsigned mask : masks) {
      std::string f = good;
      f[at] = static_cast<char>(f[at] ^ mask);
      refused(std::string(where) + " " + std::to_string(at) + " ^ " + std::to_string(mask), f);
    }
  }
  // Every proper prefix is tried, from the empty file up to one byte short.
  for (size_t len = 0; len < n; ++len) refused("cut to " + std::to_string(len) + " bytes", good.substr(0, len));
  refused("one byte appended", good + '\0');
  std::string older = good;
  older.replace(0, 5, "ZVSF1");
  // The older format must be refused with this specific status, not just any failure.
  EXPECT_EQ(refused("older format", older), uint32_t{SAR_NOTSUPPORTYETERR});
  sym<PFN_SFF_CloseSFL>(sff_, "SFF_CloseSFL")(h);

  // This guards against the loops silently trying too few cases.
  EXPECT_GT(tried, 800u);
  std::string shown;
  // At most ten accepted cases are listed in the message, while the count covers all of them.
  for (size_t i = 0; i < accepted.size() && i < 10; ++i) shown += "\n  " + accepted[i];
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " of " << tried << " changed files accepted:" << shown;
}

TEST_F(SecureFile, EachInjectedFailureIsReported) {
  // A failure in any step of create() must surface. Up to SaveSFL no container file may exist; a
  // failure injected at CloseSFL comes after the save, so the file may be there.
  for (const char* name : {"SFF_SetProvider", "SFF_Login", "SFF_OpenSFL", "SFF_SetAlgAttr", "SFF_AddPrivilegeAttr",
                           "SFF_SaveSFL", "SFF_CloseSFL"}) {
    SCOPED_TRACE(name);
    setSff(name);
    std::string sfl = dir_ + "/" + name + ".sfl";
    EXPECT_NE(create(sfl), 0u);
    if (std::string(name) != "SFF_CloseSFL") {
      EXPECT_EQ(::access(sfl.c_str(), F_OK), -1);
    }
  }
  setSff("");
  std::string sfl = dir_ + "/ok.sfl", src = dir_ + "/p.txt";
  spill(src, "x");
  ASSERT_EQ(create(sfl), 0u);
  // After a clean container is made, each transfer direction is failed in turn through the
  // settings file.
  for (bool write : {true, false}) {
    setSff(write ? "SFF_ExternalWriteSF" : "SFF_ExternalReadSF");
    EXPECT_NE(apply(write, sfl, src, dir_ + "/out"), 0u);
  }
}

}  // namespace
