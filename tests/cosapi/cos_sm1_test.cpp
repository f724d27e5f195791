// SM1 (SCB2) and SSF33 card commands: exact APDUs, chunk sizes from the
// key's buffer length and answer checks against the scripted key; against
// the simulated key, whose SM1 and SSF33 are stand-ins, only round trips,
// lengths and chunked-equals-one-shot are checked.
#include "CosAPI/CosSM1Fun.h"
#include "CosAPI/CosSymFun.h"
#include "key_flows.h"
#include "on_simcard.h"

using namespace testcard;

namespace {

// Copies n bytes starting at offset at; at + n must not exceed v.size(). For example, Slice(blob,
// 256, 44) gives the last 44 bytes of a 300-byte blob.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

// Tests against the scripted card: each card.on() queues an expected command with its answer and
// status word, and h() is the handle passed to the MRC_ calls.
class CosSm1 : public TransportTest {};

TEST_F(CosSm1, KeyCommandsAndExports) {
  const struct {
    uint32_t (*fn)(void*);
    const char* cmd;
  } keys[] = {{MRC_SM1GenKey, "90 FC 03 00 00"},
              {MRC_ClearSM1Key, "90 FC 06 00 00"},
              {MRC_SM1GenKeyEEPROM, "90 FC 07 00 00"},
              {MRC_GetSM1KeyEEPROM, "90 FC 08 00 00"},
              {MRC_ClearSM1KeyEEPROM, "90 FC 09 00 00"}};
  // Each command is scripted twice. The first call gets 9000 and returns 0; the second gets 6A88,
  // which is returned as COS_ERR_STATUS_WORD. A null handle returns 87.
  for (const auto& k : keys) {
    card.on(k.cmd, "", 0x9000).on(k.cmd, "", 0x6A88);
    EXPECT_EQ(0u, k.fn(h())) << k.cmd;
    EXPECT_EQ(COS_ERR_STATUS_WORD, k.fn(h())) << k.cmd;
    EXPECT_EQ(87u, k.fn(nullptr));
  }
  // The Lc bytes follow from these sizes: the 32-byte key gives 0x20, the 128-byte wrapped key
  // plus a 2-byte file id gives 0x82, and the 4-byte E plus the 128-byte N gives 0x84.
  const auto key = Pattern(32), wrapped = Pattern(128, 1), e = Hex("00 01 00 01"), n = Pattern(128, 2);
  card.on("90 FC 02 00 20 " + ToHex(key), "", 0x9000)
      .on("90 FC 05 00 82 " + ToHex(wrapped) + " 7F 30", "", 0x9000)
      .on("90 FC 0A 00 02 7F 40", ToHex(wrapped), 0x9000)
      .on("90 FC 00 00 84 " + ToHex(e) + " " + ToHex(n), ToHex(wrapped), 0x9000);
  EXPECT_EQ(0u, MRC_SM1ImportKey(h(), key.data(), 32));
  EXPECT_EQ(0u, MRC_SCB2ImportEncKey(h(), 0x7F30, wrapped.data(), 128));
  // A wrapped key of 127 bytes is refused with 87, while 128 bytes are accepted above.
  EXPECT_EQ(87u, MRC_SCB2ImportEncKey(h(), 0x7F30, wrapped.data(), 127));
  std::vector<uint8_t> out(200);
  uint32_t len = 100;
  // A room of 100 bytes is smaller than the 128-byte wrapped answer, so the call reports
  // COS_ERR_MORE_DATA. The next call, with room for 200 bytes, copies all 128.
  EXPECT_EQ(COS_ERR_MORE_DATA, MRC_RSAEncExportSM1Key(h(), 0x7F40, n.data(), 128, e.data(), 4, out.data(), &len));
  len = 200;
  ASSERT_EQ(0u, MRC_RSAEncExportSM1Key(h(), 0x7F40, n.data(), 128, e.data(), 4, out.data(), &len));
  EXPECT_EQ(128u, len);
  EXPECT_EQ(wrapped, Slice(out, 0, 128));
  // E and N in one command with their whole length in Lc.
  len = 200;
  ASSERT_EQ(0u, MRC_SM1GenKeyRSAEncExport(h(), e.data(), 4, n.data(), 128, out.data(), &len));
  EXPECT_EQ(128u, len);
  // SM2-enciphered SM1 keys are not provided: no success while doing nothing.
  EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, MRC_SM1GenKeySM2EncExport(h(), n.data(), out.data(), &len));
  EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, MRC_SM2EncExportSM1Key(h(), n.data(), out.data(), &len));
  // A null argument still gives 87 ahead of the not-implemented result.
  EXPECT_EQ(87u, MRC_SM2EncExportSM1Key(h(), nullptr, out.data(), &len));
}

