// Symmetric ciphers of the device API: the streaming interface against
// OpenSSL for every id and any chunking, its padding and length rules, the
// host DES calls, the card ciphers over the simulated key, DigestInfo
// encoding and RSA padding.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "kx_bytes.h"

namespace {

using kxtest::api;
using kxtest::NewKey;
using kxtest::SimKey;
using kxtest::Bytes;
using kxtest::Connected;
using kxtest::Pattern;

// Return codes for a refused argument and for too little output room; in the second case the
// needed length is written back.
constexpr uint32_t kBad = 87, kShort = 8;

// OpenSSL with the legacy provider, in a context of the test's own.
const EVP_CIPHER* Cipher(const char* name) {
  // The lambda runs once and builds a library context apart from OpenSSL's default one. It loads
  // the default and legacy providers so the DES, RC2 and RC4 names can be fetched next to SM4.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "default");
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return EVP_CIPHER_fetch(ctx, name, nullptr);  // kept for the test's life
}

// Gives the reference result in one update and one final. The output has 32 spare bytes so a whole
// padding block fits.
Bytes OpenSSLRun(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad,
                 int rc2Bits = 0) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  // The first init sets only the cipher, so the key length and RC2 effective bits can be set
  // before the second init supplies the key.
  EXPECT_EQ(1, EVP_CipherInit_ex(c, Cipher(name), nullptr, nullptr, nullptr, enc));
  if (rc2Bits) {
    EVP_CIPHER_CTX_set_key_length(c, int(key.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  }
  EXPECT_EQ(1, EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc));
  // With pad false, block-cipher input must fill whole blocks or the final fails its EXPECT.
  EVP_CIPHER_CTX_set_padding(c, pad);
  EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n, &m));
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n + m));
  return out;
}

// The PINs, DF 6F00 (keys) and DF 6F04 (containers) the card ciphers use.
void WithKeyDFs(Connected& c) {
  kxtest::Personalise(c.key, "1234", "5678", 5, 5, 0);
  auto createDF = api().sym<uint32_t (*)(void*, uint32_t, const uint8_t*, uint32_t, uint32_t)>("MRC_CreateDF");
  auto selMF = api().sym<uint32_t (*)(void*)>("MRC_SelMF");
  // The MF is selected first so the DF is created under it.
  ASSERT_EQ(0u, selMF(c.h->hDev));
  ASSERT_EQ(0u, createDF(c.h->hDev, 0x6F04, nullptr, 0, 0x0F0F));
}

// A whole run through KXSymInit / Update (in pieces of `piece`) / Final.
uint32_t SymRun(KXCardContext* h, uint32_t alg, uint32_t mode, const Bytes& key, const Bytes& iv, uint32_t dir,
                const Bytes& in, size_t piece, Bytes* out, uint32_t padding = 1) {
  void* ctx = nullptr;
  // The key length goes in bits (bytes times 8). An empty IV goes as null with length 0.
  uint32_t rc = KX_FN(KXSymInit)(h, alg, key.data(), uint32_t(key.size() * 8), iv.empty() ? nullptr : iv.data(),
                                 uint32_t(iv.size()), nullptr, 0, mode, dir, padding, &ctx);
  if (rc) return rc;
  out->clear();
  // Input goes in slices of piece bytes with a shorter last slice; for example, 37 bytes in pieces
  // of 7 are five 7s and a 2.
  for (size_t at = 0; at < in.size(); at += piece) {
    const uint32_t n = uint32_t(std::min(piece, in.size() - at));
    // Sixteen spare bytes give room for bytes held from earlier slices that this update releases
    // together with its own.
    Bytes buf(n + 16);
    uint32_t len = uint32_t(buf.size());
    if ((rc = KX_FN(KXSymUpdate)(h, ctx, in.data() + at, n, buf.data(), &len)) != 0) return rc;
    out->insert(out->end(), buf.begin(), buf.begin() + len);
  }
  // The final gets 32 bytes of room, which the room checks below show is enough for every id.
  Bytes last(32);
  uint32_t len = 32;
  if ((rc = KX_FN(KXSymFinal)(h, ctx, last.data(), &len)) != 0) return rc;
  out->insert(out->end(), last.begin(), last.begin() + len);
  return 0;
}

