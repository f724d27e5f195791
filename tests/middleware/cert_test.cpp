// Certificate items, certificates and public keys of containers, key-pair
// generation and the import of certificates with enveloped key pairs, with
// certificates and keys made at test time and OpenSSL as the judge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "midvale_keys.h"

namespace {

using namespace midtest;

// Return values the tests expect from the ZVCtrl calls; a few others are written inline where they
// are checked once.
constexpr uint32_t kErrCreateCon = 0x2F000021;
constexpr uint32_t kErrExportCert = 0x2F00002A;
constexpr uint32_t kErrExportPubKey = 0x2F00002B;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrPinLocked = 0x2F000034;
constexpr uint32_t kErrCertParse = 0x2F000040;
constexpr uint32_t kErrCertItem = 0x2F000041;
constexpr uint32_t kErrBio = 0x2F000042;
constexpr uint32_t kErrPkcs10 = 0x2F000043;
constexpr uint32_t kErrImportKey = 0x2F000061;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

TEST(CertItems, SelectorTable) {
  oracle::PKey key = oracle::newSm2Key();
  // full has C, O and CN and serial 01 02. bare has no C, O or CN, so the selectors for those must
  // give empty text or an error.
  Bytes full = oracle::selfSignedCert(key.get(), {{"C", "CN"}, {"O", "Org"}, {"CN", "Alice"}}, {0x01, 0x02});
  Bytes bare = oracle::selfSignedCert(key.get(), {{"OU", "Unit"}, {"title", "Boss"}}, {0x7F, 0x00, 0xAB});
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(bare.empty());
  struct Case {
    const Bytes* cert;
    uint32_t selector, rv;
    std::string text;  // with its NUL in the length
  } cases[] = {
      {&full, 6, 0, "C=CN, O=Org, CN=Alice, "},
      {&bare, 6, 0, "OU=Unit, T=Boss"},
      {&full, 8, 0, "O=Org"},
      {&bare, 8, 0, ""},  // no organization: an empty text, length 1
      {&full, 9, 0, ""},
      {&bare, 9, 0, "OU=Unit"},
      {&full, 10, 0, "0102"},
      {&bare, 10, 0, "7F00AB"},
      {&bare, 2, kErrCertItem, ""},  // no CN
  };
  for (const auto& c : cases) {
    char out[256];
    // The buffer is filled with 'Z' so that STREQ proves a terminator was written.
    std::memset(out, 'Z', sizeof out);
    uint32_t len = sizeof out;
    EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(c.cert->data(), c.cert->size(), c.selector, out, &len), c.rv) << c.selector;
    if (c.rv != 0) continue;
    EXPECT_STREQ(out, c.text.c_str()) << c.selector;
    // The returned length counts the terminator: "O=Org" gives 6.
    EXPECT_EQ(len, c.text.size() + 1) << c.selector;
  }

