// Local-file, file-encryption and web-transfer commands through the real
// program with the middleware double: they need the page's origin, which only
// a connection has. The calls and their arguments (paths in the middleware's
// code page), the reply members in order, the refusal of pages not listed in
// local_file_origins and of paths into the places the system keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmdfixture.h"
#include "support.h"

namespace {

using svtest::compactJson;

// The tail of every refusal in the last two tests: replies are compared after compactJson, so
// these members must follow FunName in exactly this order, with Status 87.
constexpr char kRefused[] = R"("ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})";

// One program serves every test of the suite and each test only opens its own connection, so
// anything the service keeps between requests carries over from one test to the next.
class LocalFileCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder, its store and the settings file naming the store are all made, and
    // SOFTSKF_SETTINGS set, before start(); the second test then expects both the store and this
    // settings file to be refused.
    files_ = svtest::makeTempDir();
    ::mkdir((files_ + "/store").c_str(), 0700);
    svtest::writeFile(files_ + "/softskf.conf", "store_dir=" + files_ + "/store\n");
    ::setenv("SOFTSKF_SETTINGS", (files_ + "/softskf.conf").c_str(), 1);
    svc_ = new svtest::Service;
    svc_->settings = {"allowed_origins=http://localhost http://pages.example"};
    ASSERT_TRUE(svc_->start()) << svc_->why();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(svc_->stop(), 0);
    delete svc_;
    ::unsetenv("SOFTSKF_SETTINGS");
    // A failing removal is ignored; the empty branch only consumes the result of std::system.
    std::string cmd = "rm -rf '" + files_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Each test starts on a fresh connection that has finished the handshake; if it cannot be
  // opened, the test body is skipped.
  void SetUp() override { ASSERT_TRUE(client_.open(svc_->port)); }

  std::string run(svtest::Client& c, const std::string& request) {
    ::unlink(svc_->recordPath.c_str());
    return compactJson(c.request(request));
  }
  // The calls of the last request, without the clean-up the service makes
  // when another connection's turn begins.
  static std::string calls() {
    // Drops the clean-up lines and joins the rest with newlines: a record of ZVCtrl_ClearCachePin,
    // then ZVCtrl_ReadLocalFile x, each ending in a newline, gives just ZVCtrl_ReadLocalFile x,
    // and a record with no other line gives the empty string that the refusal cases expect.
    std::string all = svtest::recordedCalls(svc_->recordPath), out;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (line != "ZVCtrl_ClearAllSecureState" && line != "ZVCtrl_ClearCachePin") out += (out.empty() ? "" : "\n") + line;
      // After a final newline, at equals the size and the loop ends, so no empty last line is
      // added.
      at = end + 1;
    }
    return out;
  }
  // request is sent as written, script is what the double follows for it, calls is the expected
  // record as calls() returns it, and reply is the expected compact reply.
  struct Case {
    std::string request, script, calls, reply;
  };
  void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // An empty script leaves the double at its defaults; the cases with an empty script show
      // these as success with Result 0 wherever a call is made.
      svtest::writeFile(svc_->script, c.script);
      EXPECT_EQ(run(client_, c.request), c.reply) << c.request;
      EXPECT_EQ(calls(), c.calls) << c.request;
    }
  }

  // Temporary folder for the whole suite, holding the store, the settings file and the links;
  // a.txt itself is never created, since the double answers from its script.
  static std::string files_;
  static svtest::Service* svc_;
  svtest::Client client_;
};
std::string LocalFileCommands::files_;
svtest::Service* LocalFileCommands::svc_ = nullptr;