TEST(KxSym, HostCiphersMatchOpenSSLForAnyChunking) {
  Connected c;
  struct Case {
    uint32_t alg, mode, bits;
    const char* name;
    // Id 113 is single DES, 114 three-key and 115 two-key 3DES, 116 RC2 and 117 RC4. Mode 1 pairs
    // with the ECB names, 2 with CBC and 5 with the RC4 stream. rc2 gives RC2-ECB its effective
    // key bits, which the CBC names carry in the name.
    int rc2;
  } cases[] = {{113, 1, 64, "DES-ECB", 0},         {114, 1, 192, "DES-EDE3-ECB", 0}, {115, 1, 128, "DES-EDE-ECB", 0},
               {116, 1, 40, "RC2-ECB", 40},        {116, 1, 64, "RC2-ECB", 64},      {116, 1, 128, "RC2-ECB", 128},
               {113, 2, 64, "DES-CBC", 0},         {114, 2, 192, "DES-EDE3-CBC", 0}, {115, 2, 128, "DES-EDE-CBC", 0},
               {116, 2, 40, "RC2-40-CBC", 0},      {116, 2, 64, "RC2-64-CBC", 0},    {116, 2, 128, "RC2-CBC", 0},
               {117, 5, 40, "RC4-40", 0},          {117, 5, 128, "RC4", 0}};
  const Bytes iv = Pattern(8, 99);
  for (const Case& k : cases) {
    // One byte, exactly one DES block (so padding adds a whole block), and several blocks plus a
    // remainder.
    for (size_t len : {1u, 8u, 37u}) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.bits) + " bits, " + std::to_string(len) + " bytes");
      const Bytes key = Pattern(k.bits / 8, 3), data = Pattern(len);
      const Bytes want = OpenSSLRun(k.name, key, k.mode == 2 ? iv : Bytes{}, data, true, true, k.rc2);
      // A piece of len sends all the input in a single update.
      for (size_t piece : {size_t{1}, size_t{7}, len}) {
        Bytes got, back;
        ASSERT_EQ(0u, SymRun(c.h, k.alg, k.mode, key, k.mode == 2 ? iv : Bytes{}, 1, data, piece, &got));
        EXPECT_EQ(want, got);
        // Decrypting the output with direction 2 restores the data, so the padding is removed on
        // decryption.
        ASSERT_EQ(0u, SymRun(c.h, k.alg, k.mode, key, k.mode == 2 ? iv : Bytes{}, 2, got, piece, &back));
        EXPECT_EQ(data, back);
      }
    }
  }
}

// The software SM4 ids and the card's SM4 OFB: PKCS#7 padding with a whole
// block when the data fill their blocks, as OpenSSL pads.
TEST(KxSym, Sm4IdsMatchOpenSSLForAnyChunking) {
  Connected c;
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
  for (size_t len : {1u, 16u, 33u, 40u, 100u}) {
    const Bytes data = Pattern(len);
    Bytes padded = data;
    // PKCS#7 padding up to the next multiple of 16, with a whole block when len is a multiple of
    // 16. For example, 33 bytes gain fifteen 0x0F bytes (48 in all), and 16 bytes gain sixteen
    // 0x10.
    padded.insert(padded.end(), 16 - len % 16, uint8_t(16 - len % 16));
    const Bytes wantEcb = OpenSSLRun("SM4-ECB", key, {}, data, true, true);
    const Bytes wantCbc = OpenSSLRun("SM4-CBC", key, iv, data, true, true);
    // OpenSSL runs OFB as a stream with no padding, so its reference is taken over the already
    // padded data.
    const Bytes wantOfb = OpenSSLRun("SM4-OFB", key, iv, padded, true, false);
    struct Id {
      uint32_t alg;
      const Bytes* want;
    } ids[] = {{0x401, &wantEcb}, {0x402, &wantCbc}, {0x408, &wantOfb}};
    for (const Id& id : ids) {
      // Pieces of 1, 16 and 17 bytes fall on, before and across block boundaries.
      for (size_t piece : {size_t{1}, size_t{16}, size_t{17}, len}) {
        SCOPED_TRACE("id " + std::to_string(id.alg) + ", " + std::to_string(len) + " bytes in " +
                     std::to_string(piece));
        Bytes got, back;
        ASSERT_EQ(0u, SymRun(c.h, id.alg, 1, key, id.alg == 0x401 ? Bytes{} : iv, 1, data, piece, &got));
        EXPECT_EQ(*id.want, got);
        ASSERT_EQ(0u, SymRun(c.h, id.alg, 1, key, id.alg == 0x401 ? Bytes{} : iv, 2, got, piece, &back));
        EXPECT_EQ(data, back);
      }
    }
  }
}

