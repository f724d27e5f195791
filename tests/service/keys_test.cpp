// Key, certificate, PIN and signing commands against the middleware double:
// the calls and their arguments, the reply members and their order, the
// parameter errors and the status pair.
#include <algorithm>
#include <iterator>
#include <string>

#include "cmdfixture.h"
#include "commands.h"
#include "support.h"

using svtest::CommandCase;
using svtest::CommandTest;

using KeyCommands = CommandTest;

// Each case pairs a request with the double's script, the calls the double must record and the
// exact reply. A script entry such as rv=2 for ZVCtrl_GetUserKeyNum sets that call's return, here
// the key count. So the first case walks devices 0 and 1, and the one scripted output serves both
// lookups, which lists KEY1/SN1 twice.
TEST_F(KeyCommands, KeySerialsOfEveryKeyOrTheFirstFailure) {
  // A count of 0xFFFFFFFF yields an empty array after one call rather than a long walk. With a
  // count of 3, the first failing serial lookup ends the walk, drops KeySerialArray and reports
  // 0x2F0000E5 as Status 788529381. Its device name is empty because ZVCtrl_GetDeviceName was
  // given no output in that script.
  expectCases({
      {R"({"FunName":"WS_getKeySerial"})",
       "ZVCtrl_GetUserKeyNum rv=2\nZVCtrl_GetDeviceName out=KEY1\nZVCtrl_GetKeySerialByName out=SN1",
       "ZVCtrl_GetUserKeyNum\nZVCtrl_GetDeviceName 0 out\nZVCtrl_GetKeySerialByName KEY1 out\n"
       "ZVCtrl_GetDeviceName 1 out\nZVCtrl_GetKeySerialByName KEY1 out",
       R"({"FunName":"WS_getKeySerial","KeySerialArray":[{"DeviceName":"KEY1","KeySerial":"SN1"},)"
       R"({"DeviceName":"KEY1","KeySerial":"SN1"}],"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_getKeySerial"})", "", "ZVCtrl_GetUserKeyNum",
       R"({"FunName":"WS_getKeySerial","KeySerialArray":[],"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_getKeySerial"})", "ZVCtrl_GetUserKeyNum rv=0xFFFFFFFF", "ZVCtrl_GetUserKeyNum",
       R"({"FunName":"WS_getKeySerial","KeySerialArray":[],"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_getKeySerial"})", "ZVCtrl_GetUserKeyNum rv=3\nZVCtrl_GetKeySerialByName rv=0x2F0000E5",
       "ZVCtrl_GetUserKeyNum\nZVCtrl_GetDeviceName 0 out\nZVCtrl_GetKeySerialByName  out",
       R"({"FunName":"WS_getKeySerial","ResultMsg":"","Status":788529381})"},
  });
}

