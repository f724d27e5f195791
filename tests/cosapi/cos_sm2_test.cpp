// SM2 and on-card SM3 commands: exact APDUs and status words against the
// scripted key; against the simulated key, signatures verify in OpenSSL,
// OpenSSL's ciphertexts decrypt, Z and SM3 in pieces equal OpenSSL's SM3,
// and two keys agree on the same key.

#include <functional>

#include "CosAPI/CosSM2Fun.h"
#include "cipher_flows.h"
#include "command_rows.h"
#include "key_flows.h"
#include "on_simcard.h"
#include "simcard/ciphers.h"

using namespace testcard;
using flows::Cat;
using flows::Sm3Of;

namespace {

// Tests against the scripted card; h() is the handle the MRC_ calls use.
class CosSm2 : public TransportTest {};

TEST_F(CosSm2, CommandsAndStatusWords) {
  const auto e = Pattern(32, 1), sig = Pattern(64, 2), pub = Cat(Hex("04"), Pattern(64, 3)), z = Pattern(32, 4);
  const auto sk = Pattern(112, 5), pri = Pattern(32, 6);
  // These are static so that the captureless room lambda and the row lambdas share one buffer and
  // length.
  static std::vector<uint8_t> out(600);
  static uint32_t len = 0;
  // Sets the caller's capacity in len before each call. For example, room(64) under a 65-byte
  // temporary key gives COS_ERR_SM2_BUFFER.
  auto room = [](uint32_t n) {
    len = n;
    return out.data();
  };
  // e followed by the signature is 32 + 64 = 96 bytes, the Lc 60 of the verify rows.
  const std::string ES = ToHex(Cat(e, sig));
  // Each row holds a name, the expected APDU, the answer, the status word, the expected return
  // value and the call. Rows with an empty APDU must be refused with 87 before anything is sent.
  // Lc examples: 256 bytes to encrypt give 00 01 00 and 400 to decrypt give 00 01 90. Import of a
  // session key is 1 + 112 + 1 = 114 = 72, with the leading 04 and a trailing type byte (02 for
  // type 5, 00 for type 4). The enciphered key import is 32 + 65 + 4 = 101 = 65.
  const std::vector<CommandRow> rows = {
      {"generate", "E0 02 00 00 04 7F 30 7F 40", "", 0x9000, 0, [](void* h) { return MRC_GenSM2Key(h, 0x7F40, 0x7F30); }},
      {"generate refused", "E0 02 00 00 04 7F 31 7F 41", "", 0x6982, COS_ERR_SECURITY,
       [](void* h) { return MRC_GenSM2Key(h, 0x7F41, 0x7F31); }},
      {"generate other", "E0 02 00 00 04 7F 31 7F 41", "", 0x6A80, COS_ERR_STATUS_WORD,
       [](void* h) { return MRC_GenSM2Key(h, 0x7F41, 0x7F31); }},
      {"temporary key", "E0 02 00 01 41", ToHex(pub), 0x9000, 0,
       [&](void* h) { return MRC_GenSM2TempKey(h, room(65), &len); }},
      {"temporary key, room 64", "E0 02 00 01 41", ToHex(pub), 0x9000, COS_ERR_SM2_BUFFER,
       [&](void* h) { return MRC_GenSM2TempKey(h, room(64), &len); }},
      {"verify good", "E0 04 7F 4A 60 " + ES, "", 0x9000, 0,
       [&](void* h) { return MRC_SM2VerifySignature(h, 0x7F4A, e.data(), 32, sig.data(), 64); }},
      {"verify bad", "E0 04 7F 4A 60 " + ES, "", 0x6901, COS_ERR_VERIFY_SIGNATURE,
       [&](void* h) { return MRC_SM2VerifySignature(h, 0x7F4A, e.data(), 32, sig.data(), 64); }},
      {"sign", "E0 03 7F 30 20 " + ToHex(e), ToHex(sig), 0x9000, 0,
       [&](void* h) { return MRC_SM2Singnature(h, 0x7F30, e.data(), 32, room(64), &len); }},
      {"sign, answer longer than the room", "E0 03 7F 30 20 " + ToHex(e), ToHex(sig), 0x9000, COS_ERR_SM2_BUFFER,
       [&](void* h) { return MRC_SM2Singnature(h, 0x7F30, e.data(), 32, room(63), &len); }},
      {"sign refused", "E0 03 7F 30 20 " + ToHex(e), "", 0x6982, COS_ERR_SECURITY,
       [&](void* h) { return MRC_SM2Singnature(h, 0x7F30, e.data(), 32, room(64), &len); }},
      {"Z", "E0 00 7F 40 10 " + ToHex(Pattern(16)), ToHex(z), 0x9000, 0,
       [&](void* h) { return MRC_SM2CalculateZ(h, 0x7F40, Pattern(16).data(), 16, room(32), &len); }},
      {"encrypt 0 bytes", "", "", 0, 87, [&](void* h) { return MRC_SM2Enc(h, 0x7F7A, e.data(), 0, room(600), &len); }},
      {"encrypt 257 bytes", "", "", 0, 87,
       [&](void* h) { return MRC_SM2Enc(h, 0x7F7A, Pattern(257).data(), 257, room(600), &len); }},
      {"encrypt 256 bytes", "E0 05 7F 7A 00 01 00 " + ToHex(Pattern(256)), ToHex(Pattern(353)), 0x9000, 0,
       [&](void* h) { return MRC_SM2Enc(h, 0x7F7A, Pattern(256).data(), 256, room(600), &len); }},
      {"decrypt 400 bytes", "E0 06 7F 6A 00 01 90 " + ToHex(Pattern(400)), ToHex(Pattern(303)), 0x9000, 0,
       [&](void* h) { return MRC_SM2Dec(h, 0x7F6A, Pattern(400).data(), 400, room(600), &len); }},
      {"decrypt 401 bytes", "", "", 0, 87,
       [&](void* h) { return MRC_SM2Dec(h, 0x7F6A, Pattern(401).data(), 401, room(600), &len); }},
      {"export session key type 5", "", "", 0, 87,
       [&](void* h) { return MRC_SM2ExportEncSessionKey(h, 5, pub.data(), 65, room(600), &len); }},
      {"export session key type 3", "E0 09 01 00 41 " + ToHex(pub), ToHex(Pattern(113)), 0x9000, 0,
       [&](void* h) { return MRC_SM2ExportEncSessionKey(h, 3, pub.data(), 65, room(600), &len); }},
      {"export session key type 4 refused", "E0 09 00 00 41 " + ToHex(pub), "", 0x6982, COS_ERR_STATUS_WORD,
       [&](void* h) { return MRC_SM2ExportEncSessionKey(h, 4, pub.data(), 65, room(600), &len); }},
      {"import session key type 5", "E0 0A 7F 30 72 04 " + ToHex(sk) + " 02", "", 0x9000, 0,
       [&](void* h) { return MRC_SM2ImportEncSessionKey(h, 5, 0x7F30, sk.data(), 112); }},
      {"import session key type 4", "E0 0A 7F 30 72 04 " + ToHex(sk) + " 00", "", 0x6A80, COS_ERR_STATUS_WORD,
       [&](void* h) { return MRC_SM2ImportEncSessionKey(h, 4, 0x7F30, sk.data(), 112); }},
      {"import session key type 6", "", "", 0, 87,
       [&](void* h) { return MRC_SM2ImportEncSessionKey(h, 6, 0x7F30, sk.data(), 112); }},
      {"import enciphered key", "E0 0C 00 00 65 " + ToHex(pri) + " " + ToHex(pub) + " 7F 60 7F 70", "", 0x9000, 0,
       [&](void* h) { return MRC_SM2ImportEncKey(h, 9, 0x7F70, pub.data(), 65, 0x7F60, pri.data(), 32); }},
      {"key agreement", "E0 07 01 01 C4 7F 30 " + ToHex(Cat(Cat(pub, pub), Cat(z, e))), "", 0x9000, 0,
       [&](void* h) {
         // The data carries the own file id, both public points, then the two 32-byte values: 2 +
         // 65 + 65 + 32 + 32 = 196 = C4.
         return MRC_SM2ExchangeKey(h, 3, 1, 0x7F30, z.data(), 32, pub.data(), 65, pub.data(), 65, e.data(), 32);
       }},
      {"key agreement type 5", "", "", 0, 87,
       [&](void* h) {
         // Key agreement type 5 is refused before sending, unlike type 3.
         return MRC_SM2ExchangeKey(h, 5, 0, 0x7F30, z.data(), 32, pub.data(), 65, pub.data(), 65, e.data(), 32);
       }},
      {"SM3 of 300 bytes, block type 2", "E0 08 02 00 00 00 00 01 2C " + ToHex(Pattern(300)), "", 0x9000, 0,
       [&](void* h) { return MRC_SM3Digest(h, 2, Pattern(300).data(), 300, room(32), &len); }},
      {"seal key", "E0 0E 7F 30 72 " + ToHex(Pattern(113)) + " 05", ToHex(z), 0x9000, 0,
       [&](void* h) { return MRC_SM2ImportSealSymKey(h, 0x7F30, 5, Pattern(113).data(), 113, room(32), &len); }},
      {"not provided", "", "", 0, COS_ERR_NOT_IMPLEMENTED, [](void* h) { return MRC_SM2CalculateE(h); }},
  };
  // RunRows scripts each row on the card, runs its call with the shared out and len, and checks
  // the expected result.
  RunRows(card, rows, out, len);
}

TEST_F(CosSm2, TemporaryKeyImportStopsAtTheFirstRefusal) {
  const auto pub = Cat(Hex("04"), Pattern(64)), pri = Pattern(32, 1);
  // The public point (Lc 41 = 65) and the private key (Lc 20 = 32) go in separate commands.
  card.on("E0 0B 00 00 41 " + ToHex(pub), "", 0x9000).on("E0 0B 00 00 20 " + ToHex(pri), "", 0x9000);
  EXPECT_EQ(0u, MRC_SM2ImportTempKey(h(), pub.data(), 65, pri.data(), 32));
  // Only the first command is scripted: once the public point is refused, the private key is not
  // sent.
  card.on("E0 0B 00 00 41 " + ToHex(pub), "", 0x6A80);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM2ImportTempKey(h(), pub.data(), 65, pri.data(), 32));
  card.on("E0 0B 00 00 20 " + ToHex(pri), "", 0x9000);
  // With no public point, only the private key command is sent.
  EXPECT_EQ(0u, MRC_SM2ImportTempKey(h(), nullptr, 0, pri.data(), 32));
  // A transport failure value is returned to the caller unchanged.
  card.fail("E0 0B 00 00 41 " + ToHex(pub), 0x10000026);
  EXPECT_EQ(0x10000026u, MRC_SM2ImportTempKey(h(), pub.data(), 65, nullptr, 0));
  EXPECT_EQ(87u, MRC_SM2ImportTempKey(h(), nullptr, 0, nullptr, 0));
}

