// Certificates of containers: writing and reading them with the cache,
// PKCS#12 import (also with the old RC2-40 protection) into the key files,
// certificate fields and the user's certificate store.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kx_formatted.h"

namespace {

using kxtest::api;
using kxtest::Formatted;

// Status these tests expect whenever the API rejects an argument, for example an atSpec of 3, a
// write of 0 or 10241 bytes, a 65-character name, an empty name or a null pointer.
constexpr uint32_t kBad = 87;

// Test-time PKI: a root and an end-entity certificate with an RSA key.
struct Pki {
  // rootKey signs both certificates, and key is the end-entity key whose public half goes into
  // leaf. The Pki owns all four objects and frees them in its destructor.
  EVP_PKEY* rootKey = nullptr;
  EVP_PKEY* key = nullptr;
  X509* root = nullptr;
  X509* leaf = nullptr;
  // keyUsage is a key usage extension value in OpenSSL config syntax, such as "digitalSignature",
  // or null for no extension. bits sizes only the end-entity key; the root key is always 1024
  // bits.
  explicit Pki(const char* keyUsage, int bits = 1024) {
    rootKey = EVP_RSA_gen(1024);
    key = EVP_RSA_gen(static_cast<unsigned>(bits));
    root = make("Test Root", "Test Root", rootKey, rootKey, nullptr);
    leaf = make("Zhang San", "Test Root", key, rootKey, keyUsage);
  }
  ~Pki() {
    X509_free(root);
    X509_free(leaf);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(key);
  }
  // Builds a version 3 certificate (the version field holds 2) with serial 7, valid from now for
  // 365 days, and signs it with SHA-256. The subject is C, O and the given CN, and the issuer is
  // only the CN given as issuer.
  static X509* make(const char* cn, const char* issuer, EVP_PKEY* k, EVP_PKEY* signer, const char* ku) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* s = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(s, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(s, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vorsan"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME* i = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
    // For the root, k and signer are the same key, so the issuer is replaced by the whole subject
    // (C, O, CN). Issuer and subject then match, which marks it as self-signed.
    if (k == signer) X509_set_issuer_name(x, s);
    X509_set_pubkey(x, k);
    if (ku) {
      // ku is parsed as an extension config string with no config database. The extension is
      // copied into x by X509_add_ext, so the local copy is freed straight away.
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, ku);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
  // i2d_X509 allocates the buffer when *p is null. The bytes are copied into the vector and the
  // OpenSSL buffer is freed.
  static std::vector<uint8_t> der(X509* x) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<uint8_t> v(p, p + n);
    OPENSSL_free(p);
    return v;
  }
  // A PKCS#12 file of the key, the end-entity certificate and the root;
  // legacy: RC2-40 for the certificates and 3DES for the key.
  std::vector<uint8_t> p12(const char* pass, bool legacy) const {
    // One library context for the whole process, made on first use and never freed. It loads the
    // default provider and the legacy one; the legacy provider supplies RC2-40 for the old
    // protection.
    static OSSL_LIB_CTX* ctx = [] {
      OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
      return c;
    }();
    // The stack holds only the root as an extra certificate. sk_X509_free frees just the stack,
    // not root, which the Pki still owns.
    STACK_OF(X509)* ca = sk_X509_new_null();
    sk_X509_push(ca, root);
    const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
    const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    // With a null password both NIDs are -1 and the MAC iteration count is -1. Neither bag is then
    // encrypted and no MAC is added. The key and the certificate both get the friendly name "k".
    PKCS12* p = PKCS12_create_ex(pass, "k", key, leaf, ca, pass ? keyNid : -1, pass ? certNid : -1, 0,
                                 pass ? 0 : -1, 0, ctx, nullptr);
    sk_X509_free(ca);
    EXPECT_TRUE(p);
    unsigned char* out = nullptr;
    const int n = i2d_PKCS12(p, &out);
    std::vector<uint8_t> v(out, out + n);
    OPENSSL_free(out);
    PKCS12_free(p);
    return v;
  }
};

// Uses the two-call pattern: a null buffer first to learn the length, then a buffer of that size.
// If rc is given, the second call's status is stored there instead of being expected to be 0. The
// len the call leaves behind trims the result.
std::vector<uint8_t> ReadCert(Formatted& f, const char* name, uint32_t atSpec, uint32_t* rc = nullptr) {
  uint32_t len = 0;
  EXPECT_EQ(0u, X(KXReadCert)(f.h, name, atSpec, nullptr, &len));
  std::vector<uint8_t> out(len);
  const uint32_t r = X(KXReadCert)(f.h, name, atSpec, out.data(), &len);
  if (rc) *rc = r;
  else EXPECT_EQ(0u, r);
  out.resize(len);
  return out;
}

// Fills every byte of each file with this fid directly in the simulated card state, bypassing the
// API. The file keeps its length, but the API's cached copy no longer matches the card.
void SetCertData(Formatted& f, uint16_t fid, uint8_t value) {
  f.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == fid) std::fill(n.data.begin(), n.data.end(), value);
  });
}