// bHash and bPaddingZ fold into one flag word: hash true gives 0x20000 and false 0x10000, padding
// true gives 1 and false 2. So s1 (false, true) expects 65537, s2 (1, 0) expects 131074 and s3
// (true, 5) expects 131073, since any nonzero padding counts as true.
TEST_F(KeyCommands, SigningFlagsRetryCountAndSignature) {
  // Shared prefix of the three signing requests; each variant appends only the two flag members
  // and closes the object.
  const char* base = R"({"FunName":"WS_SignData","DeviceName":"K","UserPin":"111111","Data":"abc",)";
  std::string s1 = std::string(base) + R"("bHash":false,"bPaddingZ":true})";
  std::string s2 = std::string(base) + R"("bHash":1,"bPaddingZ":0})";
  std::string s3 = std::string(base) + R"("bHash":true,"bPaddingZ":5})";
  // RetryNum follows Status only for 0x2F000030 (788529200), taken from the call's first 32-bit
  // output; with 0x2F000064 the same output of 4 is left out. In the container cases Data goes out
  // as bytes with its length, 5 for "hello". A non-string Data there gives FunName alone, a
  // missing bPaddingZ gives 87 before any call, and WS_SignDataPkcs7 gets an empty reply.
  expectCases({
      {s1.c_str(), "ZVCtrl_SignDatByName_Pin out=SIG==", "ZVCtrl_SignDatByName_Pin K 65537 111111 abc out &0",
       R"({"FunName":"WS_SignData","ResultMsg":"","Status":0,"Signature":"SIG=="})"},
      {s2.c_str(), "ZVCtrl_SignDatByName_Pin rv=0x2F000030 u32.0=4",
       "ZVCtrl_SignDatByName_Pin K 131074 111111 abc out &0",
       R"({"FunName":"WS_SignData","ResultMsg":"","Status":788529200,"RetryNum":4})"},
      {s3.c_str(), "ZVCtrl_SignDatByName_Pin rv=0x2F000064 u32.0=4",
       "ZVCtrl_SignDatByName_Pin K 131073 111111 abc out &0",
       R"({"FunName":"WS_SignData","ResultMsg":"","Status":788529252})"},
      // Keys ignore case; a member without text reaches the middleware as none.
      {R"({"funname":"WS_SignData","devicename":"K","USERPIN":"1","data":7,"BHASH":1,"bpaddingz":1})", "",
       "ZVCtrl_SignDatByName_Pin K 131073 1 (null) out &0",
       R"({"FunName":"WS_SignData","ResultMsg":"","Status":0,"Signature":""})"},
      {R"({"FunName":"WS_SignData","DeviceName":"K","UserPin":"1","Data":"abc","bHash":1})", "", "",
       R"({"FunName":"WS_SignData","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_signDataByCon","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Data":"hello",)"
       R"("bHash":1,"bPaddingZ":0})",
       "ZVCtrl_SignDataPinByContainer out=SIG", "ZVCtrl_SignDataPinByContainer K A C 1 131074 bytes 5 out &0",
       R"({"FunName":"WS_signDataByCon","ResultMsg":"","Status":0,"Signature":"SIG"})"},
      {R"({"FunName":"WS_signDataByCon","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Data":"x",)"
       R"("bHash":0,"bPaddingZ":0})",
       "ZVCtrl_SignDataPinByContainer rv=0x2F000030", "ZVCtrl_SignDataPinByContainer K A C 1 65538 bytes 1 out &0",
       R"({"FunName":"WS_signDataByCon","ResultMsg":"","Status":788529200})"},
      {R"({"FunName":"WS_signDataByCon","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Data":5,)"
       R"("bHash":0,"bPaddingZ":0})", "", "", R"({"FunName":"WS_signDataByCon"})"},
      {R"({"FunName":"WS_signDataByCon","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Data":"x",)"
       R"("bHash":0})", "", "", R"({"FunName":"WS_signDataByCon","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_SignDataPkcs7","Data":"x"})", "", "", ""},
  });
}

// A failed PIN check puts the code in both Result and Status plus RetryNum, which is 0 when the
// double sets no retry output. For WS_changeUserPin the code 0xFFFFFFFF appears unsigned in Status
// (4294967295) and signed in Result (-1). A null NewPin gives FunName alone, while a missing
// OldPin gives 87 and no call.
TEST_F(KeyCommands, PinCheckAndChange) {
  // WS_ClearSecureState still calls ZVCtrl_ClearCachePin after ZVCtrl_ClearSecureState fails and
  // reports the first call's code, 0x2F000002 as 788529154. Parameter errors put Status before
  // ResultMsg, the reverse of replies built from a middleware call.
  expectCases({
      {R"({"FunName":"WS_checkUserPin","DeviceName":"K","UserPin":"1"})", "", "ZVCtrl_VerifyPinByName K 1 &0",
       R"({"FunName":"WS_checkUserPin","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_checkUserPin","DeviceName":"K","UserPin":"1"})", "ZVCtrl_VerifyPinByName rv=0x2F000002",
       "ZVCtrl_VerifyPinByName K 1 &0",
       R"({"FunName":"WS_checkUserPin","RetryNum":0,"Result":788529154,"ResultMsg":"","Status":788529154})"},
      {R"({"FunName":"WS_checkUserPin","DeviceName":"K","UserPin":"1"})",
       "ZVCtrl_VerifyPinByName rv=0x2F000030 u32.0=5", "ZVCtrl_VerifyPinByName K 1 &0",
       R"({"FunName":"WS_checkUserPin","RetryNum":5,"Result":788529200,"ResultMsg":"","Status":788529200})"},
      {R"({"FunName":"WS_checkUserPin","DeviceName":"K"})", "", "",
       R"({"FunName":"WS_checkUserPin","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_changeUserPin","DeviceName":"K","OldPin":"1","NewPin":"2"})", "",
       "ZVCtrl_ChangePinByName K 1 2 &0", R"({"FunName":"WS_changeUserPin","ResultMsg":"","Status":0,"Result":0})"},
      {R"({"FunName":"WS_changeUserPin","DeviceName":"K","OldPin":"1","NewPin":"2"})",
       "ZVCtrl_ChangePinByName rv=0xFFFFFFFF u32.0=3", "ZVCtrl_ChangePinByName K 1 2 &0",
       R"({"FunName":"WS_changeUserPin","ResultMsg":"","Status":4294967295,"Result":-1,"RetryNum":3})"},
      {R"({"FunName":"WS_changeUserPin","DeviceName":"K","OldPin":"1","NewPin":null})", "", "",
       R"({"FunName":"WS_changeUserPin"})"},
      {R"({"FunName":"WS_changeUserPin","DeviceName":"K","NewPin":"2"})", "", "",
       R"({"FunName":"WS_changeUserPin","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_ClearCachePin"})", "", "ZVCtrl_ClearCachePin",
       R"({"FunName":"WS_ClearCachePin","ResultMsg":"","Status":0,"Result":0})"},
      {R"({"FunName":"WS_ClearSecureState"})", "ZVCtrl_ClearSecureState rv=0x2F000002",
       "ZVCtrl_ClearSecureState\nZVCtrl_ClearCachePin",
       R"({"FunName":"WS_ClearSecureState","ResultMsg":"","Status":788529154,"Result":788529154})"},
  });
}