// Without Format the service passes 1, and a read takes two calls: the first with a size of 0, the
// second with the size the double reported (u32.0=5), and FileContent comes from out. A failing
// first call (rv=2) ends the read, and its value becomes both Result and Status. A reported size
// of 153600 also stops after the first call, and the service answers with a status of its own,
// since that script sets no rv.
TEST_F(LocalFileCommands, ReadChooseEncryptDecryptAndTransfer) {
  const std::string a = files_ + "/a.txt", c = files_ + "/a.enc";
  const std::string cipher = R"("DeviceName":"K","SessionKey":"S2V5","UserPin":"1","PlainFile":")" + a +
                             R"(","CipherFile":")" + c + R"(","AlgID":1025})";
  // Rules the cases pin: a missing required member is refused with no call and a reply without
  // Status, while a path or name GBK cannot hold also gets Status 87. A middleware code such as
  // 0x2F000084 is reported as the same value in decimal, 788529284. Decryption names CipherFile
  // before PlainFile to the double, and encryption the reverse. A decryption without AlgID makes
  // no call, and webGetFile without RemoteUrl is refused.
  expectCases({
      {R"({"FunName":"WS_readLocalFile","FileName":")" + a + "\"}", "ZVCtrl_ReadLocalFile out=QUJD u32.0=5",
       "ZVCtrl_ReadLocalFile " + a + " 1 out &0\nZVCtrl_ReadLocalFile " + a + " 1 out &5",
       R"({"FunName":"WS_readLocalFile","FileContent":"QUJD","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_readLocalFile","FileName":")" + a + R"(","Format":2})", "ZVCtrl_ReadLocalFile rv=2",
       "ZVCtrl_ReadLocalFile " + a + " 2 out &0", R"({"FunName":"WS_readLocalFile","Result":2,"ResultMsg":"","Status":2})"},
      // More text than a reply holds is not read.
      {R"({"FunName":"WS_readLocalFile","FileName":")" + a + R"(","Format":0})", "ZVCtrl_ReadLocalFile u32.0=153600",
       "ZVCtrl_ReadLocalFile " + a + " 0 out &0",
       R"({"FunName":"WS_readLocalFile","Result":788529378,"ResultMsg":"","Status":788529378})"},
      {R"({"FunName":"WS_readLocalFile"})", "", "", R"({"FunName":"WS_readLocalFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      // Chinese names reach the middleware in its code page.
      {R"({"FunName":"WS_readLocalFile","FileName":")" + files_ + R"(/张三.txt"})", "ZVCtrl_ReadLocalFile rv=2",
       "ZVCtrl_ReadLocalFile " + files_ + "/\xD5\xC5\xC8\xFD.txt 1 out &0",
       R"({"FunName":"WS_readLocalFile","Result":2,"ResultMsg":"","Status":2})"},
      {R"({"FunName":"WS_getLocalFile"})", "ZVCtrl_GetLocalFilePath out=/home/u/\xD5\xC5\xC8\xFD.txt",
       "ZVCtrl_GetLocalFilePath out",
       R"({"FunName":"WS_getLocalFile","FilePath":"/home/u/张三.txt","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_getLocalFile"})", "ZVCtrl_GetLocalFilePath rv=0x2F000084", "ZVCtrl_GetLocalFilePath out",
       R"({"FunName":"WS_getLocalFile","Result":788529284,"ResultMsg":"","Status":788529284})"},
      {R"({"FunName":"WS_encryptLocalFile",)" + cipher, "",
       "ZVCtrl_VerifyPinByName K 1 &0\nZVCtrl_EncFile K 1025 S2V5 " + a + " " + c,
       R"({"FunName":"WS_encryptLocalFile","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_decryptLocalFile",)" + cipher, "ZVCtrl_DecFile rv=0x2F000047",
       "ZVCtrl_VerifyPinByName K 1 &0\nZVCtrl_DecFile K 1025 S2V5 " + c + " " + a,
       R"({"FunName":"WS_decryptLocalFile","Result":788529223,"ResultMsg":"","Status":788529223})"},
      // A wrong PIN ends the command before any file is named to the middleware.
      {R"({"FunName":"WS_encryptLocalFile",)" + cipher, "ZVCtrl_VerifyPinByName rv=0x2F000030",
       "ZVCtrl_VerifyPinByName K 1 &0",
       R"({"FunName":"WS_encryptLocalFile","Result":788529200,"ResultMsg":"","Status":788529200})"},
      {R"({"FunName":"WS_decryptLocalFile","DeviceName":"K","SessionKey":"S","UserPin":"1","PlainFile":"p","CipherFile":"c"})",
       "", "", R"({"FunName":"WS_decryptLocalFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_webPutFile","LocalFile":")" + a + R"(","RemoteUrl":"http://127.0.0.1:1/up","RemoteFile":"文件"})",
       "ZVCtrl_WebPutFile rv=0x2F000081", "ZVCtrl_WebPutFile " + a + " http://127.0.0.1:1/up \xCE\xC4\xBC\xFE",
       R"({"FunName":"WS_webPutFile","Result":788529281,"ResultMsg":"","Status":788529281})"},
      {R"({"FunName":"WS_webGetFile","LocalFile":")" + a + R"(","RemoteUrl":"http://127.0.0.1:1/a"})", "",
       "ZVCtrl_WebGetFile " + a + " http://127.0.0.1:1/a 0",
       R"({"FunName":"WS_webGetFile","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_webGetFile","LocalFile":")" + a + "\"}", "", "",
       R"({"FunName":"WS_webGetFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      // A path or URL GBK cannot hold never becomes another one ("a?.txt").
      {R"({"FunName":"WS_readLocalFile","FileName":")" + files_ + R"(/a😀.txt"})", "", "",
       R"({"FunName":"WS_readLocalFile","ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})"},
      {R"({"FunName":"WS_webPutFile","LocalFile":")" + a + R"(","RemoteUrl":"http://127.0.0.1:1/up","RemoteFile":"한국"})",
       "", "", R"({"FunName":"WS_webPutFile","ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})"},
      {R"({"FunName":"WS_encryptLocalFile","DeviceName":"K","SessionKey":"S","UserPin":"1","PlainFile":")" + a +
           R"(","CipherFile":")" + files_ + R"(/c😀","AlgID":1})",
       "", "", R"({"FunName":"WS_encryptLocalFile","ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})"},
  });
}

