// SM9 of the device API over the simulated key. The key's SM9 is a stand-in
// of SM9's sizes, so these check files, records, framing, lengths and round
// trips, never cipher values.
#include <gtest/gtest.h>

#include <string>

#include "kx_bytes.h"
#include "kx_formatted.h"
#include "simcard/ciphers.h"

namespace {

using kxtest::Formatted;
using Bytes = std::vector<uint8_t>;

// Result codes the calls below are expected to return; kShort comes with len set to the size
// needed.
constexpr uint32_t kBad = 87, kShort = 8, kNoContainer = 0x88000068, kNoPair = 0x88000052;
constexpr uint32_t kWrongSignature = 0x88000020;

// Little-endian 32-bit read and write, the order the container record uses.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// IDs as raw bytes, 5 and 3 long, always passed with explicit lengths.
const Bytes kAlice{'a', 'l', 'i', 'c', 'e'}, kBob{'b', 'o', 'b'};

// Fixture: a logged-in simulated key with one container named N.
struct Sm9Key : Formatted {
  Sm9Key() {
    login();
    EXPECT_EQ(0u, X(KXCreateContainer)(h, "N"));
  }
  // Generates a key set of container N for an ID; gives the master public key.
  Bytes gen(uint32_t atSpec, const Bytes& id) {
    // 128 bytes of room suits either set; len comes back as 128 or 64 and pub is cut to it.
    Bytes pub(128);
    uint32_t len = 128;
    EXPECT_EQ(0u, X(KXGenSM9KeyPair)(h, "N", atSpec, id.data(), static_cast<uint32_t>(id.size()), pub.data(), &len));
    pub.resize(len);
    return pub;
  }
  Bytes record() { return file({0x6F04, 0x7F20}); }
  bool sent(const std::string& prefix) {
    // True if any logged command starts with prefix, compared as the hex strings Hex builds below.
    for (const auto& c : kxtest::Commands(key))
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST(KxSm9, GenerationMakesTheKeyFilesAndTheRecord) {
  Sm9Key k;
  Bytes pub(128);
  uint32_t len = 128;
  EXPECT_EQ(kNoContainer, X(KXGenSM9KeyPair)(k.h, "none", 2, kAlice.data(), 5, pub.data(), &len));
  // Too little room for the master public key: its length, and the key keeps
  // what it had.
  k.key.card().clearLog();
  len = 64;
  // Slot 2's master key is 128 bytes, so 64 of room gives code 8, len 128, no F012 command and no
  // file 7F40.
  EXPECT_EQ(kShort, X(KXGenSM9KeyPair)(k.h, "N", 2, kAlice.data(), 5, pub.data(), &len));
  EXPECT_EQ(128u, len);
  EXPECT_FALSE(k.sent("F012"));
  EXPECT_FALSE(k.has({0x6F04, 0x7F40}));
  // Slot 1 needs 64 bytes, so 63 is one short.
  len = 63;
  EXPECT_EQ(kShort, X(KXGenSM9KeyPair)(k.h, "N", 1, kBob.data(), 3, pub.data(), &len));
  EXPECT_EQ(64u, len);

  // Sizes and rights of each set's files; the answer is the public file.
  struct Case {
    uint32_t atSpec, bits;
    uint16_t pub, pri, user;
    size_t pubLen, userLen;
  };
  // Slot 2 writes 7F40, 7F30 and 7FC0 with a 128-byte master key and 64-byte user file, and flags
  // 2; slot 1 writes 7F70, 7F60, 7FD0 with 64 and 128, and flags become 3.
  for (const Case& c : {Case{2, 2, 0x7F40, 0x7F30, 0x7FC0, 128, 64}, Case{1, 3, 0x7F70, 0x7F60, 0x7FD0, 64, 128}}) {
    const Bytes master = k.gen(c.atSpec, kAlice);
    EXPECT_EQ(c.pubLen, master.size());
    const auto pubFile = kxtest::File(k.key, {0x6F04, c.pub});
    ASSERT_TRUE(pubFile);
    EXPECT_EQ(master, pubFile->data);
    EXPECT_EQ(10, pubFile->type);
    EXPECT_EQ(0x0F1F, pubFile->access);
    const auto pri = kxtest::File(k.key, {0x6F04, c.pri}), user = kxtest::File(k.key, {0x6F04, c.user});
    ASSERT_TRUE(pri && user);
    EXPECT_EQ(32u, pri->data.size());
    EXPECT_EQ(c.userLen, user->data.size());
    EXPECT_EQ(0x1F1F, user->access);
    EXPECT_EQ(pri->type, user->type);
    // Record byte 0 reads 9 after either generation.
    EXPECT_EQ(9, k.record()[0]) << c.atSpec;
    EXPECT_EQ(c.bits, le32(k.record().data() + 8));
  }
  // Each generation sent its own F012 command, one with 0001 and one with 0103.
  EXPECT_TRUE(k.sent("F0120001"));
  EXPECT_TRUE(k.sent("F0120103"));
}

TEST(KxSm9, RegenerationClearsTheReplacedCertificateAndAFailureTheClaim) {
  Sm9Key k;
  k.gen(2, kAlice);
  k.gen(1, kAlice);
  // Writes 100 and 200 at offsets 12 and 16 of record 7F20 and 0 at offset 4 of file 7F02.
  k.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x7F20) put32(n.data.data() + 12, 100), put32(n.data.data() + 16, 200);
      else if (n.fid == 0x7F02) put32(n.data.data() + 4, 0);
  });
  kxtest::DropContainerCache(k);
  k.gen(2, kBob);
  // Regenerating slot 2 keeps 100 at offset 12, zeroes offset 16 and sets offset 4 of 7F02 to
  // 0xFFFFFFFF.
  EXPECT_EQ(100u, le32(k.record().data() + 12));
  EXPECT_EQ(0u, le32(k.record().data() + 16));
  EXPECT_EQ(0xFFFFFFFFu, le32(k.file({0x6F04, 0x7F02}).data() + 4));

