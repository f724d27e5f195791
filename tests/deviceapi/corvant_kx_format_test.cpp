// Format, erase, label, device information, DSN and product code of the
// device API over the simulated key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <sstream>

#include "kx_fixture.h"
#include "simcard/info.h"
#include "zvtest/des3.h"

namespace {

using kxtest::api;
using kxtest::KeyOf;
using kxtest::NewKey;
using kxtest::SimKey;

// Return code that the API gives in this file for a rejected argument, such as a null pointer or a
// length or limit out of range; it is compared only as a number.
constexpr uint32_t kBad = 87;

// Every file below the MF (ids, type, access word, size) and every key (id
// and header), one per line in a stable order.
std::string Listing(SimKey& k) {
  // Both the file walk and the key lines read this one snapshot, so the listing describes a single
  // state of the card even if the card changes later.
  const simcard::CardState st = k.card().snapshot();
  std::ostringstream out;
  char line[96];
  // The walker is held in a std::function so the lambda can call itself for each child; it writes
  // into the shared line buffer and stream by reference.
  std::function<void(const simcard::FileNode&, const std::string&)> walk = [&](const simcard::FileNode& n,
                                                                               const std::string& at) {
    // The root is walked with an empty prefix and is named MF; each other node appends its
    // two-byte fid as four hex digits, so fid 0x6F00 under the root gives "MF/6F00".
    const std::string path = at.empty() ? "MF" : at + "/" + kxtest::Hex({uint8_t(n.fid >> 8), uint8_t(n.fid)});
    // A DF line carries only its access word; an EF line adds type and data size. snprintf cuts
    // any line longer than the 96-byte buffer.
    if (n.isDF())
      std::snprintf(line, sizeof line, "%s DF %04X\n", path.c_str(), n.access);
    else
      std::snprintf(line, sizeof line, "%s EF type %u access %04X size %zu\n", path.c_str(), n.type, n.access,
                    n.data.size());
    out << line;
    // Children are gathered only when n is a DF, so an EF never gets nested lines even if some
    // file names it as parent.
    std::vector<const simcard::FileNode*> kids;
    for (const auto& f : st.files)
      if (f.parent == n.id && n.isDF()) kids.push_back(&f);
    // Sorting by fid makes the output independent of the order files sit in the snapshot, which is
    // what lets it be compared with a fixed string.
    std::sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->fid < b->fid; });
    for (auto* c : kids) walk(*c, path);
  };
  // Only nodes whose parent is 0 start a walk; kGolden expects exactly one such root.
  for (const auto& f : st.files)
    if (f.parent == 0) walk(f, "");
  // Keys follow the files in the iteration order of the loaded key collection: one line each with
  // the id, the header bytes and the value length.
  for (const auto& [id, key] : simcard::LoadKeys(st).keys)
    out << "key " << kxtest::Hex({id}) << " " << kxtest::Hex({key.head.begin(), key.head.end()}) << " len "
        << key.value.size() << "\n";
  return out.str();
}

// The full expected listing after a format with access word 0x0F0F and the default label and PINs.
// Any change to a created file, size, access word or key header breaks BuildsTheFileTreeAndKeys.
// In every key line the header begins with the key's own id.
const char kGolden[] =
    "MF DF 0F0F\n"
    "MF/1E01 EF type 0 access 0F1F size 16\n"
    "MF/6F00 DF 0F0F\n"
    "MF/6F00/6F03 EF type 9 access 0F0F size 2560\n"
    "MF/6F00/8F00 EF type 0 access 0F0F size 260\n"
    "MF/6F01 EF type 9 access 1F3F size 2560\n"
    "MF/6F02 EF type 0 access 0F3F size 96\n"
    "MF/6F03 EF type 0 access 0F1F size 34\n"
    "MF/6F04 DF 0F0F\n"
    "MF/6F04/7F02 EF type 0 access 0F0F size 40\n"
    "MF/6F08 EF type 0 access 0F1F size 64\n"
    "MF/6F10 DF 0F0F\n"
    "MF/6F10/6F03 EF type 9 access 0F0F size 8448\n"
    "MF/6F11 DF 0F0F\n"
    "MF/6F12 DF 0F0F\n"
    "MF/6F13 EF type 0 access 0F0F size 300\n"
    "MF/7F00 DF 0F0F\n"
    "key 00 000300010F0F len 16\n"
    "key 2A 2A8A01330F3F len 6\n"
    "key 3D 3D8A01330FF0 len 6\n"
    "key 6D 6D8A03550F3F len 6\n"
    "key 6E 6E8A03550F3F len 6\n"
    "key E3 E31166FF0F66 len 16\n";