TEST(KxSym, PendingBytesPaddingAndLengthRules) {
  Connected c;
  auto init = KX_FN(KXSymInit);
  auto update = KX_FN(KXSymUpdate);
  auto final_ = KX_FN(KXSymFinal);
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), data = Pattern(40);
  uint8_t out[64];
  uint32_t len = 0;
  void* ctx = nullptr;

  // 16 bytes stay pending; the final gives them and a whole fill block.
  ASSERT_EQ(0u, init(c.h, 0x401, key.data(), 128, nullptr, 0, nullptr, 0, 1, 1, 1, &ctx));
  len = sizeof out;
  ASSERT_EQ(0u, update(c.h, ctx, data.data(), 16, out, &len));
  // A whole block of encryption input is still held back, so the update writes nothing.
  EXPECT_EQ(0u, len);
  len = sizeof out;
  ASSERT_EQ(0u, final_(c.h, ctx, out, &len));
  EXPECT_EQ(32u, len);

  // 40 bytes: 32 now, 8 pending; the output room is checked.
  ASSERT_EQ(0u, init(c.h, 0x402, key.data(), 128, iv.data(), 16, nullptr, 0, 1, 1, 1, &ctx));
  len = 31;
  // Thirty-two bytes are ready but only 31 fit: kShort, with the needed 32 written back.
  EXPECT_EQ(kShort, update(c.h, ctx, data.data(), 40, out, &len));
  EXPECT_EQ(32u, len);
  len = 0;
  EXPECT_EQ(0u, update(c.h, ctx, data.data(), 40, nullptr, &len));
  // The null query reports 56 (40 input bytes plus a 16-byte block), more than the 32 the next
  // call writes. Neither this call nor the short one consumes input, because the final below
  // matches OpenSSL over the 40 bytes taken once.
  EXPECT_EQ(56u, len);
  len = 32;
  ASSERT_EQ(0u, update(c.h, ctx, data.data(), 40, out, &len));
  EXPECT_EQ(32u, len);
  len = sizeof out;
  ASSERT_EQ(0u, final_(c.h, ctx, out, &len));
  // The final adds a padding block to the 8 held bytes and writes one 16-byte block.
  EXPECT_EQ(16u, len);
  const Bytes cbc = OpenSSLRun("SM4-CBC", key, iv, data, true, true);
  EXPECT_EQ(Bytes(cbc.end() - 16, cbc.end()), Bytes(out, out + 16));

  // Decryption checks every pad byte; a bad one is refused (and the context
  // released), nothing removed.
  const Bytes forged = OpenSSLRun("SM4-ECB", key, {}, Pattern(16), true, false);  // its last byte is no padding
  Bytes bent = Pattern(16);
  // The last byte claims three pad bytes, but byte 13 is 4, so the fill does not match.
  bent[15] = 3;
  bent[14] = 3;
  bent[13] = 4;
  const Bytes badFill = OpenSSLRun("SM4-ECB", key, {}, bent, true, false);
  for (const Bytes* b : {&forged, &badFill}) {
    // Direction 2 decrypts with padding on. The single block is held until the final, so the
    // padding can be checked there.
    ASSERT_EQ(0u, init(c.h, 0x401, key.data(), 128, nullptr, 0, nullptr, 0, 1, 2, 1, &ctx));
    len = sizeof out;
    ASSERT_EQ(0u, update(c.h, ctx, b->data(), 16, out, &len));
    len = sizeof out;
    EXPECT_EQ(kBad, final_(c.h, ctx, out, &len));
    // On refusal the final writes nothing and sets len to 0.
    EXPECT_EQ(0u, len);
  }

  // Final room: 8 for 3DES, 32 for the others.
  struct Room {
    uint32_t alg, bits, room, rc, need;
  } rooms[] = {{114, 192, 7, kShort, 8}, {113, 64, 16, kShort, 32}, {115, 128, 8, 0, 8}};
  for (const Room& r : rooms) {
    const Bytes k = Pattern(r.bits / 8, 5);
    // With no data given, the final has only the fill block to write. Id 114 needs 8 and 7 is
    // short; id 113 needs 32 and 16 is short; id 115 fits in 8.
    ASSERT_EQ(0u, init(c.h, r.alg, k.data(), r.bits, nullptr, 0, nullptr, 0, 1, 1, 1, &ctx));
    len = r.room;
    EXPECT_EQ(r.rc, final_(c.h, ctx, out, &len)) << r.alg;
    EXPECT_EQ(r.need, len);
    // After kShort, a final with 32 bytes of room succeeds, so the short final leaves the context
    // usable.
    if (r.rc) {
      len = 32;
      EXPECT_EQ(0u, final_(c.h, ctx, out, &len));
    }
  }
}