  // Items without a length of their own, and the selectors that write nothing.
  char out[256] = "untouched";
  uint32_t len = sizeof out;
  EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(full.data(), full.size(), 2, out, &len), 0u);
  EXPECT_STREQ(out, "Alice");
  // For CN, the length stays at the 256 of capacity passed in, not the text's length.
  EXPECT_EQ(len, sizeof out);
  EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(full.data(), full.size(), 3, out, &len), 0u);
  EXPECT_EQ(std::strlen(out), 13u);  // UTCTime, as stored
  // The last of the 13 stored characters is the UTCTime 'Z'.
  EXPECT_EQ(out[12], 'Z');
  // These selectors return 0 yet leave the buffer as it was.
  for (uint32_t sel : {4u, 5u, 7u, 11u}) {
    std::strcpy(out, "untouched");
    EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(full.data(), full.size(), sel, out, &len), 0u) << sel;
    EXPECT_STREQ(out, "untouched") << sel;
  }

  // The length is the capacity: a short buffer is refused with the needed length.
  len = 5;
  std::strcpy(out, "untouched");
  EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(full.data(), full.size(), 6, out, &len), kErrBufferTooSmall);
  // 24 is the 23 characters of "C=CN, O=Org, CN=Alice, " plus the terminator.
  EXPECT_EQ(len, 24u);
  EXPECT_STREQ(out, "untouched");

  unsigned char pub[65] = {};
  uint32_t pubLen = sizeof pub;
  // 65 bytes: a leading 0x04 and then the 64-byte point. The next check shows that 64 is one too
  // few.
  EXPECT_EQ(ZVCtrl_GetPubKeyFromCert(full.data(), full.size(), pub, &pubLen), 0u);
  Bytes point = oracle::sm2Point(key.get());
  EXPECT_EQ(pubLen, 65u);
  EXPECT_EQ(pub[0], 4);
  EXPECT_EQ(Bytes(pub + 1, pub + 65), point);
  pubLen = 64;
  EXPECT_EQ(ZVCtrl_GetPubKeyFromCert(full.data(), full.size(), pub, &pubLen), kErrBufferTooSmall);

  char cn[256] = {};
  EXPECT_EQ(ZVCtrl_GetCNFromCert(full.data(), full.size(), cn), 0u);
  EXPECT_STREQ(cn, "Alice");
  EXPECT_EQ(ZVCtrl_GetCNFromCert(bare.data(), bare.size(), cn), kErrCertItem);
  // With a null argument, the call gives back the last error code, here the one from the failed CN
  // lookup.
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), kErrCertItem);
  char serial[64] = {};
  EXPECT_EQ(ZVCtrl_GetSerailFromCert(full.data(), full.size(), serial), 0u);
  EXPECT_STREQ(serial, "0102");

  // Input that is not one DER certificate.
  std::string pem = "-----BEGIN CERTIFICATE-----\n" + b64(full) + "\n-----END CERTIFICATE-----\n";
  // The first half of the DER, so the parser sees a truncated certificate.
  Bytes cut(full.begin(), full.begin() + full.size() / 2);
  EXPECT_EQ(ZVCtrl_GetCNFromCert(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), cn), kErrCertParse);
  EXPECT_EQ(ZVCtrl_GetCNFromCert(cut.data(), cut.size(), cn), kErrCertParse);
  // An empty input fails earlier, with the BIO error rather than the parse error.
  EXPECT_EQ(ZVCtrl_GetCNFromCert(nullptr, 0, cn), kErrBio);
}

TEST(CertItems, TheLogShowsOnlyWhatTheSelectorWrote) {
  oracle::PKey key = oracle::newSm2Key();
  Bytes cert = oracle::selfSignedCert(key.get(), {{"CN", "Alice"}}, {0x01});
  g_env->setLogging(true);
  // 16 bytes of the caller's buffer, no NUL in them, and other data behind.
  for (uint32_t sel : {0u, 5u, 7u, 11u, 2u}) {
    char buf[64] = {};
    // Sixteen 'A's with no terminator. len is 16, so the function may use only those bytes.
    // Selectors 0, 5, 7 and 11 write nothing, and the log must not print the untouched buffer.
    std::memset(buf, 'A', 16);
    std::strcpy(buf + 16, "NEIGHBOUR-SECRET");
    uint32_t len = 16;
    EXPECT_EQ(ZVCtrl_GetCertInfoFromCert(cert.data(), cert.size(), sel, buf, &len), 0u) << sel;
  }
  g_env->setLogging(false);
  std::string log = g_env->readLog();
  EXPECT_EQ(log.find("NEIGHBOUR"), std::string::npos);
  EXPECT_EQ(log.find("AAAAAAAAAAAAAAAA"), std::string::npos);
  EXPECT_NE(log.find("strCertInfo = Alice"), std::string::npos);  // what selector 2 wrote
}

class Certs : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    // Each test starts with one key, K1, holding a single SM2 container, C1.
    addSm2Container(g_env->storeDir(), "K1", "C1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  }
};

