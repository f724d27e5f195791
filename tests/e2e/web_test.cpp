// A real browser drives the real service over the demo software key: pages
// served from 127.0.0.1 talk to ws://127.0.0.1:<port> as a web application does.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "oracle.h"
#include "support.h"
#include "zvencode.h"

namespace {

using e2e::Json;

// Percent-encodes each byte except letters, digits, '-', '_' and '.', so UTF-8 text reaches the
// page byte for byte; e.g. a space (0x20) becomes "%20", and each of the three bytes of a Chinese
// character gets its own %XX.
std::string urlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble gives the first hex digit and the low nibble the second: 0xE7 becomes "E"
      // then "7".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One page server whose origin the service allows, and one it does not.
class WebPage : public ::testing::Test {
 protected:
  // Both page servers must be listening before the service is made, because the allowed origin
  // passed to it contains the port that start() picked.
  void SetUp() override {
    ASSERT_TRUE(allowed.start());
    ASSERT_TRUE(other.start());
    service = std::make_unique<e2e::DemoService>(allowed.origin());
    std::string why;
    ASSERT_TRUE(service->start(&why)) << why;
  }

  // Builds the query that sign.html reads: service port, flow name, demo PIN and data, which the
  // caller must already have URL-encoded. A non-empty "error" in the page's result fails the test,
  // but the parsed result is still returned.
  Json run(e2e::PageServer& server, const std::string& flow, const std::string& data = "") {
    std::string why;
    std::string query = "/sign.html?ws=" + std::to_string(service->port()) + "&flow=" + flow +
                        "&pin=" + service->pin() + "&data=" + data;
    Json j = e2e::runPage(server, query, 30000, &why);
    EXPECT_TRUE(j) << why;
    if (j) {
      EXPECT_EQ(e2e::text(j.get(), "error"), "") << e2e::dump(j.get());
    }
    return j;
  }

  e2e::PageServer allowed, other;
  std::unique_ptr<e2e::DemoService> service;
};

TEST_F(WebPage, AllowedPageListsTheKeyAndOtherOriginIsRefused) {
  Json ok = run(allowed, "keys");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(ok.get(), "opened")));
  const cJSON* version = e2e::member(ok.get(), "version");
  EXPECT_EQ(e2e::text(version, "FunName"), "GetVersionInfo");
  EXPECT_NE(e2e::text(version, "Version"), "");
  const cJSON* keys = e2e::member(ok.get(), "keys");
  EXPECT_EQ(e2e::number(keys, "Status"), 0) << e2e::dump(ok.get());
  const cJSON* list = e2e::member(keys, "KeySerialArray");
  // Exactly one key must be listed: the demo device with its serial.
  ASSERT_EQ(cJSON_GetArraySize(list), 1) << e2e::dump(ok.get());
  EXPECT_EQ(e2e::text(cJSON_GetArrayItem(list, 0), "DeviceName"), "VorsanDemo");
  EXPECT_EQ(e2e::text(cJSON_GetArrayItem(list, 0), "KeySerial"), "VD0001");

  // Same service, same page, another origin: refused at the handshake.
  Json refused = run(other, "version");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(cJSON_IsFalse(e2e::member(refused.get(), "opened"))) << e2e::dump(refused.get());
  EXPECT_EQ(e2e::number(refused.get(), "closeCode"), 1006);
  EXPECT_NE(service->log().find(other.origin()), std::string::npos) << "the refusal names the origin";
}

// The whole road of a signature: list, certificate, PIN (a wrong one first),
// "WS_SignData" with SM3 over Z and the data; OpenSSL checks the result.
TEST_F(WebPage, PageSignsWithThePinAndOpenSslVerifiesTheSignature) {
  // The data mixes Chinese and ASCII, so the signed bytes include multi-byte UTF-8 that must
  // survive urlEncode, the page and the service.
  const std::string data = "签名 amount=100.00&payee=Vorsan";
  Json r = run(allowed, "sign", urlEncode(data));
  ASSERT_TRUE(r);
  std::string all = e2e::dump(r.get());
  const cJSON* cert = e2e::member(r.get(), "cert");
  ASSERT_EQ(e2e::number(cert, "Status"), 0) << all;
  const cJSON* wrong = e2e::member(r.get(), "wrongPin");
  // The wrong-PIN step must return 0x2F000030 and still report five retries; the correct PIN that
  // follows must then succeed.
  EXPECT_EQ(e2e::number(wrong, "Status"), 0x2F000030) << all;
  EXPECT_EQ(e2e::number(wrong, "RetryNum"), 5) << all;
  EXPECT_EQ(e2e::number(e2e::member(r.get(), "pin"), "Status"), 0) << all;
  const cJSON* sign = e2e::member(r.get(), "sign");
  ASSERT_EQ(e2e::number(sign, "Status"), 0) << all;

  std::vector<uint8_t> der = e2e::fromBase64(e2e::text(cert, "Certificate"));
  std::string sig = e2e::text(sign, "Signature");
  EXPECT_TRUE(e2e::sm2SignatureVerifies(der, data, sig)) << all;
  // The same data without its leading word must not verify, so the check depends on the exact
  // bytes that were signed.
  EXPECT_FALSE(e2e::sm2SignatureVerifies(der, "amount=100.00&payee=Vorsan", sig));
}

