// Software-certificate commands against the middleware double, over a
// certificate folder made by each test: the folder scan and what it lists,
// the file-name test, the calls with their arguments (names in the
// middleware's code page) and the reply members in order.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cmdfixture.h"
#include "support.h"

using svtest::CommandTest;
using svtest::writeFile;

namespace {

// Kept as raw bytes so that files can be written under the name in that form and expected call
// arguments built from it.
constexpr char kZhangSanGbk[] = "\xD5\xC5\xC8\xFD";  // 张三

// Each test gets its own softcert folder under the base fixture's dir_, named to the middleware
// through a settings file that MIDVALE_SETTINGS points at.
class Pkcs12Commands : public CommandTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, since dir_ comes from it.
    CommandTest::SetUp();
    folder_ = dir_ + "/softcert";
    ::mkdir(folder_.c_str(), 0700);
    // TenNamesAtMostAndNoneFromAMissingFolder rewrites this file mid-test, and the commands after
    // that see the new folder.
    writeFile(dir_ + "/midvale.conf", "softcert_dir=" + folder_ + "\n");
    ::setenv("MIDVALE_SETTINGS", (dir_ + "/midvale.conf").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MIDVALE_SETTINGS");
    CommandTest::TearDown();
  }
  void files(std::initializer_list<std::string> names) {
    // Each name becomes a file holding x; only the names matter to the listing.
    for (const std::string& n : names) writeFile(folder_ + "/" + n, "x");
  }
  std::string folder_;
};

}  // namespace

// Only a.pfx is listed: b.PFX differs in case, c.pfx.bak and d.pfx.pfx do not end at their first
// .pfx, e.pfx is a folder and f.p12 has another ending. Index counts from 1, so 1 gives a.pfx, and
// 0, 2 or -1 give an empty name rather than a refusal; only a missing Index is refused.
TEST_F(Pkcs12Commands, OnlyNamesWhoseFirstPfxEndsThemAreListed) {
  files({"a.pfx", "b.PFX", "c.pfx.bak", "d.pfx.pfx", "f.p12"});
  ::mkdir((folder_ + "/e.pfx").c_str(), 0700);
  expectCases({
      {R"({"FunName":"WS_getPkcs12FileNum"})", "", "", R"({"FunName":"WS_getPkcs12FileNum","FileNum":1})"},
      {R"({"FunName":"WS_getPkcs12FileList"})", "", "", R"({"FunName":"WS_getPkcs12FileList","FileList":"a.pfx"})"},
      {R"({"FunName":"WS_getPkcs12FileName","Index":1})", "", "", R"({"FunName":"WS_getPkcs12FileName","FileName":"a.pfx"})"},
      {R"({"FunName":"WS_getPkcs12FileName","Index":0})", "", "", R"({"FunName":"WS_getPkcs12FileName","FileName":""})"},
      {R"({"FunName":"WS_getPkcs12FileName","Index":2})", "", "", R"({"FunName":"WS_getPkcs12FileName","FileName":""})"},
      {R"({"FunName":"WS_getPkcs12FileName","Index":-1})", "", "", R"({"FunName":"WS_getPkcs12FileName","FileName":""})"},
      {R"({"FunName":"WS_getPkcs12FileName"})", "", "",
       R"({"FunName":"WS_getPkcs12FileName","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
  });
}

TEST_F(Pkcs12Commands, TenNamesAtMostAndNoneFromAMissingFolder) {
  // Twelve files exist, but both the count and the list stop at ten.
  for (int i = 0; i < 12; ++i) files({"c" + std::to_string(i) + ".pfx"});
  EXPECT_EQ(run(R"({"FunName":"WS_getPkcs12FileNum"})"), R"({"FunName":"WS_getPkcs12FileNum","FileNum":10})");
  std::string list = run(R"({"FunName":"WS_getPkcs12FileList"})");
  size_t bars = 0;
  // Names are joined with |, so ten names have nine bars.
  for (char c : list) bars += c == '|';
  EXPECT_EQ(bars, 9u) << list;

  // The folder is now one that does not exist; the commands still answer, with zero and empty
  // names, and none of them calls the middleware.
  writeFile(dir_ + "/midvale.conf", "softcert_dir=" + dir_ + "/none\n");
  expectCases({
      {R"({"FunName":"WS_getPkcs12FileNum"})", "", "", R"({"FunName":"WS_getPkcs12FileNum","FileNum":0})"},
      {R"({"FunName":"WS_getPkcs12FileList"})", "", "", R"({"FunName":"WS_getPkcs12FileList","FileList":""})"},
      {R"({"FunName":"WS_getPkcs12FileName","Index":1})", "", "", R"({"FunName":"WS_getPkcs12FileName","FileName":""})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":"Alice"})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","FileNum":0})"},
  });
}

