// PINs of the device API over the simulated key: the PIN value, VERIFY in
// each mode, retry counters and limits, CHANGE, the change-PIN flags, device
// authentication and the PIN cache shared by the processes of the user.
#include <errno.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include <cstring>

#include "kx_fixture.h"
#include "zvtest/child.h"

namespace {

using kxtest::api;
using kxtest::KeyOf;
using kxtest::NewKey;
using kxtest::Personalise;
using kxtest::SimKey;

// kWrong is returned for a wrong PIN, kBlocked once the retry count runs out, and kSw when device
// authentication fails.
constexpr uint32_t kBad = 87, kWrong = 0x8800003D, kBlocked = 0x8800003E, kSw = 0x88000044;

// The key is personalised in the given VERIFY mode with user PIN "123456" and SO PIN "12345678",
// then connected. The log is cleared so only the test's own commands are recorded.
struct Session {
  SimKey key;
  KXCardContext* h = nullptr;
  explicit Session(uint8_t mode, uint8_t userLimit = 3, uint8_t soLimit = 5) : key(NewKey()) {
    Personalise(key, "123456", "12345678", userLimit, soLimit, mode);
    EXPECT_EQ(0u, api().KXConnectDev(key.name.c_str(), &h));
    key.card().clearLog();
  }
  ~Session() { api().KXDisconnectDev(h); }
  // Header (4 bytes, hex) and length of the last VERIFY or CHANGE the key saw.
  std::pair<std::string, size_t> lastPinCommand() {
    // Hidden log entries keep only their 4-byte header in command, while commandLen holds the full
    // length. The loop keeps the last entry whose instruction is 0x20 or 0x5E.
    std::pair<std::string, size_t> out;
    for (const auto& e : key.card().apduLog())
      if (e.hidden && e.command.size() == 4 && (e.command[1] == 0x20 || e.command[1] == 0x5E))
        out = {kxtest::Hex(e.command), e.commandLen};
    return out;
  }
};

TEST(KxPin, KnownValueOfAPinText) {
  EXPECT_EQ("394959565788", kxtest::Hex(kxtest::PinValue("123456")));
  // The key holds exactly that value for "123456": the library derives the same.
  Session s(1);
  // Key 0x2A is overwritten with the raw value, a limit of 3 and false as the last argument.
  s.key.card().update([](simcard::CardState& st) {
    simcard::AddPin(st, 0x2A, {0x39, 0x49, 0x59, 0x56, 0x57, 0x88}, 3, false);
  });
  uint32_t retry = 99;
  EXPECT_EQ(0u, api().KXVerifyUserPin(s.h, "123456", &retry));
  EXPECT_EQ(99u, retry);  // written only by a wrong PIN
}

TEST(KxPin, VerifyInEachModeCountsTriesAndLocks) {
  struct Mode {
    uint8_t mode;
    const char* header;
    size_t len;
  } modes[] = {
      {0, "0020002A", 11},  // the key does not know the query (6A86): in clear
      {1, "0020002A", 11}, {2, "8420002A", 13}, {3, "8420002A", 13}, {4, "8420022A", 13},
      {9, "0020002A", 11},  // an unknown mode is handled as mode 1
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(static_cast<int>(m.mode));
    Session s(m.mode);
    uint32_t retry = 0;
    EXPECT_EQ(0u, api().KXVerifyUserPin(s.h, "123456", &retry));
    EXPECT_EQ(std::make_pair(std::string(m.header), m.len), s.lastPinCommand());
    EXPECT_EQ(0u, api().KXVerifySOPin(s.h, "12345678", &retry));
    // The good verify has just reset the user limit of 3, so two wrong PINs leave 2 and then 1
    // tries.
    for (uint32_t left : {2u, 1u}) {
      EXPECT_EQ(kWrong, api().KXVerifyUserPin(s.h, "654321", &retry));
      EXPECT_EQ(left, retry);
    }
    uint32_t count = 0;
    EXPECT_EQ(0u, api().KXGetUserPinRetryNum(s.h, &count));
    EXPECT_EQ(1u, count);
    // The third wrong PIN blocks the PIN, gives kBlocked and reports 0 tries left.
    EXPECT_EQ(kBlocked, api().KXVerifyUserPin(s.h, "654321", &retry));
    EXPECT_EQ(0u, retry);
    retry = 7;
    EXPECT_EQ(kBlocked, api().KXVerifyUserPin(s.h, "123456", &retry));  // blocked (6983)
    EXPECT_EQ(0u, retry);
  }
}

TEST(KxPin, BadPinTextsNeverReachTheKey) {
  Session s(1);
  // 64 characters is the longest PIN text accepted; 65 is refused.
  const std::string longPin(65, '1'), maxPin(64, '1');
  uint32_t retry = 0;
  EXPECT_EQ(kBad, api().KXVerifyUserPin(s.h, longPin.c_str(), &retry));
  EXPECT_EQ(kBad, api().KXVerifyUserPin(s.h, "", &retry));
  EXPECT_EQ(kBad, api().KXVerifyUserPin(s.h, nullptr, &retry));
  EXPECT_EQ(kBad, api().KXVerifySOPin(s.h, "1", nullptr));
  EXPECT_EQ(kBad, api().KXChangeUserPin(s.h, "123456", longPin.c_str(), &retry));
  EXPECT_EQ(kBad, api().KXChangeSOPin(s.h, "", "1", &retry));
  EXPECT_EQ(kBad, api().KXReWriteUserPin(s.h, "12345678", "", &retry));
  // None of the refused calls above sent a command to the card.
  EXPECT_TRUE(s.key.card().apduLog().empty());
  EXPECT_EQ(kWrong, api().KXVerifyUserPin(s.h, maxPin.c_str(), &retry));  // 64 characters are a PIN
  KXCardContext fake{};
  // A context that did not come from a connect is refused.
  EXPECT_EQ(kBad, api().KXVerifyUserPin(&fake, "123456", &retry));
}

TEST(KxPin, ChangeInClearAndUnderTheSessionKeySetsTheFlags) {
  for (uint8_t mode : {uint8_t{1}, uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Session s(mode);
    uint32_t flags = 99, retry = 9;
    // No EF 8F00 yet: made on the way, and reported as bit 0.
    EXPECT_EQ(0u, api().KXGetChangePINFlage(s.h, &flags));
    EXPECT_EQ(1u, flags);
    ASSERT_TRUE(kxtest::File(s.key, {0x6F00, 0x8F00}));
    EXPECT_EQ(0u, api().KXChangeSOPin(s.h, "12345678", "87654321", &retry));
    // In mode 4 the CHANGE header carries P1 0x02, while the clear mode uses 0x01.
    EXPECT_EQ(mode == 4 ? "805E026D" : "805E016D", s.lastPinCommand().first);
    EXPECT_EQ(0u, retry);
    EXPECT_EQ(0u, api().KXGetChangePINFlage(s.h, &flags));
    // Bit 16 is added for the SO PIN change, and bit 0 is still set from the first query.
    EXPECT_EQ(0x10001u, flags);
    EXPECT_EQ(0u, api().KXChangeUserPin(s.h, "123456", "000000", &retry));
    EXPECT_EQ(kxtest::PinValue("000000"), KeyOf(s.key, 0x2A).value);
    EXPECT_EQ(0u, api().KXVerifyUserPin(s.h, "000000", &retry));
    EXPECT_EQ(kWrong, api().KXVerifyUserPin(s.h, "123456", &retry));
    EXPECT_EQ(kWrong, api().KXChangeUserPin(s.h, "123456", "111111", &retry));
    // The good verify reset the count to 3. The wrong verify left 2 and the wrong CHANGE left 1,
    // so VERIFY and CHANGE share one retry counter.
    EXPECT_EQ(1u, retry);
    EXPECT_EQ(0u, api().KXVerifySOPin(s.h, "87654321", &retry));
  }
  // Only the SO PIN changed: bit 16 alone.
  Session s(1);
  uint32_t flags = 0, retry = 0;
  ASSERT_EQ(0u, api().KXGetChangePINFlage(s.h, &flags));
  // Clearing byte 0 of EF 8F00 removes bit 0, so only the SO change flag is left afterwards.
  s.key.card().update([](simcard::CardState& st) {
    for (auto& f : st.files)
      if (f.fid == 0x8F00) f.data[0] = 0;
  });
  EXPECT_EQ(0u, api().KXChangeSOPin(s.h, "12345678", "87654321", &retry));
  EXPECT_EQ(0u, api().KXGetChangePINFlage(s.h, &flags));
  EXPECT_EQ(0x10000u, flags);
}

TEST(KxPin, RetryLimitsAreWrittenIntoKeysAndFile) {
  Session s(2);
  EXPECT_EQ(0u, api().KXChangePINRetryNumEx(s.h, "12345678", 5, 10));
  // Each limit is stored in both nibbles of header byte 3: SO 5 gives 0x55 and user 10 gives 0xAA.
  EXPECT_EQ(0x55, KeyOf(s.key, 0x6D).head[3]);
  EXPECT_EQ(0xAA, KeyOf(s.key, 0x2A).head[3]);
  // Both PINs now have the SO PIN's value.
  EXPECT_EQ(kxtest::PinValue("12345678"), KeyOf(s.key, 0x2A).value);
  const auto ef = kxtest::File(s.key, {0x6F08});
  ASSERT_TRUE(ef);
  // The file takes the same limits, user in byte 2 and SO in byte 3.
  EXPECT_EQ(10, ef->data[2]);
  EXPECT_EQ(5, ef->data[3]);
  uint32_t n = 0;
  EXPECT_EQ(0u, api().KXGetUserPinRetryNumEx(s.h, &n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ(0u, api().KXGetSOPinRetryNumEx(s.h, &n));
  EXPECT_EQ(5u, n);
  // A limit of 0 or 16 on either PIN is refused by both calls.
  for (auto [so, user] : {std::pair<uint32_t, uint32_t>{0, 5}, {5, 0}, {16, 5}, {5, 16}}) {
    EXPECT_EQ(kBad, api().KXChangePINRetryNumEx(s.h, "12345678", so, user));
    EXPECT_EQ(kBad, api().KXChangePINRetryNum(s.h, so, user));
  }
  // A wrong SO PIN changes nothing.
  EXPECT_EQ(kWrong, api().KXChangePINRetryNumEx(s.h, "00000000", 3, 3));
  EXPECT_EQ(0xAA, KeyOf(s.key, 0x2A).head[3]);
  // A limit outside 1-15 in the file is refused when read.
  s.key.card().update([](simcard::CardState& st) {
    for (auto& f : st.files)
      if (f.fid == 0x6F08) f.data[2] = 0;
  });
  EXPECT_EQ(0x8800003Au, api().KXGetUserPinRetryNumEx(s.h, &n));
}

TEST(KxPin, RewriteOfTheUserPinNeedsTheSOPin) {
  // With a user limit of 6 and an SO limit of 5, one wrong SO PIN leaves 4 tries.
  Session s(4, 6, 5);
  uint32_t retry = 0;
  EXPECT_EQ(kWrong, api().KXReWriteUserPin(s.h, "00000000", "222222", &retry));
  EXPECT_EQ(4u, retry);
  EXPECT_EQ(0u, api().KXReWriteUserPin(s.h, "12345678", "222222", &retry));
  EXPECT_EQ(kxtest::PinValue("222222"), KeyOf(s.key, 0x2A).value);
  // A rewrite sets the user PIN's header limit to the session's 6, in both nibbles.
  EXPECT_EQ(0x66, KeyOf(s.key, 0x2A).head[3]);
  EXPECT_EQ(0u, api().KXVerifyUserPin(s.h, "222222", &retry));
}

TEST(KxDeviceAuth, KeyOfSixteenBytesOnly) {
  Session s(1);
  const uint8_t key[17] = "1234567812345678", other[17] = "ABCDEFGHABCDEFGH";
  // Installs device-auth key 0xE3 with value "1234567812345678" directly in the card state.
  s.key.card().update([&](simcard::CardState& st) {
    simcard::KeyState ks = simcard::LoadKeys(st);
    simcard::CardKey k;
    k.head = {0xE3, 0x11, 0x66, 0xFF, 0x0F, 0x66};
    k.value.assign(key, key + 16);
    ks.keys[0xE3] = k;
    simcard::SaveKeys(st, ks);
  });
  // Lengths 0, 15 and 17 are refused by all three calls, and the empty log then shows nothing was
  // sent.
  for (uint32_t len : {0u, 15u, 17u}) {
    EXPECT_EQ(kBad, api().KXDevAuth(s.h, key, len));
    EXPECT_EQ(kBad, api().KXDeviceAuth(s.h, key, len));
    EXPECT_EQ(kBad, api().KXChangeDevAuth(s.h, key, len));
  }
  EXPECT_TRUE(s.key.card().apduLog().empty());
  EXPECT_EQ(kSw, api().KXDevAuth(s.h, other, 16));
  // KXDeviceAuth also creates EF 6F00/8F00 when it succeeds.
  EXPECT_EQ(0u, api().KXDeviceAuth(s.h, key, 16));
  EXPECT_TRUE(kxtest::File(s.key, {0x6F00, 0x8F00}));
  // After the change the new key passes and the old one fails with kSw.
  EXPECT_EQ(0u, api().KXChangeDevAuth(s.h, other, 16));
  EXPECT_EQ(0u, api().KXDevAuth(s.h, other, 16));
  EXPECT_EQ(kSw, api().KXDevAuth(s.h, key, 16));
}

// Removes the cache entry of a serial from the user keyring.
void DropCache(const std::string& serial) {
  // Searches the user keyring for a key of type "user" whose description is the prefix followed by
  // the serial, and invalidates it if one is found.
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", ("VorsanCached" + serial).c_str(), 0);
  if (id > 0) keyctl_invalidate(static_cast<key_serial_t>(id));
}

KXPinCache Record(const std::string& serial, const char* pin) {
  KXPinCache r{};
  // The data fields are filled with 0x11 and 0x22 so a reader can check they came back intact.
  // snprintf truncates and terminates both text fields.
  std::memset(r.byData1, 0x11, sizeof r.byData1);
  std::memset(r.byData2, 0x22, sizeof r.byData2);
  std::snprintf(r.szSerial, sizeof r.szSerial, "%s", serial.c_str());
  std::snprintf(r.szPin, sizeof r.szPin, "%s", pin);
  return r;
}

TEST(KxPinCache, SharedByProcessesOfTheUserAndOwnerOnly) {
  Session s(1);
  const std::string serial = kxtest::Hex({s.key.serial.begin(), s.key.serial.end()});
  // The entry is dropped first so the test starts with no cache entry for this serial.
  DropCache(serial);
  KXPinCache rec = Record(serial, "123456");
  ASSERT_EQ(0u, api().KXWriteCachedPin(&rec));
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", ("VorsanCached" + serial).c_str(), 0);
  ASSERT_GT(id, 0);
  char* desc = nullptr;
  ASSERT_GT(keyctl_describe_alloc(static_cast<key_serial_t>(id), &desc), 0);
  EXPECT_NE(nullptr, std::strstr(desc, ";3f3f0000;")) << desc;  // possessor and user, nobody else
  free(desc);

  int out[2];
  ASSERT_EQ(0, pipe(out));
  // The cached PIN must be readable from a separate process of the same user, so the read is done
  // in a forked child that reports only through its exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KXPinCache got{};
    std::snprintf(got.szSerial, sizeof got.szSerial, "%s", serial.c_str());
    const uint32_t rc = api().KXReadCachedPin(&got);
    const bool same = rc == 0 && std::strcmp(got.szPin, "123456") == 0 && got.byData1[0] == 0x11 &&
                      got.byData2[127] == 0x22;
    // _exit ends the child without running the test framework's exit handlers or destructors.
    _exit(same ? 0 : 1);
  }
  EXPECT_EQ(0, zvtest::reapChild(pid)) << "another process did not read the cached PIN";
  close(out[0]);
  close(out[1]);

  // Clearing by device name empties only the PIN. Reading then returns 0x88000008 and an empty
  // szPin, while the data fields stay.
  EXPECT_EQ(0u, api().KXClearPin(s.key.name.c_str()));
  KXPinCache got = Record(serial, "");
  EXPECT_EQ(0x88000008u, api().KXReadCachedPin(&got));
  EXPECT_EQ(std::string(), got.szPin);
  EXPECT_EQ(0x11, got.byData1[5]);  // the record stays, without its PIN
  ASSERT_EQ(0u, api().KXWriteCachedPin(&rec));
  // KXClearAllPin has the same effect on the rewritten record.
  EXPECT_EQ(0u, api().KXClearAllPin());
  EXPECT_EQ(0x88000008u, api().KXReadCachedPin(&got));
  DropCache(serial);
  // Once the keyring entry itself is gone, a read gives 0x88000067 instead.
  EXPECT_EQ(0x88000067u, api().KXReadCachedPin(&got));
}

TEST(KxPinCache, OnlyTheSerialOfAConnectedKeyIsWritten) {
  Session s(1);
  const std::string serial = kxtest::Hex({s.key.serial.begin(), s.key.serial.end()});
  struct Case {
    const char* what;
    std::string serial;
    uint32_t rc;
  } cases[] = {
      {"serial of no connected key", "0123456789ABCDEF", 1},
      {"prefix of a connected key's serial", serial.substr(0, 8), kBad},
      {"not hex", serial.substr(0, 15) + "G", kBad},
      {"empty", "", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropCache(c.serial);
    KXPinCache rec = Record(c.serial, "123456");
    EXPECT_EQ(c.rc, api().KXWriteCachedPin(&rec));
    if (!c.serial.empty()) {
      // Nothing was stored for the serial, so reading it back gives the no-entry code.
      EXPECT_EQ(0x88000067u, api().KXReadCachedPin(&rec));
    }
  }
  KXPinCache unterminated = Record(serial, "");
  // A PIN field with no NUL in it is refused by write; a serial field with no NUL is refused by
  // read.
  std::memset(unterminated.szPin, '1', sizeof unterminated.szPin);
  EXPECT_EQ(kBad, api().KXWriteCachedPin(&unterminated));
  std::memset(unterminated.szSerial, 'A', sizeof unterminated.szSerial);
  EXPECT_EQ(kBad, api().KXReadCachedPin(&unterminated));
  EXPECT_EQ(kBad, api().KXWriteCachedPin(nullptr));
  EXPECT_EQ(kBad, api().KXClearPin(nullptr));
  // An unknown device name gives 1 rather than kBad.
  EXPECT_EQ(1u, api().KXClearPin("Sim never connected"));
}

}  // namespace
