// The plain-named command set against the middleware double: the calls and
// their arguments, "Ret" and the marker texts, and what a missing member gives.
#include <string>

#include "cmdfixture.h"

using svtest::CommandCase;
using svtest::CommandTest;

using PlainCommands = CommandTest;

// Each case gives four texts: the request, the script the middleware double plays back, the call
// log it must record, and the exact reply. In these cases a 0xFFFFFFFF return shows as -1 in
// KeyNum. A nonzero return of GetKeyType replaces KeyType itself, so 0x0A000005 gives 167772165.
TEST_F(PlainCommands, DevicesAndKeyTypes) {
  // A request that lacks a needed member makes no call. Most such replies put 87 or "invalid
  // parameter" in the member, but DevAuth without AuthKey gives an empty reply. EnumDevice joins
  // the double-NUL list with '|'. A scripted line answers every later call of that function, which
  // is why GetAllKeyType sees KEY1 twice. It stops at the first failing GetKeyType and then
  // reports an empty list. The FormatDevice call log ends in 0 while the request's Type is 9.
  expectCases({
      {R"({"FunName":"GetVersionInfo"})", "", "",
       R"({"FunName":"GetVersionInfo","Version":"1.0.0.2311131","Major":"1","Minor":"0","BuildVersion":"2311131"})"},
      {R"({"FunName":"GetLastErrMsg"})", "ZVCtrl_GetLastErrMsg rv=0x2F000002", "ZVCtrl_GetLastErrMsg out",
       R"({"FunName":"GetLastErrMsg","LastErrMsg":""})"},
      {R"({"FunName":"GetUserKeyNum"})", "ZVCtrl_GetUserKeyNum rv=2", "ZVCtrl_GetUserKeyNum",
       R"({"FunName":"GetUserKeyNum","KeyNum":2})"},
      {R"({"FunName":"GetUserKeyNum"})", "ZVCtrl_GetUserKeyNum rv=0xFFFFFFFF", "ZVCtrl_GetUserKeyNum",
       R"({"FunName":"GetUserKeyNum","KeyNum":-1})"},
      {R"({"FunName":"EnumDevice"})", R"(ZVCtrl_EnumDevice out=KEY1\0KEY2\0\0)", "ZVCtrl_EnumDevice out",
       R"({"FunName":"EnumDevice","DeviceName":"KEY1|KEY2"})"},
      {R"({"FunName":"GetKeyType","DeviceName":"K"})", "ZVCtrl_GetKeyType u32.0=1", "ZVCtrl_GetKeyType K &0",
       R"({"FunName":"GetKeyType","KeyType":1})"},
      {R"({"FunName":"GetKeyType","DeviceName":"K"})", "ZVCtrl_GetKeyType rv=0x0A000005 u32.0=1",
       "ZVCtrl_GetKeyType K &0", R"({"FunName":"GetKeyType","KeyType":167772165})"},
      {R"({"FunName":"GetKeyType"})", "", "", R"({"FunName":"GetKeyType","KeyType":87})"},
      {R"({"FunName":"GetAllKeyType"})", "ZVCtrl_GetUserKeyNum rv=2\nZVCtrl_GetDeviceName out=KEY1\nZVCtrl_GetKeyType u32.0=1",
       "ZVCtrl_GetUserKeyNum\nZVCtrl_GetDeviceName 0 out\nZVCtrl_GetKeyType KEY1 &0\nZVCtrl_GetDeviceName 1 out\n"
       "ZVCtrl_GetKeyType KEY1 &0",
       R"({"FunName":"GetAllKeyType","AllKeyInfo":"KEY1:1;KEY1:1;"})"},
      {R"({"FunName":"GetAllKeyType"})", "ZVCtrl_GetUserKeyNum rv=2\nZVCtrl_GetDeviceName out=KEY1\nZVCtrl_GetKeyType rv=5",
       "ZVCtrl_GetUserKeyNum\nZVCtrl_GetDeviceName 0 out\nZVCtrl_GetKeyType KEY1 &0",
       R"({"FunName":"GetAllKeyType","AllKeyInfo":""})"},
      {R"({"FunName":"SetKeyType","DeviceName":"K","KeyType":1})", "ZVCtrl_SetKeyType rv=0x0A00002F",
       "ZVCtrl_SetKeyType K 1", R"({"FunName":"SetKeyType","Ret":167772207})"},
      {R"({"FunName":"SetKeyType","DeviceName":"K"})", "", "", R"({"FunName":"SetKeyType","Ret":87})"},
      {R"({"FunName":"IsPresent"})", "ZVCtrl_IsPresent rv=1", "ZVCtrl_IsPresent", R"({"FunName":"IsPresent","Ret":true})"},
      {R"({"FunName":"IsPresent"})", "", "ZVCtrl_IsPresent", R"({"FunName":"IsPresent","Ret":false})"},
      {R"({"FunName":"GetDeviceName","nIndex":1})", "ZVCtrl_GetDeviceName out=KEY2", "ZVCtrl_GetDeviceName 1 out",
       R"({"FunName":"GetDeviceName","DeviceName":"KEY2"})"},
      {R"({"FunName":"GetDeviceName"})", "", "", R"({"FunName":"GetDeviceName","DeviceName":"invalid parameter"})"},
      {R"({"FunName":"GetKeySerialNumber"})", "ZVCtrl_GetKeySerialNumber out=SN9", "ZVCtrl_GetKeySerialNumber out",
       R"({"FunName":"GetKeySerialNumber","SerialNum":"SN9"})"},
      {R"({"FunName":"DevAuth","AuthKey":"K1"})", "", "ZVCtrl_DevAuth K1", R"({"FunName":"DevAuth","Ret":true})"},
      {R"({"FunName":"DevAuth"})", "", "", ""},
      {R"({"FunName":"FormatDevice","DeviceName":"K","OldAppName":"o","NewAppName":"n","OldAdminPin":"1",)"
       R"("NewAdminPin":"2","UserPin":"3","Type":9})",
       "", "ZVCtrl_FormatDevice K o n 1 2 3 0", R"({"FunName":"FormatDevice","Ret":0})"},
      {R"({"FunName":"FormatDevice","DeviceName":"K","OldAppName":"o","NewAppName":"n","OldAdminPin":"1",)"
       R"("NewAdminPin":"2","UserPin":"3"})",
       "", "", R"({"FunName":"FormatDevice","Ret":87})"},
  });
  // A long list of keys is cut after the last whole entry that fits.
  script("ZVCtrl_GetUserKeyNum rv=100\nZVCtrl_GetDeviceName out=" + std::string(60, 'N'));
  // The double reports 100 keys and the same 60-character name for each GetDeviceName call.
  // GetKeyType is unscripted, so each entry reads as the name and ":0;", 63 bytes in all.
  std::string r = run(R"({"FunName":"GetAllKeyType"})");
  std::string eight;
  // Eight entries take 504 bytes and a ninth would need 567, so the list holds exactly eight whole
  // entries and no part of the ninth.
  for (int i = 0; i < 8; ++i) eight += std::string(60, 'N') + ":0;";
  EXPECT_EQ(r, R"({"FunName":"GetAllKeyType","AllKeyInfo":")" + eight + "\"}");
}