TEST(KxSym, InitRefusesWhatItCannotHold) {
  Connected c;
  auto init = KX_FN(KXSymInit);
  // Key and IV buffers of 40 bytes cover every length in the table.
  const Bytes key = Pattern(40), iv = Pattern(40);
  struct Case {
    uint32_t alg, bits;
    const uint8_t* iv;
    uint32_t ivLen, mode, dir;
  } cases[] = {
      {145, 128, nullptr, 0, 1, 1},       // SM1 needs 256 bits
      {146, 256, nullptr, 0, 1, 1},       // SSF33 needs 128
      {0x401, 192, nullptr, 0, 1, 1},     // SM4 needs 128
      {0x402, 128, iv.data(), 8, 1, 1},   // SM4 CBC needs a 16-byte IV
      {0x408, 128, nullptr, 0, 1, 1},     // and so does OFB
      {113, 64, iv.data(), 4, 2, 1},      // DES-CBC needs 8 IV bytes
      {113, 64, iv.data(), 33, 2, 1},     // an IV longer than the context holds
      {116, 320, nullptr, 0, 1, 1},       // a key longer than the context holds
      {113, 60, nullptr, 0, 1, 1},        // a key that is no whole bytes
      {113, 64, nullptr, 0, 4, 1},        // mode 4
      {113, 64, nullptr, 0, 1, 3},        // direction 3
      {117, 40, nullptr, 0, 1, 1},        // RC4 only as a stream
      {113, 64, nullptr, 0, 3, 1},        // no OFB on the host
      {118, 64, nullptr, 0, 1, 1},        // unknown id
  };
  for (const Case& k : cases) {
    // The ctx is preset to a marker so the test can see that a refused init leaves it untouched.
    void* ctx = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kBad, init(c.h, k.alg, key.data(), k.bits, k.iv, k.ivLen, nullptr, 0, k.mode, k.dir, 1, &ctx))
        << k.alg << " " << k.bits;
    EXPECT_EQ(reinterpret_cast<void*>(0x1), ctx);
  }
  void* ctx = nullptr;
  // A null handle is refused even with valid arguments.
  EXPECT_EQ(kBad, init(nullptr, 113, key.data(), 64, nullptr, 0, nullptr, 0, 1, 1, 1, &ctx));
}