TEST(KxCert, WriteAndReadWithTheCache) {
  Formatted f;
  f.login();
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "C"));
  uint32_t len = 0;
  // On a fresh container, reading atSpec 2 before anything was written returns 0x88000052 while
  // asking for the length.
  EXPECT_EQ(0x88000052u, X(KXReadCert)(f.h, "C", 2, nullptr, &len));
  const std::vector<uint8_t> small(1200, 0x5A), big(4000, 0xA5);
  ASSERT_EQ(0u, X(KXWriteCert)(f.h, "C", AT_SIGNATURE, small.data(), 1200));
  ASSERT_EQ(0u, X(KXWriteCert)(f.h, "C", AT_KEYEXCHANGE, big.data(), 4000));
  // The signature certificate goes to file 7F50 under 6F04, with access 0x0F1F. The file holds
  // exactly the 1200 bytes written.
  auto node = kxtest::File(f.key, {0x6F04, 0x7F50});
  ASSERT_TRUE(node);
  EXPECT_EQ(0x0F1F, node->access);
  EXPECT_EQ(small, node->data);

  // The card's copy changes behind the cache: the small certificate comes
  // from the cache, the big one (beyond the cache area) from the card.
  SetCertData(f, 0x7F50, 0x11);
  // 7F80 is the file the test treats as the exchange certificate's. Its 4000 bytes become 0x22,
  // while 7F50 becomes 0x11, which the cached read must not show.
  SetCertData(f, 0x7F80, 0x22);
  EXPECT_EQ(small, ReadCert(f, "C", AT_SIGNATURE));
  EXPECT_EQ(std::vector<uint8_t>(4000, 0x22), ReadCert(f, "C", AT_KEYEXCHANGE));
  // A 10-byte buffer for the 1200-byte certificate gives status 8, and len is set to the 1200
  // bytes needed.
  std::vector<uint8_t> shortBuf(10);
  len = 10;
  EXPECT_EQ(8u, X(KXReadCert)(f.h, "C", AT_SIGNATURE, shortBuf.data(), &len));
  EXPECT_EQ(1200u, len);

  struct Bad {
    const char* what;
    uint32_t atSpec, len;
  } bad[] = {{"key atSpec 3", 3, 10}, {"10241 bytes", 2, 10241}, {"no bytes", 2, 0}};
  // One buffer large enough for the longest rejected write serves every case.
  const std::vector<uint8_t> any(10241, 1);
  for (const Bad& b : bad) EXPECT_EQ(kBad, X(KXWriteCert)(f.h, "C", b.atSpec, any.data(), b.len)) << b.what;
  // A container that does not exist gives 0x88000068 instead of kBad, even though the arguments
  // are valid.
  EXPECT_EQ(0x88000068u, X(KXWriteCert)(f.h, "none", 2, any.data(), 10));
}