  // The key refuses a new encryption set after the old files went.
  kxtest::RefuseNext(k, 0xF0, 0x12, 0x6A80);
  Bytes pub(64);
  uint32_t len = 64;
  EXPECT_NE(0u, X(KXGenSM9KeyPair)(k.h, "N", 1, kBob.data(), 3, pub.data(), &len));
  // After the refusal the flags read 2, so slot 1 is no longer claimed.
  EXPECT_EQ(2u, le32(k.record().data() + 8));
}

TEST(KxSm9, SignaturesVerifyForTheirSignerOnly) {
  Sm9Key k;
  const Bytes e = kxtest::Pattern(32, 3);
  Bytes sig(100);
  uint32_t len = 100;
  k.gen(1, kAlice);
  // Only the slot 1 set exists, so signing and verifying by container fail with kNoPair.
  EXPECT_EQ(kNoPair, X(KXSM9SignByCon)(k.h, "N", e.data(), 32, sig.data(), &len));
  EXPECT_EQ(kNoPair, X(KXSM9VerifyByCon)(k.h, "N", e.data(), 32, kAlice.data(), 5, sig.data(), 97));
  // A null output is refused with kBad; signing has no length query.
  EXPECT_EQ(kBad, X(KXSM9SignByCon)(k.h, "N", e.data(), 32, nullptr, &len));
  EXPECT_EQ(kNoContainer, X(KXSM9SignByCon)(k.h, "none", e.data(), 32, sig.data(), &len));

  k.gen(2, kAlice);
  len = 96;
  // 96 bytes of room is one short of the 97-byte signature.
  EXPECT_EQ(kShort, X(KXSM9SignByCon)(k.h, "N", e.data(), 32, sig.data(), &len));
  EXPECT_EQ(97u, len);
  ASSERT_EQ(0u, X(KXSM9SignByCon)(k.h, "N", e.data(), 32, sig.data(), &len));
  ASSERT_EQ(97u, len);
  EXPECT_EQ(0u, X(KXSM9VerifyByCon)(k.h, "N", e.data(), 32, kAlice.data(), 5, sig.data(), len));
  // The same signature fails with 0x88000020 for another ID or another e.
  EXPECT_EQ(kWrongSignature, X(KXSM9VerifyByCon)(k.h, "N", e.data(), 32, kBob.data(), 3, sig.data(), len));
  const Bytes other = kxtest::Pattern(32, 4);
  EXPECT_EQ(kWrongSignature, X(KXSM9VerifyByCon)(k.h, "N", other.data(), 32, kAlice.data(), 5, sig.data(), len));
  // The key reads the signer's ID before the signature.
  EXPECT_TRUE(k.sent("F01400018C" "7F40" "0020" + kxtest::Hex(e) + "0005" + kxtest::Hex(kAlice)));
}