TEST(KxSym, HostDesCalls) {
  auto ecb = KX_FN(KXDESEcb);
  auto cbc = KX_FN(KXDESCbc);
  const Bytes iv = Pattern(8, 9), data = Pattern(16);
  // Key lengths 8, 16 and 24 select single, two-key and three-key DES, matching the OpenSSL names
  // below.
  for (uint32_t keyLen : {8u, 16u, 24u}) {
    const Bytes key = Pattern(keyLen, 4);
    const char* ecbName = keyLen == 8 ? "DES-ECB" : keyLen == 16 ? "DES-EDE-ECB" : "DES-EDE3-ECB";
    const char* cbcName = keyLen == 8 ? "DES-CBC" : keyLen == 16 ? "DES-EDE-CBC" : "DES-EDE3-CBC";
    Bytes out(16);
    // The ECB call does not pad: 16 bytes in, 16 out.
    ASSERT_EQ(0u, ecb(key.data(), keyLen, 1, data.data(), 16, out.data()));
    EXPECT_EQ(OpenSSLRun(ecbName, key, {}, data, true, false), out);
    const std::string got = kxtest::ReadWithLengthRules(
        [&](uint8_t* b, uint32_t* l) { return cbc(key.data(), keyLen, iv.data(), 1, data.data(), 16, b, l); });
    // The CBC call pads: 16 data bytes plus a full 8-byte block give 24.
    EXPECT_EQ(24u, got.size());
    EXPECT_EQ(OpenSSLRun(cbcName, key, iv, data, true, true), Bytes(got.begin(), got.end()));
  }
  Bytes out(16);
  const Bytes key = Pattern(8);
  // Refused: 12 bytes of data are not whole blocks, a 12-byte key is no DES size, and direction 3
  // is out of range.
  EXPECT_EQ(kBad, ecb(key.data(), 8, 1, data.data(), 12, out.data()));
  EXPECT_EQ(kBad, ecb(key.data(), 12, 1, data.data(), 16, out.data()));
  EXPECT_EQ(kBad, ecb(key.data(), 8, 3, data.data(), 16, out.data()));
}

TEST(KxSym, SoftSm4Exports) {
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), data = Pattern(32);
  Bytes out(32);
  uint32_t len = 32;
  // Each export's 32-byte output equals OpenSSL's without padding, so these exports do not pad.
  ASSERT_EQ(0u, KX_FN(KXSoftSM4Ecb)(key.data(), 16, data.data(), 32, 1, out.data(), &len));
  EXPECT_EQ(OpenSSLRun("SM4-ECB", key, {}, data, true, false), out);
  len = 32;
  ASSERT_EQ(0u, KX_FN(KXSoftSM4Cbc)(key.data(), 16, iv.data(), 16, data.data(), 32, 1, out.data(), &len));
  EXPECT_EQ(OpenSSLRun("SM4-CBC", key, iv, data, true, false), out);
  len = 32;
  ASSERT_EQ(0u, KX_FN(KXSoftSM4Cfb)(key.data(), 16, iv.data(), 16, data.data(), 32, 1, out.data(), &len));
  EXPECT_EQ(OpenSSLRun("SM4-CFB", key, iv, data, true, false), out);
  len = 31;
  EXPECT_EQ(kShort, KX_FN(KXSoftSM4Ecb)(key.data(), 16, data.data(), 32, 1, out.data(), &len));
  EXPECT_EQ(32u, len);
  // Thirty-one bytes are not whole SM4 blocks, a CBC IV must be 16 bytes, and OFB refuses
  // direction 3.
  EXPECT_EQ(kBad, KX_FN(KXSoftSM4Ecb)(key.data(), 16, data.data(), 31, 1, out.data(), &len));
  EXPECT_EQ(kBad, KX_FN(KXSoftSM4Cbc)(key.data(), 16, iv.data(), 8, data.data(), 32, 1, out.data(), &len));
  EXPECT_EQ(kBad, KX_FN(KXSoftSM4Ofb)(key.data(), 16, data.data(), 32, 3, out.data(), &len));
}

