// PINs, the unblock over the random-number connection, device
// authentication, format and the PIN window, over the software key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Midvale.h"
#include "midvale_fixture.h"
#include "oracle.h"
#include "skf.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrConnectDev = 0x2F000002;
constexpr uint32_t kErrDevAuth = 0x2F000006;
constexpr uint32_t kErrDeleteApp = 0x2F000012;
constexpr uint32_t kErrVerifyPin = 0x2F000030;
constexpr uint32_t kErrPinCancelled = 0x2F000033;
constexpr uint32_t kErrChangePin = 0x2F000035;
constexpr uint32_t kErrDigest = 0x2F00006A;
constexpr uint32_t kErrNoDialogLibrary = 0x2F000082;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr char kDevKey[] = "1234567812345678";  // what MidEnv gives every key

// The unblock code for a challenge: SM4-ECB under the device key of the
// challenge followed by 80 00 ... 00, in hex.
std::string unblockCode(const unsigned char challenge[8]) {
  oracle::Bytes block(16, 0);
  std::memcpy(block.data(), challenge, 8);
  block[8] = 0x80;
  oracle::Bytes key(kDevKey, kDevKey + 16);
  oracle::Bytes c = oracle::sm4(EVP_sm4_ecb(), true, key, {}, block, false);
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : c) hex += {digits[b >> 4], digits[b & 15]};
  return hex;
}

std::string appList(const char* device) {
  char out[256] = {};
  uint32_t len = sizeof out;
  if (ZVCtrl_GetKeyInfo(device, 2, out, &len) != 0) return "?";
  return std::string(out, len);
}

class Pins : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);  // binds the software key
  }
};

TEST_F(Pins, VerifyAndChange) {
  uint32_t retry = 99;
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("123456", &retry), 0u);
  EXPECT_EQ(ZVCtrl_VerificationPin("123456", 0), 0u);
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "123456", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("000000", &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "000000", &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 4u);
  EXPECT_EQ(ZVCtrl_VerifyPinByName("NOSUCH", "123456", &retry), kErrConnectDev);

  EXPECT_EQ(ZVCtrl_ChangePinByName("K1", "000000", "654321", &retry), kErrChangePin);
  EXPECT_EQ(retry, 3u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(ZVCtrl_ChangePinByName("K1", "123456", "654321", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("123456", &retry), kErrVerifyPin);
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("654321", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ZVChangeUserPin("654321", "123456"), 0u);
  EXPECT_EQ(ZVCtrl_ZVChangeUserPin("654321", "123456"), kErrChangePin);
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "123456", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ClearSecureState(), 0u);
  EXPECT_EQ(ZVCtrl_ClearCachePin(), 0u);
}

// Logging out: ZVCtrl_ClearSecureState ends the login of the first key's
// first application; ZVCtrl_ClearAllSecureState that of every application of
// every present key, also on a key type whose library is bound but not in use
// now, and goes on past one it cannot reach.
TEST_F(Pins, LogoutOfTheFirstApplicationOrOfEveryOne) {
  struct Place {
    const char* device;
    const char* app;
  };
  const Place k1App1{"K1", "APP1"}, k1App2{"K1", "APP2"}, k3App1{"K3", "APP1"}, t2App1{"T2", "APP1"};
  int made = 0;
  auto keyPair = [&made](const Place& p, const char* pin) {
    char pub[ZVCTRL_PUBLIC_KEY_TEXT_SIZE] = {};
    std::string con = "LOGIN" + std::to_string(++made);
    return ZVCtrl_GenSigKeyPairAndExportPubKey(p.device, p.app, con.c_str(), 7, pin, pub);
  };
  // Without a PIN a key pair is made only where the application is logged in.
  auto loggedIn = [&](const Place& p) { return keyPair(p, "") == 0; };
  auto logIn = [&](const Place& p) { ASSERT_EQ(keyPair(p, "123456"), 0u) << p.device << "/" << p.app; };

  ASSERT_EQ(ZVCtrl_CreateApplication("APP2", "12345678", "123456"), 0u);  // on K1, the only key
  // A key of the other type logs in while its library is the one in use.
  g_env->plug("K1", false);
  addKey("T2", 2);
  logIn(t2App1);
  ASSERT_TRUE(g_env->plug("K1", true));  // listed before T2: its type is used now
  addKey("K3");
  const Place type1[] = {k1App1, k1App2, k3App1};
  for (const Place& p : type1) logIn(p);

  char first[ZVCTRL_DEVICE_NAME_SIZE] = {};
  ASSERT_EQ(ZVCtrl_GetDeviceName(0, first), 0u);
  EXPECT_EQ(ZVCtrl_ClearSecureState(), 0u);
  for (const Place& p : type1)
    EXPECT_EQ(loggedIn(p), std::string(p.device) != first || std::string(p.app) != "APP1") << p.device << "/" << p.app;

  for (const Place& p : type1) logIn(p);
  setFault("SKF_OpenApplication:1:0x0A000001");  // the first application cannot be opened
  EXPECT_EQ(ZVCtrl_ClearAllSecureState(), 0x2F000011u);
  setFault(nullptr);
  for (const Place& p : type1)
    EXPECT_EQ(loggedIn(p), std::string(p.device) == first && std::string(p.app) == "APP1") << p.device << "/" << p.app;
  EXPECT_EQ(ZVCtrl_ClearAllSecureState(), 0u);
  for (const Place& p : type1) EXPECT_FALSE(loggedIn(p)) << p.device << "/" << p.app;
  // With the type-1 keys gone, T2's library is in use again: logged out too.
  g_env->plug("K1", false);
  g_env->plug("K3", false);
  EXPECT_FALSE(loggedIn(t2App1));
  EXPECT_EQ(ZVCtrl_ClearAllSecureState(), 0u);
}

