// End to end: the real Sockvane program on a free port with the real
// middleware beside it, over a private software key, spoken to as a web page
// does over a real WebSocket connection. OpenSSL judges certificates, public
// keys and signatures; the service's and the middleware's logs are on.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "midvale_env.h"
#include "midvale_keys.h"
#include "loopback_http.h"
#include "midvale_samples.h"
#include "oracle.h"
#include "support.h"
#include "zvencode.h"

namespace {

using midtest::b64;
using midtest::unb64;
using oracle::Bytes;

// PINs no other text of a log could hold by chance.
constexpr char kPin[] = "Qz7Hp3";
constexpr char kNewPin[] = "Wm4Kc8Tn";
constexpr char kWrongPin[] = "Jr5Vb2";
constexpr char kSoPin[] = "Ad9Xs4Lk";
constexpr char kCommonName[] = "张三";  // UTF-8 in the certificate
constexpr double kWrongPinCode = 788529200;     // 0x2F000030
constexpr double kChangePinFailed = 788529205;  // 0x2F000035
constexpr double kFileNotFound = 167772209;     // 0x0A000031
constexpr char kP12Password[] = "Pf5Gq9Rz";
constexpr char kP12NewPassword[] = "Nt3Wy6Bd";

// A reply: its members by name and their order.
class Json {
 public:
  explicit Json(const std::string& text) : text_(text), obj_(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(obj_); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;

  bool has(const char* key) const { return cJSON_GetObjectItemCaseSensitive(obj_, key) != nullptr; }
  std::string str(const char* key) const {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(obj_, key);
    return cJSON_IsString(i) ? i->valuestring : "<no text>";
  }
  double num(const char* key) const {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(obj_, key);
    return cJSON_IsNumber(i) ? i->valuedouble : -1;
  }
  const cJSON* item(const char* key) const { return cJSON_GetObjectItemCaseSensitive(obj_, key); }
  // Member names in order, joined by ",".
  std::string keys() const {
    std::string k;
    for (const cJSON* i = obj_ ? obj_->child : nullptr; i; i = i->next) k += (k.empty() ? "" : ",") + std::string(i->string);
    return k;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  cJSON* obj_;
};

// Base64 in CR LF-ended lines of 64 characters, decoded; empty when the text
// is not in that form.
Bytes fromLines(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos || end - at > 64 || (end - at < 64 && end + 2 != text.size())) return {};
    at = end + 2;
  }
  return unb64(text);
}

ECCSIGNATUREBLOB signatureBlob(const Bytes& b) {
  ECCSIGNATUREBLOB sig = {};
  if (b.size() == sizeof sig) std::memcpy(&sig, b.data(), sizeof sig);
  return sig;
}

// X || Y of the blob form (X and Y in 64 bytes each, right-aligned) that key
// generation exports.
Bytes pointOfExport(const Bytes& b) {
  if (b.size() != 128) return {};
  Bytes p(b.begin() + 32, b.begin() + 64);
  p.insert(p.end(), b.begin() + 96, b.end());
  return p;
}

// One software key "K1" (application "APP1", container "C1" with signing
// and exchange pairs and certificates), the service with the real middleware
// and logging on; one connection per test.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new midtest::MidEnv();
    env_->writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = " + svtest::binDir() +
                   "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n");
    addDevice("K1", "SN-E2E-0001", "C1");

    softCertDir_ = env_->storeDir() + "-softcert";
    // The progress window of file encryption is the stub's (its file chooser
    // answers DIALEX_STUB_FILE).
    env_->setMidSettings(midSettings());
    // The stub's file chooser waits while this file exists.
    ::setenv("DIALEX_STUB_HOLD", (env_->storeDir() + "-chooser-hold").c_str(), 1);

    svc_ = new svtest::Service;
    svc_->middleware = "libMidvale.so";
    svc_->zvSettings = {"sysfs_root=" + env_->sysfsRoot()};
    ASSERT_TRUE(svc_->start()) << svc_->why();
  }
  // The middleware's settings of the suite, and more lines.
  static std::vector<std::string> midSettings(const std::vector<std::string>& more = {}) {
    std::vector<std::string> lines = {"softcert_dir=" + softCertDir_, "dialog_library=libdialex_stub.so"};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }
  static void TearDownTestSuite() {
    ::unsetenv("DIALEX_STUB_HOLD");
    EXPECT_EQ(svc_->stop(), 0);  // also no leak found at exit
    delete svc_;
    delete env_;
  }
  // A key plugged in; with a container name, one SM2 container in it.
  static void addDevice(const std::string& name, const std::string& serial, const std::string& container = "") {
    std::string err;
    ASSERT_TRUE(softskf::fixture::createAppKey(env_->storeDir(), name, serial, kPin, kSoPin, container, kCommonName, &err))
        << err;
    ASSERT_TRUE(env_->plug(name, true));
  }

  void SetUp() override { ASSERT_TRUE(client_.open(svc_->port)); }

  // The reply to {"FunName": fun, members...}; members is a JSON fragment.
  std::unique_ptr<Json> call(const std::string& fun, const std::string& members = "") {
    std::string req = "{\"FunName\":\"" + fun + "\"" + (members.empty() ? "" : "," + members) + "}";
    return std::make_unique<Json>(client_.request(req));
  }
  static std::string text(const char* key, const std::string& value) {
    return "\"" + std::string(key) + "\":\"" + value + "\"";
  }
  static std::string number(const char* key, long value) { return "\"" + std::string(key) + "\":" + std::to_string(value); }

  // The DER of the key's signing (1) or exchange (0) certificate.
  Bytes certificate(int type) {
    auto r = call("WS_getCertificate", text("DeviceName", "K1") + "," + number("CertType", type));
    EXPECT_EQ(r->num("Status"), 0) << r->text();
    return unb64(r->str("Certificate"));
  }
  std::unique_ptr<Json> checkPin(const char* pin) {
    return call("WS_checkUserPin", text("DeviceName", "K1") + "," + text("UserPin", pin));
  }
  Bytes containerKey(const char* container, int sign) {
    auto r = call("WS_getPubkeyByCon", text("DeviceName", "K1") + "," + text("AppName", "APP1") + "," +
                                           text("ConName", container) + "," + number("bSign", sign));
    EXPECT_EQ(r->num("Status"), 0) << r->text();
    return unb64(r->str("PubKey"));
  }

  static midtest::MidEnv* env_;
  static svtest::Service* svc_;
  static std::string softCertDir_;
  // Secrets the tests sent besides the PINs: none may reach a log.
  static std::vector<std::string> secrets_;
  svtest::Client client_;
};
midtest::MidEnv* EndToEnd::env_ = nullptr;
svtest::Service* EndToEnd::svc_ = nullptr;
std::string EndToEnd::softCertDir_;
std::vector<std::string> EndToEnd::secrets_;

TEST_F(EndToEnd, KeysAreListedWithTheirSerials) {
  auto one = call("WS_getKeySerial");
  EXPECT_EQ(one->keys(), "FunName,KeySerialArray,ResultMsg,Status");
  EXPECT_EQ(one->num("Status"), 0);
  const cJSON* list = one->item("KeySerialArray");
  ASSERT_EQ(cJSON_GetArraySize(list), 1) << one->text();
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "DeviceName")->valuestring, "K1");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "KeySerial")->valuestring, "SN-E2E-0001");
  EXPECT_EQ(call("EnumDevice")->str("DeviceName"), "K1");

  // A second key plugged in while the service runs joins both lists.
  addDevice("K2", "SN-E2E-0002");
  auto two = call("WS_getKeySerial");
  std::set<std::string> serials;
  list = two->item("KeySerialArray");
  for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
    const cJSON* k = cJSON_GetArrayItem(list, i);
    serials.insert(std::string(cJSON_GetObjectItem(k, "DeviceName")->valuestring) + "=" +
                   cJSON_GetObjectItem(k, "KeySerial")->valuestring);
  }
  EXPECT_EQ(serials, (std::set<std::string>{"K1=SN-E2E-0001", "K2=SN-E2E-0002"})) << two->text();
  // "EnumDevice" names the first key only.
  EXPECT_EQ(call("EnumDevice")->str("DeviceName"),
            cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "DeviceName")->valuestring);
  env_->removeKey("K2");
  EXPECT_EQ(call("EnumDevice")->str("DeviceName"), "K1");
}