TEST(KxSym, CardCiphersWithWrittenAndLoadedKeys) {
  Connected c;
  // WithKeyDFs uses ASSERT in a void function, so its failure is passed on here to stop the test.
  ASSERT_NO_FATAL_FAILURE(WithKeyDFs(c));
  auto writeKey = KX_FN(KXWriteKey);
  Bytes k16 = Pattern(16, 11), k32 = Pattern(32, 12);

  // Key writing: the length must fit the type; type 5 is not written.
  struct Bad {
    uint32_t type;
    Bytes* key;
  } bad[] = {{4, &k16}, {5, &k16}, {2, &k32}, {9, &k16}};
  for (const Bad& b : bad) {
    KeyInfo ki{b.type, 0, b.key->data(), uint32_t(b.key->size()), 0};
    EXPECT_EQ(kBad, writeKey(c.h, &ki)) << b.type;
  }
  KeyInfo des{2, 0, k16.data(), 16, 2};
  c.key.card().clearLog();
  ASSERT_EQ(0u, writeKey(c.h, &des));
  // The 16 bytes written land as card key 0x01 on the simulated key.
  EXPECT_EQ(k16, kxtest::KeyOf(c.key, 0x01).value);

  // ECB on the key with the written 3DES key.
  const Bytes data = Pattern(24);
  Bytes out(24), back(24);
  ASSERT_EQ(0u, KX_FN(KXSymEcb)(c.h, 2, 1, data.data(), 24, out.data()));
  // The card's type-2 ECB equals OpenSSL's two-key 3DES under the written key.
  EXPECT_EQ(OpenSSLRun("DES-EDE-ECB", k16, {}, data, true, false), out);
  ASSERT_EQ(0u, KX_FN(KXSymEcb)(c.h, 2, 2, out.data(), 24, back.data()));
  EXPECT_EQ(data, back);
  // Refused: 20 bytes are not whole 8-byte blocks, and type 5 is not accepted for this call.
  EXPECT_EQ(kBad, KX_FN(KXSymEcb)(c.h, 2, 1, data.data(), 20, out.data()));
  EXPECT_EQ(kBad, KX_FN(KXSymEcb)(c.h, 5, 1, data.data(), 16, out.data()));

  // A loaded SM4 key: ECB and CBC on the key against OpenSSL.
  const Bytes iv = Pattern(16, 2), d32 = Pattern(32);
  KeyInfo sm4{5, 0, k16.data(), 16, 0};
  Bytes o32(32);
  // The session call takes the key in the KeyInfo, so the SM4 key works without being written.
  ASSERT_EQ(0u, KX_FN(KXSymSessionEcb)(c.h, &sm4, 1, d32.data(), 32, o32.data()));
  EXPECT_EQ(OpenSSLRun("SM4-ECB", k16, {}, d32, true, false), o32);
  KeyInfo odd{7, 0, k16.data(), 16, 0};
  // An unaccepted key type gives a code other than kBad.
  EXPECT_EQ(0x801000A8u, KX_FN(KXSymSessionEcb)(c.h, &odd, 1, d32.data(), 32, o32.data()));
  uint32_t len = 32;
  ASSERT_EQ(0u, KX_FN(KXSM4CBC)(c.h, k16.data(), 16, iv.data(), 16, d32.data(), 32, 1, o32.data(), &len));
  EXPECT_EQ(OpenSSLRun("SM4-CBC", k16, iv, d32, true, false), o32);
  len = 16;
  // Sixteen bytes of room are too few for 32 bytes of output: kShort, and len is set to 32.
  EXPECT_EQ(kShort, KX_FN(KXSM4CBC)(c.h, k16.data(), 16, iv.data(), 16, d32.data(), 32, 1, o32.data(), &len));
  EXPECT_EQ(32u, len);

  // The calls that reach the key go through the handle check.
  KXCardContext fake{};
  len = 32;
  EXPECT_EQ(kBad, KX_FN(KXSM4CBC)(&fake, k16.data(), 16, iv.data(), 16, d32.data(), 32, 1, o32.data(), &len));
  EXPECT_EQ(kBad, KX_FN(KXSM4DivECB)(&fake, 1, 1, nullptr, 0, d32.data(), 32, o32.data(), &len));
  EXPECT_EQ(kBad, KX_FN(KXSM4DivCBC)(&fake, 1, 1, nullptr, 0, iv.data(), 16, d32.data(), 32, o32.data(), &len));
  EXPECT_EQ(kBad, KX_FN(KXSM4DivMac)(&fake, 1, d32.data(), 16, nullptr, 0, d32.data(), 16, o32.data(), &len));

  Bytes rnd(16, 0);
  ASSERT_EQ(0u, KX_FN(KXGenRandom)(c.h, 16, rnd.data()));
  // Sixteen zero bytes from a working generator are vanishingly unlikely, so equality means
  // nothing was written.
  EXPECT_NE(Bytes(16, 0), rnd);
}