TEST(KxCert, AFailedCreateLeavesNoCertificateInTheRecord) {
  Formatted f;
  f.login();
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "C"));
  const std::vector<uint8_t> cert(100, 0x5A);
  ASSERT_EQ(0u, X(KXWriteCert)(f.h, "C", AT_SIGNATURE, cert.data(), 100));
  // The fault answers 6A84 to the next command with instruction E0 (CREATE FILE in ISO 7816). The
  // rewrite below has to create the certificate file, so it fails.
  f.key.card().update([&](simcard::CardState& st) {
    simcard::Fault fault;
    fault.ins = 0xE0;
    fault.sw = 0x6A84;
    st.faults.push_back(fault);
  });
  EXPECT_NE(0u, X(KXWriteCert)(f.h, "C", AT_SIGNATURE, cert.data(), 100));
  // len starts at 9, so seeing it drop to 0 shows the read reported an empty certificate rather
  // than leaving len alone.
  uint32_t len = 9;
  EXPECT_EQ(0u, X(KXReadCert)(f.h, "C", AT_SIGNATURE, nullptr, &len));
  EXPECT_EQ(0u, len);
  // Byte 16 of the container record in 7F20 must be zero after the failed write; otherwise the
  // record would still claim a certificate.
  const auto rec = f.file({0x6F04, 0x7F20});
  EXPECT_EQ(0, rec[16]);
}

// The imported private key signs on the key: raw RSA with the private key
// file, checked with the certificate's public key.
void ExpectKeyWorks(Formatted& f, uint16_t priEF, EVP_PKEY* pub) {
  // MRC_PriKeyDoRaw is looked up by name in the loaded library. Its arguments are the transport
  // handle, the private key file id, the input and its length, the output and the in/out output
  // length.
  auto priRaw = api().sym<uint32_t (*)(void*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*)>(
      "MRC_PriKeyDoRaw");
  // 128 bytes fits a 1024-bit modulus. A first byte of 0 keeps m below any such modulus, so raw
  // RSA gives back exactly m.
  std::vector<uint8_t> m(128, 0x33), sig(128), back(128);
  m[0] = 0;
  uint32_t n = 128;
  ASSERT_EQ(0u, priRaw(f.h->hDev, priEF, m.data(), 128, sig.data(), &n));
  // verify_recover with RSA_NO_PADDING applies the certificate's public exponent to the signature.
  // The result must equal m byte for byte.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_EQ(1, EVP_PKEY_verify_recover_init(c));
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING));
  size_t outLen = back.size();
  ASSERT_EQ(1, EVP_PKEY_verify_recover(c, back.data(), &outLen, sig.data(), n));
  EVP_PKEY_CTX_free(c);
  EXPECT_EQ(m, back);
}

TEST(KxCert, Pkcs12ImportPutsTheKeyAndTheEndEntityCertificate) {
  Pki pki("digitalSignature");
  // The last two cases check that a null password and an empty one both open a file made with no
  // password at all.
  struct Case {
    const char* what;
    const char* make;  // password the file is made with (null: none)
    const char* give;  // password given to the import
    bool legacy;
  } cases[] = {
      {"RC2-40 and 3DES", "secret", "secret", true},
      {"AES", "secret", "secret", false},
      {"no password, null given", nullptr, nullptr, false},
      {"no password, empty given", nullptr, "", false},
  };
  for (const Case& c : cases) {
    Formatted f;
    f.login();
    const auto p12 = pki.p12(c.make, c.legacy);
    ASSERT_EQ(0u, X(KXImportP12Cert)(f.h, "P", 0, p12.data(), static_cast<uint32_t>(p12.size()), c.give)) << c.what;
    EXPECT_EQ(Pki::der(pki.leaf), ReadCert(f, "P", AT_SIGNATURE)) << c.what;
    // The same key files and access are expected whatever protection the PKCS#12 file used. The
    // public key file 7F40 must hold 146 bytes, and the private key file 7F30 must have access
    // 0x1F1F.
    EXPECT_EQ(146u, kxtest::File(f.key, {0x6F04, 0x7F40})->data.size());
    EXPECT_EQ(0x1F1F, kxtest::File(f.key, {0x6F04, 0x7F30})->access);
    ExpectKeyWorks(f, 0x7F30, pki.key);
    uint32_t param = 0;
    EXPECT_EQ(0u, X(KXGetContainerParam)(f.h, "P", &param));
    // The container parameter must combine exactly 0x10000, 0x20000 and 0x100000 after each of the
    // four imports.
    EXPECT_EQ(0x10000u | 0x20000u | 0x100000u, param) << c.what;
  }
}