// 0xFFFFFFFF comes back as -1 from ZVChangeUserPin but as 4294967295 from ZVChangeUserPinByName,
// so the two commands print the same return differently.
TEST_F(PlainCommands, Pins) {
  // VerificationPin takes its PIN from either "userpin" or "UserPin". It reports failure as false
  // and missing input as "invalid parameter", with RetryCount 0 in each case. QCOMRemoteUnblockPin
  // base64-decodes its code before the call, so "MTIzNDU2" reaches the middleware as 123456. A
  // number, or text that is not base64, is refused without a call.
  expectCases({
      {R"({"FunName":"ZVChangeUserPin","OldPin":"1","NewPin":"2"})", "ZVCtrl_ZVChangeUserPin rv=0xFFFFFFFF",
       "ZVCtrl_ZVChangeUserPin 1 2", R"({"FunName":"ZVChangeUserPin","Ret":-1})"},
      {R"({"FunName":"ZVChangeUserPin","OldPin":"1"})", "", "", R"({"FunName":"ZVChangeUserPin","Ret":87})"},
      {R"({"FunName":"ZVChangeUserPinByName","DeviceName":"K","OldPin":"1","NewPin":"2"})",
       "ZVCtrl_ChangePinByName rv=0xFFFFFFFF", "ZVCtrl_ChangePinByName K 1 2 &0",
       R"({"FunName":"ZVChangeUserPinByName","Ret":4294967295})"},
      {R"({"FunName":"ZVChangeUserPinByName","OldPin":"1","NewPin":"2"})", "", "",
       R"({"FunName":"ZVChangeUserPinByName","Ret":87})"},
      {R"({"FunName":"VerificationPin","userpin":"1"})", "", "ZVCtrl_VerificationPin 1 0",
       R"({"FunName":"VerificationPin","RetryCount":0,"Ret":true})"},
      {R"({"FunName":"VerificationPin","UserPin":"1"})", "ZVCtrl_VerificationPin rv=0x2F000030",
       "ZVCtrl_VerificationPin 1 0", R"({"FunName":"VerificationPin","RetryCount":0,"Ret":false})"},
      {R"({"FunName":"VerificationPin"})", "", "",
       R"({"FunName":"VerificationPin","RetryCount":0,"Ret":"invalid parameter"})"},
      {R"({"FunName":"VerificationPinByName","DeviceName":"K","UserPin":"1"})", "ZVCtrl_VerifyPinByName rv=0x2F000030",
       "ZVCtrl_VerifyPinByName K 1 &0", R"({"FunName":"VerificationPinByName","Ret":788529200})"},
      {R"({"FunName":"VerificationPinByName","UserPin":"1"})", "", "", R"({"FunName":"VerificationPinByName","Ret":87})"},
      {R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":"MTIzNDU2"})", "", "ZVCtrl_RemoteUnblockPin 123456 &0",
       R"({"FunName":"QCOMRemoteUnblockPin","Ret":true})"},
      {R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":"MTIzNDU2"})", "ZVCtrl_RemoteUnblockPin rv=0x2F000030",
       "ZVCtrl_RemoteUnblockPin 123456 &0", R"({"FunName":"QCOMRemoteUnblockPin","Ret":false})"},
      {R"({"FunName":"QCOMRemoteUnblockPin"})", "", "", R"({"FunName":"QCOMRemoteUnblockPin","Ret":"invalid parameter"})"},
      {R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":12})", "", "",
       R"({"FunName":"QCOMRemoteUnblockPin","Ret":"invalid parameter"})"},
      {R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":"MT!!I"})", "", "",
       R"({"FunName":"QCOMRemoteUnblockPin","Ret":"invalid parameter"})"},
  });
}