TEST(KxPad, DigestInfoOfEachHash) {
  Connected c;
  auto padding = KX_FN(KXHashPadding);
  struct Case {
    uint32_t id, len;
    int nid;
  } cases[] = {{1, 20, NID_sha1}, {2, 32, NID_sha256}, {3, 16, NID_md2}, {4, 16, NID_md5}};
  for (const Case& k : cases) {
    const Bytes digest = Pattern(k.len);
    const std::string der = kxtest::ReadWithLengthRules(
        [&](uint8_t* b, uint32_t* l) { return padding(c.h, k.id, digest.data(), k.len, b, l); });
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(der.size()));
    ASSERT_NE(nullptr, sig) << k.id;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* os = nullptr;
    X509_SIG_get0(sig, &alg, &os);
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    EXPECT_EQ(k.nid, OBJ_obj2nid(obj));
    // The algorithm parameters are an explicit ASN.1 NULL.
    EXPECT_EQ(V_ASN1_NULL, ptype);
    EXPECT_EQ(digest, Bytes(os->data, os->data + os->length));
    // Parsing consumed every byte, so the output has no trailing data.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(der.data()) + der.size(), p);
    X509_SIG_free(sig);
    uint32_t len = 64;
    uint8_t out[64];
    EXPECT_EQ(kBad, padding(c.h, k.id, digest.data(), k.len + 1, out, &len));  // exactly the digest
  }
  const Bytes pair = Pattern(36);
  // Id 5 takes 36 bytes and returns them unchanged, with no DigestInfo around them.
  EXPECT_EQ(std::string(pair.begin(), pair.end()), kxtest::ReadWithLengthRules([&](uint8_t* b, uint32_t* l) {
              return padding(c.h, 5, pair.data(), 36, b, l);
            }));
  uint32_t len = 64;
  uint8_t out[64];
  // Id 6 is refused.
  EXPECT_EQ(kBad, padding(c.h, 6, pair.data(), 32, out, &len));
}

TEST(KxPad, RsaPaddingAddAndCheck) {
  auto pad = KX_FN(KXRSAPad);
  const Bytes data = Pattern(35);
  Bytes block(128);
  uint32_t len = 128;
  // Signature padding: 00 01 FF ... 00 data, and back.
  ASSERT_EQ(0u, pad(3, 1, 128, data.data(), 35, block.data(), &len));
  EXPECT_EQ(128u, len);
  EXPECT_EQ((Bytes{0x00, 0x01, 0xFF}), Bytes(block.begin(), block.begin() + 3));
  Bytes back(128);
  len = 128;
  ASSERT_EQ(0u, pad(2, 1, 128, block.data(), 128, back.data(), &len));
  EXPECT_EQ(data, Bytes(back.begin(), back.begin() + len));
  // Encryption padding, and the checks after a decryption.
  len = 128;
  // Type 1 adds encryption padding, and type 4 removes it. For type 4, mode 1 checks PKCS#1, 2
  // checks SSLv23, 3 returns the block untouched and 4 checks OAEP.
  ASSERT_EQ(0u, pad(1, 1, 128, data.data(), 35, block.data(), &len));
  EXPECT_EQ((Bytes{0x00, 0x02}), Bytes(block.begin(), block.begin() + 2));
  for (uint32_t mode : {1u, 2u}) {
    len = 128;
    ASSERT_EQ(0u, pad(4, mode, 128, block.data(), 128, back.data(), &len)) << mode;
    EXPECT_EQ(data, Bytes(back.begin(), back.begin() + len));
  }
  // SSLv23: eight 03 before the separator mean a rolled-back peer.
  Bytes rolled = block;
  // The zero separator sits just before the data: 128 - 35 - 1 = 92. Bytes 84 to 91 become 03.
  const size_t sep = 128 - 35 - 1;
  std::fill(rolled.begin() + sep - 8, rolled.begin() + sep, 0x03);
  len = 128;
  EXPECT_EQ(0x88000020u, pad(4, 2, 128, rolled.data(), 128, back.data(), &len));
  len = 128;
  // Under plain PKCS#1 the 03 bytes are ordinary nonzero fill, so the block is accepted.
  EXPECT_EQ(0u, pad(4, 1, 128, rolled.data(), 128, back.data(), &len));
  // OAEP without label, as OpenSSL makes it.
  Bytes oaep(128);
  ASSERT_EQ(1, RSA_padding_add_PKCS1_OAEP(oaep.data(), 128, data.data(), 35, nullptr, 0));
  len = 128;
  ASSERT_EQ(0u, pad(4, 4, 128, oaep.data(), 128, back.data(), &len));
  EXPECT_EQ(data, Bytes(back.begin(), back.begin() + len));
  // Broken padding, bad combinations and lengths.
  Bytes broken = block;
  // The block type byte 02 becomes 05.
  broken[1] = 0x05;
  len = 128;
  EXPECT_EQ(0x88000020u, pad(4, 1, 128, broken.data(), 128, back.data(), &len));
  len = 128;
  // Of 128 bytes, 118 leave fewer than the 11 that encryption padding needs.
  EXPECT_EQ(0x88000020u, pad(1, 1, 128, Pattern(118).data(), 118, back.data(), &len));
  len = 128;
  EXPECT_EQ(0u, pad(4, 3, 128, block.data(), 128, back.data(), &len));
  EXPECT_EQ(block, back);
  struct Case {
    uint32_t type, mode, inLen, room, rc, len;
  } cases[] = {{1, 2, 35, 128, kBad, 128}, {5, 1, 35, 128, kBad, 128}, {3, 1, 0, 128, kBad, 128},
               {3, 1, 129, 128, kBad, 128}, {3, 1, 35, 127, kShort, 128}};
  const Bytes big = Pattern(129);
  for (const Case& k : cases) {
    len = k.room;
    EXPECT_EQ(k.rc, pad(k.type, k.mode, 128, big.data(), k.inLen, back.data(), &len)) << k.type << k.mode;
    EXPECT_EQ(k.len, len);
  }
  len = 0;
  // A null output only asks, writing the 128-byte block size.
  EXPECT_EQ(0u, pad(3, 1, 128, data.data(), 35, nullptr, &len));
  EXPECT_EQ(128u, len);
}

}  // namespace