TEST_F(EndToEnd, CertificatesCommonNameAndPublicKeyAreRead) {
  auto r = call("WS_getCertificate", text("DeviceName", "K1") + "," + number("CertType", 1));
  EXPECT_EQ(r->keys(), "FunName,Certificate,ResultMsg,Status");
  Bytes sign = unb64(r->str("Certificate"));
  oracle::PKey key = oracle::publicKeyOfCert(sign);
  ASSERT_TRUE(key) << r->text();
  Bytes exchange = certificate(0);
  ASSERT_TRUE(oracle::publicKeyOfCert(exchange));
  EXPECT_NE(exchange, sign);

  auto id = call("WS_getUserId", text("DeviceName", "K1"));
  EXPECT_EQ(id->keys(), "FunName,ResultMsg,Status,UserId");
  EXPECT_EQ(id->str("UserId"), kCommonName);
  EXPECT_EQ(call("WS_getCertDN", text("DeviceName", "K1"))->str("CertDN"),
            std::string("C=CN, O=softskf, CN=") + kCommonName + ", ");
  EXPECT_EQ(call("GetCertCNByName", text("DeviceName", "K1"))->str("CN"), kCommonName);

  // The plain-named reads: base64 in lines of 64 columns, of the same DER.
  for (const char* fun : {"GetCertData", "GetCertDataByName"}) {
    auto lines = call(fun, text("DeviceName", "K1") + "," + number("CertType", 1));
    EXPECT_EQ(lines->keys(), "FunName,CertData") << fun;
    EXPECT_GT(lines->str("CertData").size(), 64u);
    EXPECT_EQ(fromLines(lines->str("CertData")), sign) << fun << ": " << lines->text();
  }

  auto pub = call("GetPubKey");
  EXPECT_EQ(pub->keys(), "FunName,ResultMsg,Status,PubKey");
  EXPECT_EQ(unb64(pub->str("PubKey")), oracle::sm2Point(key.get())) << pub->text();
  EXPECT_EQ(containerKey("C1", 1), oracle::sm2Point(key.get()));

  auto missing = call("WS_getCertificate", text("DeviceName", "NOSUCH") + "," + number("CertType", 1));
  EXPECT_EQ(missing->num("Status"), 0x2F000002) << missing->text();  // the device does not connect
  EXPECT_FALSE(missing->has("Certificate"));
  EXPECT_NE(missing->str("ResultMsg"), "");
}

