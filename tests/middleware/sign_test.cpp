// Signatures, verification, SM2 and SM4 encryption and random bytes through
// the middleware over the software key, with OpenSSL as the judge.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "midvale_keys.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrOpenCon = 0x2F000023;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrNeedPin = 0x2F000031;
constexpr uint32_t kErrVerifySign = 0x2F000065;
constexpr uint32_t kErrDigest = 0x2F00006A;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr uint32_t kErrImportKey = 0x2F000061;

// Copies decoded bytes into a signature blob only when their count equals the struct's size
// exactly. Any other length leaves the blob all zero, so a wrong size never copies past the buffer
// and only shows up as a failed verification.
ECCSIGNATUREBLOB blobOf(const Bytes& b) {
  ECCSIGNATUREBLOB sig = {};
  if (b.size() == sizeof sig) std::memcpy(&sig, b.data(), sizeof sig);
  return sig;
}
// Takes a 64-byte r||s pair and puts each 32-byte half into the low end of the blob's 64-byte r
// and s fields, which is the right-aligned layout the oracle reads. Any other length gives an
// all-zero blob.
ECCSIGNATUREBLOB blobOfShort(const Bytes& rs) {
  ECCSIGNATUREBLOB sig = {};
  if (rs.size() == 64) {
    std::memcpy(sig.r + 32, rs.data(), 32);
    std::memcpy(sig.s + 32, rs.data() + 32, 32);
  }
  return sig;
}

// Each test gets one software key, K1, with the SM2 container C1. SetUp reads the certificate the
// middleware returns for index 1 and keeps its public key, and the oracle checks every signature
// made here against that key.
class Signing : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    addSm2Container(g_env->storeDir(), "K1", "C1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
    unsigned char cert[3000];
    uint32_t len = sizeof cert;
    // len goes in as the buffer's capacity and comes back as the certificate's length, which
    // bounds the bytes handed to the oracle.
    ASSERT_EQ(ZVCtrl_GetCertData(1, cert, &len), 0u);
    signer_ = oracle::publicKeyOfCert(Bytes(cert, cert + len));
    ASSERT_TRUE(signer_);
  }
  oracle::PKey signer_;
};

