// Keys with a display over the simulated key: the text in pieces, the
// confirmed signature (the test plays the user pressing the key's button),
// the account-and-amount record, and the glyph download from a glyph file
// made here. OpenSSL checks every signature against the exported public key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CorvantGlyph.h"
#include "kx_formatted.h"
#include "simcard/display.h"
#include "zvplat/codepage.h"

namespace {

using kxtest::Formatted;
using Bytes = std::vector<uint8_t>;
using simcard::UserAnswer;

constexpr uint32_t kBad = 87, kShort = 8, kStatus = 0x88000044, kWait = 0xE0020019, kRefused = 0xE002001A;
const std::string kShow = "804E", kFetch = "80C67F30";

Bytes Pat(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + seed);
  return v;
}

Bytes Sha1(const Bytes& m) {
  Bytes d(20);
  EVP_Digest(m.data(), m.size(), d.data(), nullptr, EVP_sha1(), nullptr);
  return d;
}

Bytes Gbk(const char* utf8) {
  const std::string s = zvplat::utf8ToGbk(utf8);
  return Bytes(s.begin(), s.end());
}

void Append(Bytes* v, const Bytes& more) { v->insert(v->end(), more.begin(), more.end()); }

// A formatted key, logged in, with container "R" holding an RSA signature
// pair of bits.
struct DisplayKey : Formatted {
  explicit DisplayKey(uint32_t bits = 1024) {
    login();
    EXPECT_EQ(0u, X(KXCreateContainer)(h, "R"));
    EXPECT_EQ(0u, X(KXGenRSAEx)(h, "R", 2, bits));
    key.card().clearLog();
  }
  void plan(UserAnswer a, uint32_t pollsFirst) {
    key.card().update([&](simcard::CardState& st) { simcard::PlanUserAnswer(st, a, pollsFirst); });
  }
  Bytes shown() { return simcard::LoadDisplay(key.card().snapshot()).text; }
  // The display commands sent since the log was cleared.
  std::vector<Bytes> shows() {
    std::vector<Bytes> out;
    for (const auto& e : key.card().apduLog())
      if (e.command.size() > 2 && e.command[0] == 0x80 && e.command[1] == 0x4E) out.push_back(e.command);
    return out;
  }
  // Commands sent since the log was cleared that begin with prefix (hex).
  size_t sent(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : kxtest::Commands(key)) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // The signature verifies as RSA with SHA-1 over digest under the exported
  // signature public key.
  bool verifies(const Bytes& sig, const Bytes& digest) {
    uint32_t len = 0;
    EXPECT_EQ(0u, X(KXExportRSAPubKey)(h, "R", 2, nullptr, &len));
    Bytes der(len);
    EXPECT_EQ(0u, X(KXExportRSAPubKey)(h, "R", 2, der.data(), &len));
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
    EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr) : nullptr;
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    return ok;
  }
};

// A text to confirm: a SHA-1 digest (what the key signs), then words.
Bytes Confirmable(const char* words) {
  Bytes t = Sha1(Bytes(words, words + std::strlen(words)));
  Append(&t, Bytes(words, words + std::strlen(words)));
  return t;
}

TEST(KxDisplay, TextGoesToTheDisplayInPiecesOf224) {
  struct Case {
    uint32_t len;
    std::vector<std::pair<uint8_t, uint32_t>> pieces;  // P1, length
  } cases[] = {
      {1, {{0x01, 1}}},
      {224, {{0x01, 224}}},
      {225, {{0x03, 224}, {0x00, 1}}},
      {448, {{0x03, 224}, {0x00, 224}}},
      {673, {{0x03, 224}, {0x02, 224}, {0x02, 224}, {0x00, 1}}},
  };
  DisplayKey k;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes text = Pat(c.len, static_cast<uint8_t>(c.len));
    k.key.card().clearLog();
    ASSERT_EQ(0u, X(TQ_ShowData)(k.h, text.data(), c.len));
    const auto log = k.key.card().apduLog();
    ASSERT_EQ(c.pieces.size(), log.size());
    size_t at = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& [p1, len] = c.pieces[i];
      Bytes want = {0x80, 0x4E, p1, 0x00, static_cast<uint8_t>(len)};
      want.insert(want.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + len));
      EXPECT_EQ(want, log[i].command) << "piece " << i;
      at += len;
    }
    EXPECT_EQ(text, k.shown());
  }

  // A piece the key refuses ends the text there.
  k.key.card().update([](simcard::CardState& st) {
    simcard::Fault f;
    f.cla = 0x80, f.ins = 0x4E, f.skip = 1, f.sw = 0x6A80;
    st.faults.push_back(f);
  });
  k.key.card().clearLog();
  const Bytes text = Pat(673, 1);
  EXPECT_EQ(kStatus, X(TQ_ShowData)(k.h, text.data(), 673));
  EXPECT_EQ(2u, k.sent(kShow));
  // The transport's failure comes back as it is.
  kxtest::api().SimFailNext("DMTransmit", 0x10000020);
  EXPECT_EQ(0x10000020u, X(TQ_ShowData)(k.h, text.data(), 673));
  EXPECT_EQ(kBad, X(TQ_ShowData)(k.h, nullptr, 5));
  EXPECT_EQ(kBad, X(TQ_ShowData)(k.h, text.data(), 0));
  EXPECT_EQ(kBad, X(TQ_ShowData)(nullptr, text.data(), 5));
}

