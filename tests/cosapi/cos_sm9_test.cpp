// SM9 card commands: exact APDUs and status words against the scripted key;
// against the simulated key, whose SM9 is a stand-in, only lengths and round
// trips are checked.
#include <functional>

#include "CosAPI/CosSM9Fun.h"
#include "command_rows.h"
#include "key_flows.h"
#include "on_simcard.h"
#include "simcard/ciphers.h"

using namespace testcard;

namespace {

class CosSm9 : public TransportTest {};

// Each row gives a case name, the command the key must receive, the answer and status word it
// gives back, the code the call must return, and the call itself. Rows with an empty command and
// status word 0 expect the call to reject its arguments with 87.
TEST_F(CosSm9, CommandsAndStatusWords) {
  const auto id = Hex("41 6C 69 63 65"), e = Pattern(32, 1), sig = Pattern(97, 2), c = Pattern(65, 3);
  // These are static because the capture-less room lambda can reach only statics. RunRows also
  // gets both, so it can check the bytes and length each call returns.
  static std::vector<uint8_t> out(600);
  static uint32_t len = 0;
  // Sets the capacity in len and returns the buffer start. Inside a call, len therefore holds n
  // when the command runs. For example, room(96) against a 97-byte signature answer must give
  // COS_ERR_SM2_BUFFER.
  auto room = [](uint32_t n) {
    len = n;
    return out.data();
  };
  // The Lc bytes follow from the data. Key generation: 0x0B = 6 + 5. Sign: 0x24 = 4 + 32. Verify:
  // 0x8C = 2 + 2 + 32 + 2 + 97 + 5. Encrypt: extended 0x0109 = 2 + 2 + 5 + 256, while 257 bytes
  // are refused unsent. Decrypt: 0x6E = 2 + 2 + 5 + 101. Open: 0x4A = 2 + 2 + 5 + 65. Key
  // generation sends its second file argument first. The encapsulation's 0x1234 never appears in
  // the command.
  const std::vector<CommandRow> rows = {
      {"signature keys", "F0 12 00 01 0B 7F 40 7F 41 7F 42 " + ToHex(id), ToHex(Pattern(128)), 0x9000, 0,
       [&](void* h) { return MRC_GenSM9Key(h, 2, 0x7F41, 0x7F40, 0x7F42, id.data(), 5, room(128), &len); }},
      {"encryption keys", "F0 12 01 03 0B 7F 50 7F 51 7F 52 " + ToHex(id), ToHex(Pattern(65)), 0x9000, 0,
       [&](void* h) { return MRC_GenSM9Key(h, 1, 0x7F51, 0x7F50, 0x7F52, id.data(), 5, room(128), &len); }},
      {"keys refused", "F0 12 01 03 0B 7F 50 7F 51 7F 52 " + ToHex(id), "", 0x6982, COS_ERR_SECURITY,
       [&](void* h) { return MRC_GenSM9Key(h, 1, 0x7F51, 0x7F50, 0x7F52, id.data(), 5, room(128), &len); }},
      {"sign", "F0 13 00 00 24 7F 42 7F 41 " + ToHex(e), ToHex(sig), 0x9000, 0,
       [&](void* h) { return MRC_SM9Singnature(h, 0x7F42, 0x7F41, e.data(), 32, room(256), &len); }},
      {"sign, answer longer than the room", "F0 13 00 00 24 7F 42 7F 41 " + ToHex(e), ToHex(sig), 0x9000,
       COS_ERR_SM2_BUFFER, [&](void* h) { return MRC_SM9Singnature(h, 0x7F42, 0x7F41, e.data(), 32, room(96), &len); }},
      {"sign empty", "", "", 0, 87, [&](void* h) { return MRC_SM9Singnature(h, 1, 2, e.data(), 0, room(256), &len); }},
      {"verify fails", "F0 14 00 01 8C 7F 41 00 20 " + ToHex(e) + " 00 61 " + ToHex(sig) + " " + ToHex(id), "",
       0x6901, COS_ERR_VERIFY_SIGNATURE,
       [&](void* h) { return MRC_SM9VerifySignature(h, 0x7F41, e.data(), 32, sig.data(), 97, id.data(), 5); }},
      {"verify other", "F0 14 00 01 8C 7F 41 00 20 " + ToHex(e) + " 00 61 " + ToHex(sig) + " " + ToHex(id), "",
       0x6A80, COS_ERR_STATUS_WORD,
       [&](void* h) { return MRC_SM9VerifySignature(h, 0x7F41, e.data(), 32, sig.data(), 97, id.data(), 5); }},
      {"verify without ID", "", "", 0, 87,
       [&](void* h) { return MRC_SM9VerifySignature(h, 0x7F41, e.data(), 32, sig.data(), 97, id.data(), 0); }},
      {"encrypt 257 bytes", "", "", 0, 87,
       [&](void* h) { return MRC_SM9Enc(h, 0x7F51, id.data(), 5, Pattern(257).data(), 257, room(600), &len); }},
      {"encrypt 256 bytes", "F0 1A 00 03 00 01 09 7F 51 00 05 " + ToHex(id) + " " + ToHex(Pattern(256)),
       ToHex(Pattern(353)), 0x9000, 0,
       [&](void* h) { return MRC_SM9Enc(h, 0x7F51, id.data(), 5, Pattern(256).data(), 256, room(600), &len); }},
      {"decrypt", "F0 1B 00 00 6E 7F 52 00 05 " + ToHex(id) + " " + ToHex(Pattern(101)), ToHex(Pattern(4)), 0x9000,
       0, [&](void* h) { return MRC_SM9Dec(h, 0x7F52, id.data(), 5, Pattern(101).data(), 101, room(600), &len); }},
      {"encapsulate: the third argument is the key id", "F0 17 00 03 07 7F 51 " + ToHex(id), ToHex(Pattern(97)),
       0x9000, 0, [&](void* h) { return MRC_EncapsulePack(h, 0x1234, 0x7F51, id.data(), 5, room(512), &len); }},
      {"open: the answer is not returned", "F0 18 00 00 4A 7F 52 00 05 " + ToHex(id) + " " + ToHex(c),
       ToHex(Pattern(32)), 0x9000, 0,
       [&](void* h) { return MRC_EncapsuleUnPack(h, 0x1234, 0x7F52, id.data(), 5, c.data(), 65); }, false},
      {"open without input", "", "", 0, 87,
       [&](void* h) { return MRC_EncapsuleUnPack(h, 0, 0x7F52, id.data(), 5, c.data(), 0); }},
  };
  RunRows(card, rows, out, len);
}

// Each test starts on a key holding MF, DF 6F04 and six 160-byte EFs of type 0x10, one per SM9 key
// file of the signature and encryption sets.
class Sm9OnSimCard : public OnSimCard {
 protected:
  void SetUp() override {
    OnSimCard::SetUp();
    // The order matters: the DF exists and is selected before the EFs are created, so the key
    // files land inside 6F04.
    ASSERT_EQ(0u, MRC_CreateMF(&key, nullptr, 0x0F0F));
    ASSERT_EQ(0u, MRC_CreateDF(&key, 0x6F04, nullptr, 0, 0x0F0F));
    ASSERT_EQ(0u, MRC_SelDF(&key, 0x6F04, nullptr, 0));
    for (uint32_t fid : {0x7F40u, 0x7F41u, 0x7F42u, 0x7F50u, 0x7F51u, 0x7F52u})
      ASSERT_EQ(0u, MRC_CreateEF(&key, fid, 0x10, 0x0F0F, 160));
  }
};

TEST_F(Sm9OnSimCard, StandInRoundTrips) {
  const auto alice = Hex("41 6C 69 63 65"), bob = Hex("42 6F 62"), e = Pattern(32, 4);
  std::vector<uint8_t> out(600), sig(256);
  // len is the output capacity on entry and the written length on return. It is reset before every
  // call below.
  uint32_t len = 128;
  ASSERT_EQ(0u, MRC_GenSM9Key(&key, 2, 0x7F41, 0x7F40, 0x7F42, alice.data(), 5, out.data(), &len));
  EXPECT_EQ(128u, len);
  len = 256;
  // As the device API sends them: master public key then user key; the
  // signer's ID before the signature.
  ASSERT_EQ(0u, MRC_SM9Singnature(&key, 0x7F41, 0x7F42, e.data(), 32, sig.data(), &len));
  // The signature is 97 bytes, the same length the scripted rows use.
  ASSERT_EQ(97u, len);
  EXPECT_EQ(0u, MRC_SM9VerifySignature(&key, 0x7F41, e.data(), 32, alice.data(), 5, sig.data(), 97));
  // The ID is bound to the signature. Bob's three-byte ID fails against a signature made for
  // Alice.
  EXPECT_EQ(COS_ERR_VERIFY_SIGNATURE, MRC_SM9VerifySignature(&key, 0x7F41, e.data(), 32, bob.data(), 3, sig.data(), 97));
  // Flipping one bit of the signature also makes verification fail.
  sig[50] ^= 1;
  EXPECT_EQ(COS_ERR_VERIFY_SIGNATURE, MRC_SM9VerifySignature(&key, 0x7F41, e.data(), 32, alice.data(), 5, sig.data(), 97));

  len = 128;
  ASSERT_EQ(0u, MRC_GenSM9Key(&key, 1, 0x7F51, 0x7F50, 0x7F52, bob.data(), 3, out.data(), &len));
  // The encryption-key generation writes 64 bytes, half the 128 of the signature set.
  EXPECT_EQ(64u, len);
  const auto m = Pattern(100, 5);
  len = 600;
  ASSERT_EQ(0u, MRC_SM9Enc(&key, 0x7F51, bob.data(), 3, m.data(), 100, out.data(), &len));
  // The ciphertext is the 100-byte message plus 96 bytes.
  ASSERT_EQ(100u + 96u, len);
  std::vector<uint8_t> back(600);
  uint32_t backLen = 600;
  ASSERT_EQ(0u, MRC_SM9Dec(&key, 0x7F52, bob.data(), 3, out.data(), len, back.data(), &backLen));
  EXPECT_EQ(m, std::vector<uint8_t>(back.begin(), back.begin() + backLen));
  out[70] ^= 1;  // C3 no longer matches
  // The successful decryption left 100 in backLen, so the capacity is restored before the next
  // call.
  backLen = 600;
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM9Dec(&key, 0x7F52, bob.data(), 3, out.data(), len, back.data(), &backLen));

  // The encapsulated key opens to the same key on the card.
  len = 512;
  // The 96-byte output is the 64 bytes the card opens followed by the 32-byte key they carry.
  ASSERT_EQ(0u, MRC_EncapsulePack(&key, 0, 0x7F51, bob.data(), 3, out.data(), &len));
  ASSERT_EQ(96u, len);
  ASSERT_EQ(0u, MRC_EncapsuleUnPack(&key, 0, 0x7F52, bob.data(), 3, out.data(), 64));
  // The card records the key it opened under "unpacked" in its "sm9" bag, read here from a
  // snapshot of its state.
  simcard::Bag bag = simcard::LoadBag(key.snapshot(), "sm9");
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 64, out.begin() + 96), bag["unpacked"]);
}

}  // namespace