class Sm2OnSimCard : public OnSimCard {
 protected:
  std::vector<uint8_t> NewPair(simcard::SimCard& k) { return flows::NewSm2Pair(&k); }
};

TEST_F(Sm2OnSimCard, SignaturesAndCiphertextsMeetOpenSsl) { flows::Sm2MeetsOpenSsl(&key); }

TEST_F(Sm2OnSimCard, ZAndSm3InPiecesEqualOpenSslSm3) {
  const auto pub = NewPair(key);
  // Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y) on the recommended curve.
  const auto id = Hex("31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38");
  const auto curve = Hex(
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
  // ENTL 00 80 is the identity's length in bits: 16 bytes × 8 = 128.
  const auto want = Sm3Of(Cat(Cat(Cat(Hex("00 80"), id), curve), std::vector<uint8_t>(pub.begin() + 1, pub.end())));
  std::vector<uint8_t> z(32);
  uint32_t len = 32;
  ASSERT_EQ(0u, MRC_SM2CalculateZ(&key, 0x7F40, id.data(), 16, z.data(), &len));
  EXPECT_EQ(want, z);

  // 577 bytes in pieces of 192 (1, 2, 2, 3) and in one piece (81).
  const auto m = Pattern(577);
  std::vector<uint8_t> d(32);
  // The pieces are 192, 192, 192 and 1 bytes. After at = 192 and 384, at + 192 is still below 577,
  // so the type is 2. At 576 it is not, so the last byte is sent as type 3. Only that final piece
  // returns the 32-byte digest.
  for (uint32_t at = 0, type = 1; at < 577; at += 192, type = at + 192 < 577 ? 2 : 3) {
    len = 32;
    const uint32_t n = std::min<uint32_t>(192, 577 - at);
    ASSERT_EQ(0u, MRC_SM3Digest(&key, type, m.data() + at, n, d.data(), &len));
    EXPECT_EQ(type == 3 ? 32u : 0u, len);
  }
  EXPECT_EQ(Sm3Of(m), d);
  len = 32;
  // Type 0x81 hashes a single piece from start to end in one command.
  ASSERT_EQ(0u, MRC_SM3Digest(&key, 0x81, m.data(), 192, d.data(), &len));
  EXPECT_EQ(Sm3Of(std::vector<uint8_t>(m.begin(), m.begin() + 192)), d);
  // A middle piece with no first one is refused.
  len = 32;
  // The previous run ended with type 3, so a type 2 piece now has no open digest.
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM3Digest(&key, 2, m.data(), 192, d.data(), &len));
}