// Each group "QUFB" decodes to three 'A' bytes, so the decoded length is set exactly by the group
// count and the padded last group.
TEST_F(PlainCommands, UnblockCodesAreBoundedByTheirBuffer) {
  // 199 bytes fit the 200-byte buffer with its NUL; 200 do not.
  std::string b199 = "QUFB", b200;
  // The loop starts at 1 because the first group is already in the initial value.
  for (int i = 1; i < 66; ++i) b199 += "QUFB";  // 66 groups: 198 bytes
  // "QUE=" adds two bytes and "QQ==" one, so the same 198-byte prefix gives 200 and 199.
  b200 = b199 + "QUE=";                         // 200 bytes
  b199 += "QQ==";                               // 199 bytes
  run(R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":")" + b199 + "\"}");
  // The call log shows all 199 decoded bytes passed on unchanged.
  EXPECT_EQ(calls(), "ZVCtrl_RemoteUnblockPin " + std::string(199, 'A') + " &0");
  EXPECT_EQ(run(R"({"FunName":"QCOMRemoteUnblockPin","unblockpin":")" + b200 + "\"}"),
            R"({"FunName":"QCOMRemoteUnblockPin","Ret":"invalid parameter"})");
  // The empty log shows the oversized code was refused before any middleware call.
  EXPECT_EQ(calls(), "");
}

// Certificate exports come back as base64 with a trailing CRLF, so "abc" gives "YWJj\r\n". Their
// call logs show the buffer offered: 2048 bytes for GetCertData and 3072 for the by-name and
// by-container forms. A failing export puts "0" in the member. GetCertDN instead writes the return
// into DN in lower-case hex.
TEST_F(PlainCommands, Certificates) {
  // GetCNFromCert passes at most the length of the CertInfo text: 100000 becomes 4 and 2 stays 2.
  // A CertInfo that is not text, with length -1, is still called with 0 bytes. GetCertCN and
  // GetCertCNByName feed a type 1 export into GetCNFromCert. GetCertCNByName offers 2048 bytes,
  // while GetCertDataByName alone offers 3072. HideVerifyUserCert makes the same first call and
  // gives an empty CN when it fails. In the double's script "\s" stands for a space.
  expectCases({
      {R"({"FunName":"GetCertDate"})", "ZVCtrl_GetCertDate rv=1 out=240101000000Z out2=250101000000Z",
       "ZVCtrl_GetCertDate out out",
       R"({"FunName":"GetCertDate","StartTime":"240101000000Z","EndTime":"250101000000Z"})"},
      // The length the page gives is cut to the text it sent.
      {R"({"FunName":"GetCNFromCert","CertInfo":"CERT","CertInfoLen":100000})", "ZVCtrl_GetCNFromCert out=Bob",
       "ZVCtrl_GetCNFromCert bytes 4 out", R"({"FunName":"GetCNFromCert","CertInfo":"Bob"})"},
      {R"({"FunName":"GetCNFromCert","CertInfo":"CERT","CertInfoLen":2})", "", "ZVCtrl_GetCNFromCert bytes 2 out",
       R"({"FunName":"GetCNFromCert","CertInfo":""})"},
      {R"({"FunName":"GetCNFromCert","CertInfo":5,"CertInfoLen":-1})", "", "ZVCtrl_GetCNFromCert bytes 0 out",
       R"({"FunName":"GetCNFromCert","CertInfo":""})"},
      {R"({"FunName":"GetCNFromCert","CertInfoLen":4})", "", "",
       R"({"FunName":"GetCNFromCert","CertInfo":"invalid parameter"})"},
      {R"({"FunName":"GetCertData","CertType":1})", R"(ZVCtrl_GetCertData out=\x30\x82\x01)",
       "ZVCtrl_GetCertData 1 out &2048", R"({"FunName":"GetCertData","CertData":"MIIB\r\n"})"},
      {R"({"FunName":"GetCertData","CertType":0})", "ZVCtrl_GetCertData rv=0x2F00002A", "ZVCtrl_GetCertData 0 out &2048",
       R"({"FunName":"GetCertData","CertData":"0"})"},
      {R"({"FunName":"GetCertData"})", "", "", R"({"FunName":"GetCertData","CertData":"invalid parameter"})"},
      {R"({"FunName":"GetCertDataByName","DeviceName":"K","CertType":1})", "ZVCtrl_GetCertDataByName out=abc",
       "ZVCtrl_GetCertDataByName K 1 out &3072", R"({"FunName":"GetCertDataByName","CertData":"YWJj\r\n"})"},
      {R"({"FunName":"GetCertDataByName","CertType":1})", "", "",
       R"({"FunName":"GetCertDataByName","CertData":"invalid parameter"})"},
      {R"({"FunName":"GetCertDataByConName","DeviceName":"C","CertType":0})", "ZVCtrl_GetCertDataByConName out=abc",
       "ZVCtrl_GetCertDataByConName C 0 out &3072", R"({"FunName":"GetCertDataByConName","CertData":"YWJj\r\n"})"},
      {R"({"FunName":"GetSignCertDataByConName","DeviceName":"C","CertType":1})",
       "ZVCtrl_GetCertDataByConName rv=0x2F00002A", "ZVCtrl_GetCertDataByConName C 1 out &3072",
       R"({"FunName":"GetSignCertDataByConName","SignCertData":"0"})"},
      {R"({"FunName":"GetSignCertDataByConName","DeviceName":"C"})", "", "",
       R"({"FunName":"GetSignCertDataByConName","SignCertData":"invalid parameter"})"},
      {R"({"FunName":"GetCertCN"})", "ZVCtrl_GetCertData out=CERT\nZVCtrl_GetCNFromCert out=Bob",
       "ZVCtrl_GetCertData 1 out &2048\nZVCtrl_GetCNFromCert bytes 4 out", R"({"FunName":"GetCertCN","CN":"Bob"})"},
      {R"({"FunName":"HideVerifyUserCert"})", "ZVCtrl_GetCertData rv=0x2F00002A", "ZVCtrl_GetCertData 1 out &2048",
       R"({"FunName":"HideVerifyUserCert","CN":""})"},
      {R"({"FunName":"GetCertCNByName","DeviceName":"K"})", "ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCNFromCert out=Bob",
       "ZVCtrl_GetCertDataByName K 1 out &2048\nZVCtrl_GetCNFromCert bytes 4 out",
       R"({"FunName":"GetCertCNByName","CN":"Bob"})"},
      {R"({"FunName":"GetCertCNByName"})", "", "", R"({"FunName":"GetCertCNByName","CN":"invalid parameter"})"},
      {R"({"FunName":"GetCertDN"})", "ZVCtrl_GetCertDN out=C=CN,\\sCN=Bob,\\s", "ZVCtrl_GetCertDN out",
       R"({"FunName":"GetCertDN","DN":"C=CN, CN=Bob, "})"},
      {R"({"FunName":"GetCertDN"})", "ZVCtrl_GetCertDN rv=0x2F00002A", "ZVCtrl_GetCertDN out",
       R"({"FunName":"GetCertDN","DN":"GetCertDN Err: rv = 0x2f00002a"})"},
  });
}