namespace {

// SM1 and SSF33 are stand-ins on the simulated key: only round trips,
// framing and lengths are checked, never cipher values.
TEST(KxSym, CardAlgorithmsRoundTripThroughTheStreamingInterface) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(WithKeyDFs(c));
  Bytes k16 = Pattern(16, 21), k32 = Pattern(32, 22);
  // Type 3 with 16 bytes and type 4 with 32 are the key lengths that id 146 and id 145 take at
  // init.
  KeyInfo ssf33{3, 0, k16.data(), 16, 0}, sm1{4, 0, k32.data(), 32, 0};
  ASSERT_EQ(0u, KX_FN(KXWriteKey)(c.h, &ssf33));
  ASSERT_EQ(0u, KX_FN(KXWriteKey)(c.h, &sm1));
  struct Case {
    uint32_t alg, mode;
    const Bytes* key;
  } cases[] = {{145, 2, &k32}, {145, 1, &k32}, {146, 1, &k16}};
  const Bytes iv = Pattern(16, 3);
  for (const Case& k : cases) {
    for (size_t len : {5u, 16u, 40u}) {
      SCOPED_TRACE("id " + std::to_string(k.alg) + " mode " + std::to_string(k.mode) + ", " + std::to_string(len));
      const Bytes data = Pattern(len);
      Bytes ct, pt;
      // Encryption is fed in pieces of 7 and decryption in whole 16-byte blocks.
      ASSERT_EQ(0u, SymRun(c.h, k.alg, k.mode, *k.key, iv, 1, data, 7, &ct));
      EXPECT_EQ((len / 16 + 1) * 16, ct.size());  // a whole fill block when the data fill theirs
      ASSERT_EQ(0u, SymRun(c.h, k.alg, k.mode, *k.key, iv, 2, ct, 16, &pt));
      ASSERT_EQ(ct.size(), pt.size());  // decryption gives the blocks whole
      EXPECT_EQ(data, Bytes(pt.begin(), pt.begin() + len));
      const uint8_t fill = uint8_t(16 - len % 16);
      // The fill bytes stay after the data: for 5 bytes, eleven 0x0B; for 16, sixteen 0x10; for
      // 40, eight 0x08.
      EXPECT_EQ(Bytes(fill, fill), Bytes(pt.begin() + len, pt.end()));
    }
  }
}

}  // namespace