TEST_F(Certs, CertificatesAndPublicKeysOfContainers) {
  unsigned char sign[3000], enc[3000];
  uint32_t signLen = sizeof sign, encLen = sizeof enc;
  // Flag 1 gives the signing certificate and 0 the encryption one; the two must differ.
  ASSERT_EQ(ZVCtrl_GetCertData(1, sign, &signLen), 0u);
  ASSERT_EQ(ZVCtrl_GetCertDataByName("K1", 0, enc, &encLen), 0u);
  EXPECT_NE(Bytes(sign, sign + signLen), Bytes(enc, enc + encLen));
  unsigned char again[3000];
  uint32_t againLen = sizeof again;
  ASSERT_EQ(ZVCtrl_GetCertDataByConName("C1", 1, again, &againLen), 0u);
  EXPECT_EQ(Bytes(again, again + againLen), Bytes(sign, sign + signLen));
  againLen = 100;  // the length is the capacity
  EXPECT_EQ(ZVCtrl_GetCertDataByConName("C1", 1, again, &againLen), kErrExportCert);
  // The return is the middleware's own code, while the last error holds the library's buffer-size
  // code.
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_BUFFER_TOO_SMALL));

  char dn[1024] = {};
  EXPECT_EQ(ZVCtrl_GetCertDN(dn), 0u);
  // The DN of the signing certificate in the test key's container, with a trailing separator.
  EXPECT_STREQ(dn, "C=CN, O=softskf, CN=holder, ");
  char from[32] = {}, to[32] = {};
  // Success here is 1, not 0. The two dates are 13-character UTCTime strings, so comparing them as
  // text checks that the start comes before the end.
  EXPECT_EQ(ZVCtrl_GetCertDate(from, to), 1u);
  EXPECT_EQ(std::strlen(from), 13u);
  EXPECT_LT(std::string(from), std::string(to));

  // The short public key is the certificate's key.
  oracle::PKey certKey = oracle::publicKeyOfCert(Bytes(sign, sign + signLen));
  // shortPublicKey gives the 64-byte point, which must equal the one inside the certificate.
  EXPECT_EQ(shortPublicKey("K1", "C1", 1), oracle::sm2Point(certKey.get()));
  unsigned char blob[200];
  uint32_t blobLen = sizeof blob;
  EXPECT_EQ(ZVCtrl_GetPubDataByConName("C1", 1, blob, &blobLen), 0u);
  // The blob export returns the whole ECCPUBLICKEYBLOB structure.
  EXPECT_EQ(blobLen, sizeof(ECCPUBLICKEYBLOB));
  char text[89];
  // An unknown container and a null application name are refused with different codes.
  EXPECT_EQ(ZVCtrl_getPubKeyFromContainer("K1", "APP1", "NOSUCH", 1, text), 0x2F000022u);
  EXPECT_EQ(ZVCtrl_getPubKeyFromContainer("K1", nullptr, "C1", 1, text), kErrInvalidInput);
  // A failing export is the library's own answer.
  setFault("SKF_ExportPublicKey:1:0x0A000005");
  EXPECT_EQ(ZVCtrl_getPubKeyFromContainer("K1", "APP1", "C1", 1, text), 0x0A000005u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), 0x0A000005u);
  setFault(nullptr);

  // An RSA container has no SM2 short form.
  char pem[420];
  // Key type 1 creates an RSA container, R1.
  ASSERT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", "R1", 1, "123456", pem), 0u);
  EXPECT_EQ(ZVCtrl_getPubKeyFromContainer("K1", "APP1", "R1", 1, text), kErrExportPubKey);
}