TEST_F(Signing, EveryFlagCombinationSignsTheRightMessage) {
  const std::string msg = "The quick brown fox";
  const std::string digest32 = "0123456789abcdef0123456789abcdef";
  // Says how a case's signature is judged. kZ verifies the message with the SM2 Z value over the
  // default id. kSm3 verifies against the plain SM3 of the message. kRaw treats the data itself as
  // the digest. kNone expects only the return code.
  enum Judge { kZ, kSm3, kRaw, kNone };
  // From the cases, the high half of flags picks either a message to hash (0x0002) or a ready
  // digest (0x0001). When hashing, low bit 1 asks for Z and wins over 2, and 2 alone gives plain
  // SM3. With neither bit the result is the digest error. A ready digest must be exactly 32 bytes.
  struct Case {
    uint32_t flags;
    std::string data;
    uint32_t rv;
    Judge judge;
  } cases[] = {
      {0x00020001, msg, 0, kZ},
      {0x00020003, msg, 0, kZ},  // Z wins
      {0x00020002, msg, 0, kSm3},
      {0x00010000, digest32, 0, kRaw},
      {0x00010001, digest32, 0, kRaw},
      {0x00010000, digest32.substr(1), 87, kNone},  // 31 bytes are no digest
      {0x00010000, msg, 87, kNone},
      {0x00020000, msg, kErrDigest, kNone},  // hashing asked for, but neither with nor without Z
      {0, msg, 87, kNone},
  };
  for (const auto& c : cases) {
    // 180 holds the 128-byte blob as base64: 43 groups give 172 characters, a CRLF after 64 and
    // after 128 adds 4, and the NUL makes 177.
    char text[180] = {};
    uint32_t retry = 0;
    ASSERT_EQ(ZVCtrl_SignDatByName_Pin("K1", c.flags, "123456", c.data.c_str(), text, &retry), c.rv) << std::hex
                                                                                                     << c.flags;
    if (c.judge == kNone) continue;
    Bytes blob = unb64(text);
    // 128 bytes is the whole signature blob, a 64-byte r field and a 64-byte s field.
    ASSERT_EQ(blob.size(), 128u);
    EXPECT_EQ(std::string(text).substr(64, 2), "\r\n");  // in lines
    ECCSIGNATUREBLOB sig = blobOf(blob);
    Bytes data(c.data.begin(), c.data.end());
    // Flipping the low bit of the first byte must make each verification fail, which shows the
    // signature covers that exact input under the judged hashing.
    Bytes tampered = data;
    tampered[0] ^= 1;
    switch (c.judge) {
      case kZ:
        EXPECT_TRUE(oracle::sm2VerifyData(signer_.get(), data, oracle::kDefaultId, sig)) << std::hex << c.flags;
        EXPECT_FALSE(oracle::sm2VerifyData(signer_.get(), tampered, oracle::kDefaultId, sig));
        break;
      case kSm3:
        EXPECT_TRUE(oracle::sm2VerifyDigest(signer_.get(), oracle::sm3(data), sig)) << std::hex << c.flags;
        EXPECT_FALSE(oracle::sm2VerifyDigest(signer_.get(), oracle::sm3(tampered), sig));
        break;
      // kRaw: the 32 bytes given are themselves the signed digest, so they go to the oracle
      // unhashed.
      default:
        EXPECT_TRUE(oracle::sm2VerifyDigest(signer_.get(), data, sig)) << std::hex << c.flags;
        EXPECT_FALSE(oracle::sm2VerifyDigest(signer_.get(), tampered, sig));
    }
  }

  // The named container, with the blob as one base64 line.
  char text[180] = {};
  uint32_t retry = 0;
  Bytes data(msg.begin(), msg.end());
  ASSERT_EQ(ZVCtrl_SignDataPinByContainer("K1", "APP1", "C1", "123456", 0x00020001, data.data(), data.size(), text,
                                          &retry),
            0u);
  // 172 is base64 of the 128-byte blob with no line breaks, since this call writes one line.
  EXPECT_EQ(std::strlen(text), 172u);
  EXPECT_TRUE(oracle::sm2VerifyData(signer_.get(), data, oracle::kDefaultId, blobOf(unb64(text))));
  EXPECT_EQ(ZVCtrl_SignDataPinByContainer("K1", "APP1", "C1", "000000", 0x00020001, data.data(), data.size(), text,
                                          &retry),
            static_cast<uint32_t>(SAR_PIN_INCORRECT));
  // The container call returns the key's own PIN code. The by-name call below returns
  // kErrVerifyPin for the same fault, and the same try counter goes on to 4.
  EXPECT_EQ(retry, 5u);

  // Wrong PIN and unknown device.
  EXPECT_EQ(ZVCtrl_SignDatByName_Pin("K1", 0x00020001, "000000", msg.c_str(), text, &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 4u);
  // A device name no key has fails at the connection step, before any PIN is used.
  EXPECT_EQ(ZVCtrl_SignDatByName_Pin("NOSUCH", 0x00020001, "123456", msg.c_str(), text, &retry), kErrOpenCon);
}

// Every signing entry refuses a null output with 87 while given a wrong PIN. The retry count at
// the end shows the refusal comes before the PIN check.
TEST_F(Signing, NoOutputIsRefusedBeforeAnyPinIsTried) {
  const std::string msg = "no room for the signature";
  Bytes data(msg.begin(), msg.end());
  uint32_t len = 0, retry = 0;
  EXPECT_EQ(ZVCtrl_SignDatByName_Pin("K1", 0x00020001, "000000", msg.c_str(), nullptr, &retry), 87u);
  EXPECT_EQ(ZVCtrl_ECCSignData("000000", data.data(), data.size(), nullptr, &len, &retry), 87u);
  EXPECT_EQ(ZVCtrl_SignData_Pin(0, "000000", msg.c_str(), nullptr), 87u);
  EXPECT_EQ(ZVCtrl_SignDataPinByContainer("K1", "APP1", "C1", "000000", 0x00020001, data.data(), data.size(),
                                          nullptr, &retry),
            87u);
  // ECCSignDataEx takes no PIN, so the session is logged in first; without that, its null-output
  // refusal could not be told apart from a missing login.
  ASSERT_EQ(ZVCtrl_VerifyPinByName("K1", "123456", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ECCSignDataEx(data.data(), data.size(), nullptr, &len), 87u);
  // No try was spent: the first wrong PIN leaves five of six.
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "000000", &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 5u);
}

// The one signing step: "not logged in" asks for the PIN, except where the
// container is named (the signature step's own code); any other refusal is
// the signing error.
TEST_F(Signing, TheSigningStepMapsRefusalsByOperation) {
  const std::string msg = "refused";
  Bytes data(msg.begin(), msg.end());
  using Sign = uint32_t (*)(const std::string&, Bytes&);
  const struct {
    const char* name;
    Sign sign;
    uint32_t notLoggedIn;
  } ops[] = {
      {"ECCSignData",
       [](const std::string&, Bytes& d) {
         // 89 holds the 88-character base64 of the 64-byte r||s pair plus its NUL.
         char text[89];
         uint32_t len = 0, retry = 0;
         return ZVCtrl_ECCSignData("123456", d.data(), static_cast<uint32_t>(d.size()), text, &len, &retry);
       },
       kErrNeedPin},
      {"ECCSignDataEx",
       [](const std::string&, Bytes& d) {
         char text[89];
         uint32_t len = 0;
         return ZVCtrl_ECCSignDataEx(d.data(), static_cast<uint32_t>(d.size()), text, &len);
       },
       kErrNeedPin},
      {"SignDatByName_Pin",
       [](const std::string& m, Bytes&) {
         char text[180];
         uint32_t retry = 0;
         return ZVCtrl_SignDatByName_Pin("K1", 0x00020001, "123456", m.c_str(), text, &retry);
       },
       kErrNeedPin},
      {"SignDataPinByContainer",
       [](const std::string&, Bytes& d) {
         char text[180];
         uint32_t retry = 0;
         return ZVCtrl_SignDataPinByContainer("K1", "APP1", "C1", "123456", 0x00020001, d.data(),
                                              static_cast<uint32_t>(d.size()), text, &retry);
       },
       0x2F000064u},
  };
  uint32_t retry = 0;
  for (const auto& op : ops) {
    // The login is renewed each round so that ECCSignDataEx, which takes no PIN, starts logged in
    // even after an earlier round's fault.
    ASSERT_EQ(ZVCtrl_VerifyPinByName("K1", "123456", &retry), 0u);
    // The fault string names the SKF call to fail and the code to return; setFault(nullptr) ends
    // it before the next round.
    setFault("SKF_ECCSignData:1:0x0A00002D");
    EXPECT_EQ(op.sign(msg, data), op.notLoggedIn) << op.name;
    setFault("SKF_ECCSignData:1:0x0A000001");
    EXPECT_EQ(op.sign(msg, data), 0x2F000064u) << op.name;
    setFault(nullptr);
  }
}

TEST_F(Signing, ShortAndBlobSignaturesAndTheirVerification) {
  const std::string msg = "pay 100 to Bob";
  Bytes data(msg.begin(), msg.end());
  char text[180] = {};
  uint32_t len = 0, retry = 0;
  ASSERT_EQ(ZVCtrl_ECCSignData("123456", data.data(), data.size(), text, &len, &retry), 0u);
  // 88 is the base64 of the 64-byte r||s pair (22 groups of 4), so this form carries no blob
  // padding.
  EXPECT_EQ(len, 88u);
  EXPECT_EQ(std::strlen(text), 88u);
  EXPECT_TRUE(oracle::sm2VerifyData(signer_.get(), data, oracle::kDefaultId, blobOfShort(unb64(text))));
  // This works only because the call above left the session logged in; ClearSecureState below ends
  // that.
  ASSERT_EQ(ZVCtrl_ECCSignDataEx(data.data(), data.size(), text, &len), 0u);  // still logged in
  EXPECT_TRUE(oracle::sm2VerifyData(signer_.get(), data, oracle::kDefaultId, blobOfShort(unb64(text))));
  ASSERT_EQ(ZVCtrl_ClearSecureState(), 0u);
  EXPECT_EQ(ZVCtrl_ECCSignDataEx(data.data(), data.size(), text, &len), kErrNeedPin);

  char blobText[180] = {};
  ASSERT_EQ(ZVCtrl_SignData_Pin(0, "123456", msg.c_str(), blobText), 0u);
  EXPECT_TRUE(oracle::sm2VerifyData(signer_.get(), data, oracle::kDefaultId, blobOf(unb64(blobText))));
  // VerifySignData answers 1 for a valid signature and 0 otherwise. VerifyECCSignature below uses
  // the opposite sense: 0 for valid and kErrVerifySign for anything else.
  EXPECT_EQ(ZVCtrl_VerifySignData(0, msg.c_str(), blobText), 1u);
  EXPECT_EQ(ZVCtrl_VerifySignData(0, "pay 900 to Bob", blobText), 0u);
  // Decoding and re-encoding strips the line breaks, so VerifyECCSignature gets the blob as a
  // single base64 line.
  std::string oneLine = b64(unb64(blobText));
  EXPECT_EQ(ZVCtrl_VerifyECCSignature(data.data(), data.size(), oneLine.c_str(), 0), 0u);
  data[4] = '9';
  EXPECT_EQ(ZVCtrl_VerifyECCSignature(data.data(), data.size(), oneLine.c_str(), 0), kErrVerifySign);
  // Restores the original message, so the bad-signature loop fails only because of the signature.
  data[4] = '1';

  // Signatures that do not decode, or not to exactly one blob, are never valid.
  Bytes blob = unb64(blobText);
  Bytes longer = blob;
  longer.push_back(0);
  // The inputs are not base64, half a blob, a blob plus one byte, and 2000 'A's, which decode to
  // 1500 zero bytes. None of them is exactly one 128-byte blob.
  for (const std::string& bad : {std::string("@@"), b64(Bytes(blob.begin(), blob.begin() + 64)), b64(longer),
                                 std::string(2000, 'A')}) {
    EXPECT_EQ(ZVCtrl_VerifyECCSignature(data.data(), data.size(), bad.c_str(), 0), kErrVerifySign);
    EXPECT_EQ(ZVCtrl_VerifySignData(0, msg.c_str(), bad.c_str()), 0u);
  }
}

// The encryption-key import logs in with the cached PIN only: after a
// signing or verification step the key answers "not logged in", the cache
// must be empty.
TEST_F(Signing, NotLoggedInForgetsTheCachedPin) {
  oracle::PKey pair = oracle::newSm2Key();
  // Starts with 0x04, the uncompressed-point prefix, followed by the pair's coordinates.
  Bytes pub{4};
  Bytes point = oracle::sm2Point(pair.get());
  pub.insert(pub.end(), point.begin(), point.end());
  Envelope env = envelopeFor(shortPublicKey("K1", "C1", 1), pair.get());
  const std::string wrapped = b64(env.wrapped), priv = b64(env.encryptedPrivateKey), pubText = b64(pub);
  auto importWithCachedPin = [&] {
    // After the logout the import can log in only through the PIN the middleware kept from the
    // last signing call.
    EXPECT_EQ(ZVCtrl_ClearSecureState(), 0u);  // only the cached PIN can log in now
    return ZVCtrl_ImportEncKey("K1", "APP1", "C1", 7, pubText.c_str(), wrapped.c_str(), priv.c_str());
  };
  const std::string msg = "pay 100 to Bob";
  const Bytes data(msg.begin(), msg.end());
  char blob[180] = {};
  ASSERT_EQ(ZVCtrl_SignData_Pin(0, "123456", msg.c_str(), blob), 0u);
  const std::string oneLine = b64(unb64(blob));

  const struct {
    const char* what;
    const char* fault;
    std::function<uint32_t()> op;
    // Expected by default; only the verification case overrides it.
    uint32_t rv = kErrNeedPin;
  } cases[] = {
      {"ZVCtrl_ECCSignData", "SKF_ECCSignData:1:0x0A00002D",
       [&] {
         char text[180];
         uint32_t len = 0, retry = 0;
         return ZVCtrl_ECCSignData("123456", data.data(), static_cast<uint32_t>(data.size()), text, &len, &retry);
       }},
      {"ZVCtrl_SignData_Pin", "SKF_ECCSignData:1:0x0A00002D",
       [&] {
         char text[180];
         return ZVCtrl_SignData_Pin(0, "123456", msg.c_str(), text);
       }},
      {"ZVCtrl_SignDatByName_Pin", "SKF_ECCSignData:1:0x0A00002D",
       [&] {
         char text[180];
         uint32_t retry = 0;
         return ZVCtrl_SignDatByName_Pin("K1", 0x00020001, "123456", msg.c_str(), text, &retry);
       }},
      {"ZVCtrl_VerifyECCSignature", "SKF_ECCVerify:1:0x0A00002D",
       [&] { return ZVCtrl_VerifyECCSignature(data.data(), static_cast<uint32_t>(data.size()), oneLine.c_str(), 0); },
       kErrVerifySign},  // the export reports every failure as not valid
  };
  // Each round caches the right PIN by signing and proves the import can use it. It then injects
  // the fault into one operation and expects the import to fail, which shows that operation
  // dropped the cache.
  for (const auto& c : cases) {
    // A right PIN is cached, and the import can use it.
    ASSERT_EQ(ZVCtrl_SignData_Pin(0, "123456", msg.c_str(), blob), 0u) << c.what;
    ASSERT_EQ(importWithCachedPin(), 0u) << c.what;
    setFault(c.fault);
    EXPECT_EQ(c.op(), c.rv) << c.what;
    setFault(nullptr);
    EXPECT_EQ(importWithCachedPin(), kErrImportKey) << c.what << " kept the cached PIN";
  }
}

TEST_F(Signing, Sm2EncryptionAgreesWithOpenSsl) {
  // An exchange pair whose private key the test knows.
  oracle::PKey pair = oracle::newSm2Key();
  Bytes cert = oracle::selfSignedCert(pair.get(), {{"CN", "exchange"}}, {0x42});
  Envelope env = envelopeFor(shortPublicKey("K1", "C1", 1), pair.get());
  // Installs a certificate and an exchange pair whose private key the test holds, so the oracle
  // can decrypt what the key encrypts.
  ASSERT_EQ(ZVCtrl_ImportX509Cert("K1", "APP1", "C1", "123456", 7, b64(cert).c_str(), "", b64(env.wrapped).c_str(),
                                  b64(env.encryptedPrivateKey).c_str()),
            0u);

  Bytes plain = randomBytes(10);
  std::vector<char> text(4300);
  uint32_t textLen = 0, retry = 0;
  ASSERT_EQ(ZVCtrl_ECCEncrypt("123456", plain.data(), plain.size(), text.data(), &textLen, &retry), 0u);
  EXPECT_EQ(textLen, std::strlen(text.data()));
  Bytes form = unb64(text.data());
  // 106 is the 10 plain bytes plus 96: X, Y and a 32-byte hash, followed by the ciphertext. These
  // are the parts cut out for the oracle below.
  ASSERT_EQ(form.size(), 106u);
  auto part = [&](size_t from, size_t to) { return Bytes(form.begin() + from, form.begin() + to); };
  EXPECT_EQ(oracle::sm2Decrypt(pair.get(), part(0, 32), part(32, 64), part(64, 96), part(96, form.size())), plain);

  // The other way: OpenSSL encrypts, the key decrypts.
  Bytes secret = randomBytes(200);
  Bytes cb = oracle::sm2EncryptToBlob(pair.get(), secret);
  const auto* c = reinterpret_cast<const ECCCIPHERBLOB*>(cb.data());
  // The ECCCIPHERBLOB holds the coordinates right-aligned in 64-byte fields and the ciphertext
  // after a fixed header. This step rebuilds the flat X, Y, hash, ciphertext form the key reads,
  // 296 bytes for the 200-byte secret.
  Bytes theirs(c->XCoordinate + 32, c->XCoordinate + 64);
  theirs.insert(theirs.end(), c->YCoordinate + 32, c->YCoordinate + 64);
  theirs.insert(theirs.end(), c->HASH, c->HASH + 32);
  theirs.insert(theirs.end(), cb.begin() + SKF_ECCCIPHERBLOB_HEADER_SIZE, cb.end());
  unsigned char out[1024];
  uint32_t outLen = sizeof out;
  ASSERT_EQ(ZVCtrl_ECCDncrypt("123456", b64(theirs).c_str(), 0, out, &outLen, &retry), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), secret);
  outLen = 100;  // the length is the capacity: a short one learns the length needed
  EXPECT_EQ(ZVCtrl_ECCDncrypt("123456", b64(theirs).c_str(), 0, out, &outLen, &retry), 0x2F0000E2u);
  EXPECT_EQ(outLen, secret.size());
  outLen = sizeof out;  // a wrong PIN leaves the key's own code as the last error
  EXPECT_EQ(ZVCtrl_ECCDncrypt("000000", b64(theirs).c_str(), 0, out, &outLen, &retry), kErrVerifyPin);
  // After the wrong PIN, the last error is the key's own PIN code, not the middleware's
  // kErrVerifyPin.
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  outLen = sizeof out;
  // With a null device and mode 2 this entry decrypts raw bytes rather than base64 text.
  ASSERT_EQ(ZVCtrl_SM2EncDecData(nullptr, 2, "123456", theirs.data(), theirs.size(), out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), secret);

  // SM2 through the device's SM2 container, both directions.
  unsigned char mine[1024];
  uint32_t mineLen = sizeof mine;
  // Encryption through the device takes no PIN. Its output is the same flat form as above, 200 +
  // 96 = 296 bytes.
  ASSERT_EQ(ZVCtrl_SM2EncDecData("K1", 1, nullptr, secret.data(), secret.size(), mine, &mineLen), 0u);
  ASSERT_EQ(mineLen, secret.size() + 96);
  form.assign(mine, mine + mineLen);
  EXPECT_EQ(oracle::sm2Decrypt(pair.get(), part(0, 32), part(32, 64), part(64, 96), part(96, form.size())), secret);
  mineLen = 100;  // the length is the capacity
  EXPECT_EQ(ZVCtrl_SM2EncDecData("K1", 1, nullptr, secret.data(), secret.size(), mine, &mineLen), 0x2F0000E2u);
  EXPECT_EQ(mineLen, secret.size() + 96);
  mineLen = sizeof mine;
  std::memset(mine, 0x5A, sizeof mine);
  // Mode 3 returns 0 and writes nothing, which the 0x5A fill in the output detects.
  EXPECT_EQ(ZVCtrl_SM2EncDecData("K1", 3, "123456", secret.data(), secret.size(), mine, &mineLen), 0u);
  EXPECT_EQ(mine[0], 0x5A);
  EXPECT_EQ(ZVCtrl_SM2EncDecData("K1", 2, "000000", theirs.data(), theirs.size(), out, &outLen),
            static_cast<uint32_t>(SAR_PIN_INCORRECT));

  // Page-supplied lengths the fixed buffers cannot hold.
  Bytes big(3072 - 96 + 1, 1);
  EXPECT_EQ(ZVCtrl_ECCEncrypt("123456", big.data(), big.size(), text.data(), &textLen, &retry), kErrInvalidInput);
  // 1025 bytes exceed the 1024-byte limit, and 95 bytes are shorter than the 96-byte head, so
  // neither reaches the key.
  EXPECT_EQ(ZVCtrl_ECCDncrypt("123456", b64(Bytes(1025, 1)).c_str(), 0, out, &outLen, &retry), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_ECCDncrypt("123456", b64(Bytes(95, 1)).c_str(), 0, out, &outLen, &retry), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_ECCDncrypt("123456", "", 0, out, &outLen, &retry), kErrInvalidInput);
  // The raw-bytes entry refuses the same short input with 87 instead of kErrInvalidInput.
  EXPECT_EQ(ZVCtrl_SM2EncDecData("K1", 2, "123456", theirs.data(), 95, out, &outLen), 87u);
  // Text that does not decode as base64 gives 0xFFFFFFFF rather than kErrInvalidInput.
  EXPECT_EQ(ZVCtrl_ECCDncrypt("123456", "-----BEGIN X-----", 0, out, &outLen, &retry), 0xFFFFFFFFu);
  EXPECT_EQ(ZVCtrl_ECCEncrypt("000000", plain.data(), plain.size(), text.data(), &textLen, &retry), kErrVerifyPin);
}