// WS_getCertificate reads the requested CertType into a 4096-byte buffer and returns it
// base64-encoded, so three scripted bytes come back as four characters. The name, DN and
// organisation commands instead fetch CertType 1 into a 3072-byte buffer and hand its length (4
// for "CERT") to a parsing call. A failure of either the fetch or the parse ends the command with
// that call's code and no value member.
TEST_F(KeyCommands, CertificatesAndTheirFields) {
  // The expected records fix each query's arguments: the DN query passes 6 with a 1024-byte
  // buffer, the organisation query 8 with 512. GetPubKey uses ZVCtrl_GetCertData, which takes no
  // device name, and passes 1 with 80. A missing CertType gives 87 with an empty Certificate
  // member.
  expectCases({
      {R"({"FunName":"WS_getCertificate","DeviceName":"K","CertType":1})",
       R"(ZVCtrl_GetCertDataByName out=\x30\x82\x01)", "ZVCtrl_GetCertDataByName K 1 out &4096",
       R"({"FunName":"WS_getCertificate","Certificate":"MIIB","ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_getCertificate","DeviceName":"K","CertType":0})",
       "ZVCtrl_GetCertDataByName rv=0x2F00002A", "ZVCtrl_GetCertDataByName K 0 out &4096",
       R"({"FunName":"WS_getCertificate","ResultMsg":"","Status":788529194})"},
      {R"({"FunName":"WS_getCertificate","DeviceName":"K"})", "", "",
       R"({"FunName":"WS_getCertificate","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER","Certificate":""})"},
      {R"({"FunName":"WS_getUserId","DeviceName":"K"})",
       "ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCNFromCert out=Alice",
       "ZVCtrl_GetCertDataByName K 1 out &3072\nZVCtrl_GetCNFromCert bytes 4 out",
       R"({"FunName":"WS_getUserId","ResultMsg":"","Status":0,"UserId":"Alice"})"},
      {R"({"FunName":"WS_getUserId","DeviceName":"K"})",
       "ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCNFromCert rv=0x2F000041",
       "ZVCtrl_GetCertDataByName K 1 out &3072\nZVCtrl_GetCNFromCert bytes 4 out",
       R"({"FunName":"WS_getUserId","ResultMsg":"","Status":788529217})"},
      {R"({"FunName":"WS_getUserId","DeviceName":"K"})", "ZVCtrl_GetCertDataByName rv=0x2F00002A",
       "ZVCtrl_GetCertDataByName K 1 out &3072", R"({"FunName":"WS_getUserId","ResultMsg":"","Status":788529194})"},
      {R"({"FunName":"WS_getCertDN","DeviceName":"K"})",
       "ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCertInfoFromCert out=C=CN,\\sO=Org,\\s",
       "ZVCtrl_GetCertDataByName K 1 out &3072\nZVCtrl_GetCertInfoFromCert bytes 4 6 out &1024",
       R"({"FunName":"WS_getCertDN","ResultMsg":"","Status":0,"CertDN":"C=CN, O=Org, "})"},
      {R"({"FunName":"WS_getCertO","DeviceName":"K"})",
       "ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCertInfoFromCert out=O=Org",
       "ZVCtrl_GetCertDataByName K 1 out &3072\nZVCtrl_GetCertInfoFromCert bytes 4 8 out &512",
       R"({"FunName":"WS_getCertO","ResultMsg":"","Status":0,"CertO":"O=Org"})"},
      {R"({"FunName":"WS_getCertO"})", "", "",
       R"({"FunName":"WS_getCertO","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"GetPubKey"})", "ZVCtrl_GetCertData out=CERT\nZVCtrl_GetCertInfoFromCert out=\\x04\\x01\\x02\\x03",
       "ZVCtrl_GetCertData 1 out &3072\nZVCtrl_GetCertInfoFromCert bytes 4 1 out &80",
       R"({"FunName":"GetPubKey","ResultMsg":"","Status":0,"PubKey":"AQID"})"},
      // A key of no bytes gives an empty key, not a length below zero.
      {R"({"FunName":"GetPubKey"})", "ZVCtrl_GetCertData out=CERT\nZVCtrl_GetCertInfoFromCert u32.0=0",
       "ZVCtrl_GetCertData 1 out &3072\nZVCtrl_GetCertInfoFromCert bytes 4 1 out &80",
       R"({"FunName":"GetPubKey","ResultMsg":"","Status":0,"PubKey":""})"},
      {R"({"FunName":"GetPubKey"})", "ZVCtrl_GetCertData out=CERT\nZVCtrl_GetCertInfoFromCert rv=0x2F0000E2",
       "ZVCtrl_GetCertData 1 out &3072\nZVCtrl_GetCertInfoFromCert bytes 4 1 out &80",
       R"({"FunName":"GetPubKey","ResultMsg":"","Status":788529378})"},
  });
}