// Each test gets a fresh simulated key that is connected and formatted in the constructor and
// disconnected in the destructor. EXPECT rather than ASSERT is used because a constructor cannot
// return early from a test.
struct Formatted {
  SimKey key;
  KXCardContext* h = nullptr;
  explicit Formatted(const char* label = "VORSAN KEY", uint32_t right = 0x0F0F) : key(NewKey()) {
    EXPECT_EQ(0u, api().KXConnectDev(key.name.c_str(), &h));
    EXPECT_EQ(0u, format(label, right));
  }
  // Field order of kxFormatInfo is label, SO PIN and its retry limit, then user PIN and its retry
  // limit. The tests below confirm this order: key 0x6D gets "12345678" and key 0x2A gets
  // "123456", and the limit file holds 3 for the user and 5 for the SO.
  uint32_t format(const char* label = "VORSAN KEY", uint32_t right = 0x0F0F) {
    const kxFormatInfo info{label, "12345678", 5, "123456", 3};
    return api().KXFormatEx2(h, &info, right);
  }
  ~Formatted() { api().KXDisconnectDev(h); }
  // Returns an empty vector when nothing exists at the path.
  std::vector<uint8_t> file(const std::vector<uint16_t>& path) {
    auto f = kxtest::File(key, path);
    return f ? f->data : std::vector<uint8_t>{};
  }
};