TEST_F(CosSm1, RsaPairsInPiecesOf128) {
  std::vector<uint8_t> out(300);
  uint32_t len = 300;
  const auto blob = Pattern(300, 3);
  // The first command answers the total length, 01 2C = 300. Each piece is then asked for with
  // P1P2 FF FF and three data bytes: a 2-byte offset and a 1-byte length. Here they are 0/128,
  // 128/128 and 256/44.
  card.on("90 36 00 00 05 00 7F 30 7F 40", "01 2C", 0x9000)
      .onBytes("90 36 FF FF 03 00 00 80", Slice(blob, 0, 128), 0x9000)
      .onBytes("90 36 FF FF 03 00 80 80", Slice(blob, 128, 128), 0x9000)
      .onBytes("90 36 FF FF 03 01 00 2C", Slice(blob, 256, 44), 0x9000);
  ASSERT_EQ(0u, MRC_SM1ExportRSAKey(h(), 0x90, 0x7F40, 0x7F30, out.data(), &len));
  EXPECT_EQ(300u, len);
  EXPECT_EQ(blob, out);
  // A room of 299 is one byte short of the 300 announced. The call gives COS_ERR_MORE_DATA and
  // sets len to the 300 needed. Only the length command is scripted for this call.
  len = 299;
  card.on("90 36 00 00 05 00 7F 30 7F 40", "01 2C", 0x9000);
  EXPECT_EQ(COS_ERR_MORE_DATA, MRC_SM1ExportRSAKey(h(), 0x90, 0x7F40, 0x7F30, out.data(), &len));
  EXPECT_EQ(300u, len);
  // A piece shorter than asked is an error, not a short key.
  card.on("90 36 00 00 05 00 7F 30 7F 40", "00 80", 0x9000).onBytes("90 36 FF FF 03 00 00 80", Pattern(100), 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM1ExportRSAKey(h(), 0x90, 0x7F40, 0x7F30, out.data(), &len));

  const auto data = Pattern(256, 4);
  // Import sends the pair in pieces of 128, with P1P2 carrying the offset (00 00, then 00 80). A
  // final 90 3C names the two files, with 7F 31 ahead of 7F 41.
  card.on("90 3A 00 00 80 " + ToHex(Slice(data, 0, 128)), "", 0x9000)
      .on("90 3A 00 80 80 " + ToHex(Slice(data, 128, 128)), "", 0x9000)
      .on("90 3C 00 00 04 7F 31 7F 41", "", 0x9000);
  EXPECT_EQ(0u, MRC_SM1ImportRSAKey(h(), 0x7F41, 0x7F31, data.data(), 256));
  // A refused first piece ends the import with COS_ERR_STATUS_WORD.
  card.on("90 3A 00 00 80 " + ToHex(Slice(data, 0, 128)), "", 0x6A80);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM1ImportRSAKey(h(), 0x7F41, 0x7F31, data.data(), 256));
  // With no data and length 0, only the closing 90 3C command is scripted and the import still
  // succeeds.
  card.on("90 3C 00 00 04 7F 31 7F 41", "", 0x9000);
  EXPECT_EQ(0u, MRC_SM1ImportRSAKey(h(), 0x7F41, 0x7F31, nullptr, 0));
}