TEST(KxDisplay, SignatureComesOnceTheUserConfirms) {
  DisplayKey k;
  uint8_t sig[512];
  // The length rules come before any word with the key.
  uint32_t len = 100;
  EXPECT_EQ(kShort, X(TQ_GetSignature)(k.h, "R", sig, &len));
  EXPECT_EQ(128u, len);
  len = 0;
  EXPECT_EQ(0u, X(TQ_GetSignature)(k.h, "R", nullptr, &len));
  EXPECT_EQ(128u, len);
  EXPECT_TRUE(kxtest::Commands(k.key).empty());
  len = sizeof sig;
  EXPECT_EQ(0x88000068u, X(TQ_GetSignature)(k.h, "none", sig, &len));
  EXPECT_EQ(kBad, X(TQ_GetSignature)(k.h, std::string(65, 'R').c_str(), sig, &len));

  const Bytes text = Confirmable("Pay 10.00 to 6222 0202");
  ASSERT_EQ(0u, X(TQ_ShowData)(k.h, text.data(), static_cast<uint32_t>(text.size())));
  k.plan(UserAnswer::Confirm, 3);
  k.key.card().clearLog();
  const auto t0 = std::chrono::steady_clock::now();
  len = sizeof sig;
  ASSERT_EQ(0u, X(TQ_GetSignature)(k.h, "R", sig, &len));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(4u, k.sent(kFetch));
  ASSERT_EQ(128u, len);
  EXPECT_TRUE(k.verifies(Bytes(sig, sig + len), Bytes(text.begin(), text.begin() + 20)));
  // The text was used up: the key has nothing left to sign.
  EXPECT_EQ(kStatus, X(TQ_GetSignature)(k.h, "R", sig, &len));

  ASSERT_EQ(0u, X(TQ_ShowData)(k.h, text.data(), static_cast<uint32_t>(text.size())));
  k.plan(UserAnswer::Refuse, 0);
  EXPECT_EQ(kRefused, X(TQ_GetSignature)(k.h, "R", sig, &len));

  // Other answers of the key, by status word.
  const std::pair<uint16_t, uint32_t> answers[] = {{0x6982, 0x88000043}, {0x6A80, kStatus}, {0x6101, kStatus}};
  for (const auto& [sw, rc] : answers) {
    kxtest::RefuseNext(k, 0x80, 0xC6, sw);
    len = sizeof sig;
    EXPECT_EQ(rc, X(TQ_GetSignature)(k.h, "R", sig, &len)) << std::hex << sw;
  }
}

TEST(KxDisplay, LongerSignatureIsRefusedBeforeTheKeyIsAsked) {
  DisplayKey k(2048);
  const Bytes text = Confirmable("Pay 99.00");
  ASSERT_EQ(0u, X(TQ_ShowData)(k.h, text.data(), static_cast<uint32_t>(text.size())));
  k.plan(UserAnswer::Confirm, 0);
  k.key.card().clearLog();
  Bytes sig(300, 0xEE);
  uint32_t len = 128;
  EXPECT_EQ(kShort, X(TQ_GetSignature)(k.h, "R", sig.data(), &len));
  EXPECT_EQ(256u, len);
  EXPECT_EQ(0u, k.sent(kFetch));
  EXPECT_EQ(Bytes(300, 0xEE), sig);
  len = 300;
  ASSERT_EQ(0u, X(TQ_GetSignature)(k.h, "R", sig.data(), &len));
  ASSERT_EQ(256u, len);
  EXPECT_TRUE(k.verifies(Bytes(sig.begin(), sig.begin() + 256), Bytes(text.begin(), text.begin() + 20)));
}