TEST(KxFormat, BuildsTheFileTreeAndKeys) {
  Formatted f;
  // Compares the whole tree and key set at once against kGolden.
  EXPECT_EQ(kGolden, Listing(f.key));
  const auto markers = f.file({0x6F02});
  EXPECT_EQ("5053435A01000000", kxtest::Hex({markers.begin(), markers.begin() + 8}));  // "PSCZ", 1
  const auto limits = f.file({0x6F08});
  // Byte 2 of EF 6F08 holds the user PIN limit (3) and byte 3 holds the SO PIN limit (5), as
  // passed in format().
  EXPECT_EQ(3, limits[2]);
  EXPECT_EQ(5, limits[3]);
  const auto dir = f.file({0x6F04, 0x7F02});
  // The first eight bytes of 6F04/7F02 start as four zero bytes followed by four 0xFF bytes.
  EXPECT_EQ("00000000FFFFFFFF", kxtest::Hex({dir.begin(), dir.begin() + 8}));
  const auto index = f.file({0x6F13});
  // Every byte of the index file 6F13 is 0xFF right after a format.
  EXPECT_TRUE(std::all_of(index.begin(), index.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(kxtest::PinValue("123456"), KeyOf(f.key, 0x2A).value);
  EXPECT_EQ(kxtest::PinValue("12345678"), KeyOf(f.key, 0x6D).value);
  // Key 0x6E takes a fixed PIN text that does not come from the format info.
  EXPECT_EQ(kxtest::PinValue("VorsanKeyResetC"), KeyOf(f.key, 0x6E).value);
  EXPECT_TRUE(f.key.card().snapshot().mfActive);

  // The formatted key works: connect, PINs, the default device-authentication key.
  KXCardContext* h = nullptr;
  // A second handle is opened on the same key while f.h stays connected.
  ASSERT_EQ(0u, api().KXConnectDev(f.key.name.c_str(), &h));
  // flags starts at 9 so that the check below proves the call really wrote 0.
  uint32_t retry = 0, flags = 9;
  EXPECT_EQ(0u, api().KXVerifyUserPin(h, "123456", &retry));
  EXPECT_EQ(0u, api().KXVerifySOPin(h, "12345678", &retry));
  // The default device-authentication key is the 16 characters "1234567812345678", the same value
  // the erase test expects in key 0xE3.
  EXPECT_EQ(0u, api().KXDevAuth(h, reinterpret_cast<const uint8_t*>("1234567812345678"), 16));
  EXPECT_EQ(0u, api().KXGetChangePINFlage(h, &flags));
  EXPECT_EQ(0u, flags);
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
}

// Bad parameters: each bad kxFormatInfo below, as well as the bad Ex3 key arguments, must be
// refused before any APDU is built.
TEST(KxFormat, BadParametersSendNothing) {
  SimKey k = NewKey();
  KXCardContext* h = nullptr;
  ASSERT_EQ(0u, api().KXConnectDev(k.name.c_str(), &h));
  const std::string label33(33, 'L'), pin65(65, '1');
  struct Case {
    const char* what;
    kxFormatInfo info;
  } cases[] = {
      {"label of 33 characters", {label33.c_str(), "12345678", 5, "123456", 3}},
      {"empty label", {"", "12345678", 5, "123456", 3}},
      {"SO PIN of 65 characters", {"L", pin65.c_str(), 5, "123456", 3}},
      {"no user PIN", {"L", "12345678", 5, nullptr, 3}},
      {"SO limit 0 (a blocked PIN)", {"L", "12345678", 0, "123456", 3}},
      {"user limit 0", {"L", "12345678", 5, "123456", 0}},
      {"limit 16", {"L", "12345678", 16, "123456", 3}},
  };
  // The log is cleared after connecting, so only the format calls are judged by the empty-log
  // check.
  k.card().clearLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // KXFormat and KXFormatEx2 must both refuse every case: a label of 33 characters or none, an
    // SO PIN of 65 characters, a null user PIN, and a limit of 0 or 16.
    EXPECT_EQ(kBad, api().KXFormat(h, &c.info));
    EXPECT_EQ(kBad, api().KXFormatEx2(h, &c.info, 0x0F0F));
  }
  EXPECT_EQ(kBad, api().KXFormat(h, nullptr));
  const kxFormatInfo good{"L", "12345678", 5, "123456", 3};
  const uint8_t key[40] = {};
  // KXFormatEx3 refuses an authentication key of 33 bytes, and also a null key with a nonzero
  // length.
  EXPECT_EQ(kBad, api().KXFormatEx3(h, &good, 0x0F0F, key, 33));
  EXPECT_EQ(kBad, api().KXFormatEx3(h, &good, 0x0F0F, nullptr, 16));
  EXPECT_TRUE(k.card().apduLog().empty());
  EXPECT_EQ(0u, api().KXDisconnectDev(h));
}

// The cases show the MF taking the given word each time. DF 6F04 gets 0x0F0F only when the word is
// 0x0F0F; it gets 0x1F0F for both of the other words.
TEST(KxFormat, AccessWordOfTheMFAndTheContainerDF) {
  struct Case {
    uint32_t right, mf, containers;
  } cases[] = {{0x1F0F, 0x1F0F, 0x1F0F}, {0x0F0F, 0x0F0F, 0x0F0F}, {0x0F1F, 0x0F1F, 0x1F0F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    Formatted f("L", c.right);
    EXPECT_EQ(c.mf, kxtest::File(f.key, {})->access);
    EXPECT_EQ(c.containers, kxtest::File(f.key, {0x6F04})->access);
  }
  // The last object formats again with 0x0F0F before the test ends.
  Formatted reset("L", 0x0F0F);  // the access word stays for the process's later formats
}

// The device key the format installs for product code p and the random text.
std::vector<uint8_t> DeviceKey(uint32_t p, const std::string& randomHex) {
  // The buffer takes 8 hex digits of p plus the 24 fixed digits, which is 32 characters, plus the
  // terminating NUL, so 33 bytes.
  char m[33];
  std::snprintf(m, sizeof m, "%08x%s", p, "5653434B4559444956455253");
  std::vector<uint8_t> key;
  // The 32 hex digits are parsed in pairs into a 16-byte 3DES key; for p = 1 it begins 00 00 00
  // 01.
  for (size_t i = 0; i < 32; i += 2) key.push_back(static_cast<uint8_t>(std::stoul(std::string(m + i, 2), nullptr, 16)));
  // The last 8 characters of the random text are used as raw character bytes, not parsed as hex.
  // Their bitwise complements are appended to give a 16-byte block.
  std::vector<uint8_t> d(randomHex.end() - 8, randomHex.end());
  for (size_t i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(~d[i]));
  // That 16-byte block is encrypted with 3DES in ECB mode under the derived key.
  return zvtest::Des3Ecb(key, d);
}

TEST(KxFormat, DeviceKeyIsDiversifiedFromTheProductCode) {
  for (uint32_t code : {0u, 0x12345678u, 0xFFFFFFF1u}) {
    SCOPED_TRACE(code);
    SimKey k = NewKey();
    KXCardContext* h = nullptr;
    ASSERT_EQ(0u, api().KXConnectDev(k.name.c_str(), &h));
    // For code 0 no product code is written, so the format has to fall back to the value of 1.
    if (code) {
      ASSERT_EQ(0u, api().KXWritePCODE(h, code));
    }
    const kxFormatInfo info{"L", "12345678", 5, "123456", 3};
    ASSERT_EQ(0u, api().KXFormat(h, &info));
    // The random text is read from EF 1E01, which holds 16 bytes after a format.
    const auto r = kxtest::File(k, {0x1E01})->data;
    // Both 0 and any code above 0xFFFFFFF0 make the format use 1. So 0xFFFFFFF1 gives 1, while
    // 0x12345678 is kept as it is.
    const uint32_t used = code == 0 || code > 0xFFFFFFF0 ? 1 : code;
    EXPECT_EQ(DeviceKey(used, std::string(r.begin(), r.end())), KeyOf(k, 0x00).value);
    EXPECT_EQ(0u, api().KXDisconnectDev(h));
  }
}

TEST(KxFormat, EraseKeepsTheMarkerFileForTheNextFormat) {
  Formatted f;
  // The internal entry points are looked up by name so the test can put an extra EF 1FFF (access
  // 0x1F3F, 2 bytes) under the MF, outside the normal format.
  auto createEF = api().sym<uint32_t (*)(void*, uint32_t, uint32_t, uint32_t, uint32_t)>("MRC_CreateEF");
  auto selMF = api().sym<uint32_t (*)(void*)>("MRC_SelMF");
  // The MF must be selected first so that the EF is created directly under it.
  ASSERT_EQ(0u, selMF(f.h->hDev));
  ASSERT_EQ(0u, createEF(f.h->hDev, 0x1FFF, 0, 0x1F3F, 2));
  ASSERT_EQ(0u, api().KXErase(f.h));
  // After erase the card holds no files at all. Even so, the next format brings EF 1FFF back with
  // its 2 bytes.
  EXPECT_TRUE(f.key.card().snapshot().files.empty());
  // A key without MF still connects.
  KXCardContext* g = nullptr;
  ASSERT_EQ(0u, api().KXConnectDev(f.key.name.c_str(), &g));
  EXPECT_EQ(0u, api().KXDisconnectDev(g));
  // The 19 characters plus the NUL give 20 bytes. Only the first 16 of them end up as key 0xE3.
  const uint8_t auth[20] = "ABCDEFGHIJKLMNOPQRS";
  const kxFormatInfo info{"L", "12345678", 5, "123456", 3};
  // f.h is still used after the erase and the extra connect and disconnect.
  ASSERT_EQ(0u, api().KXFormatEx3(f.h, &info, 0x0F0F, auth, 20));
  const auto marker = kxtest::File(f.key, {0x1FFF});
  ASSERT_TRUE(marker);
  EXPECT_EQ(2u, marker->data.size());
  EXPECT_EQ(std::vector<uint8_t>(auth, auth + 16), KeyOf(f.key, 0xE3).value);
  EXPECT_EQ(0u, api().KXDevAuth(f.h, auth, 16));
  ASSERT_EQ(0u, api().KXErase(f.h));
  // A null key with length 0 reinstalls the 16-character default key.
  ASSERT_EQ(0u, api().KXFormatEx3(f.h, &info, 0x0F0F, nullptr, 0));  // back to the default key
  EXPECT_EQ(std::vector<uint8_t>({'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'}),
            KeyOf(f.key, 0xE3).value);
}

TEST(KxInfo, LabelRoundTripAndLimits) {
  Formatted f("FIRST");
  // Adapts KXReadLabel to the (buffer, length) shape that ReadWithLengthRules calls.
  auto label = [&](uint8_t* b, uint32_t* n) { return api().KXReadLabel(f.h, reinterpret_cast<char*>(b), n); };
  EXPECT_EQ("FIRST", kxtest::ReadWithLengthRules(label));
  char buf[40] = {};
  uint32_t len = 0, retry = 0;
  EXPECT_EQ(0x88000043u, api().KXWriteLabel(f.h, "A second label"));  // the user PIN first
  ASSERT_EQ(0u, api().KXVerifyUserPin(f.h, "123456", &retry));
  ASSERT_EQ(0u, api().KXWriteLabel(f.h, "A second label"));
  EXPECT_EQ("A second label", kxtest::ReadWithLengthRules(label));
  const std::string label33(33, 'x');
  // An over-long or empty label gives 0x88000042, not kBad; only a null pointer gives kBad.
  EXPECT_EQ(0x88000042u, api().KXWriteLabel(f.h, label33.c_str()));
  EXPECT_EQ(0x88000042u, api().KXWriteLabel(f.h, ""));
  EXPECT_EQ(kBad, api().KXWriteLabel(f.h, nullptr));
  EXPECT_EQ(kBad, api().KXReadLabel(f.h, buf, nullptr));
  // A stored length past the file's 32 label bytes is cut there.
  f.key.card().update([](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x6F03 && n.data.size() == 34) n.data[1] = 200;
  });
  len = sizeof buf;
  ASSERT_EQ(0u, api().KXReadLabel(f.h, buf, &len));
  // A stored length of 200 is read back as 32.
  EXPECT_EQ(32u, len);
}

TEST(KxInfo, DeviceInformationSerialAndSizes) {
  Formatted f;
  uint8_t serial[8] = {};
  ASSERT_EQ(0u, api().KXGetSerial(f.h, serial));
  EXPECT_EQ(0, std::memcmp(serial, f.key.serial.data(), 8));
  uint32_t total = 0, freeSize = 0;
  ASSERT_EQ(0u, api().KXGetTotalSize(f.h, &total));
  ASSERT_EQ(0u, api().KXGetFreeSize(f.h, &freeSize));
  // Total size is 64 KiB, and free size must be smaller once the format has used space.
  EXPECT_EQ(64u * 1024u, total);
  EXPECT_LT(freeSize, total);
  // symFirst is changed directly in the card's info state: 0x1F has bit 0x04 set and 0x03 does
  // not.
  for (uint8_t alg : {uint8_t{0x1F}, uint8_t{0x03}}) {
    SCOPED_TRACE(static_cast<int>(alg));
    f.key.card().update([&](simcard::CardState& st) {
      simcard::InfoState in = simcard::LoadInfo(st);
      in.symFirst = alg;
      simcard::SaveInfo(st, in);
    });
    KXDEVINFO info;
    std::memset(&info, 0, sizeof info);
    // Preset to 77 so the check can tell whether the call wrote the field at all.
    info.dwSymAlg = 77;
    ASSERT_EQ(0u, api().KXGetDeviceInfo(f.h, &info));
    // With 0x1F the field becomes 4; with 0x03 it keeps the preset 77.
    EXPECT_EQ(alg & 0x04 ? 4u : 77u, info.dwSymAlg);  // 48 among the key's algorithms
    EXPECT_EQ(0x565Au, info.dwVendorId);
    EXPECT_EQ(total, info.dwTotalSize);
    EXPECT_EQ(0, std::memcmp(info.szChipSerial, f.key.serial.data(), 8));
  }
  EXPECT_EQ(kBad, api().KXGetSerial(f.h, nullptr));
  EXPECT_EQ(kBad, api().KXGetDeviceInfo(f.h, nullptr));
}

TEST(KxInfo, SafeStateResetAndAMissingTransportEntry) {
  Formatted f;
  struct Case {
    uint16_t card;
    uint32_t given;
  } cases[] = {{1, 1}, {3, 2}, {15, 3}, {7, 99}};  // other values leave the output as it was
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    f.key.card().update([&](simcard::CardState& st) { st.safeState = c.card; });
    uint32_t state = 99;
    EXPECT_EQ(0u, api().KXGetDevSafeState(f.h, &state));
    EXPECT_EQ(c.given, state);
  }
  // A reset takes back the rights a PIN gave.
  uint32_t retry = 0;
  ASSERT_EQ(0u, api().KXVerifyUserPin(f.h, "123456", &retry));
  EXPECT_EQ(0u, api().KXWriteLabel(f.h, "before"));
  // After KXReset, writing the label fails again with the code for a missing user PIN, even on the
  // same handle.
  EXPECT_EQ(0u, api().KXReset(f.h));
  EXPECT_EQ(0x88000043u, api().KXWriteLabel(f.h, "after"));
  // The stand-in transport has no change callbacks: the entry it lacks answers 0xE0020007.
  int32_t handle = 0;
  EXPECT_EQ(0xE0020007u, api().KXSetDevChgEvent(f.key.name.c_str(), nullptr, nullptr, nullptr, &handle));
}