TEST_F(CosSm1, CipherChunksFollowTheBufferLength) {
  const auto in = Pattern(2048), iv = Pattern(16, 9);
  std::vector<uint8_t> out(2048);
  uint32_t len = 0;
  // Buffer 1,000: chunks of 224 (the first behind the IV).
  card.on("80 CA 00 0B 02", "03 E8", 0x9000)
      .on("90 FA 01 00 F0 " + ToHex(iv) + " " + ToHex(Slice(in, 0, 224)), ToHex(Slice(in, 0, 224)), 0x9000)
      .on("90 FA 02 00 E0 " + ToHex(Slice(in, 224, 224)), ToHex(Slice(in, 224, 224)), 0x9000)
      .on("90 FA 02 00 20 " + ToHex(Slice(in, 448, 32)), ToHex(Slice(in, 448, 32)), 0x9000);
  ASSERT_EQ(0u, MRC_SM1Enc(h(), 0, 2, iv.data(), in.data(), 480, out.data(), &len));
  EXPECT_EQ(480u, len);
  // Buffer 4,096: 2,016 bytes behind the IV in the extended length form.
  card.on("80 CA 00 0B 02", "10 00", 0x9000)
      .on("90 FA 81 00 00 07 F0 " + ToHex(iv) + " " + ToHex(Slice(in, 0, 2016)), ToHex(Slice(in, 0, 2016)), 0x9000)
      .on("90 FA 82 00 20 " + ToHex(Slice(in, 2016, 32)), ToHex(Slice(in, 2016, 32)), 0x9000);
  ASSERT_EQ(0u, MRC_SM1Dec(h(), 0, 2, iv.data(), in.data(), 2048, out.data(), &len));
  EXPECT_EQ(2048u, len);
  EXPECT_EQ(in, out);
  // ECB: 90 F6 01 keyid per chunk; the answer must have the chunk's length.
  card.on("80 CA 00 0B 02", "03 E8", 0x9000).on("90 F6 01 90 20 " + ToHex(Slice(in, 0, 32)), ToHex(Slice(in, 0, 32)),
                                                 0x9000);
  ASSERT_EQ(0u, MRC_SM1Enc(h(), 0x90, 1, nullptr, in.data(), 32, out.data(), &len));
  EXPECT_EQ(32u, len);
  // Decryption uses 81; an empty answer to a 32-byte chunk is refused.
  card.on("80 CA 00 0B 02", "03 E8", 0x9000).on("90 F6 81 90 20 " + ToHex(Slice(in, 0, 32)), "", 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM1Dec(h(), 0x90, 1, nullptr, in.data(), 32, out.data(), &len));
  // The answer is empty though 16 bytes were sent after the IV (Lc 20 = 32).
  card.on("80 CA 00 0B 02", "03 E8", 0x9000).on("90 FA 01 00 20 " + ToHex(iv) + " " + ToHex(Slice(in, 0, 16)), "",
                                                 0x9000);
  EXPECT_EQ(COS_ERR_STATUS_WORD, SM1CryptCBC(h(), 0, 1, in.data(), 16, iv.data(), out.data(), &len));
  // Refused before anything is sent.
  const size_t before = card.sent().size();
  // 17 bytes is not a multiple of 16 in ECB mode, and mode 3 is refused by both helpers.
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, SM1CryptECB(h(), 0, 1, in.data(), 17, out.data()));
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, SM1CryptECB(h(), 0, 3, in.data(), 16, out.data()));
  EXPECT_EQ(COS_ERR_NOT_IMPLEMENTED, MRC_SM1Enc(h(), 0, 3, iv.data(), in.data(), 16, out.data(), &len));
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, SM1CryptCBC(h(), 0, 2, in.data(), 20, iv.data(), out.data(), &len));
  EXPECT_EQ(COS_ERR_ARGUMENT_SET, SM1CryptCBC(h(), 0, 3, in.data(), 16, iv.data(), out.data(), &len));
  EXPECT_EQ(87u, SM1CryptCBC(h(), 0, 1, in.data(), 16, nullptr, out.data(), &len));
  // With no output buffer the call only reports the length, 40, and sends nothing.
  ASSERT_EQ(0u, SM1CryptCBC(h(), 0, 1, in.data(), 40, iv.data(), nullptr, &len));
  EXPECT_EQ(40u, len);
  // Zero bytes in ECB mode succeeds without sending a command.
  EXPECT_EQ(0u, SM1CryptECB(h(), 0, 1, in.data(), 0, out.data()));
  EXPECT_EQ(before, card.sent().size());
}