TEST_F(Pins, LockedPinIsUnblockedOverTheRandomConnection) {
  // Every attempt up to the lock and one after it: the key's answer and the
  // tries it has left.
  const struct {
    const char* pin;
    uint32_t triesLeft;
    ULONG keyCode;
  } attempts[] = {
      {"000000", 5, SAR_PIN_INCORRECT}, {"000000", 4, SAR_PIN_INCORRECT}, {"000000", 3, SAR_PIN_INCORRECT},
      {"000000", 2, SAR_PIN_INCORRECT}, {"000000", 1, SAR_PIN_INCORRECT}, {"000000", 0, SAR_PIN_INCORRECT},
      {"123456", 0, SAR_PIN_LOCKED},  // locked: the right PIN fails too
  };
  uint32_t retry = 99;
  int n = 0;
  for (const auto& a : attempts) {
    ++n;
    retry = 99;
    EXPECT_EQ(ZVCtrl_ZVVerifyUserPin(a.pin, &retry), kErrVerifyPin) << "attempt " << n;
    EXPECT_EQ(retry, a.triesLeft) << "attempt " << n;
    EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(a.keyCode)) << "attempt " << n;
  }

  unsigned char challenge[8] = {};
  ASSERT_EQ(ZVCtrl_GenRandom(challenge, sizeof challenge), 0u);
  std::string code = unblockCode(challenge);
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin(code.c_str(), &retry), 0u);
  EXPECT_EQ(retry, 6u);
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("123456", &retry), 0u);

  // The challenge belonged to that connection: the code does not serve twice.
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin(code.c_str(), &retry), kErrDigest);
  // A new challenge with a wrong code, and a random request left unused.
  ASSERT_EQ(ZVCtrl_GenRandom(challenge, sizeof challenge), 0u);
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin("00000000000000000000000000000000", &retry), kErrDigest);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_FAIL));
  ASSERT_EQ(ZVCtrl_GenRandom(challenge, sizeof challenge), 0u);
  ASSERT_EQ(ZVCtrl_GenRandom(challenge, sizeof challenge), 0u);  // replaces (and closes) the last one
  EXPECT_EQ(openHandles(), 1u);
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin(unblockCode(challenge).c_str(), &retry), 0u);
}

TEST_F(Pins, DeviceAuthentication) {
  EXPECT_EQ(ZVCtrl_DevAuth(kDevKey), 0u);
  EXPECT_EQ(ZVCtrl_DevAuth("8765432187654321"), static_cast<uint32_t>(SAR_FAIL));  // the key's own code
  EXPECT_EQ(ZVCtrl_DevAuth("12345678123456789"), kErrInvalidInput);  // longer than the key field
  EXPECT_EQ(ZVCtrl_DevAuth(nullptr), kErrInvalidInput);
  setFault("SKF_GenRandom:1:0x0A000012");
  EXPECT_EQ(ZVCtrl_DevAuth(kDevKey), 0x2F000005u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), 0x0A000012u);
}