TEST(KxDisplay, AccountAndAmountRecordIsShownAndSigned) {
  DisplayKey k;
  const std::string account = "6222020200112233", amount = "1,280.00";
  // What the key is to show: SHA-1 of "账号:" account, the inverted serial,
  // "金额:" amount; then the record.
  Bytes hashed = Gbk("账号:");
  Append(&hashed, Bytes(account.begin(), account.end()));
  for (uint8_t b : k.key.serial) hashed.push_back(static_cast<uint8_t>(~b));
  Append(&hashed, Gbk("金额:"));
  Append(&hashed, Bytes(amount.begin(), amount.end()));
  Bytes want = Sha1(hashed);
  Append(&want, {0x00, 0x04});
  Append(&want, Gbk("账号"));
  Append(&want, {0x01, static_cast<uint8_t>(account.size() + 1), ':'});
  Append(&want, Bytes(account.begin(), account.end()));
  Append(&want, {0x02, 0x00, 0x00, 0x04});
  Append(&want, Gbk("金额"));
  Append(&want, {0x01, static_cast<uint8_t>(amount.size() + 1), ':'});
  Append(&want, Bytes(amount.begin(), amount.end()));
  ASSERT_EQ(account.size() + amount.size() + 40, want.size());

  auto signLcd = [&](const std::string& acc, const std::string& amt, uint8_t* sig, uint32_t* len) {
    return X(KXRSASignLCD)(k.h, "R", acc.c_str(), static_cast<uint32_t>(acc.size()),
                           reinterpret_cast<const uint8_t*>(amt.data()), static_cast<uint32_t>(amt.size()), sig, len);
  };
  uint8_t sig[256];
  uint32_t len = 0;
  // Asking for the length shows nothing.
  EXPECT_EQ(0u, signLcd(account, amount, nullptr, &len));
  EXPECT_EQ(128u, len);
  EXPECT_EQ(0u, k.sent(kShow));

  k.plan(UserAnswer::Confirm, 2);
  len = sizeof sig;
  ASSERT_EQ(0u, signLcd(account, amount, sig, &len));
  Bytes show = {0x80, 0x4E, 0x00, 0x00, static_cast<uint8_t>(want.size())};
  Append(&show, want);
  EXPECT_EQ(std::vector<Bytes>{show}, k.shows());
  EXPECT_EQ(3u, k.sent(kFetch));
  ASSERT_EQ(128u, len);
  EXPECT_TRUE(k.verifies(Bytes(sig, sig + len), Bytes(want.begin(), want.begin() + 20)));

  // Digest and record must fit one display command (255 bytes): the key
  // never signs a text it was not given.
  k.key.card().clearLog();
  EXPECT_EQ(kBad, signLcd(std::string(200, '1'), std::string(16, '2'), sig, &len));
  EXPECT_TRUE(kxtest::Commands(k.key).empty());
  kxtest::RefuseNext(k, 0x80, 0x4E, 0x6A80);
  EXPECT_EQ(kStatus, signLcd(account, amount, sig, &len));
  EXPECT_EQ(0u, k.sent(kFetch));
  k.key.card().clearLog();
  len = sizeof sig;
  ASSERT_EQ(0u, signLcd(std::string(200, '1'), std::string(15, '2'), sig, &len));
  ASSERT_EQ(1u, k.shows().size());
  EXPECT_EQ(5u + 255, k.shows()[0].size());
}