// The double reports far more bytes than the buffer the command supplied, and each reply must stay
// within that buffer: 4096 bytes for a certificate, 80 for a public key.
TEST_F(KeyCommands, LengthsReportedPastTheBufferAreCut) {
  script("ZVCtrl_GetCertDataByName out=\\x30 u32.0=100000");
  std::string r = run(R"({"FunName":"WS_getCertificate","DeviceName":"K","CertType":1})");
  // 15 is the length of the text "Certificate":" including its quotes and colon, so at + 15 is the
  // first character of the base64 value.
  size_t at = r.find("\"Certificate\":\"");
  ASSERT_NE(at, std::string::npos) << r;
  // Base64 of 4096 bytes takes ceil(4096 / 3) = 1366 groups of four characters, 5464 in all. 4096u
  // / 3 * 4 + 4 gives 1365 * 4 + 4, the same value because 4096 is not a multiple of 3.
  EXPECT_EQ(r.find('"', at + 15) - (at + 15), 4096u / 3 * 4 + 4);  // 4096 bytes of base64
  // A reported length of 4000000000 must likewise end up within the 80-byte key buffer.
  script("ZVCtrl_GetCertData out=CERT\nZVCtrl_GetCertInfoFromCert out=\\x04\\x01 u32.0=4000000000");
  r = run(R"({"FunName":"GetPubKey"})");
  // As in the earlier GetPubKey case, where the four bytes 04 01 02 03 give "AQID", the leading
  // byte is dropped, so the key starts with byte 01 and its base64 with "AQ".
  EXPECT_NE(r.find("\"PubKey\":\"AQ"), std::string::npos) << r;  // 79 bytes after the first
}