// The double returns "x" with a length set by u32.0, so the export's size is exact. Each fitting
// size is a multiple of three, so its base64 text ends in a whole group, which the test finds as
// "AAAA\r\n" at the end of the reply. One byte more must be refused with "0".
TEST_F(PlainCommands, ExportsThatDoNotFitTheirTextAreRefused) {
  // Each row names the request, the middleware function the double scripts, the largest size that
  // fits, the smallest that does not, and the reply member that carries the export.
  struct {
    const char* request;
    const char* fn;
    uint32_t fits, tooBig;
    const char* member;
  } cases[] = {
      {R"({"FunName":"GetCertData","CertType":1})", "ZVCtrl_GetCertData", 1488, 1489, "CertData"},
      {R"({"FunName":"GetCertDataByName","DeviceName":"K","CertType":1})", "ZVCtrl_GetCertDataByName", 2976, 2977,
       "CertData"},
      {R"({"FunName":"GetEncPubByConName","ConName":"C","PubType":0})", "ZVCtrl_GetPubDataByConName", 2976, 2977,
       "EncPubData"},
  };
  for (const auto& c : cases) {
    script(std::string(c.fn) + " out=x u32.0=" + std::to_string(c.fits));
    std::string r = run(c.request);
    // The fitting export must not be replaced by the "0" refusal, and its full text must reach the
    // end of the reply.
    EXPECT_EQ(r.find(std::string("\"") + c.member + "\":\"0\""), std::string::npos) << c.request;
    EXPECT_NE(r.find("AAAA\\r\\n\"}"), std::string::npos) << r;
    script(std::string(c.fn) + " out=x u32.0=" + std::to_string(c.tooBig));
    // One byte over the limit, the member holds "0" instead of a cut-short export.
    EXPECT_NE(run(c.request).find(std::string("\"") + c.member + "\":\"0\""), std::string::npos) << c.request;
  }
}