TEST_F(EndToEnd, PinIsVerifiedAndAWrongOneReportsTheRetriesLeft) {
  auto right = checkPin(kPin);
  EXPECT_EQ(right->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_EQ(right->num("Status"), 0);
  EXPECT_EQ(right->num("Result"), 0);

  auto wrong = checkPin(kWrongPin);
  EXPECT_EQ(wrong->keys(), "FunName,RetryNum,Result,ResultMsg,Status");
  EXPECT_EQ(wrong->num("Status"), kWrongPinCode);
  EXPECT_EQ(wrong->num("Result"), static_cast<int32_t>(0x2F000030));
  EXPECT_EQ(wrong->num("RetryNum"), 5);
  EXPECT_NE(wrong->str("ResultMsg"), "");
  EXPECT_EQ(checkPin(kWrongPin)->num("RetryNum"), 4);

  // Signing with a wrong PIN counts down too; another failure has no count.
  auto sign = call("WS_SignData", text("DeviceName", "K1") + "," + text("UserPin", kWrongPin) + "," +
                                      text("Data", "abc") + ",\"bHash\":1,\"bPaddingZ\":1");
  EXPECT_EQ(sign->keys(), "FunName,ResultMsg,Status,RetryNum");
  EXPECT_EQ(sign->num("Status"), kWrongPinCode);
  EXPECT_EQ(sign->num("RetryNum"), 3);
  auto noKey = call("WS_SignData", text("DeviceName", "NOSUCH") + "," + text("UserPin", kPin) + "," +
                                       text("Data", "abc") + ",\"bHash\":1,\"bPaddingZ\":1");
  EXPECT_EQ(noKey->keys(), "FunName,ResultMsg,Status");
  EXPECT_NE(noKey->num("Status"), 0);

  EXPECT_EQ(call("VerificationPinByName", text("DeviceName", "K1") + "," + text("UserPin", kWrongPin))->num("Ret"),
            kWrongPinCode);
  // The right PIN restores the count.
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
  EXPECT_EQ(checkPin(kWrongPin)->num("RetryNum"), 5);
  EXPECT_EQ(call("VerificationPinByName", text("DeviceName", "K1") + "," + text("UserPin", kPin))->num("Ret"), 0);
}

TEST_F(EndToEnd, PinIsChangedAndChangedBack) {
  auto change = [&](const char* oldPin, const char* newPin) {
    return call("WS_changeUserPin", text("DeviceName", "K1") + "," + text("OldPin", oldPin) + "," +
                                        text("NewPin", newPin));
  };
  auto changed = change(kPin, kNewPin);
  EXPECT_EQ(changed->keys(), "FunName,ResultMsg,Status,Result");
  EXPECT_EQ(changed->num("Status"), 0);
  EXPECT_EQ(checkPin(kPin)->num("Status"), kWrongPinCode);
  EXPECT_EQ(checkPin(kNewPin)->num("Status"), 0);

  auto refused = change(kPin, kWrongPin);  // the old PIN no longer holds
  EXPECT_EQ(refused->keys(), "FunName,ResultMsg,Status,Result,RetryNum");
  EXPECT_EQ(refused->num("Status"), kChangePinFailed) << refused->text();
  EXPECT_EQ(refused->num("RetryNum"), 5);

  EXPECT_EQ(change(kNewPin, kPin)->num("Status"), 0);
  EXPECT_EQ(checkPin(kNewPin)->num("Status"), kWrongPinCode);
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
}

TEST_F(EndToEnd, SignaturesOfEveryFlagCombinationVerifyInOpenSsl) {
  oracle::PKey key = oracle::publicKeyOfCert(certificate(1));
  ASSERT_TRUE(key);
  const std::string message = "pay 100 to Bob";
  const std::string digest = "0123456789abcdef0123456789abcdef";  // 32 bytes signed as they are
  enum Judge { kWithZ, kSm3, kRaw };
  struct Case {
    int hash, withZ;
    const std::string& data;
    Judge judge;
  } cases[] = {{1, 1, message, kWithZ}, {1, 0, message, kSm3}, {0, 1, digest, kRaw}, {0, 0, digest, kRaw}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bHash " + std::to_string(c.hash) + " bPaddingZ " + std::to_string(c.withZ));
    auto r = call("WS_SignData", text("DeviceName", "K1") + "," + text("UserPin", kPin) + "," + text("Data", c.data) +
                                     "," + number("bHash", c.hash) + "," + number("bPaddingZ", c.withZ));
    EXPECT_EQ(r->keys(), "FunName,ResultMsg,Status,Signature");
    ASSERT_EQ(r->num("Status"), 0) << r->text();
    Bytes blob = fromLines(r->str("Signature"));
    ASSERT_EQ(blob.size(), sizeof(ECCSIGNATUREBLOB)) << r->text();
    ECCSIGNATUREBLOB sig = signatureBlob(blob);
    Bytes data(c.data.begin(), c.data.end()), tampered = data;
    tampered[3] ^= 1;
    switch (c.judge) {
      case kWithZ:
        EXPECT_TRUE(oracle::sm2VerifyData(key.get(), data, oracle::kDefaultId, sig));
        EXPECT_FALSE(oracle::sm2VerifyData(key.get(), tampered, oracle::kDefaultId, sig));
        break;
      case kSm3:
        EXPECT_TRUE(oracle::sm2VerifyDigest(key.get(), oracle::sm3(data), sig));
        EXPECT_FALSE(oracle::sm2VerifyDigest(key.get(), oracle::sm3(tampered), sig));
        break;
      case kRaw:
        EXPECT_TRUE(oracle::sm2VerifyDigest(key.get(), data, sig));
        EXPECT_FALSE(oracle::sm2VerifyDigest(key.get(), tampered, sig));
        break;
    }
  }
}

TEST_F(EndToEnd, GeneratedKeyPairTakesImportedCertificatesAndKeys) {
  const std::string where = text("DeviceName", "K1") + "," + text("AppName", "APP1") + "," + text("ConName", "GEN1") +
                            "," + text("UserPin", kPin);
  auto gen = call("WS_genSigKeyPairAndExportPubKey", where + "," + number("Type", 7));
  EXPECT_EQ(gen->keys(), "FunName,PublicKey,ResultMsg,Status");
  ASSERT_EQ(gen->num("Status"), 0) << gen->text();
  Bytes point = pointOfExport(unb64(gen->str("PublicKey")));
  ASSERT_EQ(point.size(), 64u) << gen->text();
  EXPECT_EQ(containerKey("GEN1", 1), point);
  EXPECT_NE(call("WS_genSigKeyPairAndExportPubKey", where + "," + number("Type", 7))->num("Status"), 0);  // exists

  // A certificate for the new key, issued by a test CA, goes in and comes back.
  oracle::PKey generated = oracle::sm2FromPoint(point), ca = oracle::newSm2Key();
  ASSERT_TRUE(generated);
  Bytes cert = oracle::issuedCert(generated.get(), ca.get(), {{"CN", "generated"}}, {0x51});
  ASSERT_FALSE(cert.empty());
  auto imported = call("WS_importSignCert", where + "," + text("SignCert", b64(cert)));
  EXPECT_EQ(imported->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_EQ(imported->num("Status"), 0) << imported->text();
  auto back = call("GetCertDataByConName", text("DeviceName", "GEN1") + "," + number("CertType", 1));
  EXPECT_EQ(fromLines(back->str("CertData")), cert) << back->text();

  // The new key signs; the imported certificate's key verifies.
  const std::string message = "signed by the generated key";
  auto signedByCon = call("WS_signDataByCon", where + "," + text("Data", message) + ",\"bHash\":1,\"bPaddingZ\":1");
  ASSERT_EQ(signedByCon->num("Status"), 0) << signedByCon->text();
  EXPECT_TRUE(oracle::sm2VerifyData(oracle::publicKeyOfCert(cert).get(), Bytes(message.begin(), message.end()),
                                    oracle::kDefaultId, signatureBlob(unb64(signedByCon->str("Signature")))));

  // An exchange pair enveloped under the new signing key, with its certificate.
  oracle::PKey pair = oracle::newSm2Key();
  Bytes encCert = oracle::selfSignedCert(pair.get(), {{"CN", "exchange"}}, {0x52});
  midtest::Envelope env = midtest::envelopeFor(point, pair.get());
  std::string wrapped = b64(env.wrapped), priv = b64(env.encryptedPrivateKey);
  secrets_.insert(secrets_.end(), {wrapped, priv});
  auto enc = call("WS_importEncCert", where + "," + number("Type", 7) + "," + text("EncCert", b64(encCert)) + "," +
                                          text("EncKey", wrapped) + "," + text("PriKey", priv));
  EXPECT_EQ(enc->num("Status"), 0) << enc->text();
  EXPECT_EQ(containerKey("GEN1", 0), oracle::sm2Point(pair.get()));
  auto encBack = call("GetCertDataByConName", text("DeviceName", "GEN1") + "," + number("CertType", 0));
  EXPECT_EQ(fromLines(encBack->str("CertData")), encCert);
}

// Calls whose parameter types the service once declared apart from the
// middleware's (a file record, the last error's reserved pointer): they reach
// the middleware and the service stays up.
TEST_F(EndToEnd, FileInfoAndLastErrorCallsKeepTheServiceUp) {
  EXPECT_EQ(call("GetFileInfo", text("FileName_get", "notes"))->keys(), "FunName,FileSize,Ret");
  EXPECT_NE(call("ReadFile", text("FileName_read", "notes"))->keys(), "");
  auto last = call("GetLastErrMsg");
  EXPECT_EQ(last->keys(), "FunName,LastErrMsg");
  EXPECT_EQ(last->str("LastErrMsg"), "");
  EXPECT_EQ(call("GetUserKeyNum")->num("KeyNum"), 1);
}

// The key's login and the middleware's cached PIN belong to the connection
// that gave the PIN: another page's connection finds the key logged out.
TEST_F(EndToEnd, LoginOfOneConnectionServesNoOther) {
  svtest::Client other;
  ASSERT_TRUE(other.open(svc_->port));
  auto otherCall = [&](const std::string& fun, const std::string& members) {
    return std::make_unique<Json>(other.request("{\"FunName\":\"" + fun + "\"," + members + "}"));
  };
  auto where = [&](const char* container, const char* pin) {
    return text("DeviceName", "K1") + "," + text("AppName", "APP1") + "," + text("ConName", container) + "," +
           text("UserPin", pin);
  };
  const std::string cn = call("WS_getUserId", text("DeviceName", "K1"))->str("UserId");
  ASSERT_EQ(checkPin(kPin)->num("Status"), 0);
  EXPECT_NE(otherCall("WS_genSigKeyPairAndExportPubKey", where("EVIL1", "") + "," + number("Type", 7))->num("Status"), 0);
  oracle::PKey evilKey = oracle::newSm2Key();
  Bytes evilCert = oracle::selfSignedCert(evilKey.get(), {{"CN", "attacker"}}, {0x66});
  EXPECT_NE(otherCall("WS_importSignCert", where("C1", "") + "," + text("SignCert", b64(evilCert)))->num("Status"), 0);
  EXPECT_EQ(otherCall("WS_getUserId", text("DeviceName", "K1"))->str("UserId"), cn);

  // A PIN cached by this connection's signature is not verified for the other one.
  auto signedNow = call("WS_SignData", text("DeviceName", "K1") + "," + text("UserPin", kPin) + "," +
                                           text("Data", "abc") + ",\"bHash\":1,\"bPaddingZ\":1");
  ASSERT_EQ(signedNow->num("Status"), 0);
  otherCall("WS_importEncKey", where("C1", kWrongPin) + "," + text("PubKey", "") + "," + text("EncKey", "") + "," +
                                   text("PriKey", ""));
  EXPECT_NE(otherCall("WS_genSigKeyPairAndExportPubKey", where("EVIL2", "") + "," + number("Type", 7))->num("Status"), 0);

  // A page's own sequence keeps its login.
  ASSERT_EQ(checkPin(kPin)->num("Status"), 0);
  EXPECT_EQ(call("WS_genSigKeyPairAndExportPubKey", where("OWN1", "") + "," + number("Type", 7))->num("Status"), 0);
  // Logging out also forgets the PIN the signature cached, which the key-pair
  // import would otherwise verify again.
  ASSERT_EQ(call("WS_SignData", text("DeviceName", "K1") + "," + text("UserPin", kPin) + "," + text("Data", "abc") +
                                    ",\"bHash\":1,\"bPaddingZ\":1")
                ->num("Status"),
            0);
  EXPECT_EQ(call("WS_ClearSecureState")->num("Status"), 0);
  call("WS_importEncKey", where("C1", kWrongPin) + "," + text("PubKey", "") + "," + text("EncKey", "") + "," +
                              text("PriKey", ""));
  EXPECT_NE(call("WS_genSigKeyPairAndExportPubKey", where("OWN2", "") + "," + number("Type", 7))->num("Status"), 0);
}

// Two keys, and two applications on the first: "K1" with "APP1" and "APP2",
// "K2" with "APP1", the same PINs everywhere.
class TwoKeys : public EndToEnd {
 protected:
  static void SetUpTestSuite() {
    EndToEnd::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // The second application is made while K1 is the only key (the reply
    // carries no status: the tests' key pairs in it show that it is there).
    svtest::Client c;
    ASSERT_TRUE(c.open(svc_->port));
    c.request(std::string(R"({"FunName":"CreateApplication","AppName":"APP2","AdminPin":")") + kSoPin +
              R"(","UserPin":")" + kPin + "\"}");
    addDevice("K2", "SN-E2E-0002", "C1");
  }
};

// A login made by one connection on any key or application serves no other
// connection, whichever of the two made it; its own next command keeps it.
TEST_F(TwoKeys, LoginOnAnyKeyOrApplicationServesNoOtherConnection) {
  svtest::Client other;
  ASSERT_TRUE(other.open(svc_->port));
  int made = 0;
  // The status of a key pair made in a new container of the place.
  auto keyPair = [&](svtest::Client& by, const char* device, const char* app, const char* pin) {
    Json r(by.request("{\"FunName\":\"WS_genSigKeyPairAndExportPubKey\"," + text("DeviceName", device) + "," +
                      text("AppName", app) + "," + text("ConName", "P" + std::to_string(++made)) + "," +
                      text("UserPin", pin) + "," + number("Type", 7) + "}"));
    return r.num("Status");
  };
  const struct {
    const char* device;
    const char* app;
  } places[] = {{"K1", "APP1"}, {"K1", "APP2"}, {"K2", "APP1"}};
  for (const auto& p : places)
    for (bool thisOneFirst : {true, false}) {
      SCOPED_TRACE(std::string(p.device) + "/" + p.app + (thisOneFirst ? ", this connection" : ", the other"));
      svtest::Client& owner = thisOneFirst ? client_ : other;
      svtest::Client& intruder = thisOneFirst ? other : client_;
      ASSERT_EQ(keyPair(owner, p.device, p.app, kPin), 0);
      EXPECT_EQ(keyPair(owner, p.device, p.app, ""), 0) << "a page's own sequence keeps its login";
      EXPECT_NE(keyPair(intruder, p.device, p.app, ""), 0) << "the owner's login served another connection";
    }
}

TEST_F(EndToEnd, EmptyPinReportsTheTriesLeftNotALock) {
  ASSERT_EQ(checkPin(kPin)->num("Status"), 0);
  ASSERT_EQ(checkPin(kWrongPin)->num("RetryNum"), 5);
  for (const char* pin : {"\"\"", "null"}) {
    SCOPED_TRACE(pin);
    auto check = call("WS_checkUserPin", text("DeviceName", "K1") + ",\"UserPin\":" + pin);
    EXPECT_EQ(check->num("Status"), kWrongPinCode) << check->text();
    EXPECT_EQ(check->num("RetryNum"), 5) << check->text();
    auto sign = call("WS_SignData", text("DeviceName", "K1") + ",\"UserPin\":" + pin + "," + text("Data", "abc") +
                                        ",\"bHash\":1,\"bPaddingZ\":1");
    EXPECT_EQ(sign->num("Status"), kWrongPinCode) << sign->text();
    EXPECT_EQ(sign->num("RetryNum"), 5) << sign->text();
  }
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
}

TEST_F(EndToEnd, SealsMadeByTheCodecAreWrittenListedReadAndDeleted) {
  const Bytes der = midtest::makeSeal({.esID = "ES-E2E-0001", .name = "张三之印"});
  const std::string seal = text("DeviceName", "K1") + "," + text("SealName", "合同章");
  auto write = [&](const char* pin) {
    return call("WS_writeSeal", seal + "," + text("UserPin", pin) + "," + text("SealData", b64(der)) + ",\"Version\":4");
  };
  // A key without seals has no list to read.
  auto listed = [&] {
    auto r = call("WS_getSealList", text("DeviceName", "K1"));
    return r->has("SealList") ? r->str("SealList") : "(" + r->text() + ")";
  };
  const std::string none = listed();
  auto wrong = write(kWrongPin);
  EXPECT_NE(wrong->num("Status"), 0) << wrong->text();
  EXPECT_EQ(listed(), none) << "a wrong PIN writes nothing";
  auto written = write(kPin);
  EXPECT_EQ(written->keys(), "FunName,ResultMsg,Status,Result");
  ASSERT_EQ(written->num("Result"), 0) << written->text();

  auto list = call("WS_getSealList", text("DeviceName", "K1"));
  EXPECT_EQ(list->keys(), "FunName,Result,ResultMsg,Status,SealList");
  EXPECT_EQ(list->str("SealList"), "合同章");
  auto read = call("WS_getSeal", seal);
  EXPECT_EQ(read->keys(), "FunName,Result,ResultMsg,Status,SealData");
  EXPECT_EQ(read->str("SealData").rfind("4,1,VZ,", 0), 0u) << read->text();
  EXPECT_NE(read->str("SealData").find(",张三之印,"), std::string::npos) << read->text();

  EXPECT_NE(call("WS_deleteSeal", seal + "," + text("UserPin", kWrongPin))->num("Status"), 0);
  EXPECT_EQ(listed(), "合同章");
  EXPECT_EQ(call("WS_deleteSeal", seal + "," + text("UserPin", kPin))->num("Result"), 0);
  EXPECT_EQ(listed(), "");
  EXPECT_NE(call("WS_getSeal", seal)->num("Result"), 0);
}

// A service killed (kill -9) between a seal's file and its record on the key:
// during a write before the record is written, during a delete after it was
// cleared. The seal is not listed then; a delete by its name takes away the
// file the cut-short call left, and the seal is written, listed and deleted
// afterwards as any other.
TEST_F(EndToEnd, SealCutShortByACrashIsWrittenAndDeletedAfterwards) {
  const Bytes der = midtest::makeSeal({.esID = "ES-E2E-0002", .name = "Crash"});
  const std::string seal = text("DeviceName", "K1") + "," + text("SealName", "Cut") + "," + text("UserPin", kPin);
  const std::string writeArgs = seal + "," + text("SealData", b64(der)) + ",\"Version\":4";
  auto request = [&](const char* fun, const std::string& args) { return "{\"FunName\":\"" + std::string(fun) + "\"," + args + "}"; };
  auto listed = [&] {
    const std::string l = "," + call("WS_getSealList", text("DeviceName", "K1"))->str("SealList") + ",";
    return l.find(",Cut,") != std::string::npos;
  };
  // One request to a service of its own whose key is killed at the fault;
  // true when it died so, without an answer.
  auto killedAt = [&](const std::string& fault, const std::string& req) {
    env_->setStoreSettings({"app_needs_dev_auth=0", "fail=" + fault});
    svtest::Service crashing;
    crashing.middleware = "libMidvale.so";
    crashing.zvSettings = {"sysfs_root=" + env_->sysfsRoot()};
    std::string answer = "(not started)";
    if (crashing.start()) {
      svtest::Client c;
      answer = c.open(crashing.port) ? c.request(req) : "(no connection)";
    }
    const int status = crashing.stop();
    env_->setStoreSettings({"app_needs_dev_auth=0"});
    EXPECT_EQ(answer, "<none>") << fault;
    return status == 1000 + SIGKILL;
  };

  // The key's files but the seal directory.
  auto keyFiles = [&] {
    std::set<std::string> out;
    const std::string l = call("WS_enumFiles", text("DeviceName", "K1"))->str("FileList") + ";";
    for (size_t at = 0, end; (end = l.find(';', at)) != std::string::npos; at = end + 1)
      if (end > at && l.compare(at, end - at, "SEAL_MANAGE_FILE") != 0) out.insert(l.substr(at, end - at));
    return out;
  };
  const std::set<std::string> filesBefore = keyFiles();

  // The process dies in a write once the seal file is made (its write comes
  // next), once it is written (the directory's record comes next); in a
  // delete once the record is cleared, before the file goes.
  struct Cut {
    const char* fault;
    const char* fun;
  } cuts[] = {{"SKF_WriteFile:2:kill", "WS_writeSeal"},
              {"SKF_WriteFile:3:kill", "WS_writeSeal"},
              {"SKF_DeleteFile:1:kill", "WS_deleteSeal"}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.fault);
    const bool deleting = std::string(c.fun) == "WS_deleteSeal";
    if (deleting) {
      ASSERT_EQ(call("WS_writeSeal", writeArgs)->num("Result"), 0);
    }
    ASSERT_TRUE(killedAt(c.fault, request(c.fun, deleting ? seal : writeArgs)));
    EXPECT_FALSE(listed());
    ASSERT_NE(keyFiles(), filesBefore) << "the cut-short call left no seal file";
    auto gone = call("WS_deleteSeal", seal);
    EXPECT_EQ(gone->num("Result"), 0) << gone->text();
    EXPECT_EQ(keyFiles(), filesBefore);
    auto twice = call("WS_deleteSeal", seal);
    EXPECT_EQ(twice->num("Status"), kFileNotFound) << twice->text();
    auto written = call("WS_writeSeal", writeArgs);
    ASSERT_EQ(written->num("Result"), 0) << written->text();
    EXPECT_TRUE(listed());
    auto deleted = call("WS_deleteSeal", seal);
    EXPECT_EQ(deleted->num("Result"), 0) << deleted->text();
    EXPECT_FALSE(listed());
    EXPECT_EQ(keyFiles(), filesBefore);
  }
}

TEST_F(EndToEnd, DataFilesOnTheKeyByChineseNames) {
  const std::string file = text("DeviceName", "K1") + "," + text("FileName", "说明");
  auto created = call("WS_createFile", file + "," + text("UserPin", kPin) + ",\"FileSize\":32");
  EXPECT_EQ(created->keys(), "FunName,ResultMsg,Status,Result");
  ASSERT_TRUE(cJSON_IsTrue(created->item("Result"))) << created->text();
  auto notWritten = call("WS_writeFile", file + "," + text("UserPin", kWrongPin) + "," + text("Data", "不应写入"));
  EXPECT_EQ(notWritten->num("Status"), kWrongPinCode) << notWritten->text();
  EXPECT_TRUE(cJSON_IsFalse(notWritten->item("Result")));
  EXPECT_EQ(call("WS_readFile", file)->str("Data"), "") << "a wrong PIN writes nothing";
  EXPECT_TRUE(cJSON_IsTrue(call("WS_writeFile", file + "," + text("UserPin", kPin) + "," + text("Data", "你好"))->item("Result")));

  EXPECT_NE(call("WS_enumFiles", text("DeviceName", "K1"))->str("FileList").find("说明"), std::string::npos);
  auto info = call("WS_getFileInfo", file);
  EXPECT_EQ(info->keys(), "FunName,ResultMsg,Status,FileSize,ReadRigtht,WriteRigtht,Result");
  EXPECT_EQ(info->num("FileSize"), 32);
  auto read = call("WS_readFile", file);
  EXPECT_EQ(read->keys(), "FunName,ResultMsg,Status,Data");
  EXPECT_EQ(read->str("Data"), "你好");

  EXPECT_TRUE(cJSON_IsFalse(call("WS_deleteFile", file + "," + text("UserPin", kWrongPin))->item("Result")));
  EXPECT_EQ(call("WS_getFileInfo", file)->num("FileSize"), 32) << "a wrong PIN deletes nothing";
  EXPECT_TRUE(cJSON_IsTrue(call("WS_deleteFile", file + "," + text("UserPin", kPin))->item("Result")));
  auto gone = call("WS_readFile", file);
  EXPECT_EQ(gone->keys(), "FunName,Status,ResultMsg");
  EXPECT_EQ(gone->str("ResultMsg").rfind("GetFileInfo Failed, error code: 0x", 0), 0u) << gone->text();
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
}

TEST_F(EndToEnd, ChallengesAreTakenInTurnAndSignedOnTheKey) {
  const std::string key = text("DeviceName", "K1");
  const std::string pool = "AAAAAAAAAAAAAAA1BBBBBBBBBBBBBBB2CCCCCCCCCCCCCCC3";
  auto imported = call("WS_importTKRandom", key + "," + text("UserPin", kPin) + "," + text("Random", pool));
  EXPECT_EQ(imported->keys(), "FunName,Result,ResultMsg,Status");
  ASSERT_EQ(imported->num("Result"), 0) << imported->text();
  auto remain = call("WS_getTKRandomNum", key);
  EXPECT_EQ(remain->keys(), "FunName,Result,ResultMsg,Status,RemainNum,Random");
  const double before = remain->num("RemainNum");

  // A wrong PIN takes no challenge.
  auto refused = call("WS_signTKRandom", key + "," + text("UserPin", kWrongPin) + ",\"bPaddingZ\":true");
  EXPECT_EQ(refused->keys(), "FunName,Status,ResultMsg");
  EXPECT_NE(refused->num("Status"), 0);
  EXPECT_EQ(refused->str("ResultMsg"),
            "get TK Random Failed, error code =" + std::to_string(static_cast<long>(refused->num("Status"))));
  EXPECT_EQ(call("WS_getTKRandomNum", key)->num("RemainNum"), before);

  oracle::PKey signer = oracle::publicKeyOfCert(certificate(1));
  ASSERT_TRUE(signer);
  for (int i = 0; i < 2; ++i) {
    const bool withZ = i == 0;
    auto r = call("WS_signTKRandom", key + "," + text("UserPin", kPin) + ",\"bPaddingZ\":" + (withZ ? "true" : "false"));
    EXPECT_EQ(r->keys(), "FunName,ResultMsg,Status,Signature,Index,Random");
    ASSERT_EQ(r->num("Status"), 0) << r->text();
    EXPECT_EQ(r->num("Index"), i + 1);
    const std::string challenge = pool.substr(static_cast<size_t>(i) * 16, 16);
    EXPECT_EQ(r->str("Random"), challenge);
    ECCSIGNATUREBLOB sig = signatureBlob(fromLines(r->str("Signature")));
    Bytes data(challenge.begin(), challenge.end());
    EXPECT_TRUE(withZ ? oracle::sm2VerifyData(signer.get(), data, oracle::kDefaultId, sig)
                      : oracle::sm2VerifyDigest(signer.get(), oracle::sm3(data), sig))
        << r->text();
  }
  EXPECT_EQ(call("WS_getTKRandomNum", key)->num("RemainNum"), before - 2);
  EXPECT_EQ(call("WS_deleteTKRandom", key + "," + text("UserPin", kPin))->num("Result"), 0);
  EXPECT_EQ(call("WS_getTKRandomNum", key)->num("RemainNum"), 0);
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
}

TEST_F(EndToEnd, SoftwareCertificatesAreStoredListedReadSignedAndReprotected) {
  oracle::PKey key = oracle::newSm2Key();
  const Bytes cert = oracle::selfSignedCert(key.get(), {{"O", "测试"}, {"CN", "张三"}}, {0x07});
  const std::string p12 = b64(midtest::makeP12(key.get(), cert, kP12Password, midtest::Protection::kAes));
  auto store = [&](int rewrite) {
    return call("WS_WriteCert_Pkcs12", text("FileName", "张三") + "," + text("PKC12Data", p12) + "," +
                                           number("bReWrite", rewrite));
  };
  auto stored = store(0);
  EXPECT_EQ(stored->keys(), "FunName,Result");
  ASSERT_EQ(stored->num("Result"), 0) << stored->text();
  EXPECT_EQ(store(0)->str("ResultMsg"), "ZVCtrl_WritePkcs12 Failed! ErrorCode: 0x00000050");
  EXPECT_EQ(store(1)->num("Result"), 0);

  EXPECT_EQ(call("WS_getPkcs12FileNum")->num("FileNum"), 1);
  EXPECT_EQ(call("WS_getPkcs12FileList")->str("FileList"), "张三.pfx");
  EXPECT_EQ(call("WS_getPkcs12FileName", number("Index", 1))->str("FileName"), "张三.pfx");
  EXPECT_EQ(call("WS_getUserFileNum_Pkcs12", text("CommonName", "张三"))->num("FileNum"), 1);

  const std::string file = text("FileName", "张三.pfx");
  auto id = call("WS_getUserId_Pkcs12", file + "," + text("UserPin", kP12Password));
  EXPECT_EQ(id->keys(), "FunName,Result,CertCN,FileName");
  EXPECT_EQ(id->str("CertCN"), "张三") << id->text();
  EXPECT_EQ(id->str("FileName"), "张三.pfx");
  EXPECT_EQ(call("WS_getUserCert_Pkcs12", file + "," + text("UserPin", kP12Password))->str("UserCert"), b64(cert));
  auto both = call("WS_getCertInfo_Pkcs12", file + "," + text("UserPin", kP12Password));
  EXPECT_EQ(both->keys(), "FunName,Result,CertCN,CertO,FileName");
  EXPECT_EQ(both->str("CertO"), "O=测试") << both->text();

  const std::string message = "signed in software";
  auto sign = call("WS_signData_Pkcs12", file + "," + text("UserPin", kP12Password) + "," + text("Data", message) +
                                             ",\"bHash\":true,\"bPaddingZ\":true");
  EXPECT_EQ(sign->keys(), "FunName,Status,Signature,ResultMsg");
  ASSERT_EQ(sign->num("Status"), 0) << sign->text();
  EXPECT_TRUE(oracle::sm2VerifyData(key.get(), Bytes(message.begin(), message.end()), oracle::kDefaultId,
                                    signatureBlob(unb64(sign->str("Signature")))))
      << sign->text();

  auto changed = call("WS_changeUserPin_Pkcs12", file + "," + text("OldPin", kP12Password) + "," +
                                                     text("NewPin", kP12NewPassword));
  EXPECT_EQ(changed->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_EQ(changed->num("Result"), 0) << changed->text();
  EXPECT_NE(call("WS_getUserId_Pkcs12", file + "," + text("UserPin", kP12Password))->num("Result"), 0);
  EXPECT_EQ(call("WS_getUserId_Pkcs12", file + "," + text("UserPin", kP12NewPassword))->str("CertCN"), "张三");

  auto outside = call("WS_getUserCert_Pkcs12", text("FileName", "../张三.pfx") + "," + text("UserPin", kP12NewPassword));
  EXPECT_EQ(outside->keys(), "FunName,ResultMsg,Status");
  EXPECT_EQ(outside->num("Status"), 87);
}

// The local-file commands act for this connection's page (http://localhost).
class LocalFiles : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    dir_ = svtest::makeTempDir();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // A 16-byte file key wrapped for the exchange key of "C1": base64 of
  // C1 x || C1 y || C3 || C2.
  std::string wrapped(const Bytes& fileKey) {
    oracle::PKey key = oracle::sm2FromPoint(containerKey("C1", 0));
    return key ? b64(oracle::sm2WrapC1C3C2(key.get(), fileKey)) : std::string();
  }
  std::string dir_;
};

TEST_F(LocalFiles, ReadInEveryFormAndChineseNamesReachTheFile) {
  const std::string path = dir_ + "/说明 1.txt";
  svtest::writeFile(path, "AB\x01z");
  struct {
    const char* format;
    std::string content;
  } cases[] = {{"", "QUIBeg=="}, {",\"Format\":1", "QUIBeg=="}, {",\"Format\":2", "4142017A"}, {",\"Format\":0", "AB\x01z"}};
  for (const auto& c : cases) {
    auto r = call("WS_readLocalFile", text("FileName", path) + c.format);
    EXPECT_EQ(r->keys(), "FunName,FileContent,Result,ResultMsg,Status") << r->text();
    EXPECT_EQ(r->str("FileContent"), c.content) << c.format;
  }
  auto missing = call("WS_readLocalFile", text("FileName", dir_ + "/none.txt"));
  EXPECT_EQ(missing->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_NE(missing->num("Result"), 0);
  // The software key's store is not a page's to read, by any road.
  auto kept = call("WS_readLocalFile", text("FileName", env_->storeDir() + "/../" + env_->storeDir().substr(env_->storeDir().rfind('/') + 1)));
  EXPECT_EQ(kept->keys(), "FunName,ResultMsg,Status");
  EXPECT_EQ(kept->num("Status"), 87);
}

TEST_F(LocalFiles, EncryptedUnderTheWrappedKeyAndDecryptedBack) {
  const std::string plain = dir_ + "/合同.txt", cipher = dir_ + "/合同.enc", back = dir_ + "/合同.back";
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  svtest::writeFile(plain, content);
  const Bytes fileKey = midtest::randomBytes(16);
  const std::string key = wrapped(fileKey);
  ASSERT_FALSE(key.empty());
  auto args = [&](const char* pin, const std::string& plainFile) {
    return text("DeviceName", "K1") + "," + text("SessionKey", key) + "," + text("UserPin", pin) + "," +
           text("PlainFile", plainFile) + "," + text("CipherFile", cipher) + ",\"AlgID\":1026";
  };
  // A wrong PIN touches neither file.
  auto refused = call("WS_encryptLocalFile", args(kWrongPin, plain));
  EXPECT_EQ(refused->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_EQ(refused->num("Status"), kWrongPinCode);
  EXPECT_EQ(svtest::readFile(cipher), "");
  EXPECT_EQ(svtest::readFile(plain), content);

  auto enc = call("WS_encryptLocalFile", args(kPin, plain));
  ASSERT_EQ(enc->num("Result"), 0) << enc->text();
  std::string out = svtest::readFile(cipher);
  // SM4-CBC with a zero IV and PKCS#5 padding, as OpenSSL computes it.
  Bytes expected = oracle::sm4(EVP_sm4_cbc(), true, fileKey, Bytes(16, 0), Bytes(content.begin(), content.end()), true);
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);

  auto dec = call("WS_decryptLocalFile", args(kPin, back));
  ASSERT_EQ(dec->num("Result"), 0) << dec->text();
  EXPECT_EQ(svtest::readFile(back), content);
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
}

TEST_F(LocalFiles, UploadedAndDownloadedOverLoopbackHttp) {
  midtest::LoopbackHttp http;
  const std::string local = dir_ + "/上传.bin", got = dir_ + "/下载.bin";
  const std::string body("binary\0body\xff", 12);
  svtest::writeFile(local, body);
  auto put = call("WS_webPutFile", text("LocalFile", local) + "," + text("RemoteUrl", http.base() + "/in") + "," +
                                       text("RemoteFile", "file.bin"));
  EXPECT_EQ(put->keys(), "FunName,Result,ResultMsg,Status");
  EXPECT_EQ(put->num("Result"), 0) << put->text();
  midtest::LoopbackHttp::Upload up;
  ASSERT_TRUE(http.uploaded("/in/file.bin", &up));
  EXPECT_EQ(up.body, body);

  http.answer("/out/file.bin", {200, "served\nback", false});
  auto get = call("WS_webGetFile", text("LocalFile", got) + "," + text("RemoteUrl", http.base() + "/out/file.bin"));
  EXPECT_EQ(get->num("Result"), 0) << get->text();
  EXPECT_EQ(svtest::readFile(got), "served\nback");

  // Nothing is downloaded into the program's folder.
  auto kept = call("WS_webGetFile", text("LocalFile", svtest::binDir() + "/planted.so") + "," +
                                        text("RemoteUrl", http.base() + "/out/file.bin"));
  EXPECT_EQ(kept->num("Status"), 87) << kept->text();
  EXPECT_EQ(svtest::readFile(svtest::binDir() + "/planted.so"), "");
}

// One table of names through every command family that names a file on
// this machine. The service hands names to the middleware in GBK; a name GBK
// cannot hold is refused (never another file), the software certificates lie
// under UTF-8 names, and GBK characters ending in the bytes of "|" or "\" are
// characters, not separators.
class Names : public LocalFiles {
 protected:
  enum Kind { kStored, kRefused, kMadeOutside, kLegacyGbk };
  struct Case {
    const char* label;
    std::string name;  // as a page sends it
    std::string gbk;   // its GBK bytes
    Kind kind;
  };
  static std::vector<Case> cases() {
    return {
        {"ascii", "plain-1", "plain-1", kStored},
        {"chinese", "中文名", "\xD6\xD0\xCE\xC4\xC3\xFB", kStored},
        {"trail 7C", "億", "\x83\x7C", kStored},
        {"trail 7C again", "墊", "\x89\x7C", kStored},
        {"trail 5C", "乗", "\x81\x5C", kStored},
        {"emoji", "a😀", "", kRefused},
        {"korean", "한국", "", kRefused},
        {"utf-8 made outside", "李四", "\xC0\xEE\xCB\xC4", kMadeOutside},
        {"legacy gbk bytes", "王五", "\xCD\xF5\xCE\xE5", kLegacyGbk},
    };
  }
  // The names in a folder, as bytes.
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
  }
  static void expectRefused(const Json& r, const std::string& label) {
    EXPECT_EQ(r.keys(), "FunName,ResultMsg,Status") << label << ": " << r.text();
    EXPECT_EQ(r.str("ResultMsg"), "ERROR_INVALID_PARAMETER") << label;
    EXPECT_EQ(r.num("Status"), 87) << label;
  }
};

TEST_F(Names, SoftwareCertificatesByEveryKindOfName) {
  std::filesystem::remove_all(softCertDir_);
  std::filesystem::create_directories(softCertDir_);
  oracle::PKey key = oracle::newSm2Key();
  const Bytes cert = oracle::selfSignedCert(key.get(), {{"CN", "张三"}}, {0x09});
  const Bytes der = midtest::makeP12(key.get(), cert, kP12Password, midtest::Protection::kAes);
  const std::string p12 = b64(der);
  auto write = [&](const std::string& name, int rewrite) {
    return call("WS_WriteCert_Pkcs12",
                text("FileName", name) + "," + text("PKC12Data", p12) + "," + number("bReWrite", rewrite));
  };
  // Beside the folder's files: "a?.pfx", which a lossy conversion of a😀 would name.
  svtest::writeFile(softCertDir_ + "/a?.pfx", std::string(der.begin(), der.end()));
  std::set<std::string> listed = {"a?.pfx"}, onDisk = {"a?.pfx"};
  for (const Case& c : cases()) {
    const std::string file = c.name + ".pfx";
    if (c.kind == kMadeOutside) svtest::writeFile(softCertDir_ + "/" + file, std::string(der.begin(), der.end()));
    if (c.kind == kLegacyGbk) svtest::writeFile(softCertDir_ + "/" + c.gbk + ".pfx", std::string(der.begin(), der.end()));
    auto stored = write(c.name, 0);
    if (c.kind == kRefused) {
      expectRefused(*stored, c.label);
      continue;
    }
    if (c.kind == kStored) {
      EXPECT_EQ(stored->num("Result"), 0) << c.label << ": " << stored->text();
    } else {  // already there, under either form of the name
      EXPECT_EQ(stored->str("ResultMsg"), "ZVCtrl_WritePkcs12 Failed! ErrorCode: 0x00000050") << c.label;
    }
    listed.insert(file);
    onDisk.insert(c.kind == kLegacyGbk ? c.gbk + ".pfx" : file);
  }
  EXPECT_EQ(entries(softCertDir_), onDisk) << "UTF-8 names on disk, the legacy one as it was";

  // The listing gives every name whole, by list and by index.
  EXPECT_EQ(call("WS_getPkcs12FileNum")->num("FileNum"), static_cast<double>(listed.size()));
  std::set<std::string> byList, byIndex;
  const std::string list = call("WS_getPkcs12FileList")->str("FileList");
  for (size_t at = 0, bar; at <= list.size(); at = bar + 1) {
    bar = list.find('|', at);
    if (bar == std::string::npos) bar = list.size();
    byList.insert(list.substr(at, bar - at));
  }
  for (size_t i = 1; i <= listed.size(); ++i)
    byIndex.insert(call("WS_getPkcs12FileName", number("Index", static_cast<long>(i)))->str("FileName"));
  EXPECT_EQ(byList, listed) << list;
  EXPECT_EQ(byIndex, listed);

  const std::string message = "named";
  for (const Case& c : cases()) {
    const std::string file = text("FileName", c.name + ".pfx");
    auto count = call("WS_getUserFileNum_Pkcs12", text("CommonName", c.name));
    auto id = call("WS_getUserId_Pkcs12", file + "," + text("UserPin", kP12Password));
    auto sign = call("WS_signData_Pkcs12", file + "," + text("UserPin", kP12Password) + "," + text("Data", message) +
                                               ",\"bHash\":true,\"bPaddingZ\":true");
    auto changed = call("WS_changeUserPin_Pkcs12", file + "," + text("OldPin", kP12Password) + "," +
                                                       text("NewPin", kP12NewPassword));
    if (c.kind == kRefused) {
      for (const Json* r : {count.get(), id.get(), sign.get(), changed.get()}) expectRefused(*r, c.label);
      continue;
    }
    EXPECT_EQ(count->num("FileNum"), 1) << c.label;
    EXPECT_EQ(id->str("CertCN"), "张三") << c.label << ": " << id->text();
    EXPECT_EQ(id->str("FileName"), c.name + ".pfx");
    ASSERT_EQ(sign->num("Status"), 0) << c.label << ": " << sign->text();
    EXPECT_TRUE(oracle::sm2VerifyData(key.get(), Bytes(message.begin(), message.end()), oracle::kDefaultId,
                                      signatureBlob(unb64(sign->str("Signature")))))
        << c.label;
    EXPECT_EQ(changed->num("Result"), 0) << c.label << ": " << changed->text();
    // Rewritten under its UTF-8 name, whatever name it had.
    const std::string utf8Path = softCertDir_ + "/" + c.name + ".pfx";
    EXPECT_EQ(call("WS_getUserId_Pkcs12", file + "," + text("UserPin", kP12NewPassword))->str("CertCN"), "张三")
        << c.label;
    EXPECT_FALSE(svtest::readFile(utf8Path).empty()) << c.label;
    EXPECT_FALSE(std::filesystem::exists(softCertDir_ + "/" + c.gbk + ".pfx") && c.gbk != c.name) << c.label;
  }
  onDisk.erase("\xCD\xF5\xCE\xE5.pfx");
  onDisk.insert("王五.pfx");
  EXPECT_EQ(entries(softCertDir_), onDisk);
  std::filesystem::remove_all(softCertDir_);
}

TEST_F(Names, LocalFilesByEveryKindOfName) {
  midtest::LoopbackHttp http;
  http.answer("/out/file.bin", {200, "downloaded", false});
  const Bytes fileKey = midtest::randomBytes(16);
  const std::string sessionKey = wrapped(fileKey);
  ASSERT_FALSE(sessionKey.empty());
  auto cipherArgs = [&](const std::string& plain, const std::string& cipher) {
    return text("DeviceName", "K1") + "," + text("SessionKey", sessionKey) + "," + text("UserPin", kPin) + "," +
           text("PlainFile", plain) + "," + text("CipherFile", cipher) + ",\"AlgID\":1026";
  };
  // What a lossy conversion of a😀 and 한국 would have named.
  svtest::writeFile(dir_ + "/a?.txt", "another file");
  svtest::writeFile(dir_ + "/??.txt", "another file");
  std::set<std::string> onDisk = {"a?.txt", "??.txt"};
  for (const Case& c : cases()) {
    const std::string base = dir_ + "/" + c.name, content = std::string("content of ") + c.label;
    // The page names every file by its Unicode name. Files on disk have UTF-8
    // names, whoever made them; one an older tool wrote under the GBK bytes of
    // its name is found under that name, and new files get UTF-8 names.
    if (c.kind != kRefused) {
      const std::string source = (c.kind == kLegacyGbk ? c.gbk : c.name) + ".txt";
      svtest::writeFile(dir_ + "/" + source, content);
      onDisk.insert(source);
    }
    auto read = call("WS_readLocalFile", text("FileName", base + ".txt") + ",\"Format\":0");
    auto enc = call("WS_encryptLocalFile", cipherArgs(base + ".txt", base + ".enc"));
    auto dec = call("WS_decryptLocalFile", cipherArgs(base + ".back", base + ".enc"));
    auto get = call("WS_webGetFile", text("LocalFile", base + ".get") + "," + text("RemoteUrl", http.base() + "/out/file.bin"));
    auto put = call("WS_webPutFile", text("LocalFile", base + ".txt") + "," + text("RemoteUrl", http.base() + "/in") + "," +
                                         text("RemoteFile", c.name + ".bin"));
    if (c.kind == kRefused) {
      for (const Json* r : {read.get(), enc.get(), dec.get(), get.get(), put.get()}) expectRefused(*r, c.label);
      continue;
    }
    EXPECT_EQ(read->str("FileContent"), content) << c.label << ": " << read->text();
    EXPECT_EQ(enc->num("Result"), 0) << c.label << ": " << enc->text();
    EXPECT_EQ(dec->num("Result"), 0) << c.label << ": " << dec->text();
    EXPECT_EQ(svtest::readFile(base + ".back"), content) << c.label;
    EXPECT_EQ(get->num("Result"), 0) << c.label << ": " << get->text();
    EXPECT_EQ(svtest::readFile(base + ".get"), "downloaded") << c.label;
    EXPECT_EQ(put->num("Result"), 0) << c.label << ": " << put->text();
    for (const char* ext : {".enc", ".back", ".get"}) onDisk.insert(c.name + ext);
  }
  EXPECT_EQ(entries(dir_), onDisk) << "every file under its UTF-8 name, and no other";
  // A URL GBK cannot hold is refused as well.
  auto url = call("WS_webGetFile", text("LocalFile", dir_ + "/x.get") + "," + text("RemoteUrl", http.base() + "/😀"));
  expectRefused(*url, "url");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.get"));
}

// Files on the key take the names as the page sends them (UTF-8): no code
// page stands between, so every name of the table is a file of its own.
TEST_F(Names, KeyFilesKeepEveryName) {
  const std::string device = text("DeviceName", "K1");
  std::vector<std::string> names = {"a?"};
  for (const Case& c : cases()) names.push_back(c.name);
  for (const std::string& n : names) {
    const std::string file = device + "," + text("FileName", n) + "," + text("UserPin", kPin);
    auto created = call("WS_createFile", file + ",\"FileSize\":32");
    ASSERT_TRUE(cJSON_IsTrue(created->item("Result"))) << n << ": " << created->text();
    EXPECT_TRUE(cJSON_IsTrue(call("WS_writeFile", file + "," + text("Data", "of " + n))->item("Result"))) << n;
  }
  const std::string list = ";" + call("WS_enumFiles", device)->str("FileList") + ";";
  for (const std::string& n : names) {
    EXPECT_NE(list.find(";" + n + ";"), std::string::npos) << n << " in " << list;
    EXPECT_EQ(call("WS_readFile", device + "," + text("FileName", n))->str("Data"), "of " + n);
    EXPECT_TRUE(cJSON_IsTrue(call("WS_deleteFile", device + "," + text("FileName", n) + "," + text("UserPin", kPin))->item("Result")));
  }
}

// While one page's request waits for the network (a server that trickles its
// bytes) or for a person (the file chooser), another page's light command
// answers at once and its key command runs; the trickling download ends at
// its overall time limit with the transfer error and leaves no file behind.
TEST_F(LocalFiles, AWaitingRequestHoldsNoOtherConnection) {
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  const std::string hold = env_->storeDir() + "-chooser-hold";
  env_->setMidSettings(midSettings({"transfer_time_limit=3"}));
  struct Restore {
    std::string hold;
    ~Restore() {
      env_->setMidSettings(midSettings());
      std::remove(hold.c_str());
    }
  } restore{hold};
  midtest::LoopbackHttp http;
  http.answer("/slow.bin", {200, std::string(1000, 'x'), false, 100});  // 100 s at a byte per 100 ms
  const std::string target = dir_ + "/slow.bin";

  svtest::Client other;
  ASSERT_TRUE(other.open(svc_->port));
  const std::string sign = "{\"FunName\":\"WS_SignData\"," + text("DeviceName", "K1") + "," + text("UserPin", kPin) +
                           "," + text("Data", "abc") + ",\"bHash\":1,\"bPaddingZ\":1}";
  // The other page's light and key commands while the first one waits.
  auto othersGoOn = [&] {
    // Both answers must come while the first request still waits (checked
    // below), not after it: no bound on time, which a busy machine may pass.
    Json version(other.request(R"({"FunName":"GetVersionInfo"})"));
    EXPECT_EQ(version.str("Version"), "1.0.0.2311131") << version.text();
    Json signedNow(other.request(sign));
    EXPECT_EQ(signedNow.num("Status"), 0) << signedNow.text();
    svtest::Frame early;
    EXPECT_FALSE(client_.readFrame(early, 0)) << "the waiting request ended early: " << early.payload;
  };

  // The chooser's entry lines in the log (written before it waits).
  auto choosers = [] {
    std::string log = svc_->log();
    size_t n = 0;
    for (size_t at = log.find("ZVSecMiddlewarePubFunc_GetLocalFile"); at != std::string::npos;
         at = log.find("ZVSecMiddlewarePubFunc_GetLocalFile", at + 1))
      ++n;
    return n;
  };
  const size_t choosersBefore = choosers();
  struct Wait {
    const char* what;
    std::string request;
    std::function<bool()> waiting;  // the request has reached its wait
    std::function<void()> end;      // ends the wait, where the test does
  } waits[] = {
      {"download", "{\"FunName\":\"WS_webGetFile\"," + text("LocalFile", target) + "," +
                       text("RemoteUrl", http.base() + "/slow.bin") + "}",
       [&] { return http.requests() == 1; }, [] {}},
      {"file chooser", R"({"FunName":"WS_getLocalFile"})",
       [&] { return choosers() > choosersBefore; },
       [&] { std::remove(hold.c_str()); }},
  };
  svtest::writeFile(hold, "");
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.what);
    auto started = Clock::now();
    client_.sendRaw(svtest::clientFrame(0x81, w.request));
    while (!w.waiting() && msSince(started) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(w.waiting()) << "the request did not start waiting";
    othersGoOn();
    w.end();
    svtest::Frame f;
    ASSERT_TRUE(client_.readFrame(f, 15000)) << "no answer";
    Json answer(f.payload);
    if (std::string(w.what) == "download") {
      EXPECT_EQ(answer.num("Result"), 788529281) << answer.text();  // 0x2F000081, the transfer failed
      EXPECT_GE(msSince(started), 2900);
      EXPECT_LT(msSince(started), 10000) << "the time limit did not end the transfer";
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
      EXPECT_TRUE(left.empty()) << left.front();
    } else {
      EXPECT_TRUE(answer.has("Result")) << answer.text();  // the stub's person cancelled
    }
  }
}