// files_/bin is a link to the program's folder, so files_/bin/libsoftskf.so lies there only once
// the link is resolved; files_/dangling names planted.so in the same folder.
TEST_F(LocalFileCommands, PathsIntoThePlacesTheSystemKeepsAreRefused) {
  // Links lead there as well, also one whose target does not exist yet.
  ASSERT_EQ(::symlink((svtest::binDir()).c_str(), (files_ + "/bin").c_str()), 0);
  ASSERT_EQ(::symlink((svtest::binDir() + "/planted.so").c_str(), (files_ + "/dangling").c_str()), 0);
  // Paths under the store need not exist, and the second reaches the store only once its .. part
  // is resolved.
  const std::string kept[] = {
      files_ + "/store/KEY1/device",             // the software key's store
      files_ + "/store/../store/new",            // the same, by a detour
      files_ + "/softskf.conf",                  // a settings file
      svc_->dir + "/sockvane.conf",
      svc_->dir + "/log/Sockvane.log",           // the log folder
      svtest::binDir() + "/libMidvale.so",       // the program's folder
      files_ + "/bin/libsoftskf.so",
      files_ + "/dangling",
  };
  for (const std::string& path : kept) {
    // Each path is offered to the four commands that take a local file, in the member each one
    // reads it from; decryption gets it as PlainFile, the file it would write.
    for (const std::string& req :
         {R"({"FunName":"WS_readLocalFile","FileName":")" + path + "\"}",
          R"({"FunName":"WS_webGetFile","RemoteUrl":"http://127.0.0.1:1/x","LocalFile":")" + path + "\"}",
          R"({"FunName":"WS_webPutFile","RemoteUrl":"http://127.0.0.1:1","RemoteFile":"x","LocalFile":")" + path + "\"}",
          R"({"FunName":"WS_decryptLocalFile","DeviceName":"K","SessionKey":"S","UserPin":"1","AlgID":1,)"
          R"("CipherFile":"/tmp/c","PlainFile":")" + path + "\"}"}) {
      // The request starts with the 12 characters {"FunName":", so fun is the command name up to
      // its closing quote, such as WS_readLocalFile.
      std::string fun = req.substr(12, req.find('"', 12) - 12);
      EXPECT_EQ(run(client_, req), R"({"FunName":")" + fun + "\"," + kRefused) << req;
      // No call at all: the path is refused before the middleware hears of it.
      EXPECT_EQ(calls(), "") << req;
    }
  }
}

TEST_F(LocalFileCommands, PagesNotListedForLocalFilesAreRefused) {
  svtest::Client other;
  ASSERT_TRUE(other.connectTo(svc_->port));
  other.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "http://pages.example");
  ASSERT_EQ(other.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
  const std::string a = files_ + "/a.txt";
  for (const std::string& req :
       {R"({"FunName":"WS_readLocalFile","FileName":")" + a + "\"}",
        R"({"FunName":"WS_webGetFile","RemoteUrl":"http://127.0.0.1:1/x","LocalFile":")" + a + "\"}",
        R"({"FunName":"WS_webPutFile","RemoteUrl":"http://127.0.0.1:1","RemoteFile":"x","LocalFile":")" + a + "\"}",
        R"({"FunName":"WS_encryptLocalFile","DeviceName":"K","SessionKey":"S","UserPin":"1","AlgID":1,)"
        R"("PlainFile":")" + a + R"(","CipherFile":")" + a + ".enc\"}"}) {
    std::string fun = req.substr(12, req.find('"', 12) - 12);
    // Requests go over other, not client_, so the refusal follows the connection's origin.
    EXPECT_EQ(run(other, req), R"({"FunName":")" + fun + "\"," + kRefused) << req;
    EXPECT_EQ(calls(), "") << req;
  }
  // Choosing a file is refused in another form, with Result 87 and an empty ResultMsg, and still
  // without calling the middleware.
  EXPECT_EQ(run(other, R"({"FunName":"WS_getLocalFile"})"),
            R"({"FunName":"WS_getLocalFile","Result":87,"ResultMsg":"","Status":87})");
  EXPECT_EQ(calls(), "");
  // The key's own files stay open to every allowed page.
  EXPECT_EQ(run(other, R"({"FunName":"WS_enumFiles","DeviceName":"K"})"),
            R"({"FunName":"WS_enumFiles","ResultMsg":"","Status":0,"FileList":"","Result":true})");
}

}  // namespace
