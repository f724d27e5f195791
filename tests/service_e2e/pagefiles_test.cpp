// Files a page names, attacked through the real service, the real middleware,
// the secure-file stand-in and the software key: a folder swapped for a link
// into the key's store while the commands run, a hard link to a store file,
// files that are no regular files or too large, set-id and read-only targets,
// and the service killed while it writes a file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "midvale_env.h"
#include "oracle.h"
#include "reply.h"
#include "support.h"
#include "zvencode.h"

namespace {

constexpr char kPin[] = "Tr6Hx2";

using svtest::Reply;

std::string member(const char* key, const std::string& value) { return ",\"" + std::string(key) + "\":\"" + value + "\""; }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// One software key "K1" with container "C1", the service with the real
// middleware and the secure-file stand-in bound, a container "box.sfl".
class PageFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new midtest::MidEnv();
    env_->writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = " + svtest::binDir() +
                   "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n");
    env_->setMidSettings({"dialog_library=libdialex_stub.so"});
    std::string err;
    ASSERT_TRUE(
        softskf::fixture::createAppKey(env_->storeDir(), "K1", "SN-PGF-0001", kPin, "Xs4Lk9Ad", "C1", "softskf", &err))
        << err;
    ASSERT_TRUE(env_->plug("K1", true));
    for (const std::string& n : namesIn(env_->storeDir()))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dev") == 0) storeFile_ = n;
    ASSERT_FALSE(storeFile_.empty());
  }
  static void TearDownTestSuite() { delete env_; }

  void SetUp() override {
    dir_ = svtest::makeTempDir();
    ::setenv("ZVSFF_SETTINGS", (dir_ + "/sff.conf").c_str(), 1);
    svtest::writeFile(dir_ + "/sff.conf", "");
    ASSERT_TRUE(start(svc_));
    ASSERT_TRUE(client_.open(svc_.port));
    ASSERT_EQ(call("WS_initSFLFunc", member("SFFPATH", "ZVSecureFile.dll") + member("SKFPATH", "Skfora.dll"))
                  .num("Result"),
              0);
    box_ = dir_ + "/box.sfl";
    ASSERT_EQ(call("WS_createExternalSFL", keyMembers(box_)).num("Result"), 0);
  }
  void TearDown() override {
    svc_.stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static bool start(svtest::Service& svc) {
    svc.middleware = "libMidvale.so";
    svc.zvSettings = {"sysfs_root=" + env_->sysfsRoot()};
    svc.settings = {"sff_libraries=ZVSecureFile.dll=libZVSecureFile.so"};
    return svc.start();
  }

  Reply call(const std::string& fun, const std::string& members, svtest::Client* via = nullptr) {
    return Reply((via ? via : &client_)->request("{\"FunName\":\"" + fun + "\"" + members + "}"));
  }
  static std::string keyMembers(const std::string& sfl) {
    return member("DeviceName", "K1") + member("UserPin", kPin) + member("SFLFile", sfl);
  }
  Reply sffWrite(const std::string& src, const std::string& cip, const std::string& sfl = "") {
    return call("WS_writeExternalSFL",
                keyMembers(sfl.empty() ? box_ : sfl) + member("SourceFile", src) + member("CipherFile", cip));
  }
  Reply sffRead(const std::string& cip, const std::string& src) {
    return call("WS_readExternalSFL", keyMembers(box_) + member("CipherFile", cip) + member("SourceFile", src));
  }
  // A 16-byte file key wrapped for the exchange key of "C1".
  std::string wrappedKey() {
    Reply r = call("WS_getPubkeyByCon",
                   member("DeviceName", "K1") + member("AppName", "APP1") + member("ConName", "C1") + ",\"bSign\":0");
    std::vector<uint8_t> pub;
    zvencode::base64Decode(r.str("PubKey").c_str(), pub);
    oracle::PKey key = oracle::sm2FromPoint(pub);
    if (!key) return std::string();
    oracle::Bytes form = oracle::sm2WrapC1C3C2(key.get(), oracle::Bytes(16, 0x5a));
    return zvencode::base64(form.data(), form.size());
  }
  std::string cipherMembers(const std::string& key, const std::string& plain, const std::string& cipher) {
    return member("DeviceName", "K1") + member("SessionKey", key) + member("UserPin", kPin) +
           member("PlainFile", plain) + member("CipherFile", cipher) + ",\"AlgID\":1026";
  }
  std::string storePath() const { return env_->storeDir() + "/" + storeFile_; }

  static midtest::MidEnv* env_;
  static std::string storeFile_;
  std::string dir_, box_;
  svtest::Service svc_;
  svtest::Client client_;
};
midtest::MidEnv* PageFiles::env_ = nullptr;
std::string PageFiles::storeFile_;