// Stems are compared exactly and by case: Alice matches only Alice.pfx, not Alice2.pfx or
// alice.pfx. A name given in UTF-8 is matched against files named in either form: 张三 finds the
// file named in UTF-8, and 张三x the one whose name starts with the GBK bytes. An empty name counts
// none, a name that is not a string is refused without Status, and one GBK cannot hold is refused
// with Status 87.
TEST_F(Pkcs12Commands, FilesOfACommonNameAreCountedByExactStem) {
  files({"Alice.pfx", "Alice2.pfx", "alice.pfx", "张三.pfx", std::string(kZhangSanGbk) + "x.pfx"});
  expectCases({
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":"Alice"})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","FileNum":1})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":"张三"})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","FileNum":1})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":"张三x"})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","FileNum":1})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":""})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","FileNum":0})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":1})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_getUserFileNum_Pkcs12","CommonName":"a😀"})", "", "",
       R"({"FunName":"WS_getUserFileNum_Pkcs12","ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})"},
  });
  // Names in either form come back in UTF-8.
  files({"zz.pfx"});
  // The listing turns the GBK-named file back into UTF-8, so both names appear in the same form.
  std::string list = run(R"({"FunName":"WS_getPkcs12FileList"})");
  EXPECT_NE(list.find("张三.pfx"), std::string::npos) << list;
  EXPECT_NE(list.find("张三x.pfx"), std::string::npos) << list;
}

// The double records each call's field selector and buffer size: 2 for CertCN, 8 for CertO and 0
// for the certificate, each with 3072. CertInfo reads 2, then 8, with 64 each, and the double
// gives Alice to both, hence CertO Alice. A failed first read ends the command with no second
// call, and the code appears as eight lowercase hex digits (0x2f000030, 0x00000002). The reply's
// FileName stays in UTF-8 while the call got GBK.
TEST_F(Pkcs12Commands, CertificateFieldsSelectorsAndFailures) {
  const std::string gbkName = std::string(kZhangSanGbk) + ".pfx";
  expectCases({
      {R"({"FunName":"WS_getUserId_Pkcs12","FileName":"a.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File out=Alice", "ZVCtrl_GetInfoFromPkcs12File a.pfx pw 2 out &3072",
       R"({"FunName":"WS_getUserId_Pkcs12","Result":0,"CertCN":"Alice","FileName":"a.pfx"})"},
      {R"({"FunName":"WS_getCertO_Pkcs12","FileName":"a.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File out=O=Org", "ZVCtrl_GetInfoFromPkcs12File a.pfx pw 8 out &3072",
       R"({"FunName":"WS_getCertO_Pkcs12","Result":0,"CertO":"O=Org","FileName":"a.pfx"})"},
      {R"({"FunName":"WS_getUserCert_Pkcs12","FileName":"张三.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File out=MIIB", ("ZVCtrl_GetInfoFromPkcs12File " + gbkName + " pw 0 out &3072").c_str(),
       R"({"FunName":"WS_getUserCert_Pkcs12","Result":0,"UserCert":"MIIB","FileName":"张三.pfx"})"},
      {R"({"FunName":"WS_getUserCert_Pkcs12","FileName":"a.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File rv=0x2F000030", "ZVCtrl_GetInfoFromPkcs12File a.pfx pw 0 out &3072",
       R"({"FunName":"WS_getUserCert_Pkcs12","Result":788529200,)"
       R"("ResultMsg":"ZVCtrl_GetInfoFromPkcs12File Failed! ErrorCode: 0x2f000030"})"},
      {R"({"FunName":"WS_getCertInfo_Pkcs12","FileName":"a.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File out=Alice",
       "ZVCtrl_GetInfoFromPkcs12File a.pfx pw 2 out &64\nZVCtrl_GetInfoFromPkcs12File a.pfx pw 8 out &64",
       R"({"FunName":"WS_getCertInfo_Pkcs12","Result":0,"CertCN":"Alice","CertO":"Alice","FileName":"a.pfx"})"},
      {R"({"FunName":"WS_getCertInfo_Pkcs12","FileName":"a.pfx","UserPin":"pw"})",
       "ZVCtrl_GetInfoFromPkcs12File rv=2", "ZVCtrl_GetInfoFromPkcs12File a.pfx pw 2 out &64",
       R"({"FunName":"WS_getCertInfo_Pkcs12","ResultMsg":"GetUserCert Subject Name Failed! ErrorCode: 0x00000002"})"},
      {R"({"FunName":"WS_getCertInfo_Pkcs12","FileName":"a.pfx"})", "", "",
       R"({"FunName":"WS_getCertInfo_Pkcs12","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
  });
}

// Also names GBK cannot hold: they would reach another file ("a?.pfx").
TEST_F(Pkcs12Commands, NamesThatLeaveTheFolderMakeNoCall) {
  // In the raw strings the doubled backslash is the JSON escape, so the service sees a single
  // backslash in those names. Even ..x.pfx, which names no other folder, is refused.
  for (const char* file : {R"(..\\x.pfx)", "sub/x.pfx", "..x.pfx", "/etc/passwd", R"(a\\b.pfx)", "a😀.pfx", "한국.pfx"}) {
    std::string f = file;
    // Every command that takes a FileName refuses each of these names the same way, with Status 87
    // and no call.
    for (const std::string& req :
         {R"({"FunName":"WS_getUserCert_Pkcs12","UserPin":"pw","FileName":")" + f + "\"}",
          R"({"FunName":"WS_getCertInfo_Pkcs12","UserPin":"pw","FileName":")" + f + "\"}",
          R"({"FunName":"WS_signData_Pkcs12","UserPin":"pw","Data":"d","bHash":1,"bPaddingZ":1,"FileName":")" + f + "\"}",
          R"({"FunName":"WS_WriteCert_Pkcs12","PKC12Data":"MII","bReWrite":0,"FileName":")" + f + "\"}",
          R"({"FunName":"WS_changeUserPin_Pkcs12","OldPin":"a","NewPin":"b","FileName":")" + f + "\"}"}) {
      // fun is the command name that follows the 12 characters of {"FunName":".
      std::string fun = req.substr(12, req.find('"', 12) - 12);
      EXPECT_EQ(run(req), R"({"FunName":")" + fun + R"(","ResultMsg":"ERROR_INVALID_PARAMETER","Status":87})") << req;
      EXPECT_EQ(calls(), "") << req;
    }
  }
}