// Two simulated keys each make a pair and a temporary key, and compute Z from the same identity.
// The key is the initiator (1) and the other is the responder (0), each given the peer's public
// point, temporary key and Z. Both must then hold the same 16-byte SM1 session key.
TEST_F(Sm2OnSimCard, TwoKeysAgreeAndCarrySessionKeys) {
  simcard::SimCard other;
  const auto pubA = NewPair(key), pubB = NewPair(other);
  std::vector<uint8_t> tempA(65), tempB(65), zA(32), zB(32);
  uint32_t len = 65;
  ASSERT_EQ(0u, MRC_GenSM2TempKey(&key, tempA.data(), &len));
  len = 65;
  ASSERT_EQ(0u, MRC_GenSM2TempKey(&other, tempB.data(), &len));
  const auto id = Pattern(32);
  len = 32;
  ASSERT_EQ(0u, MRC_SM2CalculateZ(&key, 0x7F40, id.data(), 32, zA.data(), &len));
  len = 32;
  ASSERT_EQ(0u, MRC_SM2CalculateZ(&other, 0x7F40, id.data(), 32, zB.data(), &len));
  ASSERT_EQ(0u, MRC_SM2ExchangeKey(&key, 3, 1, 0x7F30, zA.data(), 32, pubB.data(), 65, tempB.data(), 65, zB.data(), 32));
  ASSERT_EQ(0u,
            MRC_SM2ExchangeKey(&other, 3, 0, 0x7F30, zB.data(), 32, pubA.data(), 65, tempA.data(), 65, zA.data(), 32));
  const auto kA = simcard::SessionKey(key.snapshot(), simcard::kAlgSm1);
  ASSERT_EQ(16u, kA.size());
  EXPECT_EQ(kA, simcard::SessionKey(other.snapshot(), simcard::kAlgSm1));
  // Both as initiators: the Z values swap places and the keys differ.
  ASSERT_EQ(0u,
            MRC_SM2ExchangeKey(&other, 3, 1, 0x7F30, zB.data(), 32, pubA.data(), 65, tempA.data(), 65, zA.data(), 32));
  EXPECT_NE(kA, simcard::SessionKey(other.snapshot(), simcard::kAlgSm1));

  // A session key made by one key under the other's public key opens there.
  std::vector<uint8_t> c(256);
  len = 256;
  // Type 4 carries the SSF33 session key, as the comparison below shows. The 113-byte result is
  // passed on without its first byte, leaving the 112 bytes the import takes.
  ASSERT_EQ(0u, MRC_SM2ExportEncSessionKey(&key, 4, pubB.data(), 65, c.data(), &len));
  ASSERT_EQ(113u, len);
  ASSERT_EQ(0u, MRC_SM2ImportEncSessionKey(&other, 4, 0x7F30, c.data() + 1, len - 1));
  EXPECT_EQ(simcard::SessionKey(key.snapshot(), simcard::kAlgSsf33),
            simcard::SessionKey(other.snapshot(), simcard::kAlgSsf33));
}

}  // namespace