TEST(KxSm9, EncryptionRoundTripsAndItsLengthRules) {
  Sm9Key k;
  const Bytes m10 = kxtest::Pattern(10, 5);
  Bytes out(300);
  // The length question comes first: even an unknown container gets it.
  uint32_t len = 105;
  // Ciphertext is plaintext + 96, so 10 bytes need 106; with 105 of room the code is 8 even for an
  // unknown container.
  EXPECT_EQ(kShort, X(KXSM9EncryptByCon)(k.h, "none", kBob.data(), 3, m10.data(), 10, out.data(), &len));
  EXPECT_EQ(106u, len);
  len = 0;
  EXPECT_EQ(0u, X(KXSM9EncryptByCon)(k.h, "none", kBob.data(), 3, m10.data(), 10, nullptr, &len));
  EXPECT_EQ(106u, len);
  len = 106;
  // With room enough, container N without a slot 1 set fails with kNoPair.
  EXPECT_EQ(kNoPair, X(KXSM9EncryptByCon)(k.h, "N", kBob.data(), 3, m10.data(), 10, out.data(), &len));
  // Nothing of 96 bytes or fewer is a ciphertext.
  for (uint32_t n : {0u, 1u, 96u}) {
    len = 300;
    // Every length of 96 or less is refused with kBad.
    EXPECT_EQ(kBad, X(KXSM9DecryptByCon)(k.h, "N", kBob.data(), 3, out.data(), n, out.data(), &len)) << n;
  }

  k.gen(1, kBob);
  for (uint32_t n : {1u, 10u, 160u}) {
    const Bytes m = kxtest::Pattern(n, 9);
    len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(0u, X(KXSM9EncryptByCon)(k.h, "N", kBob.data(), 3, m.data(), n, out.data(), &len)) << n;
    // 1 gives 97, 10 gives 106 and 160 gives 256, which just fits out.
    ASSERT_EQ(n + 96, len);
    const uint32_t cLen = len;
    Bytes back(n);
    // One byte short: code 8, and len reports n.
    len = n - 1;
    EXPECT_EQ(kShort, X(KXSM9DecryptByCon)(k.h, "N", kBob.data(), 3, out.data(), cLen, back.data(), &len));
    EXPECT_EQ(n, len);
    ASSERT_EQ(0u, X(KXSM9DecryptByCon)(k.h, "N", kBob.data(), 3, out.data(), cLen, back.data(), &len)) << n;
    EXPECT_EQ(n, len);
    EXPECT_EQ(m, back);
  }
  // Encrypted for another ID, it does not open as Bob's.
  len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(0u, X(KXSM9EncryptByCon)(k.h, "N", kAlice.data(), 5, m10.data(), 10, out.data(), &len));
  Bytes back(10);
  len = 10;
  // 106 is that ciphertext's length; opened as Bob's it fails.
  EXPECT_NE(0u, X(KXSM9DecryptByCon)(k.h, "N", kBob.data(), 3, out.data(), 106, back.data(), &len));
}

TEST(KxSm9, EncapsulationOpensOnTheKeyOfItsId) {
  Sm9Key k;
  const Bytes master = k.gen(1, kBob);
  // Slot 1's master public key is 64 bytes.
  ASSERT_EQ(64u, master.size());
  Bytes out(512);
  uint32_t len = 512;
  for (uint32_t bad : {0u, 65u}) {
    // A master key length of 0 or 65 is refused with kBad; only 64 is taken.
    EXPECT_EQ(kBad, X(KXSM9EncapsulePackByExtPubKey)(k.h, 0, kBob.data(), 3, master.data(), bad, out.data(), &len));
  }
  k.key.card().clearLog();
  ASSERT_EQ(0u, X(KXSM9EncapsulePackByExtPubKey)(k.h, 0x55, kBob.data(), 3, master.data(), 64, out.data(), &len));
  // Under first argument 0x55 the encapsulation output is 96 bytes.
  ASSERT_EQ(96u, len);
  // The outside key goes through EF 7F7A, which stays.
  EXPECT_TRUE(k.sent("F0170003"));
  // File 7F7A holds exactly the master key passed in.
  EXPECT_EQ(master, k.file({0x6F04, 0x7F7A}));

  for (uint32_t bad : {63u, 65u}) {
    // UnPack takes the first 64 of the 96 bytes; 63 and 65 are refused.
    EXPECT_EQ(kBad, X(KXSM9EncapsuleUnPackByCon)(k.h, "N", 0, kBob.data(), 3, out.data(), bad)) << bad;
  }
  ASSERT_EQ(0u, X(KXSM9EncapsuleUnPackByCon)(k.h, "N", 0, kBob.data(), 3, out.data(), 64));
  simcard::Bag bag = simcard::LoadBag(k.key.card().snapshot(), "sm9");
  // The unpacked value in simcard's sm9 state equals bytes 64 to 95 of the output, the part not
  // passed to UnPack.
  EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 96), bag["unpacked"]);
  // The F018 command carries 7FD0, the ID length 0003, the ID, then the 64 bytes passed in.
  EXPECT_TRUE(k.sent("F018000047" "7FD0" "0003" + kxtest::Hex(kBob) + kxtest::Hex(Bytes(out.begin(), out.begin() + 64))));
}

}  // namespace