// Runs last: the logs of every request above, and of a few more here.
TEST_F(EndToEnd, NoPinOrKeyReachesEitherLog) {
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
  EXPECT_EQ(checkPin(kWrongPin)->num("Status"), kWrongPinCode);
  EXPECT_EQ(checkPin(kPin)->num("Status"), 0);
  // Data to be encrypted is logged by its length only.
  const std::string plain = "PLAINTEXTSECRET42";
  EXPECT_NE(call("ECCEncrypt", text("UserPin", kPin) + "," + text("Data", plain))->str("ObjData"), "0");
  std::string log = svc_->log(), lower = log;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto hexLogged = [&](const std::string& bytes) {
    std::string h = zvencode::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(h) != std::string::npos;
  };
  // Both logs are on: the service's handlers and the middleware's exports.
  EXPECT_NE(log.find("checkUserPin"), std::string::npos);
  EXPECT_NE(log.find("ZVCtrl_VerifyPinByName"), std::string::npos);
  for (const std::string pin : {kPin, kNewPin, kWrongPin, kP12Password, kP12NewPassword}) {
    EXPECT_EQ(log.find(pin), std::string::npos) << pin;
    EXPECT_FALSE(hexLogged(pin)) << pin;
  }
  EXPECT_NE(log.find("pbPlainText[in] length:[17]"), std::string::npos);
  EXPECT_EQ(log.find(plain), std::string::npos);
  EXPECT_FALSE(hexLogged(plain));
  for (const auto& secret : secrets_) {
    EXPECT_EQ(log.find(secret.substr(0, 16)), std::string::npos) << secret;
    Bytes raw = unb64(secret);
    EXPECT_FALSE(hexLogged(std::string(raw.begin(), raw.begin() + 12))) << secret;
  }
}

}  // namespace