TEST(KxDisplay, RsaSignWithoutDataTakesTheConfirmedSignature) {
  DisplayKey k;
  const Bytes text = Confirmable("Transfer 5");
  ASSERT_EQ(0u, X(TQ_ShowData)(k.h, text.data(), static_cast<uint32_t>(text.size())));
  k.plan(UserAnswer::Confirm, 1);
  k.key.card().clearLog();
  const uint8_t none = 0;
  uint8_t sig[256];
  uint32_t len = sizeof sig;
  // The caller repeats; the signature key signs whatever key kind is named.
  EXPECT_EQ(kWait, X(KXRSASign)(k.h, "R", 1, 1, &none, 0, sig, &len));
  ASSERT_EQ(0u, X(KXRSASign)(k.h, "R", 1, 1, &none, 0, sig, &len));
  ASSERT_EQ(128u, len);
  EXPECT_TRUE(k.verifies(Bytes(sig, sig + len), Bytes(text.begin(), text.begin() + 20)));
  EXPECT_EQ(0u, k.sent(kShow));
}

TEST(KxDisplay, SignBdShowsTheDataAndWaitsForTheUser) {
  DisplayKey k;
  const Bytes data = Confirmable("Order 77");
  // The key's user PIN is not the built-in one: nothing is shown.
  EXPECT_NE(0u, X(KXRSASignBD)(k.h, "R", data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(0u, k.sent(kShow));
  uint32_t retry = 0;
  ASSERT_EQ(0u, kxtest::api().KXChangeUserPin(k.h, "123456", "583920", &retry));

  k.plan(UserAnswer::Confirm, 2);
  k.key.card().clearLog();
  ASSERT_EQ(0u, X(KXRSASignBD)(k.h, "R", data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(3u, k.sent(kFetch));
  EXPECT_EQ(3u, k.sent(kShow + "0100"));
  EXPECT_TRUE(k.shown().empty());

  k.plan(UserAnswer::Refuse, 0);
  EXPECT_EQ(kRefused, X(KXRSASignBD)(k.h, "R", data.data(), static_cast<uint32_t>(data.size())));
  // More than one display command carries is refused unshown.
  k.key.card().clearLog();
  const Bytes big = Pat(256, 3);
  EXPECT_EQ(kBad, X(KXRSASignBD)(k.h, "R", big.data(), 256));
  EXPECT_EQ(0u, k.sent(kShow));
  EXPECT_EQ(0u, k.sent(kFetch));
}

// The glyph file of the tests: every byte tells its offset.
uint8_t GlyphByte(uint64_t at) { return static_cast<uint8_t>(at * 7 + (at >> 8) * 3 + 1); }
const uint64_t kGlyphFileLen = kx::WideGlyphAt(0x9FA5) + 32;

std::string GlyphFile(uint64_t len) {
  const std::string path = kxtest::api().dir + "/KGF.dll";
  static bool named = false;
  if (!named) {
    std::ofstream(kxtest::api().dir + "/corvant.conf", std::ios::app) << "glyph_file=" << path << "\n";
    named = true;
  }
  std::string bytes(len, '\0');
  for (uint64_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(GlyphByte(i));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

Bytes GlyphAt(uint64_t at, size_t len) {
  Bytes g(len);
  for (size_t i = 0; i < len; ++i) g[i] = GlyphByte(at + i);
  return g;
}

TEST(KxDisplay, GlyphOffsetsFollowTheFileLayout) {
  const struct {
    uint16_t u;
    uint64_t at;
  } wide[] = {{0x3400, 48 * 32},           {0x4DB5, (0x4DB5 - 0x33D0) * 32}, {0x4E00, (0x4E00 - 0x341A) * 32},
              {0x9FA5, (0x9FA5 - 0x341A) * 32}, {0x33FF, 0}, {0x4DB6, 0}, {0x9FA6, 0}, {0x3002, 0}};
  for (const auto& c : wide) EXPECT_EQ(c.at, kx::WideGlyphAt(c.u)) << std::hex << c.u;
  EXPECT_EQ(kx::WideGlyphAt(0x4DB5) + 32, kx::WideGlyphAt(0x4E00));
  EXPECT_EQ(0u, kx::NarrowGlyphAt(0x20));
  EXPECT_EQ(94u * 16, kx::NarrowGlyphAt(0x7E));
  EXPECT_EQ(0u, kx::NarrowGlyphAt(0x7F));
}

TEST(KxDisplay, CharactersGoToTheirSlotsWithTheirGlyphs) {
  Formatted f;
  GlyphFile(kGlyphFileLen);
  f.key.card().clearLog();
  // One GBK character and "A": offsets 0 and 34.
  Bytes text = Gbk("中");
  text.push_back('A');
  ASSERT_EQ(0u, X(KXWriteCharacter)(f.h, text.data(), 2, 1));
  Bytes first = {0x52, 0x40, 0x00, 0x00, 0x22, text[0], text[1]};
  Append(&first, GlyphAt(kx::WideGlyphAt(0x4E2D), 32));
  Bytes second = {0x52, 0x40, 0x00, 0x22, 0x22, 0x41, 0x00};
  Append(&second, GlyphAt(('A' - 0x20) * 16, 16));
  Append(&second, Bytes(16, 0));
  EXPECT_EQ((std::vector<Bytes>{first, second}), [&] {
    std::vector<Bytes> v;
    for (const auto& e : f.key.card().apduLog()) v.push_back(e.command);
    return v;
  }());

  // Each kind of character in one download; the key's character memory holds
  // the records at their offsets.
  const Bytes colon = GlyphAt((':' - 0x20) * 16, 16);
  Bytes fullColon(32, 0);
  std::copy(colon.begin(), colon.begin() + 8, fullColon.begin());
  std::copy(colon.begin() + 8, colon.end(), fullColon.begin() + 16);
  const struct {
    const char* utf8;
    Bytes glyph;
  } wide[] = {{"一", GlyphAt(kx::WideGlyphAt(0x4E00), 32)},
              {"龥", GlyphAt(kx::WideGlyphAt(0x9FA5), 32)},
              {"：", fullColon},
              {"。", GlyphAt(0, 32)}};
  Bytes all, want;
  for (const auto& c : wide) {
    const Bytes code = Gbk(c.utf8);
    ASSERT_EQ(2u, code.size()) << c.utf8;
    Append(&all, code);
    Append(&want, code);
    Append(&want, c.glyph);
  }
  for (uint8_t c : {uint8_t{'~'}, uint8_t{0x7F}}) {
    all.push_back(c);
    Append(&want, {c, 0x00});
    Append(&want, GlyphAt(kx::NarrowGlyphAt(c), 16));
    Append(&want, Bytes(16, 0));
  }
  ASSERT_EQ(0u, X(KXWriteCharacter)(f.h, all.data(), 8, 2));
  EXPECT_EQ(want, simcard::LoadDisplay(f.key.card().snapshot()).characters);
}

TEST(KxDisplay, CharacterDownloadFailuresAreReported) {
  Formatted f;
  const Bytes text = {0xD2, 0xBB, 'A', 'B'};  // "一AB"
  EXPECT_EQ(kBad, X(KXWriteCharacter)(f.h, text.data(), 1, 2));
  EXPECT_EQ(kBad, X(KXWriteCharacter)(f.h, nullptr, 2, 0));
  EXPECT_EQ(kBad, X(KXWriteCharacter)(f.h, text.data(), 2, 1928));

  // A glyph file too short for the wide glyph: that character is not sent,
  // the others are, and the first failure is returned.
  GlyphFile(kx::WideGlyphAt(0x4E00));
  f.key.card().clearLog();
  EXPECT_EQ(13u, X(KXWriteCharacter)(f.h, text.data(), 2, 2));
  EXPECT_EQ((std::vector<std::string>{"5240002222", "5240004422"}), [&] {
    std::vector<std::string> v;
    for (const std::string& c : kxtest::Commands(f.key)) v.push_back(c.substr(0, 10));
    return v;
  }());
  // The key refuses the first record: the second is still sent.
  GlyphFile(kGlyphFileLen);
  kxtest::RefuseNext(f, 0x52, 0x40, 0x6A84);
  f.key.card().clearLog();
  EXPECT_EQ(kStatus, X(KXWriteCharacter)(f.h, text.data(), 2, 2));
  EXPECT_EQ(3u, f.key.card().apduLog().size());

  // No glyph file (or not a regular one): nothing is sent.
  const std::string path = kxtest::api().dir + "/KGF.dll";
  std::remove(path.c_str());
  f.key.card().clearLog();
  EXPECT_EQ(2u, X(KXWriteCharacter)(f.h, text.data(), 2, 2));
  std::filesystem::create_directory(path);
  EXPECT_EQ(2u, X(KXWriteCharacter)(f.h, text.data(), 2, 2));
  std::filesystem::remove(path);
  EXPECT_TRUE(f.key.card().apduLog().empty());
}

}  // namespace