// The key-pair call's public key is returned even when that call fails, while a failed certificate
// request empties Pkcs10CertRequest. G is not passed on: the request call gets two zeros after L.
// A missing L or a numeric ConName yields ResultMsg alone, with no Status.
TEST_F(KeyCommands, KeyPairsRequestsAndImports) {
  // Two import commands share ZVCtrl_ImportX509Cert. WS_importSignCert passes type 0 with EncCert
  // in the first certificate slot and none in the rest; WS_importX509Cert passes its Type with
  // SignCert, EncKey and PriKey in the later slots. WS_ImportSessionKey checks its members before
  // refusing, so a missing SessionKey gives 87 in Result and Status rather than 50.
  expectCases({
      {R"({"FunName":"WS_genSigKeyPairAndExportPubKey","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1",)"
       R"("Type":7})",
       "ZVCtrl_GenSigKeyPairAndExportPubKey rv=0x2F000063 out=PART", "ZVCtrl_GenSigKeyPairAndExportPubKey K A C 7 1 out",
       R"({"FunName":"WS_genSigKeyPairAndExportPubKey","PublicKey":"PART","ResultMsg":"","Status":788529251})"},
      {R"({"FunName":"WS_genSigKeyPairAndExportPubKey","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1"})",
       "", "", R"({"FunName":"WS_genSigKeyPairAndExportPubKey","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_genPkcs10CertRequest","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1",)"
       R"("CN":"cn","O":"o","C":"c","OU":"ou","S":"s","L":"l","G":"g"})",
       "ZVCtrl_GenPkcs10CertRequest out=REQ", "ZVCtrl_GenPkcs10CertRequest out K A C 1 cn o c ou s l 0 0",
       R"({"FunName":"WS_genPkcs10CertRequest","ResultMsg":"","Status":0,"Pkcs10CertRequest":"REQ"})"},
      {R"({"FunName":"WS_genPkcs10CertRequest","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1",)"
       R"("CN":"cn","O":"o","C":"c","OU":"ou","S":"s","L":"l"})",
       "ZVCtrl_GenPkcs10CertRequest rv=0x2F000030 out=REQ", "ZVCtrl_GenPkcs10CertRequest out K A C 1 cn o c ou s l 0 0",
       R"({"FunName":"WS_genPkcs10CertRequest","ResultMsg":"","Status":788529200,"Pkcs10CertRequest":""})"},
      {R"({"FunName":"WS_genPkcs10CertRequest","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1",)"
       R"("CN":"cn","O":"o","C":"c","OU":"ou","S":"s"})",
       "", "", R"({"FunName":"WS_genPkcs10CertRequest","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_genPkcs10CertRequest","DeviceName":"K","AppName":"A","ConName":1,"UserPin":"1",)"
       R"("CN":"cn","O":"o","C":"c","OU":"ou","S":"s","L":"l"})",
       "", "", R"({"FunName":"WS_genPkcs10CertRequest","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_importSignCert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","EncCert":"E"})",
       "", "ZVCtrl_ImportX509Cert K A C 1 0 E (null) (null) (null)",
       R"({"FunName":"WS_importSignCert","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_importX509Cert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","Type":2,)"
       R"("SignCert":"S","EncKey":"W","PriKey":"P"})",
       "ZVCtrl_ImportX509Cert rv=0x2F000034", "ZVCtrl_ImportX509Cert K A C 1 2 (null) S W P",
       R"({"FunName":"WS_importX509Cert","Result":788529204,"ResultMsg":"","Status":788529204})"},
      {R"({"FunName":"WS_importEncCert","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","EncKey":"W"})",
       "", "", R"({"FunName":"WS_importEncCert","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_importEncKey","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1","PubKey":"B",)"
       R"("EncKey":"W","PriKey":"P"})",
       "", "ZVCtrl_ImportEncKey K A C 1 B W P", R"({"FunName":"WS_importEncKey","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_importEncKey","DeviceName":"K","AppName":"A","ConName":"C","PubKey":"B","EncKey":"W",)"
       R"("PriKey":"P"})",
       "", "", R"({"FunName":"WS_importEncKey","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      // Importing a session key is not offered: it says so and calls nothing.
      {R"({"FunName":"WS_ImportSessionKey","DeviceName":"K","AppName":"A","UserPin":"1","SessionKey":"S"})", "", "",
       R"({"FunName":"WS_ImportSessionKey","Result":50,"ResultMsg":"ERROR_NOT_SUPPORTED","Status":50})"},
      {R"({"FunName":"WS_ImportSessionKey","DeviceName":"K","AppName":"A","UserPin":"1"})", "", "",
       R"({"FunName":"WS_ImportSessionKey","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER","Result":87})"},
  });
}

// WS_getKeyAppName calls ZVCtrl_GetKeyInfo with 2 and a 256-byte buffer and returns only the first
// name of the NUL-separated list, APP1. Without DeviceName it replies with FunName alone, whereas
// WS_getContainerName gives 87. That command passes an empty second argument, shown by the double
// space in its record.
TEST_F(KeyCommands, DevicesApplicationsAndContainers) {
  // WS_formatDevice adds a trailing 0 after its six strings. WS_deleteContainer with an array
  // ConName gives FunName alone. bSign true or 0 goes out as 1 or 0, a missing bSign gives 87, and
  // 0x0A000005 comes back as 167772165.
  expectCases({
      {R"({"FunName":"WS_formatDevice","DeviceName":"K","OldAppName":"o","NewAppName":"n","OldAdminPin":"1",)"
       R"("NewAdminPin":"2","UserPin":"3"})",
       "", "ZVCtrl_FormatDevice K o n 1 2 3 0", R"({"FunName":"WS_formatDevice","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_formatDevice","DeviceName":"K","OldAppName":"o","NewAppName":"n","OldAdminPin":"1",)"
       R"("NewAdminPin":"2"})",
       "", "", R"({"FunName":"WS_formatDevice","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_getKeyAppName","DeviceName":"K"})", R"(ZVCtrl_GetKeyInfo out=APP1\0APP2\0\0)",
       "ZVCtrl_GetKeyInfo K 2 out &256", R"({"FunName":"WS_getKeyAppName","Result":0,"ResultMsg":"","Status":0,"AppName":"APP1"})"},
      {R"({"FunName":"WS_getKeyAppName","DeviceName":"K"})", "ZVCtrl_GetKeyInfo rv=0x2F000002",
       "ZVCtrl_GetKeyInfo K 2 out &256",
       R"({"FunName":"WS_getKeyAppName","Result":788529154,"ResultMsg":"","Status":788529154})"},
      {R"({"FunName":"WS_getKeyAppName"})", "", "", R"({"FunName":"WS_getKeyAppName"})"},
      {R"({"FunName":"WS_getContainerName","DeviceName":"K"})", "ZVCtrl_GetContainerName out=C1,C2",
       "ZVCtrl_GetContainerName K  out",
       R"({"FunName":"WS_getContainerName","ResultMsg":"","Status":0,"ContainerName":"C1,C2"})"},
      {R"({"FunName":"WS_getContainerName"})", "", "",
       R"({"FunName":"WS_getContainerName","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_deleteContainer","DeviceName":"K","AppName":"A","ConName":"C","UserPin":"1"})",
       "ZVCtrl_DeleteContainer rv=0x2F000023", "ZVCtrl_DeleteContainer K A C 1 &0",
       R"({"FunName":"WS_deleteContainer","ResultMsg":"","Status":788529187,"Result":788529187})"},
      {R"({"FunName":"WS_deleteContainer","DeviceName":"K","AppName":"A","ConName":["C"],"UserPin":"1"})", "", "",
       R"({"FunName":"WS_deleteContainer"})"},
      {R"({"FunName":"WS_getPubkeyByCon","DeviceName":"K","AppName":"A","ConName":"C","bSign":true})",
       "ZVCtrl_getPubKeyFromContainer out=PUB", "ZVCtrl_getPubKeyFromContainer K A C 1 out",
       R"({"FunName":"WS_getPubkeyByCon","ResultMsg":"","Status":0,"PubKey":"PUB"})"},
      {R"({"FunName":"WS_getPubkeyByCon","DeviceName":"K","AppName":"A","ConName":"C","bSign":0})",
       "ZVCtrl_getPubKeyFromContainer rv=0x0A000005", "ZVCtrl_getPubKeyFromContainer K A C 0 out",
       R"({"FunName":"WS_getPubkeyByCon","ResultMsg":"","Status":167772165})"},
      {R"({"FunName":"WS_getPubkeyByCon","DeviceName":"K","AppName":"A","ConName":"C"})", "", "",
       R"({"FunName":"WS_getPubkeyByCon","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
  });
}

// For a failure, ResultMsg is the text ZVCtrl_GetErrorMsg returns for the code, converted to UTF-8
// before it goes in the reply; the byte strings are opaque test data.
TEST_F(KeyCommands, StatusTextIsTheMiddlewaresMessageInUtf8) {
  // Two script entries: the text the error lookup returns, and a failing PIN check with a retry
  // count of 2 that causes the lookup.
  script("ZVCtrl_GetErrorMsg out=\\xD1\\xE9\\xD6\\xA4\\xBF\\xDA\\xC1\\xEE\\xB4\\xED\\xCE\\xF3\n"
         "ZVCtrl_VerifyPinByName rv=0x2F000030 u32.0=2");
  EXPECT_EQ(run(R"({"FunName":"WS_checkUserPin","DeviceName":"K","UserPin":"1"})"),
            R"({"FunName":"WS_checkUserPin","RetryNum":2,"Result":788529200,)"
            "\"ResultMsg\":\"\xE9\xAA\x8C\xE8\xAF\x81\xE5\x8F\xA3\xE4\xBB\xA4\xE9\x94\x99\xE8\xAF\xAF\",\"Status\":788529200}");
  // dir_/calls is the double's record of calls. The lookup must receive the status in decimal,
  // 788529200 for 0x2F000030, with a 256-byte buffer.
  std::string all = svtest::readFile(dir_ + "/calls");
  EXPECT_NE(all.find("ZVCtrl_GetErrorMsg 788529200 out &256"), std::string::npos) << all;
  // Texts of a certificate that are not UTF-8 are read as GBK.
  script("ZVCtrl_GetCertDataByName out=CERT\nZVCtrl_GetCNFromCert out=\\xD5\\xC5\\xC8\\xFD");
  // The common name returned by the parse call goes through the same conversion, so UserId holds
  // UTF-8 in the reply.
  EXPECT_EQ(run(R"({"FunName":"WS_getUserId","DeviceName":"K"})"),
            "{\"FunName\":\"WS_getUserId\",\"ResultMsg\":\"\",\"Status\":0,\"UserId\":\"\xE5\xBC\xA0\xE4\xB8\x89\"}");
}

// Every command, with every secret member a page can send, on success, on a
// wrong PIN and with members missing: the log names no PIN, password or key.
TEST_F(KeyCommands, NoLogLineHoldsASecret) {
  // Each marker is the value of one secret member in full below, so finding it anywhere in the log
  // means that member's value was written out.
  const char* secrets[] = {"Pin0User", "Pin1Old", "Pin2New", "Pin3OldAdm", "Pin4NewAdm", "Pin5Adm",
                           "Pin6Del",  "Key7Auth", "Key8Sess", "Key9Pri",   "KeyAEnc",    "UnblockB"};
  // full carries every member the table's commands may read, secret or not, so commands can pass
  // their parameter checks and reach their middleware calls and exit logging.
  std::string full = R"("UserPin":"Pin0User","OldPin":"Pin1Old","NewPin":"Pin2New","OldAdminPin":"Pin3OldAdm",)"
                     R"("NewAdminPin":"Pin4NewAdm","AdminPin":"Pin5Adm","DeletePin":"Pin6Del","AuthKey":"Key7Auth",)"
                     R"("SessionKey":"Key8Sess","PriKey":"Key9Pri","EncKey":"KeyAEnc","unblockpin":"VW5ibG9ja0I=",)"
                     R"("DeviceName":"K","AppName":"A","ConName":"C","Data":"d","Type":1,"CertType":1,"bHash":1,)"
                     R"("bPaddingZ":1,"bSign":1,"SignCert":"S","EncCert":"E","PubKey":"P","CN":"c","O":"o",)"
                     R"("C":"c","OU":"u","S":"s","L":"l","Filename":"f","DataLen":1,"WriteFilename":"f",)"
                     R"("Writedate":"w","DeleteFilename":"f","FileName_get":"f","FileName_read":"f","DelAppName":"A",)"
                     R"("OldAppName":"A","NewAppName":"A","KeyType":1,"nIndex":0,"CertInfo":"x","CertInfoLen":1,)"
                     R"("RandomLen":8,"PubType":1,"SignData":"s")";
  // partial keeps only some secrets and no device or container names, so commands can stop at
  // their parameter checks and the logging of an early rejection is covered too.
  std::string partial = R"("UserPin":"Pin0User","NewPin":"Pin2New","AuthKey":"Key7Auth","SessionKey":"Key8Sess")";
  size_t n = 0;
  // CommandTable writes the entry count through its argument and returns the array that the loops
  // below index.
  const sockvane::Command* table = sockvane::CommandTable(&n);
  // The scripts are the default double, one where ZVCtrl_GetFileInfo reports a size of 4, and one
  // where the PIN, signing, formatting, device authentication and unblock calls return error
  // codes. Together they drive both success and failure paths into the log.
  for (const char* scriptText : {"", "ZVCtrl_GetFileInfo filesize=4\n",
                                 "ZVCtrl_VerifyPinByName rv=0x2F000030\nZVCtrl_SignDatByName_Pin rv=0x2F000030\n"
                                 "ZVCtrl_ChangePinByName rv=0x2F000030\nZVCtrl_FormatDevice rv=0x2F000030\n"
                                 "ZVCtrl_DevAuth rv=0x2F000006\nZVCtrl_RemoteUnblockPin rv=0x2F000030\n"}) {
    script(scriptText);
    for (size_t i = 0; i < n; ++i) {
      // The entry's name becomes FunName; the member list is appended after its comma to form one
      // JSON object.
      std::string fun = std::string(R"({"FunName":")") + table[i].name + "\",";
      run(fun + full + "}");
      run(fun + partial + "}");
    }
  }
  // log() holds everything written during all the runs, so the checks below cover every command
  // under every script.
  std::string all = log();
  // Without logging the absence checks below would pass while proving nothing.
  ASSERT_NE(all.find("signData IN"), std::string::npos) << "logging is off";
  for (const char* s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
  // The unblockpin text exactly as sent must be absent too, besides the markers.
  EXPECT_EQ(all.find("VW5ibG9ja0I="), std::string::npos);
  // Every handler's lines carry its own source file, entry and exit alike.
  EXPECT_EQ(all.find("[handler.cpp"), std::string::npos);
  // True if some line containing columns ends with text. Each hit is followed to the next newline,
  // or to the log's end for a last line without one, and the search resumes one character past the
  // hit.
  auto logged = [&](const std::string& columns, const std::string& text) {
    for (size_t at = all.find(columns); at != std::string::npos; at = all.find(columns, at + 1)) {
      size_t end = std::min(all.find('\n', at), all.size());
      if (all.compare(end - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  };
  // The columns are fixed-width, with file and function names padded to the bracket; the entry
  // line of signData must carry its own source file.
  EXPECT_TRUE(logged("[ZVWebUKey.cpp  ][signData       ][", "]signData IN"));
  // The exit line for the scripted signing failure shows the code in lowercase hex twice, in the
  // ERR column and after rv.
  EXPECT_TRUE(logged("[ZVWebUKey.cpp  ][signData       ][", "][ERR = 2f000030]signData OT rv = 0x2f000030"));
}

// A command marked as touching neither the key nor the cached PIN runs beside
// other connections' key commands and clears no login: whatever members it is
// given, it reaches only middleware calls that leave the key alone.
TEST_F(KeyCommands, CommandsMarkedKeyFreeCallNothingOfTheKey) {
  // The only middleware calls a command marked Uses::kNothing may record; any other name in the
  // record fails the test.
  const std::string keyFree[] = {"ZVCtrl_GetLastErrMsg",      "ZVCtrl_GetCNFromCert",  "ZVCtrl_ReadLocalFile",
                                 "ZVCtrl_GetLocalFilePath",   "ZVCtrl_WebPutFile",     "ZVCtrl_WebGetFile",
                                 "ZVCtrl_GetInfoFromPkcs12File", "ZVCtrl_ChangePinPkcs12", "ZVCtrl_Pkcs12Sign",
                                 "ZVCtrl_WritePkcs12"};
  // One member list serves the file, PKCS#12, certificate-parsing and transfer commands alike, so
  // each marked command can reach as many calls as its members allow.
  const std::string members =
      R"("DeviceName":"K","UserPin":"1","FileName":"a.pfx","PassWord":"p","OldPassWord":"p","NewPassWord":"q",)"
      R"("Data":"d","Pkcs12":"cA==","bRewrite":1,"CertInfo":"x","CertInfoLen":1,"LocalFile":"/tmp/x",)"
      R"("RemoteUrl":"http://127.0.0.1:1","RemoteFile":"r","Format":1,"nIndex":0,"Type":1)";
  size_t n = 0;
  const sockvane::Command* table = sockvane::CommandTable(&n);
  int marked = 0;
  // Only entries marked Uses::kNothing run; marked counts them for the final check.
  for (size_t i = 0; i < n; ++i) {
    if (table[i].uses != sockvane::Uses::kNothing) continue;
    ++marked;
    run(std::string(R"({"FunName":")") + table[i].name + "\"," + members + "}");
    std::string calls = this->calls();
    // Walks the record line by line: end is the next newline or the text's end, and at moves one
    // past it.
    for (size_t at = 0; at < calls.size();) {
      size_t end = std::min(calls.find('\n', at), calls.size());
      // The call name is the text up to the first space, or the whole line when it has no
      // arguments; comparing the space's position with end keeps a space on a later line from
      // being taken.
      std::string fn = calls.substr(at, calls.find(' ', at) < end ? calls.find(' ', at) - at : end - at);
      // The failure message names both the command and the call it made.
      EXPECT_NE(std::find(std::begin(keyFree), std::end(keyFree), fn), std::end(keyFree)) << table[i].name << ": " << fn;
      at = end + 1;
    }
  }
  // Pins the number of entries marked kNothing at 18, so marking or unmarking a command fails here
  // until this count is changed to match.
  EXPECT_EQ(marked, 18);
}