// The stand-ins of the simulated key round-trip, and chunked runs equal one-shot runs.
class Sm1OnSimCard : public OnSimCard {
 protected:
  // Sets the simulated card's buffer length, the value the cipher calls read before they choose
  // their chunk size.
  void BufferLength(uint16_t n) {
    key.update([n](simcard::CardState& s) { s.bufLen = n; });
  }
};

// Each cipher encrypts 4,096 bytes twice, once in 224-byte and once in 2,016-byte chunks. The two
// results must match, and the data must decrypt back to the input. In CBC this also requires the
// chaining to carry over between chunks.
TEST_F(Sm1OnSimCard, StandInsRoundTripAndChunkAlike) {
  const auto k = Pattern(16, 1), iv = Pattern(16, 2), in = Pattern(4096, 3);
  ASSERT_EQ(0u, MRC_SM1ImportKey(&key, k.data(), 16));
  ASSERT_EQ(0u, MRC_SSF33ImportKey(&key, k.data(), 16));
  std::vector<uint8_t> small(4096), large(4096), back(4096);
  uint32_t len = 0;
  struct Cipher {
    const char* what;
    uint32_t (*enc)(void*, uint8_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    uint32_t (*dec)(void*, uint8_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    uint32_t mode;
  } ciphers[] = {{"SM1 ECB", MRC_SM1Enc, MRC_SM1Dec, 1},
                 {"SM1 CBC", MRC_SM1Enc, MRC_SM1Dec, 2},
                 {"SSF33 ECB", MRC_SSF33Enc, MRC_SSF33Dec, 1}};
  for (const Cipher& c : ciphers) {
    SCOPED_TRACE(c.what);
    BufferLength(1000);  // chunks of 224
    ASSERT_EQ(0u, c.enc(&key, 0, c.mode, iv.data(), in.data(), 4096, small.data(), &len));
    EXPECT_EQ(4096u, len);
    BufferLength(4096);  // chunks of 2,016
    ASSERT_EQ(0u, c.enc(&key, 0, c.mode, iv.data(), in.data(), 4096, large.data(), &len));
    EXPECT_EQ(small, large);
    EXPECT_NE(in, large);
    ASSERT_EQ(0u, c.dec(&key, 0, c.mode, iv.data(), large.data(), 4096, back.data(), &len));
    EXPECT_EQ(4096u, len);
    EXPECT_EQ(in, back);
  }
  // Another key gives another result; a key of the EEPROM slot round-trips too.
  ASSERT_EQ(0u, MRC_SM1GenKeyEEPROM(&key));
  ASSERT_EQ(0u, MRC_GetSM1KeyEEPROM(&key));
  ASSERT_EQ(0u, MRC_SM1Enc(&key, 0, 1, nullptr, in.data(), 64, small.data(), &len));
  EXPECT_NE(Slice(large, 0, 64), Slice(small, 0, 64));
  // Once the SM1 key is cleared, the card refuses encryption with a status word.
  ASSERT_EQ(0u, MRC_ClearSM1Key(&key));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SM1Enc(&key, 0, 1, nullptr, in.data(), 64, small.data(), &len));
}

// An SM1 key is exported under the RSA public file 0x7F40 and then replaced by a fresh key.
// Importing it back through the private file 0x7F30 must restore it, which shows when the same 64
// bytes encrypt to the same result.
TEST_F(Sm1OnSimCard, SessionKeysUnderRsaAndRsaPairsUnderTheSessionKey) {
  flows::RsaFiles(&key, 1024);
  ASSERT_EQ(0u, MRC_GenRSA(&key, 1, 0x7F40, 0x7F30));
  const auto in = Pattern(64, 5);
  std::vector<uint8_t> before(64), after(64), wrapped(128);
  uint32_t len = 128;
  // The session key leaves under the RSA public key and comes back under the private key.
  ASSERT_EQ(0u, MRC_SM1GenKey(&key));
  ASSERT_EQ(0u, MRC_SM1Enc(&key, 0, 1, nullptr, in.data(), 64, before.data(), &len));
  const auto n = Pattern(128), e = Hex("00 01 00 01");
  len = 128;
  ASSERT_EQ(0u, MRC_RSAEncExportSM1Key(&key, 0x7F40, n.data(), 128, e.data(), 4, wrapped.data(), &len));
  ASSERT_EQ(0u, MRC_SM1GenKey(&key));
  ASSERT_EQ(0u, MRC_SCB2ImportEncKey(&key, 0x7F30, wrapped.data(), 128));
  ASSERT_EQ(0u, MRC_SM1Enc(&key, 0, 1, nullptr, in.data(), 64, after.data(), &len));
  EXPECT_EQ(before, after);
  // SSF33 the same way.
  len = 128;
  // SSF33 generates and exports its key in one call. The encryption made right after is compared
  // with one made after the key is replaced and imported again.
  ASSERT_EQ(0u, MRC_SSF33GenKeyEncExport(&key, 0x7F40, e.data(), 4, n.data(), 128, wrapped.data(), &len));
  ASSERT_EQ(0u, MRC_SSF33Enc(&key, 0, 1, nullptr, in.data(), 64, before.data(), &len));
  ASSERT_EQ(0u, MRC_SSF33GenKey(&key));
  ASSERT_EQ(0u, MRC_SSF33ImportEncKey(&key, 0x7F30, wrapped.data(), 128));
  ASSERT_EQ(0u, MRC_SSF33Enc(&key, 0, 1, nullptr, in.data(), 64, after.data(), &len));
  EXPECT_EQ(before, after);

  // The RSA pair leaves in pieces and lands in two other files.
  std::vector<uint8_t> blob(1024);
  len = 1024;
  // The exported pair is 146 + 343 = 489 bytes of key files, rounded up to 496, a multiple of the
  // 16-byte block.
  ASSERT_EQ(0u, MRC_SM1ExportRSAKey(&key, 0x90, 0x7F40, 0x7F30, blob.data(), &len));
  EXPECT_EQ(496u, len);  // 146 + 343 bytes of key files in whole blocks
  // The target files are created with exactly the key file sizes before the import writes into
  // them.
  ASSERT_EQ(0u, MRC_CreateEF(&key, 0x7F31, 0x0B, 0x0F0F, 343));
  ASSERT_EQ(0u, MRC_CreateEF(&key, 0x7F41, 0x0A, 0x0F0F, 146));
  ASSERT_EQ(0u, MRC_SM1ImportRSAKey(&key, 0x7F41, 0x7F31, blob.data(), len));
  const auto snap = key.snapshot();
  std::map<uint16_t, std::vector<uint8_t>> files;
  // The snapshot's files are indexed by id, so the new files can be compared byte for byte with
  // the originals.
  for (const auto& f : snap.files) files[f.fid] = f.data;
  EXPECT_EQ(files[0x7F40], files[0x7F41]);
  EXPECT_EQ(files[0x7F30], files[0x7F31]);
}

}  // namespace