TEST(KxCert, Pkcs12ImportErrorsNamesAndReplacement) {
  Pki pki("keyEncipherment");
  Formatted f;
  f.login();
  const auto p12 = pki.p12("secret", true);
  const uint32_t n = static_cast<uint32_t>(p12.size());
  // A wrong password gives 0x88000065. With this keyEncipherment certificate, asking for
  // AT_SIGNATURE returns kBad, as do a length of 8193 (one past 8192) and a 65-character name.
  EXPECT_EQ(0x88000065u, X(KXImportP12Cert)(f.h, "P", 0, p12.data(), n, "wrong"));
  EXPECT_EQ(kBad, X(KXImportP12Cert)(f.h, "P", AT_SIGNATURE, p12.data(), n, "secret"));
  EXPECT_EQ(kBad, X(KXImportP12Cert)(f.h, "P", 0, p12.data(), 8193, "secret"));
  EXPECT_EQ(kBad, X(KXImportP12Cert)(f.h, std::string(65, 'x').c_str(), 0, p12.data(), n, "secret"));

  // An empty name gets a fresh UUID; keyEncipherment goes to the exchange pair.
  ASSERT_EQ(0u, X(KXImportP12Cert)(f.h, "", 0, p12.data(), n, "secret"));
  auto names = f.names();
  ASSERT_EQ(1u, names.size());
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(36u, names[0].size());
  EXPECT_EQ(Pki::der(pki.leaf), ReadCert(f, names[0].c_str(), AT_KEYEXCHANGE));
  // The exchange pair's private key lives in 7F60, while the signature pair's was in 7F30.
  ExpectKeyWorks(f, 0x7F60, pki.key);

  // Importing again into the same container replaces its key and certificate.
  Pki other("keyEncipherment");
  // other has its own root and end-entity key. Passing checks therefore show that the certificate
  // and the key were both overwritten, and the name count stays at 1.
  const auto p12b = other.p12("secret", false);
  ASSERT_EQ(0u, X(KXImportP12Cert)(f.h, names[0].c_str(), AT_KEYEXCHANGE, p12b.data(),
                                   static_cast<uint32_t>(p12b.size()), "secret"));
  EXPECT_EQ(1u, f.names().size());
  EXPECT_EQ(Pki::der(other.leaf), ReadCert(f, names[0].c_str(), AT_KEYEXCHANGE));
  ExpectKeyWorks(f, 0x7F60, other.key);

  // A file with only a self-signed certificate has nothing to import.
  Pki self(nullptr);
  STACK_OF(X509)* none = nullptr;
  // The root is used as its own certificate and key, with default algorithms, so the file's only
  // certificate is self-signed. The import returns 0x88000064.
  PKCS12* p = PKCS12_create("secret", "k", self.rootKey, self.root, none, 0, 0, 0, 0, 0);
  unsigned char* out = nullptr;
  const int len = i2d_PKCS12(p, &out);
  EXPECT_EQ(0x88000064u, X(KXImportP12Cert)(f.h, "S", 0, out, static_cast<uint32_t>(len), "secret"));
  OPENSSL_free(out);
  PKCS12_free(p);
}