TEST_F(Pins, FormatReplacesEveryApplication) {
  ASSERT_EQ(ZVCtrl_CreateApplication("A2", "12345678", "123456"), 0u);
  ASSERT_EQ(ZVCtrl_CreateApplication("A3", "12345678", "123456"), 0u);
  ASSERT_EQ(appList("K1"), std::string("APP1\0A2\0A3\0\0", 12));
  g_env->setStoreSettings({"app_needs_dev_auth=1"});  // as a real key: only after device authentication
  // Without it the key names the missing device authentication, not a PIN.
  EXPECT_EQ(ZVCtrl_CreateApplication("A4", "12345678", "123456"), 0x2F000010u);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_DEVNOAUTH));

  // A wrong device-authentication key setting changes nothing.
  g_env->setMidSettings({"dev_auth_key=8765432187654321"});
  EXPECT_EQ(ZVCtrl_FormatDevice("K1", nullptr, "NEW", nullptr, "87654321", "112233", 0), kErrDevAuth);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_FAIL));
  EXPECT_EQ(appList("K1"), std::string("APP1\0A2\0A3\0\0", 12));

  // A deletion that fails stops the format before anything is created.
  g_env->setMidSettings({});
  setFault("SKF_DeleteApplication:2:0x0A000001");
  EXPECT_EQ(ZVCtrl_FormatDevice("K1", nullptr, "NEW", nullptr, "87654321", "112233", 0), kErrDeleteApp);
  EXPECT_EQ(ZVCtrl_GetLastErrMsg(nullptr), static_cast<uint32_t>(SAR_FAIL));
  EXPECT_EQ(appList("K1"), std::string("A2\0A3\0\0", 7));
  setFault(nullptr);

  // The secret setting is only taken from an owner-only file of our own:
  // from any other the default key is used and the format goes through.
  const struct {
    unsigned mode;
    int owner;
  } untrusted[] = {{0644, -1}, {0640, -1}, {0604, -1}, {0600, ::geteuid() == 0 ? 65534 : -2}};
  for (const auto& u : untrusted) {
    if (u.owner == -2) continue;  // another user's file needs root
    g_env->setMidSettings({"dev_auth_key=8765432187654321"}, u.mode, u.owner);
    EXPECT_EQ(ZVCtrl_FormatDevice("K1", nullptr, "NEW", nullptr, "87654321", "112233", 0), 0u)
        << std::oct << u.mode << " owner " << std::dec << u.owner;
  }
  g_env->setMidSettings({});
  EXPECT_EQ(appList("K1"), std::string("NEW\0\0", 5));
  uint32_t retry = 0;
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "000000", &retry), kErrVerifyPin);
  EXPECT_EQ(retry, 14u);  // 15 tries
  EXPECT_EQ(ZVCtrl_VerifyPinByName("K1", "112233", &retry), 0u);
  EXPECT_EQ(ZVCtrl_FormatDevice("NOSUCH", nullptr, "NEW", nullptr, "87654321", "112233", 0), 0x2F000001u);
  g_env->setStoreSettings({"app_needs_dev_auth=0"});
}

TEST_F(Pins, SecretsNeverReachTheLog) {
  g_env->setLogging(true);
  uint32_t retry = 0;
  EXPECT_EQ(ZVCtrl_ChangePinByName("K1", "123456", "Pin4Log77", &retry), 0u);
  EXPECT_EQ(ZVCtrl_ZVVerifyUserPin("Wrong4Log66", &retry), 0x2F000030u);
  EXPECT_EQ(ZVCtrl_DevAuth("Key4Log-55555555"), static_cast<uint32_t>(SAR_FAIL));
  g_env->setMidSettings({"dev_auth_key=Set4Log-44444444"});
  EXPECT_EQ(ZVCtrl_FormatDevice("K1", nullptr, "NEW", nullptr, "Adm4Log33", "Usr4Log22", 0), kErrDevAuth);
  g_env->setMidSettings({});
  EXPECT_EQ(ZVCtrl_FormatDevice("K1", nullptr, "NEW", nullptr, "Adm4Log33", "Usr4Log22", 0), 0u);
  unsigned char challenge[8];
  ASSERT_EQ(ZVCtrl_GenRandom(challenge, sizeof challenge), 0u);
  std::string code = unblockCode(challenge);
  EXPECT_EQ(ZVCtrl_RemoteUnblockPin(code.c_str(), &retry), 0u);
  g_env->setLogging(false);
  std::string log = g_env->readLog();
  EXPECT_NE(log.find("ZVSecMiddlewarePubFunc_FormatDevice"), std::string::npos);
  for (const std::string& secret : {std::string("Pin4Log77"), std::string("Wrong4Log66"), std::string("Key4Log"),
                                    std::string("Set4Log"),
                                    std::string("Adm4Log33"), std::string("Usr4Log22"), code})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(PinWindow, DialogLibraryFromTheMiddlewaresFolder) {
  char pin[32];
  // Only a file name in the middleware's folder is loaded.
  for (const char* lib : {"libnone.so", "../bin/libdialex_stub.so", ""}) {
    g_env->setMidSettings({std::string("dialog_library=") + lib});
    EXPECT_EQ(ZVCtrl_ZVGetUserPin(pin), kErrNoDialogLibrary) << lib;
  }
  g_env->setMidSettings({"dialog_library=libdialex_stub.so"});
  ::unsetenv("DIALEX_STUB_PIN");
  std::strcpy(pin, "x");
  EXPECT_EQ(ZVCtrl_ZVGetUserPin(pin), kErrPinCancelled);
  ::setenv("DIALEX_STUB_PIN", "246810", 1);
  EXPECT_EQ(ZVCtrl_ZVGetUserPin(pin), 0u);
  EXPECT_STREQ(pin, "246810");
  ::unsetenv("DIALEX_STUB_PIN");
  g_env->setMidSettings({});
  EXPECT_EQ(ZVCtrl_ZVGetUserPin(pin), kErrPinCancelled);  // bound once, kept
}

}  // namespace