// bHash and bPaddingZ reach the double folded into one number, after the data's length of 3: 65538
// for false and false, 131073 for 1 and 1. A failed signing answers with Status and a fixed
// message, and a missing bPaddingZ is refused. WriteCert passes FileName as given, in GBK and
// without adding .pfx, and sends bReWrite true as 1; rv=80 shows as 0x00000050.
TEST_F(Pkcs12Commands, SignWriteAndChangePassword) {
  expectCases({
      {R"({"FunName":"WS_signData_Pkcs12","FileName":"a.pfx","UserPin":"pw","Data":"abc","bHash":false,"bPaddingZ":false})",
       "ZVCtrl_Pkcs12Sign out=SIG==", "ZVCtrl_Pkcs12Sign a.pfx pw bytes 3 65538 out",
       R"({"FunName":"WS_signData_Pkcs12","Status":0,"Signature":"SIG==","ResultMsg":""})"},
      {R"({"FunName":"WS_signData_Pkcs12","FileName":"a.pfx","UserPin":"pw","Data":"abc","bHash":1,"bPaddingZ":1})",
       "ZVCtrl_Pkcs12Sign rv=0x2F000030", "ZVCtrl_Pkcs12Sign a.pfx pw bytes 3 131073 out",
       R"({"FunName":"WS_signData_Pkcs12","Status":788529200,"ResultMsg":"SignData Failed!"})"},
      {R"({"FunName":"WS_signData_Pkcs12","FileName":"a.pfx","UserPin":"pw","Data":"abc","bHash":1})", "", "",
       R"({"FunName":"WS_signData_Pkcs12","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_WriteCert_Pkcs12","FileName":"张三","PKC12Data":"MII","bReWrite":true})", "",
       (std::string("ZVCtrl_WritePkcs12 ") + kZhangSanGbk + " MII 1 0").c_str(),
       R"({"FunName":"WS_WriteCert_Pkcs12","Result":0})"},
      {R"({"FunName":"WS_WriteCert_Pkcs12","FileName":"a","PKC12Data":"MII","bReWrite":0})", "ZVCtrl_WritePkcs12 rv=80",
       "ZVCtrl_WritePkcs12 a MII 0 0",
       R"({"FunName":"WS_WriteCert_Pkcs12","Result":80,"ResultMsg":"ZVCtrl_WritePkcs12 Failed! ErrorCode: 0x00000050"})"},
      {R"({"FunName":"WS_WriteCert_Pkcs12","FileName":"a","PKC12Data":"MII"})", "", "",
       R"({"FunName":"WS_WriteCert_Pkcs12","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_changeUserPin_Pkcs12","FileName":"a.pfx","OldPin":"o","NewPin":"n"})",
       "ZVCtrl_ChangePinPkcs12 rv=0x2F000030", "ZVCtrl_ChangePinPkcs12 a.pfx o n 0",
       R"({"FunName":"WS_changeUserPin_Pkcs12","Result":788529200,"ResultMsg":"","Status":788529200})"},
  });
}