TEST_F(Certs, KeyPairsAreGenerated) {
  char pem[420];
  struct Case {
    const char* container;
    uint32_t keyType;
    size_t size;
  } cases[] = {{"R1", 1, 260}, {"R2", 2, 260}, {"S7", 7, 128}};
  for (const auto& c : cases) {
    ASSERT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", c.container, c.keyType, "123456", pem), 0u);
    Bytes key = unb64(pem);
    EXPECT_EQ(key.size(), c.size) << c.keyType;
    if (c.keyType != 7) continue;
    Bytes point = shortPublicKey("K1", "S7", 1);
    ASSERT_EQ(point.size(), 64u);
    // The 32 bytes at offset 32 of the exported key are the first half of the key's point.
    EXPECT_EQ(Bytes(key.begin() + 32, key.begin() + 64), Bytes(point.begin(), point.begin() + 32));
  }
  EXPECT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", "S7", 7, "123456", pem), kErrCreateCon);  // exists

  // The first container gets a new signing pair.
  Bytes before = shortPublicKey("K1", "C1", 1);
  // This replaces the signing pair of C1; the other containers are not touched.
  ASSERT_EQ(ZVCtrl_GenSM2SigKeyPair("123456", pem), 0u);
  Bytes full = unb64(pem);
  ASSERT_EQ(full.size(), 128u);
  Bytes after = shortPublicKey("K1", "C1", 1);
  EXPECT_NE(after, before);
  EXPECT_EQ(Bytes(full.begin() + 32, full.begin() + 64), Bytes(after.begin(), after.begin() + 32));

  // Every wrong PIN up to the lock: "locked" only once no try is left, and
  // then for the right PIN too.
  const struct {
    const char* pin;
    uint32_t rv;
    const char* tries;  // what the key shows afterwards
  } attempts[] = {
      {"000000", kErrVerifyPin, "5/6"}, {"000000", kErrVerifyPin, "4/6"}, {"000000", kErrVerifyPin, "3/6"},
      {"000000", kErrVerifyPin, "2/6"}, {"000000", kErrVerifyPin, "1/6"}, {"000000", kErrPinLocked, "0/6"},
      {"123456", kErrPinLocked, "0/6"},
  };
  int n = 0;
  for (const auto& a : attempts) {
    ++n;
    // Every attempt targets container X, which never appears in the list at the end, so a failed
    // PIN creates nothing.
    EXPECT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", "X", 7, a.pin, pem), a.rv) << "attempt " << n;
    EXPECT_NE(softskf::fixture::describeDevice(g_env->storeDir(), "K1").find(std::string("user PIN ") + a.tries),
              std::string::npos)
        << "attempt " << n;
  }
  // The lock also holds for the call without a container name.
  EXPECT_EQ(ZVCtrl_GenSM2SigKeyPair("123456", pem), kErrPinLocked);
  char list[512] = {};
  ASSERT_EQ(ZVCtrl_GetContainerNameList(list), 0u);
  EXPECT_STREQ(list, "C1;R1;R2;S7");
}

TEST_F(Certs, Pkcs10RequestTouchesNothing) {
  char request[64] = "untouched";
  // A wrong PIN is refused before any request is attempted.
  EXPECT_EQ(ZVCtrl_GenPkcs10CertRequest(request, "K1", "APP1", "C1", "000000", "cn", "o", "c", "ou", "s", "l", 0, 0),
            kErrVerifyPin);
  Bytes before = shortPublicKey("K1", "C1", 1);
  // Even with the right PIN the request fails. The buffer and the container must stay unchanged.
  EXPECT_EQ(ZVCtrl_GenPkcs10CertRequest(request, "K1", "APP1", "C1", "123456", "cn", "o", "c", "ou", "s", "l", 0, 0),
            kErrPkcs10);
  EXPECT_STREQ(request, "untouched");
  EXPECT_EQ(shortPublicKey("K1", "C1", 1), before);  // container neither deleted nor re-created
}