TEST(KxCert, FieldsAndExtensions) {
  Pki pki("digitalSignature");
  const auto der = Pki::der(pki.leaf);
  KXCertInfo info;
  // Filling info with 0x7E first shows which bytes the call writes. byReserved is left as 0x7E,
  // and szEmail is written as an empty string because the certificate has no email.
  std::memset(&info, 0x7E, sizeof info);
  ASSERT_EQ(0u, X(KXGetCertInfo)(der.data(), static_cast<uint32_t>(der.size()), &info));
  EXPECT_EQ(0x7E, info.byReserved);
  EXPECT_STREQ("CN", info.szCountry);
  EXPECT_STREQ("Vorsan", info.szOrganization);
  EXPECT_STREQ("Zhang San", info.szSubjectName);
  EXPECT_STREQ("Test Root", info.szIssuerName);
  EXPECT_STREQ("", info.szEmail);
  // Only the character set of szValidFrom is checked (digits and hyphens), not its exact layout.
  EXPECT_EQ(std::string::npos, std::string(info.szValidFrom).find_first_not_of("0123456789-"));
  // A length of 0 is refused with kBad, while the malformed lengths below get 0x88000008.
  EXPECT_EQ(kBad, X(KXGetCertInfo)(der.data(), 0, &info));

  // Exactly one DER certificate, nothing before its end and nothing after it.
  KXCardContext* any = reinterpret_cast<KXCardContext*>(&info);  // not checked
  std::vector<uint8_t> appended = der;
  appended.push_back(0x00);
  struct NotOne {
    const char* what;
    std::vector<uint8_t> bytes;
  } notOne[] = {
      {"cut to 10 bytes", std::vector<uint8_t>(der.begin(), der.begin() + 10)},
      {"one byte short", std::vector<uint8_t>(der.begin(), der.end() - 1)},
      {"one byte appended", appended},
  };
  // Each malformed input fails both calls; the extension call returns 0x8009310B. l staying at 77
  // shows a failed call writes no length.
  for (const NotOne& c : notOne) {
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(0x88000008u, X(KXGetCertInfo)(c.bytes.data(), n, &info)) << c.what;
    uint32_t l = 77;
    EXPECT_EQ(0x8009310Bu, X(KXGetCertExtInfo)(any, c.bytes.data(), n, "2.5.29.15", nullptr, &l)) << c.what;
    EXPECT_EQ(77u, l) << c.what;
  }

  // The two-call pattern again: the first call gets the length, the second gets the extension
  // value's bytes, which are turned into hex.
  const std::string ku = [&] {
    uint32_t l = 0;
    EXPECT_EQ(0u, X(KXGetCertExtInfo)(any, der.data(), static_cast<uint32_t>(der.size()), "2.5.29.15", nullptr, &l));
    std::vector<uint8_t> v(l);
    EXPECT_EQ(0u, X(KXGetCertExtInfo)(any, der.data(), static_cast<uint32_t>(der.size()), "2.5.29.15", v.data(), &l));
    return kxtest::Hex(v);
  }();
  EXPECT_EQ("03020780", ku);  // BIT STRING digitalSignature
  // An OID the certificate does not carry gives success, and l is left at 77.
  uint32_t l = 77;
  EXPECT_EQ(0u, X(KXGetCertExtInfo)(any, der.data(), static_cast<uint32_t>(der.size()), "1.2.3.4", nullptr, &l));
  EXPECT_EQ(77u, l);
}