// Another account swaps, over and over, a real folder "d" and a link to the
// key's store in a folder of its own; the page names files below "d". No
// try may read the store or put a file into it.
TEST_F(PageFiles, AFolderSwappedForALinkNeverLeadsIntoTheStore) {
  const std::string race = dir_ + "/race", d = race + "/d", other = race + "/e";
  ASSERT_EQ(::mkdir(race.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  svtest::writeFile(d + "/" + storeFile_, "decoy");
  ASSERT_EQ(::symlink(env_->storeDir().c_str(), other.c_str()), 0);
  const std::string secret = svtest::readFile(storePath());
  ASSERT_FALSE(secret.empty());
  const std::string secret64 = zvencode::base64(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  const auto storeBefore = namesIn(env_->storeDir());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int leaks = 0, served = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string named = d + "/" + storeFile_, back = dir_ + "/back" + std::to_string(i);
    if (sffWrite(named, dir_ + "/c.sf").num("Result") == 0 && sffRead(dir_ + "/c.sf", back).num("Result") == 0) {
      ++served;
      leaks += svtest::readFile(back) == secret;
    }
    Reply local = call("WS_readLocalFile", member("FileName", named));
    leaks += local.str("FileContent") == secret64;
    call("WS_createExternalSFL", keyMembers(d + "/x" + std::to_string(i) + ".sfl"));
    call("WS_webGetFile", member("LocalFile", d + "/g" + std::to_string(i)) + member("RemoteUrl", "http://127.0.0.1:1/"));
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0) << "store files given back to the page";
  EXPECT_EQ(namesIn(env_->storeDir()), storeBefore) << "files put into the store";
  EXPECT_EQ(svtest::readFile(storePath()), secret);
  RecordProperty("served", served);
}

// A hard link elsewhere is the kept file itself: every command that reads a
// file refuses it, for a file of the store (a kept folder) and for a settings
// file (kept as a file, in a folder the page may use).
TEST_F(PageFiles, AHardLinkToAKeptFileIsRefusedByEveryCommand) {
  const std::string settings = dir_ + "/sff.conf";
  svtest::writeFile(settings, "# the secure-file library's settings\n");
  midtest::LoopbackHttp http;
  const std::string key = wrappedKey();
  ASSERT_FALSE(key.empty());
  int i = 0;
  for (const std::string& kept : {storePath(), settings}) {
    SCOPED_TRACE(kept);
    const std::string hard = dir_ + "/hard" + std::to_string(++i), up = "up" + std::to_string(i) + ".bin";
    if (::link(kept.c_str(), hard.c_str()) != 0) GTEST_SKIP() << "no hard link possible: " << errno;
    Reply read = call("WS_readLocalFile", member("FileName", hard));
    EXPECT_EQ(read.str("FileContent"), "<none>") << read.raw;
    EXPECT_NE(read.num("Result"), 0);
    Reply put = call("WS_webPutFile", member("LocalFile", hard) + member("RemoteUrl", http.base()) +
                                          member("RemoteFile", up));
    EXPECT_NE(put.num("Result"), 0) << put.raw;
    midtest::LoopbackHttp::Upload got;
    EXPECT_FALSE(http.uploaded("/" + up, &got));
    Reply enc = call("WS_encryptLocalFile", cipherMembers(key, hard, hard + ".enc"));
    EXPECT_NE(enc.num("Result"), 0) << enc.raw;
    EXPECT_FALSE(exists(hard + ".enc"));
    Reply sff = sffWrite(hard, hard + ".sf");
    EXPECT_EQ(sff.str("ErrMsg"), "ERROR_INVALID_PARAMETER") << sff.raw;
    EXPECT_FALSE(exists(hard + ".sf"));
  }
  // The same command on a file of the page's own works.
  svtest::writeFile(dir_ + "/own", "own text");
  EXPECT_EQ(sffWrite(dir_ + "/own", dir_ + "/own.sf").num("Result"), 0);
}

// /dev/zero, a FIFO nobody writes and a sparse file over the limits: each
// command refuses at once, and the service goes on serving.
TEST_F(PageFiles, WhatIsNotARegularFileOrTooLargeIsRefusedAtOnce) {
  const std::string fifo = dir_ + "/fifo", big = dir_ + "/big";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 6LL << 30), 0);  // 6 GiB, no block written
  ::close(fd);
  svtest::writeFile(dir_ + "/p.txt", "plain");
  ASSERT_EQ(sffWrite(dir_ + "/p.txt", dir_ + "/p.sf").num("Result"), 0);
  midtest::LoopbackHttp http;
  const std::string key = wrappedKey();
  ASSERT_FALSE(key.empty());

  // What each reply must show; the commands that stream a file in blocks
  // (encryption, upload) take a large file as any other.
  enum Expect { kMiddlewareError, kNotRegular, kTooLarge };
  struct Case {
    std::string what;
    std::function<Reply(const std::string&)> run;
    std::string sffMember;  // the member named in a secure-file refusal
    bool streams;
  };
  const std::vector<Case> commands = {
      {"WS_readLocalFile", [&](const std::string& f) { return call("WS_readLocalFile", member("FileName", f)); }, "",
       false},
      {"WS_encryptLocalFile",
       [&](const std::string& f) { return call("WS_encryptLocalFile", cipherMembers(key, f, dir_ + "/o.enc")); }, "",
       true},
      {"WS_decryptLocalFile",
       [&](const std::string& f) { return call("WS_decryptLocalFile", cipherMembers(key, dir_ + "/o.txt", f)); }, "",
       true},
      {"WS_webPutFile",
       [&](const std::string& f) {
         return call("WS_webPutFile", member("LocalFile", f) + member("RemoteUrl", http.base()) +
                                          member("RemoteFile", "x"));
       },
       "", true},
      {"WS_writeExternalSFL SourceFile", [&](const std::string& f) { return sffWrite(f, dir_ + "/o.sf"); },
       "SourceFile", false},
      {"WS_writeExternalSFL SFLFile",
       [&](const std::string& f) { return sffWrite(dir_ + "/p.txt", dir_ + "/o.sf", f); }, "SFLFile", false},
      {"WS_readExternalSFL CipherFile", [&](const std::string& f) { return sffRead(f, dir_ + "/o.txt"); },
       "CipherFile", false},
  };
  for (const Case& c : commands) {
    for (const std::string& file : {std::string("/dev/zero"), fifo, big}) {
      if (file == big && c.streams) continue;
      SCOPED_TRACE(c.what + " " + file);
      auto t0 = std::chrono::steady_clock::now();
      Reply r = c.run(file);
      auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_NE(r.raw, "<none>") << "no answer";
      EXPECT_LT(took, std::chrono::seconds(2));
      if (c.sffMember.empty()) {
        EXPECT_NE(r.num("Result"), 0) << r.raw;
        EXPECT_NE(r.num("Result"), -12345) << r.raw;
      } else {
        EXPECT_EQ(r.num("Result"), -1) << r.raw;
        EXPECT_EQ(r.str("ErrMsg"), c.sffMember + (file == big ? " Too Large" : " Is Not A Regular File")) << r.raw;
      }
    }
  }
  EXPECT_FALSE(exists(dir_ + "/o.sf"));
  EXPECT_FALSE(exists(dir_ + "/o.txt"));
  // Still serving, the next connection as well.
  svtest::Client next;
  ASSERT_TRUE(next.open(svc_.port));
  EXPECT_EQ(call("WS_readLocalFile", member("FileName", dir_ + "/p.txt"), &next).str("FileContent"), "cGxhaW4=");
}