// Two page origins the service allows; only the first may name local files.
// The page keeps a file on the key, reads a local file and encrypts and
// decrypts it under a file key wrapped for the key's exchange key.
class FilesPage : public ::testing::Test {
 protected:
  // Both origins may open the socket, but local_file_origins names only the first. The folder
  // holding the local plaintext file is made after the service has started.
  void SetUp() override {
    ASSERT_TRUE(allowed.start());
    ASSERT_TRUE(other.start());
    service = std::make_unique<e2e::DemoService>(allowed.origin() + " " + other.origin(),
                                                 std::vector<std::string>{"local_file_origins=" + allowed.origin()});
    std::string why;
    ASSERT_TRUE(service->start(&why)) << why;
    dir = svtest::makeTempDir();
    svtest::writeFile(dir + "/明文.txt", content);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    // The result of the removal is not acted on; the branch is empty.
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  // The exchange key of the demo container, asked of the service as a page would.
  oracle::PKey exchangeKey() {
    // Opens a separate connection as the allowed origin and asks for the container's non-signing
    // public key. It returns null if the connection fails or the reply does not start with status
    // 101.
    svtest::Client c;
    if (!c.connectTo(service->port())) return nullptr;
    c.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", allowed.origin());
    if (c.readHead().rfind("HTTP/1.1 101 ", 0) != 0) return nullptr;
    Json r(cJSON_Parse(c.request(R"({"FunName":"WS_getPubkeyByCon","DeviceName":"VorsanDemo","AppName":"APP",)"
                                 R"("ConName":"SM2","bSign":0})")
                           .c_str()));
    return oracle::sm2FromPoint(e2e::fromBase64(e2e::text(r.get(), "PubKey")));
  }

  Json run(e2e::PageServer& server, const std::string& tag) {
    // Each run wraps fileKey under the key's exchange key (C1C3C2 layout), so the page's encrypt
    // and decrypt steps must unwrap it on the key. The tag keeps on-key names and local output
    // paths apart between runs.
    oracle::PKey key = exchangeKey();
    EXPECT_TRUE(key);
    if (!key) return nullptr;
    std::vector<uint8_t> wrapped = oracle::sm2WrapC1C3C2(key.get(), fileKey);
    std::string query = "/files.html?ws=" + std::to_string(service->port()) + "&pin=" + service->pin() +
                        "&name=" + urlEncode("网页" + tag) + "&data=" + urlEncode("页面写入的数据") +
                        "&plain=" + urlEncode(dir + "/明文.txt") + "&cipher=" + urlEncode(dir + "/" + tag + ".enc") +
                        "&back=" + urlEncode(dir + "/" + tag + ".back") +
                        "&key=" + urlEncode(zvencode::base64(wrapped.data(), wrapped.size())) + "&alg=1026";
    std::string why;
    Json j = e2e::runPage(server, query, 30000, &why);
    EXPECT_TRUE(j) << why;
    if (j) {
      EXPECT_EQ(e2e::text(j.get(), "error"), "") << e2e::dump(j.get());
    }
    return j;
  }

  // The key's own files serve every allowed page.
  void expectKeyFile(const cJSON* r, const std::string& tag) {
    std::string all = e2e::dump(r);
    EXPECT_TRUE(cJSON_IsTrue(e2e::member(e2e::member(r, "create"), "Result"))) << all;
    EXPECT_TRUE(cJSON_IsTrue(e2e::member(e2e::member(r, "write"), "Result"))) << all;
    EXPECT_NE(e2e::text(e2e::member(r, "list"), "FileList").find("网页" + tag), std::string::npos) << all;
    EXPECT_EQ(e2e::text(e2e::member(r, "read"), "Data"), "页面写入的数据") << all;
    EXPECT_TRUE(cJSON_IsTrue(e2e::member(e2e::member(r, "remove"), "Result"))) << all;
  }

  // Multi-byte text across several lines makes the read and the encrypt/decrypt round trip
  // byte-exact checks.
  const std::string content = "本地文件 local file, 3 lines\nline 2\nline 3\n";
  const std::vector<uint8_t> fileKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  e2e::PageServer allowed, other;
  std::unique_ptr<e2e::DemoService> service;
  std::string dir;
};

TEST_F(FilesPage, ListedPageWorksOnLocalFilesAndAnotherIsRefusedThem) {
  Json r = run(allowed, "a");
  ASSERT_TRUE(r);
  std::string all = e2e::dump(r.get());
  expectKeyFile(r.get(), "a");
  EXPECT_EQ(e2e::text(e2e::member(r.get(), "readLocal"), "FileContent"), content) << all;
  // The cipher file is also decrypted on its own with SM4-CBC, a zero IV and the same fileKey, and
  // must give back the plaintext exactly.
  EXPECT_EQ(e2e::number(e2e::member(r.get(), "encrypt"), "Result"), 0) << all;
  EXPECT_EQ(e2e::number(e2e::member(r.get(), "decrypt"), "Result"), 0) << all;
  std::string cipher = svtest::readFile(dir + "/a.enc");
  EXPECT_EQ(oracle::sm4(EVP_sm4_cbc(), false, fileKey, oracle::Bytes(16, 0), oracle::Bytes(cipher.begin(), cipher.end()), true),
            oracle::Bytes(content.begin(), content.end()));
  EXPECT_EQ(svtest::readFile(dir + "/a.back"), content);

  Json refused = run(other, "b");
  ASSERT_TRUE(refused);
  all = e2e::dump(refused.get());
  expectKeyFile(refused.get(), "b");
  // For the unlisted origin, each local-file step must fail with ERROR_INVALID_PARAMETER and
  // status 87, and its output files must read as empty.
  for (const char* step : {"readLocal", "encrypt", "decrypt"}) {
    const cJSON* s = e2e::member(refused.get(), step);
    EXPECT_EQ(e2e::text(s, "ResultMsg"), "ERROR_INVALID_PARAMETER") << step << ": " << all;
    EXPECT_EQ(e2e::number(s, "Status"), 87) << step << ": " << all;
  }
  EXPECT_EQ(svtest::readFile(dir + "/b.enc"), "");
  EXPECT_EQ(svtest::readFile(dir + "/b.back"), "");
}

}  // namespace