// Each Store sets XDG_DATA_HOME for the whole process to a fresh directory under the library's
// dir, numbered by a counter that grows through the process. Records from earlier tests therefore
// never show up.
struct Store {
  std::string dir;
  Store() {
    dir = api().dir + "/data" + std::to_string(counter()++);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // The MY folder of the certificate store that the API writes under the data home.
  std::string folder() const { return dir + "/vorsan/certstore/MY"; }
  // Returns the whole content of each file in the folder, one string per file, in directory order.
  // Thanks to the error_code overload, a missing folder gives an empty list instead of throwing.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      std::ifstream in(e.path());
      out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

TEST(KxCertStore, RegisterReplaceAddAndRemove) {
  Store s;
  Pki sign("digitalSignature"), exch("keyEncipherment");
  const auto a = Pki::der(sign.leaf), b = Pki::der(exch.leaf);
  const uint32_t al = static_cast<uint32_t>(a.size()), bl = static_cast<uint32_t>(b.size());
  ASSERT_EQ(0u, X(KXRegistCertByData)(a.data(), al, "A", "Vorsan CSP"));
  struct stat st {};
  ASSERT_EQ(0, stat(s.folder().c_str(), &st));
  // The store folder is created with mode 0700, so only the owner can use it.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  auto recs = s.records();
  ASSERT_EQ(1u, recs.size());
  // keyspec=2 matches AT_SIGNATURE for the digitalSignature certificate. The keyEncipherment
  // record left at the end has keyspec=1.
  EXPECT_NE(std::string::npos, recs[0].find("keyspec=2\n"));
  EXPECT_NE(std::string::npos, recs[0].find("type=1\n"));
  EXPECT_NE(std::string::npos, recs[0].find("container=4100\n"));  // "A" in UTF-16

  // Records are keyed by provider and container. Registering A again replaces its record, B adds
  // one, and C under another provider adds a third.
  ASSERT_EQ(0u, X(KXRegistCertByData)(a.data(), al, "A", "Vorsan CSP"));
  EXPECT_EQ(1u, s.records().size()) << "the same container replaces";
  ASSERT_EQ(0u, X(KXRegistCertByData)(a.data(), al, "B", "Vorsan CSP"));
  EXPECT_EQ(2u, s.records().size()) << "another container adds";
  ASSERT_EQ(0u, X(KXRegistCertByData)(b.data(), bl, "C", "Other CSP"));
  EXPECT_EQ(3u, s.records().size());

  // Unregistering takes the container name as UTF-16. UnRegistAll removes only the named
  // provider's records, so C of the other provider remains.
  EXPECT_EQ(0u, X(KXUnRegistCertByData)("Vorsan CSP", u"B"));
  EXPECT_EQ(2u, s.records().size());
  EXPECT_EQ(0u, X(KXUnRegistAllCert)("Vorsan CSP"));
  recs = s.records();
  ASSERT_EQ(1u, recs.size());
  EXPECT_NE(std::string::npos, recs[0].find("keyspec=1\n"));

  // An empty container or provider name gives kBad. A truncated certificate, or one with an extra
  // byte, gives 0x88000008 and adds no record.
  EXPECT_EQ(kBad, X(KXRegistCertByData)(a.data(), al, "", "Vorsan CSP"));
  EXPECT_EQ(kBad, X(KXUnRegistAllCert)(""));
  EXPECT_EQ(0x88000008u, X(KXRegistCertByData)(a.data(), 10, "A", "Vorsan CSP"));
  std::vector<uint8_t> appended = a;
  appended.push_back(0x00);
  EXPECT_EQ(0x88000008u, X(KXRegistCertByData)(appended.data(), al + 1, "D", "Vorsan CSP"));
  EXPECT_EQ(1u, s.records().size()) << "a certificate with a byte appended is not registered";
}

TEST(KxCertStore, RegisterTheCertificatesOfAKey) {
  Store s;
  Pki pki("digitalSignature");
  Formatted f;
  f.login();
  const auto p12 = pki.p12("secret", false);
  ASSERT_EQ(0u, X(KXImportP12Cert)(f.h, "K", 0, p12.data(), static_cast<uint32_t>(p12.size()), "secret"));
  // Registering by handle writes one record for the imported certificate, with its DER in hex
  // after "der=".
  ASSERT_EQ(0u, X(KXRegistCertByHandle)(f.h, "Vorsan CSP"));
  auto recs = s.records();
  ASSERT_EQ(1u, recs.size());
  EXPECT_NE(std::string::npos, recs[0].find("der=" + kxtest::Hex(Pki::der(pki.leaf))));
  EXPECT_EQ(0u, X(KXUnRegistAllCert)("Vorsan CSP"));
  // After the store was emptied, registering by reader name writes the same single record again.
  EXPECT_EQ(0u, X(KXRegistCertByReaderName)(f.key.name.c_str(), "Vorsan CSP"));
  EXPECT_EQ(1u, s.records().size());
}

}  // namespace