TEST_F(Signing, Sm4KnownAnswerAndRandomBytes) {
  Bytes key = oracle::unhex("0123456789abcdeffedcba9876543210");
  unsigned char out[64];
  uint32_t len = sizeof out;
  // The key is encrypted under itself, and the first output block is compared with a fixed known
  // answer.
  ASSERT_EQ(ZVCtrl_SymEncDecData(nullptr, 1, SGD_SM4_ECB, key.data(), 0, key.data(), 16, out, &len), 0u);
  // A 16-byte input is a whole block, so the padding adds a full block of 16 bytes.
  ASSERT_EQ(len, 32u);  // one block of padding
  EXPECT_EQ(Bytes(out, out + 16), oracle::unhex("681edf34d206965e86b3e94f536e4246"));
  unsigned char back[64];
  uint32_t backLen = sizeof back;
  // Decryption on K1 strips the padding block and returns the original 16 bytes.
  ASSERT_EQ(ZVCtrl_SymEncDecData("K1", 2, SGD_SM4_ECB, key.data(), 0, out, len, back, &backLen), 0u);
  EXPECT_EQ(Bytes(back, back + backLen), key);
  // A short buffer learns the length the key needs, both ways.
  backLen = 8;
  EXPECT_EQ(ZVCtrl_SymEncDecData("K1", 2, SGD_SM4_ECB, key.data(), 0, out, len, back, &backLen),
            static_cast<uint32_t>(SAR_BUFFER_TOO_SMALL));
  // The reported lengths are the plaintext after padding is removed (16) and the padded ciphertext
  // (32).
  EXPECT_EQ(backLen, 16u);
  backLen = 8;
  EXPECT_EQ(ZVCtrl_SymEncDecData("K1", 1, SGD_SM4_ECB, key.data(), 0, key.data(), 16, back, &backLen),
            static_cast<uint32_t>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(backLen, 32u);
  EXPECT_EQ(ZVCtrl_SymEncDecData("K1", 7, SGD_SM4_ECB, key.data(), 0, out, len, back, &backLen), 0u);
  // An algorithm id the middleware does not know gives SAR_NOTSUPPORTYETERR.
  EXPECT_EQ(ZVCtrl_SymEncDecData("K1", 1, 0x12345, key.data(), 0, out, len, back, &backLen),
            static_cast<uint32_t>(SAR_NOTSUPPORTYETERR));

  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(ZVCtrl_GenRandom(a, sizeof a), 0u);
  ASSERT_EQ(ZVCtrl_GenRandom(b, sizeof b), 0u);
  // Two 32-byte draws should never match in practice, so equal buffers would mean no fresh
  // randomness.
  EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
  // A zero length is refused with 0x2F000005, and the last error records SAR_INVALIDPARAMERR.
  EXPECT_EQ(ZVCtrl_GenRandom(a, 0), 0x2F000005u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_INVALIDPARAMERR));
  // The connection of the last good request is kept for an unblock, which ends it.
  EXPECT_EQ(openHandles(), 1u);
  uint32_t retry = 0;
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin("00000000000000000000000000000000", &retry), 0x2F00006Au);
}

}  // namespace
