// End to end: the real Sockvane program on a free port with the real
// middleware beside it, over a private software key, spoken to as a web page
// does over a real WebSocket connection. OpenSSL judges certificates, public
// keys and signatures; the service's and the middleware's logs are on.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "midvale_env.h"
#include "midvale_keys.h"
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

oracle::PKey keyOfPoint(const Bytes& point) {
  ECCPUBLICKEYBLOB blob = {};
  blob.BitLen = 256;
  if (point.size() != 64) return nullptr;
  std::copy(point.begin(), point.begin() + 32, blob.XCoordinate + 32);
  std::copy(point.begin() + 32, point.end(), blob.YCoordinate + 32);
  return oracle::sm2FromBlob(blob);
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

    svc_ = new svtest::Service;
    svc_->middleware = "libMidvale.so";
    svc_->zvSettings = {"sysfs_root=" + env_->sysfsRoot()};
    ASSERT_TRUE(svc_->start());
  }
  static void TearDownTestSuite() {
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
  // Secrets the tests sent besides the PINs: none may reach a log.
  static std::vector<std::string> secrets_;
  svtest::Client client_;
};
midtest::MidEnv* EndToEnd::env_ = nullptr;
svtest::Service* EndToEnd::svc_ = nullptr;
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
  oracle::PKey generated = keyOfPoint(point), ca = oracle::newSm2Key();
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
  for (const std::string pin : {kPin, kNewPin, kWrongPin}) {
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