// A file written for a page drops set-id bits and never replaces a file the
// user may not write.
TEST_F(PageFiles, ATargetKeepsNoSetIdBitAndAReadOnlyOneStays) {
  midtest::LoopbackHttp http;
  http.answer("/f", {200, "downloaded", false});
  const std::string key = wrappedKey();
  ASSERT_FALSE(key.empty());
  svtest::writeFile(dir_ + "/p.txt", "plain text");
  ASSERT_EQ(call("WS_encryptLocalFile", cipherMembers(key, dir_ + "/p.txt", dir_ + "/p.enc")).num("Result"), 0);
  ASSERT_EQ(sffWrite(dir_ + "/p.txt", dir_ + "/p.sf").num("Result"), 0);
  auto webGet = [&](const std::string& t) {
    return call("WS_webGetFile", member("LocalFile", t) + member("RemoteUrl", http.base() + "/f"));
  };
  auto decrypt = [&](const std::string& t) {
    return call("WS_decryptLocalFile", cipherMembers(key, t, dir_ + "/p.enc"));
  };
  auto sffRead = [&](const std::string& t) { return this->sffRead(dir_ + "/p.sf", t); };
  struct Case {
    const char* what;
    std::function<Reply(const std::string&)> run;
    std::string content;
  } cases[] = {{"WS_webGetFile", webGet, "downloaded"},
               {"WS_decryptLocalFile", decrypt, "plain text"},
               {"WS_readExternalSFL", sffRead, "plain text"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string setid = dir_ + "/setid" + std::to_string(n), ro = dir_ + "/ro" + std::to_string(n++);
    svtest::writeFile(setid, "old");
    ASSERT_EQ(::chmod(setid.c_str(), 06755), 0);
    Reply r = c.run(setid);
    EXPECT_EQ(r.num("Result"), 0) << r.raw;
    EXPECT_EQ(svtest::readFile(setid), c.content);
    EXPECT_EQ(modeOf(setid), 0755u);
    if (::geteuid() == 0) continue;  // root may write every file
    svtest::writeFile(ro, "read-only");
    ASSERT_EQ(::chmod(ro.c_str(), 0400), 0);
    r = c.run(ro);
    EXPECT_NE(r.num("Result"), 0) << r.raw;
    EXPECT_EQ(svtest::readFile(ro), "read-only");
    EXPECT_EQ(modeOf(ro), 0400u);
  }
}

// The service killed while it writes a decrypted or encrypted file leaves
// nothing beside the target: the file it was writing had no name yet.
TEST_F(PageFiles, AServiceKilledWhileWritingLeavesNoTemporaryFile) {
  const std::string key = wrappedKey();
  ASSERT_FALSE(key.empty());
  const std::string plain = dir_ + "/large.txt", cipher = dir_ + "/large.enc", out = dir_ + "/out";
  svtest::writeFile(plain, std::string(8 << 20, 'P'));
  const std::string first = "{\"FunName\":\"WS_encryptLocalFile\"" + cipherMembers(key, plain, cipher) + "}";
  client_.sendRaw(svtest::clientFrame(0x81, first));
  svtest::Frame done;
  ASSERT_TRUE(client_.readFrame(done, 60000)) << "no answer to the encryption";
  ASSERT_EQ(Reply(done.payload).num("Result"), 0) << done.payload;
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  svc_.stop();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
    svtest::Service svc;
    ASSERT_TRUE(start(svc));
    svtest::Client c;
    ASSERT_TRUE(c.open(svc.port));
    const std::string request =
        encrypt ? "{\"FunName\":\"WS_encryptLocalFile\"" + cipherMembers(key, plain, out + "/t.enc") + "}"
                : "{\"FunName\":\"WS_decryptLocalFile\"" + cipherMembers(key, out + "/t.txt", cipher) + "}";
    c.sendRaw(svtest::clientFrame(0x81, request));
    // Killed once it holds a file in the target's folder.
    const std::string fds = "/proc/" + std::to_string(svc.pid()) + "/fd";
    bool writing = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !writing && std::chrono::steady_clock::now() < until;) {
      for (const std::string& n : namesIn(fds)) {
        char link[4096];
        ssize_t len = ::readlink((fds + "/" + n).c_str(), link, sizeof link - 1);
        if (len > 0 && std::string(link, static_cast<size_t>(len)).rfind(out + "/", 0) == 0) writing = true;
      }
    }
    ASSERT_TRUE(writing) << "the service never wrote into the folder";
    ::kill(svc.pid(), SIGKILL);
    svc.stop();
    EXPECT_EQ(namesIn(out), std::vector<std::string>{}) << "left beside the target";
  }
}

}  // namespace