// ECCSignData, ECCEncrypt and ECCDncrypt name their invalid-parameter member after the command,
// not SignData or ObjData. ECCDncrypt passes its base64 text and that text's length (4) as they
// are. ECCSignData and ECCEncrypt pass the data's byte count, with 4096- and 4352-byte offers.
// VerifySignData counts only a return of 1 as true. GenSigKeyPairAndExportPubKey passes Type
// before the PIN. ZV_GenECCKeyPair calls GenSM2SigKeyPair and gives an empty key on failure.
TEST_F(PlainCommands, SigningKeyPairsEncryptionAndRandom) {
  // This request has every member, so each run reaches the middleware and only the scripted return
  // changes.
  const char* signByName = R"({"FunName":"SignDataByName_Pin","DeviceName":"K","Type":131073,"UserPin":"1","Data":"abc"})";
  // Each row pairs a return, written as the double's rv text, with the full reply it must produce.
  struct {
    const char* rv;
    const char* reply;
  } results[] = {
      {"0", R"({"FunName":"SignDataByName_Pin","SignData":"SIG"})"},
      {"0x2F000002", R"({"FunName":"SignDataByName_Pin","SignData":"2","ErrorMsg":"Can't Find Or Open Device!"})"},
      {"0x2F000011", R"({"FunName":"SignDataByName_Pin","SignData":"2","ErrorMsg":"Can't Find Or Open Device!"})"},
      {"0x2F000030", R"({"FunName":"SignDataByName_Pin","SignData":"3","ErrorMsg":"Verify User Pin Error!"})"},
      {"0x2F000031", R"({"FunName":"SignDataByName_Pin","SignData":"3","ErrorMsg":"Verify User Pin Error!"})"},
      {"0x2F000023", R"({"FunName":"SignDataByName_Pin","SignData":"4","ErrorMsg":"Key Not Found Error!"})"},
      {"0x2F000064", R"({"FunName":"SignDataByName_Pin","SignData":"F","ErrorMsg":"UnKown Error!"})"},
  };
  // Each return maps to a one-character SignData code plus an ErrorMsg. Two returns share code 2,
  // two share code 3, one gives 4, and the unlisted 0x2F000064 falls to "F". Only 0 passes the
  // signature through.
  for (const auto& r : results) {
    // The double returns SIG with every rv, so each failure reply shows the signature is dropped
    // rather than copied.
    script(std::string("ZVCtrl_SignDatByName_Pin out=SIG rv=") + r.rv);
    EXPECT_EQ(run(signByName), r.reply) << r.rv;
    // The log is the same for every return: one call, with Type 131073 passed unchanged, before
    // the code is chosen.
    EXPECT_EQ(calls(), "ZVCtrl_SignDatByName_Pin K 131073 1 abc out &0");
  }
  // SignData_WR runs EnumDevice, a type 1 certificate export, GetCNFromCert and SignData_Pin in
  // that order, stopping at the first failure. State names the step: 0 for no device, 2 export, 3
  // CN, 4 signing, 1 success. CN and SignData stay "0" unless every step passes. ImportX509Cert
  // with Type 7 and only SignCert passes "(null)" for the other three, and Type 1 without PriKey
  // gives 87. GetGenRandom asks for 12 bytes whether RandomLen is 32 or 8, and answers in
  // upper-case hex. QCOMGenRandom asks for 8 and reports the length of its base64 text, CRLF
  // included (14).
  expectCases({
      {R"({"FunName":"SignDataByName_Pin","DeviceName":"K","Type":1,"Data":"abc"})", "", "",
       R"({"FunName":"SignDataByName_Pin","SignData":"1","ErrorMsg":"At Least One Parameter is NULL"})"},
      {R"({"FunName":"SignData_Pin","Type":1,"UserPin":"1","Data":"abc"})", "ZVCtrl_SignData_Pin out=SIG",
       "ZVCtrl_SignData_Pin 1 1 abc out", R"({"FunName":"SignData_Pin","SignData":"SIG"})"},
      {R"({"FunName":"SignData_Pin","Type":1,"UserPin":"1","Data":"abc"})", "ZVCtrl_SignData_Pin rv=0x2F000030",
       "ZVCtrl_SignData_Pin 1 1 abc out", R"({"FunName":"SignData_Pin","SignData":"0"})"},
      {R"({"FunName":"SignData_Pin","Type":1,"UserPin":"1"})", "", "",
       R"({"FunName":"SignData_Pin","SignData":"invalid parameter"})"},
      {R"({"FunName":"VerifySignData","Type":0,"Data":"abc","SignData":"SIG"})", "ZVCtrl_VerifySignData rv=1",
       "ZVCtrl_VerifySignData 0 abc SIG", R"({"FunName":"VerifySignData","Ret":true})"},
      {R"({"FunName":"VerifySignData","Type":0,"Data":"abc","SignData":"SIG"})", "", "ZVCtrl_VerifySignData 0 abc SIG",
       R"({"FunName":"VerifySignData","Ret":false})"},
      {R"({"FunName":"VerifySignData","Data":"abc","SignData":"SIG"})", "", "", R"({"FunName":"VerifySignData","Ret":87})"},
      {R"({"FunName":"ECCSignData","UserPin":"1","Data":"abc"})", "ZVCtrl_ECCSignData out=SIG",
       "ZVCtrl_ECCSignData 1 bytes 3 out &4096 &0", R"({"FunName":"ECCSignData","SignData":"SIG"})"},
      {R"({"FunName":"ECCSignData","UserPin":"1","Data":"abc"})", "ZVCtrl_ECCSignData rv=0x2F000031 out=SIG",
       "ZVCtrl_ECCSignData 1 bytes 3 out &4096 &0", R"({"FunName":"ECCSignData","SignData":"0"})"},
      {R"({"FunName":"ECCSignData","Data":"abc"})", "", "", R"({"FunName":"ECCSignData","ECCSignData":"invalid parameter"})"},
      {R"({"FunName":"ECCEncrypt","UserPin":"1","Data":"abcd"})", "ZVCtrl_ECCEncrypt out=CIPHER",
       "ZVCtrl_ECCEncrypt 1 bytes 4 out &4352 &0", R"({"FunName":"ECCEncrypt","ObjData":"CIPHER"})"},
      {R"({"FunName":"ECCEncrypt","UserPin":"1"})", "", "", R"({"FunName":"ECCEncrypt","ECCEncrypt":"invalid parameter"})"},
      {R"({"FunName":"ECCDncrypt","UserPin":"1","Data":"Q0lQ"})", "ZVCtrl_ECCDncrypt out=plain",
       "ZVCtrl_ECCDncrypt 1 Q0lQ 4 out &1024 &0", R"({"FunName":"ECCDncrypt","ObjData":"plain"})"},
      {R"({"FunName":"ECCDncrypt","UserPin":"1","Data":"Q0lQ"})", "ZVCtrl_ECCDncrypt rv=0xFFFFFFFF",
       "ZVCtrl_ECCDncrypt 1 Q0lQ 4 out &1024 &0", R"({"FunName":"ECCDncrypt","ObjData":"0"})"},
      {R"({"FunName":"ECCDncrypt","Data":"Q0lQ"})", "", "", R"({"FunName":"ECCDncrypt","ECCDncrypt":"invalid parameter"})"},
      {R"({"FunName":"SignData_WR","Type":1,"UserPin":"1","Data":"abc"})",
       "ZVCtrl_EnumDevice out=KEY1\nZVCtrl_GetCertData out=CERT\nZVCtrl_GetCNFromCert out=Bob\nZVCtrl_SignData_Pin out=SIG",
       "ZVCtrl_EnumDevice out\nZVCtrl_GetCertData 1 out &2048\nZVCtrl_GetCNFromCert bytes 4 out\n"
       "ZVCtrl_SignData_Pin 1 1 abc out",
       R"({"FunName":"SignData_WR","State":"1","CN":"Bob","SignData":"SIG"})"},
      {R"({"FunName":"SignData_WR","Type":1,"UserPin":"1","Data":"abc"})", "", "ZVCtrl_EnumDevice out",
       R"({"FunName":"SignData_WR","State":"0","CN":"0","SignData":"0"})"},
      {R"({"FunName":"SignData_WR","Type":1,"UserPin":"1","Data":"abc"})",
       "ZVCtrl_EnumDevice out=KEY1\nZVCtrl_GetCertData rv=0x2F00002A", "ZVCtrl_EnumDevice out\nZVCtrl_GetCertData 1 out &2048",
       R"({"FunName":"SignData_WR","State":"2","CN":"0","SignData":"0"})"},
      {R"({"FunName":"SignData_WR","Type":1,"UserPin":"1","Data":"abc"})",
       "ZVCtrl_EnumDevice out=KEY1\nZVCtrl_GetCertData out=CERT\nZVCtrl_GetCNFromCert rv=0x2F000041",
       "ZVCtrl_EnumDevice out\nZVCtrl_GetCertData 1 out &2048\nZVCtrl_GetCNFromCert bytes 4 out",
       R"({"FunName":"SignData_WR","State":"3","CN":"0","SignData":"0"})"},
      {R"({"FunName":"SignData_WR","Type":1,"UserPin":"1","Data":"abc"})",
       "ZVCtrl_EnumDevice out=KEY1\nZVCtrl_GetCertData out=CERT\nZVCtrl_GetCNFromCert out=Bob\nZVCtrl_SignData_Pin rv=0x2F000030",
       "ZVCtrl_EnumDevice out\nZVCtrl_GetCertData 1 out &2048\nZVCtrl_GetCNFromCert bytes 4 out\n"
       "ZVCtrl_SignData_Pin 1 1 abc out",
       R"({"FunName":"SignData_WR","State":"4","CN":"0","SignData":"0"})"},
      {R"({"FunName":"SignData_WR","Type":1,"Data":"abc"})", "", "",
       R"({"FunName":"SignData_WR","State":"invalid parameter","CN":"0","SignData":"0"})"},
      {R"({"FunName":"GenSigKeyPairAndExportPubKey","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Type":2})",
       "ZVCtrl_GenSigKeyPairAndExportPubKey out=PUB", "ZVCtrl_GenSigKeyPairAndExportPubKey K A C 2 1 out",
       R"({"FunName":"GenSigKeyPairAndExportPubKey","PublicKey":"PUB"})"},
      {R"({"FunName":"GenSigKeyPairAndExportPubKey","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1"})", "", "",
       R"({"FunName":"GenSigKeyPairAndExportPubKey","PublicKey":"invalid parameter"})"},
      {R"({"FunName":"ZV_GenECCKeyPair","UserPin":"1"})", "ZVCtrl_GenSM2SigKeyPair rv=0x2F000034",
       "ZVCtrl_GenSM2SigKeyPair 1 out", R"({"FunName":"ZV_GenECCKeyPair","PublicKey":""})"},
      {R"({"FunName":"ZV_GenECCKeyPair"})", "", "", R"({"FunName":"ZV_GenECCKeyPair","PublicKey":"invalid parameter"})"},
      {R"({"FunName":"ImportX509Cert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Type":7,"SignCert":"S"})",
       "", "ZVCtrl_ImportX509Cert K A C 1 7 (null) S (null) (null)", R"({"FunName":"ImportX509Cert","Ret":0})"},
      {R"({"FunName":"ImportX509Cert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Type":1,)"
       R"("EncCert":"E","EncKey":"W","PriKey":"P"})",
       "ZVCtrl_ImportX509Cert rv=0xFFFFFFFF", "ZVCtrl_ImportX509Cert K A C 1 1 E (null) W P",
       R"({"FunName":"ImportX509Cert","Ret":-1})"},
      {R"({"FunName":"ImportX509Cert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Type":1,)"
       R"("EncCert":"E","EncKey":"W"})",
       "", "", R"({"FunName":"ImportX509Cert","Ret":87})"},
      {R"({"FunName":"GetSignPubByConName","ConName":"C","PubType":1})", "ZVCtrl_GetPubDataByConName out=abc",
       "ZVCtrl_GetPubDataByConName C 1 out &3072", R"({"FunName":"GetSignPubByConName","SignPubData":"YWJj\r\n"})"},
      {R"({"FunName":"GetSignPubByConName","ConName":"C"})", "", "",
       R"({"FunName":"GetSignPubByConName","SignPubData":"invalid parameter"})"},
      {R"({"FunName":"GetEncPubByConName","ConName":"C","PubType":0})", "ZVCtrl_GetPubDataByConName rv=0x2F00002A",
       "ZVCtrl_GetPubDataByConName C 0 out &3072", R"({"FunName":"GetEncPubByConName","EncPubData":"0"})"},
      {R"({"FunName":"GetGenRandom","RandomLen":32})", R"(ZVCtrl_GenRandom out=\x0A\xFF0123456789)",
       "ZVCtrl_GenRandom out 12", R"({"FunName":"GetGenRandom","RandomData":"0AFF30313233343536373839"})"},
      {R"({"FunName":"GetGenRandom","RandomLen":8})", "ZVCtrl_GenRandom rv=0x2F000005", "ZVCtrl_GenRandom out 12",
       R"({"FunName":"GetGenRandom","RandomData":"0"})"},
      {R"({"FunName":"GetGenRandom"})", "", "", R"({"FunName":"GetGenRandom","RandomData":"invalid parameter"})"},
      {R"({"FunName":"QCOMGenRandom","RandomLen":99})", "ZVCtrl_GenRandom out=abcdefgh", "ZVCtrl_GenRandom out 8",
       R"({"FunName":"QCOMGenRandom","Random":"YWJjZGVmZ2g=\r\n","RandomLen":14})"},
      {R"({"FunName":"QCOMGenRandom","RandomLen":8})", "ZVCtrl_GenRandom rv=0x2F000005", "ZVCtrl_GenRandom out 8",
       R"({"FunName":"QCOMGenRandom","Random":"0","RandomLen":0})"},
      {R"({"FunName":"QCOMGenRandom"})", "", "",
       R"({"FunName":"QCOMGenRandom","Random":"invalid parameter","RandomLen":0})"},
  });
}

// File commands with no DeviceName pass "(null)" as the device in each call log here. A failing
// GetFileInfo puts its return where FileSize goes, so 0x0A000031 shows as 167772209. ReadFile
// reports a failure of either step the same way. In these cases a missing required member gives an
// empty reply.
TEST_F(PlainCommands, FilesOnTheKey) {
  // ReadFile first asks GetFileInfo for the size and offers exactly that many bytes to ReadFile. A
  // returned length past it (100) is cut to the size (3), and bytes that are not UTF-8 become
  // U+FFFD. A size of 4000000000 stops before the read, with FileSize 788529378. CreateFile
  // reports the double's u32.0 value (3) as ReteyNum, and WriteFile passes the byte count of
  // Writedate.
  expectCases({
      {R"({"FunName":"CreateFile","UserPin":"1","Filename":"f","DataLen":10})", "ZVCtrl_CreateFile rv=0x2F000030 u32.0=3",
       "ZVCtrl_CreateFile (null) 1 f 10 &0", R"({"FunName":"CreateFile","ReteyNum":3,"Ret":false})"},
      {R"({"FunName":"CreateFile","UserPin":"1","Filename":"f"})", "", "", ""},
      {R"({"FunName":"EnumFiles"})", "ZVCtrl_EnumFiles out=A;B", "ZVCtrl_EnumFiles (null) out",
       R"({"FunName":"EnumFiles","FileList":"A;B"})"},
      {R"({"FunName":"EnumFiles"})", "ZVCtrl_EnumFiles rv=0x2F000025", "ZVCtrl_EnumFiles (null) out",
       R"({"FunName":"EnumFiles","FileList":"EnumFiles Err: nRet = 0x2f000025"})"},
      {R"({"FunName":"DeleteFile","DeletePin":"1","DeleteFilename":"f"})", "", "ZVCtrl_DeleteFile (null) 1 f &0",
       R"({"FunName":"DeleteFile","ReteyNum":0,"Ret":true})"},
      {R"({"FunName":"DeleteFile","DeleteFilename":"f"})", "", "", ""},
      {R"({"FunName":"WriteFile","UserPin":"1","WriteFilename":"f","Writedate":"hello"})", "",
       "ZVCtrl_WriteFile (null) 1 f bytes 5 &0", R"({"FunName":"WriteFile","ReteyNum":0,"Ret":true})"},
      {R"({"FunName":"WriteFile","UserPin":"1","WriteFilename":"f"})", "", "", ""},
      {R"({"FunName":"GetFileInfo","FileName_get":"f"})", "ZVCtrl_GetFileInfo filesize=10",
       "ZVCtrl_GetFileInfo (null) f attr", R"({"FunName":"GetFileInfo","FileSize":10,"Ret":true})"},
      {R"({"FunName":"GetFileInfo","FileName_get":"f"})", "ZVCtrl_GetFileInfo rv=0x0A000031 filesize=10",
       "ZVCtrl_GetFileInfo (null) f attr", R"({"FunName":"GetFileInfo","FileSize":167772209,"Ret":false})"},
      {R"({"FunName":"GetFileInfo"})", "", "", ""},
      {R"({"FunName":"ReadFile","FileName_read":"f"})", "ZVCtrl_GetFileInfo filesize=5\nZVCtrl_ReadFile out=hello",
       "ZVCtrl_GetFileInfo (null) f attr\nZVCtrl_ReadFile (null) f out &5",
       R"({"FunName":"ReadFile","OutDate":"hello","Datasize":5})"},
      // Without the file's size nothing is read.
      {R"({"FunName":"ReadFile","FileName_read":"f"})", "ZVCtrl_GetFileInfo rv=0x0A000031",
       "ZVCtrl_GetFileInfo (null) f attr", R"({"FunName":"ReadFile","FileSize":167772209,"Ret":false})"},
      {R"({"FunName":"ReadFile","FileName_read":"f"})", "ZVCtrl_GetFileInfo filesize=5\nZVCtrl_ReadFile rv=0x0A000027",
       "ZVCtrl_GetFileInfo (null) f attr\nZVCtrl_ReadFile (null) f out &5",
       R"({"FunName":"ReadFile","FileSize":167772199,"Ret":false})"},
      // A length past the file's size is cut to it; bytes that are not UTF-8 still give a valid reply.
      {R"({"FunName":"ReadFile","FileName_read":"f"})",
       "ZVCtrl_GetFileInfo filesize=3\nZVCtrl_ReadFile out=a\\xFF\\xFE u32.0=100",
       "ZVCtrl_GetFileInfo (null) f attr\nZVCtrl_ReadFile (null) f out &3",
       "{\"FunName\":\"ReadFile\",\"OutDate\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"Datasize\":3}"},
      {R"({"FunName":"ReadFile","FileName_read":"f"})", "ZVCtrl_GetFileInfo filesize=4000000000",
       "ZVCtrl_GetFileInfo (null) f attr", R"({"FunName":"ReadFile","FileSize":788529378,"Ret":false})"},
      {R"({"FunName":"ReadFile"})", "", "", ""},
  });
}

// Enumerations that come back as NUL-separated lists ending in a double NUL are joined with '|',
// while GetContainerNameList's text is passed through as it arrives.
TEST_F(PlainCommands, ApplicationsAndContainers) {
  // CreateApplication echoes the application name even when the middleware fails (0x2F000013
  // here). DeleteApplication reads the name from DelAppName. CreateCon passes the PIN before the
  // container name. Missing members give an empty reply, except GetContainerName, which says
  // "invalid parameter".
  expectCases({
      {R"({"FunName":"EnumApplication"})", R"(ZVCtrl_EnumApplication out=APP1\0APP2\0\0)", "ZVCtrl_EnumApplication out",
       R"({"FunName":"EnumApplication","AppName":"APP1|APP2"})"},
      {R"({"FunName":"CreateApplication","AppName":"A","AdminPin":"1","UserPin":"2"})",
       "ZVCtrl_CreateApplication rv=0x2F000013", "ZVCtrl_CreateApplication A 1 2",
       R"({"FunName":"CreateApplication","AppName":"A"})"},
      {R"({"FunName":"CreateApplication","AppName":"A","UserPin":"2"})", "", "", ""},
      {R"({"FunName":"DeleteApplication","DelAppName":"A","UserPin":"1"})", "", "ZVCtrl_DeleteApplication A 1 &0",
       R"({"FunName":"DeleteApplication","AppName":"A"})"},
      {R"({"FunName":"DeleteApplication","UserPin":"1"})", "", "", ""},
      {R"({"FunName":"CreateCon","ConName":"C","UserPin":"1"})", "", "ZVCtrl_CreateCon 1 C",
       R"({"FunName":"CreateCon","Ret":true})"},
      {R"({"FunName":"CreateCon","ConName":"C"})", "", "", ""},
      {R"({"FunName":"DelCon","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1"})",
       "ZVCtrl_DeleteContainer rv=0x2F000023", "ZVCtrl_DeleteContainer K A C 1 &0", R"({"FunName":"DelCon","Ret":false})"},
      {R"({"FunName":"DelCon","DeviceName":"K","AppName":"A","ConName":"C"})", "", "", ""},
      {R"({"FunName":"GetContainerName","DeviceName":"K","AppName":"A"})", R"(ZVCtrl_GetContainerName out=C1\0C2\0\0)",
       "ZVCtrl_GetContainerName K A out", R"({"FunName":"GetContainerName","ContainerName":"C1|C2"})"},
      {R"({"FunName":"GetContainerName","DeviceName":"K"})", "", "",
       R"({"FunName":"GetContainerName","ContainerName":"invalid parameter"})"},
      {R"({"FunName":"GetContainerNameList"})", "ZVCtrl_GetContainerNameList out=C1;C2", "ZVCtrl_GetContainerNameList out",
       R"({"FunName":"GetContainerNameList","ContainerName":"C1;C2"})"},
  });
}