TEST_F(Certs, EnvelopedKeyPairAndCertificatesAreImported) {
  oracle::PKey pair = oracle::newSm2Key();
  Bytes cert = oracle::selfSignedCert(pair.get(), {{"CN", "exchange"}}, {0x42});
  Envelope env = envelopeFor(shortPublicKey("K1", "C1", 1), pair.get());
  // Each wrapped key is 112 bytes; the length checks below depend on that size.
  ASSERT_EQ(env.wrapped.size(), 112u);

  // Lengths the build would read past are refused before anything happens.
  Bytes shortWrap(env.wrapped.begin(), env.wrapped.end() - 1);
  Bytes longPriv(65, 1);
  EXPECT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "123456", 7, b64(cert).c_str(), "", b64(shortWrap).c_str(),
                                  b64(env.encryptedPrivateKey).c_str()),
            kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "123456", 7, b64(cert).c_str(), "", b64(env.wrapped).c_str(),
                                  b64(longPriv).c_str()),
            kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "123456", 7, b64(cert).c_str(), "", b64(env.wrapped).c_str(),
                                  std::string(4000, 'A').c_str()),
            kErrInvalidInput);
  // After the refusals, the encryption key is still not the pair's.
  EXPECT_NE(shortPublicKey("K1", "C1", 0), oracle::sm2Point(pair.get()));

  // PEM armour with CRLF line ends is accepted as well as bare base64.
  std::string pemCert = "-----BEGIN CERTIFICATE-----\r\n" + b64(cert) + "\r\n-----END CERTIFICATE-----\r\n";
  ASSERT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "123456", 7, pemCert.c_str(), "", b64(env.wrapped).c_str(),
                                  b64(env.encryptedPrivateKey).c_str()),
            0u);
  // Flag 0 now gives the imported pair's point.
  EXPECT_EQ(shortPublicKey("K1", "C1", 0), oracle::sm2Point(pair.get()));
  unsigned char got[3000];
  uint32_t gotLen = sizeof got;
  ASSERT_EQ(ZVCtrl_GetCertDataByConName("C1", 0, got, &gotLen), 0u);
  EXPECT_EQ(Bytes(got, got + gotLen), cert);

  // Only a signing certificate: that certificate and no key.
  Bytes signCert = oracle::selfSignedCert(pair.get(), {{"CN", "signer"}}, {0x43});
  // An empty PIN and empty encryption inputs store only the signing certificate, read back with
  // flag 1.
  ASSERT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "", 7, "", b64(signCert).c_str(), "", ""), 0u);
  gotLen = sizeof got;
  ASSERT_EQ(ZVCtrl_GetCertDataByConName("C1", 1, got, &gotLen), 0u);
  EXPECT_EQ(Bytes(got, got + gotLen), signCert);
  EXPECT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "", 7, "", "-----BEGIN CERTIFICATE-----\nAAAA", "", ""),
            0xFFFFFFFFu);  // armour without its end
  EXPECT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "000000", 7, "", b64(signCert).c_str(), "", ""),
            kErrVerifyPin);
}

TEST_F(Certs, EncryptionKeyImportUsesTheCachedPin) {
  oracle::PKey pair = oracle::newSm2Key();
  Bytes point = oracle::sm2Point(pair.get());
  Bytes pub{4};
  pub.insert(pub.end(), point.begin(), point.end());
  Envelope env = envelopeFor(shortPublicKey("K1", "C1", 1), pair.get());
  std::string wrapped = b64(env.wrapped), priv = b64(env.encryptedPrivateKey), pubText = b64(pub);

  // An empty wrapped key imports nothing.
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, pubText.c_str(), "", priv.c_str()), 0u);
  EXPECT_NE(shortPublicKey("K1", "C1", 0), point);

  // Without a cached PIN (and the key's login cleared) the import is refused.
  ASSERT_EQ(ZVCtrl_ClearCachePin(), 0u);
  ASSERT_EQ(ZVCtrl_ClearSecureState(), 0u);
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, pubText.c_str(), wrapped.c_str(), priv.c_str()),
            kErrImportKey);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_USER_NOT_LOGGED_IN));
  // Public-key text that starts armour without its end, and base64 that is too short, give two
  // different refusals.
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, "-----BEGIN", wrapped.c_str(), priv.c_str()), 0x2F000045u);
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, "AAAA", wrapped.c_str(), priv.c_str()), 0x2F0000E5u);

  // A key-pair generation caches the PIN it verified; the import verifies it again.
  char pem[420];
  ASSERT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", "S1", 7, "123456", pem), 0u);
  // Only the key's login is cleared; the PIN cached by the generation remains and is verified
  // again.
  ASSERT_EQ(ZVCtrl_ClearSecureState(), 0u);
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, pubText.c_str(), wrapped.c_str(), priv.c_str()), 0u);
  EXPECT_EQ(shortPublicKey("K1", "C1", 0), point);

  // A wrong PIN clears the cache.
  EXPECT_EQ(ZVCtrl_GenSigKeyPairAndExportPubKey("K1", "APP1", "S2", 7, "000000", pem), kErrVerifyPin);
  ASSERT_EQ(ZVCtrl_ClearSecureState(), 0u);
  EXPECT_EQ(ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, pubText.c_str(), wrapped.c_str(), priv.c_str()),
            kErrImportKey);
}

}  // namespace