TEST(KxInfo, DsnAndProductCodeRoundTrips) {
  Formatted f;
  const uint8_t dsn[] = "DSN-000123";
  // Only 10 bytes are written; the string's NUL is left out.
  ASSERT_EQ(0u, api().KXWriteDSN(f.h, dsn, 10));
  EXPECT_EQ("DSN-000123", kxtest::ReadWithLengthRules([&](uint8_t* b, uint32_t* n) { return api().KXReadDSN(f.h, b, n); }));
  uint8_t buf[64] = {};
  const uint8_t big[31] = {};
  // 31 bytes and 0 bytes are both refused, so the valid DSN length lies between 1 and 30.
  EXPECT_EQ(kBad, api().KXWriteDSN(f.h, big, 31));
  EXPECT_EQ(kBad, api().KXWriteDSN(f.h, big, 0));
  EXPECT_EQ(kBad, api().KXReadDSN(f.h, buf, nullptr));

  uint32_t code = 0;
  ASSERT_EQ(0u, api().KXWritePCODE(f.h, 0x00C0FFEE));
  ASSERT_EQ(0u, api().KXReadPCODE(f.h, &code));
  EXPECT_EQ(0x00C0FFEEu, code);
  // KXWritePCODEEx with a second argument of 1 replaces the stored code, just as KXWritePCODE
  // does.
  ASSERT_EQ(0u, api().KXWritePCODEEx(f.h, 0x0BADF00D, 1));
  ASSERT_EQ(0u, api().KXReadPCODE(f.h, &code));
  EXPECT_EQ(0x0BADF00Du, code);
  EXPECT_EQ(kBad, api().KXReadPCODE(f.h, nullptr));
}

}  // namespace
