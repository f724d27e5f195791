/*
 * Handles the key's PINs and related device steps: verifying and changing the user PIN, clearing
 * the PIN cache and the keys' secure state, the PIN dialog, remote unblock, device authentication
 * and format. Most exports build an SkfSession (library binding, device connection, first
 * application), make one SKF call, and turn a failure into a middleware code with StepFailed.
 * There are two pieces of shared state. The process-wide unblock connection is stored by
 * KeepUnblockConnection and used up by the next RemoteUnblockPin. The PIN cache is filled by
 * VerifyAndCachePin and cleared on a wrong PIN or on request. Format authenticates the device
 * before it deletes any application.
 */
#include "ZVPinFunction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "DialexBinding.h"
#include "MidLog.h"
#include "MidSettings.h"
#include "MidState.h"
#include "ZVSkfSession.h"
#include "zvsecret.h"
#include "zvskf/DemlonSkfInit.h"

using namespace mid;

namespace {

constexpr size_t kDevAuthKeySize = 16;
constexpr size_t kPinWindowSize = 32;
constexpr ULONG kFormatPinTries = 15;
// Room for the application list of a logout of every application: far more
// names than the other operations' lists, which only ever take the first.
constexpr size_t kAllAppsRoom = 4096;

struct UnblockConnection {
  SkfDevHandle dev;
  std::string device;
};
// Lives until the process ends; never destroyed, so that no disconnect runs
// after the SKF libraries are gone.
UnblockConnection& unblockConnection() {
  static auto* c = new UnblockConnection;
  return *c;
}

// Steps 3 to 8 of device authentication on a connected device: random
// challenge, the key's algorithm, the cryptogram and SKF_DevAuth. *authRv
// receives the raw result of SKF_DevAuth when it is reached.
uint32_t devAuthSteps(SkfSession& s, const char* key, ULONG* authRv) {
  if (!key || strnlen(key, kDevAuthKeySize + 1) > kDevAuthKeySize) return kErrInvalidInput;
  // Eight random bytes fill the front of a zeroed 16-byte block, so the cryptogram is of 8 random
  // bytes followed by 8 zero bytes.
  uint8_t block[16] = {};
  ULONG rv = s.skf->SKF_GenRandom(s.dev.get(), block, 8);
  if (rv != 0) return StepFailed(rv, kErrGenRandom);
  DEVINFO info;
  std::memset(&info, 0, sizeof info);
  rv = s.skf->SKF_GetDevInfo(s.dev.get(), &info);
  ULONG alg = info.DevAuthAlgId;
  MLOG(zvlog::D, rv, "SKF_GetDevInfo = [0x%08x]", alg);
  if (rv != 0) return StepFailed(rv, kErrEnumDev);

  uint8_t keyField[kDevAuthKeySize] = {};
  // The key text is zero-padded to 16 bytes; "abc" becomes 3 bytes followed by 13 zeros. The
  // length check above keeps the copy within the field.
  std::memcpy(keyField, key, std::strlen(key));
  SkfObjHandle hKey;
  rv = s.skf->SKF_SetSymmKey(s.dev.get(), keyField, alg, hKey.put(s.skf));
  // The plaintext key is wiped as soon as the SKF library holds it, whether or not SetSymmKey
  // succeeded.
  OPENSSL_cleanse(keyField, sizeof keyField);
  MLOG(zvlog::D, rv, "SKF_SetSymmKey = [ 0x%08x]", rv);
  if (rv != 0) return StepFailed(rv, kErrSetSessionKey);
  BLOCKCIPHERPARAM param;
  std::memset(&param, 0, sizeof param);
  rv = s.skf->SKF_EncryptInit(hKey.get(), param);
  MLOG(zvlog::D, rv, "SKF_EncryptInit = [ 0x%08x]", rv);
  if (rv != 0) return StepFailed(rv, kErrCipherInit);
  uint8_t cryptogram[32] = {};
  ULONG len = sizeof cryptogram;
  rv = s.skf->SKF_Encrypt(hKey.get(), block, 16, cryptogram, &len);
  MLOG(zvlog::D, rv, "SKF_Encrypt = [ 0x%08x]", rv);
  if (rv != 0) return StepFailed(rv, kErrEncrypt);
  // The session key handle is released before SKF_DevAuth, once the cryptogram exists.
  hKey.reset();
  *authRv = s.skf->SKF_DevAuth(s.dev.get(), cryptogram, 16);
  MLOG(zvlog::D, *authRv, "SKF_DevAuth = [ 0x%08x]", *authRv);
  return 0;
}

}  // namespace

uint32_t ZVSecMiddlewarePubFunc_CheckUserPin(CDemlonSkf* skf, HAPPLICATION app, const char* pin, uint32_t* retry) {
  ULONG tries = 0;
  // A null PIN is sent as an empty string. *retry is written only on failure.
  ULONG rv = skf->SKF_VerifyPIN(app, USER_TYPE, pin ? pin : "", &tries);
  MLOG(zvlog::D, rv, "SKF_VerifyPIN rv = 0x%08x", rv);
  if (rv != 0 && retry) {
    // A PIN the key refuses without trying it (empty, too long) leaves the
    // count unreported: the caller gets the count the key keeps, not 0.
    ULONG maxTries = 0, left = 0;
    BOOL isDefault = FALSE;
    // For an incorrect or locked PIN, the count from SKF_VerifyPIN stands. If SKF_GetPINInfo
    // fails, the count from SKF_VerifyPIN is reported unchanged.
    if (rv != SAR_PIN_INCORRECT && rv != SAR_PIN_LOCKED &&
        skf->SKF_GetPINInfo(app, USER_TYPE, &maxTries, &left, &isDefault) == 0)
      tries = left;
    *retry = tries;
  }
  return rv;
}

uint32_t VerifyAndCachePin(SkfSession& s, const char* pin, uint32_t* retry) {
  ULONG rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  if (rv != 0) {
    ClearCachedPin();
    return StepFailed(rv, kErrVerifyPin);
  }
  CachePin(pin);
  return 0;
}

uint32_t LockedWhenNoTries(uint32_t rv, uint32_t retry) {
  // Example: kErrVerifyPin with retry 0 becomes kErrPinLocked; with retry 3 it stays
  // kErrVerifyPin. Any other code passes through.
  return rv == kErrVerifyPin && retry == 0 ? kErrPinLocked : rv;
}

uint32_t ZVSecMiddlewarePubFunc_VerifyPin(const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_VerifyPin");
  SkfSession s;
  // Uses the current binding only, unlike ChangePin, which calls BindSkf.
  uint32_t rv = ZVSecMiddlewarePubFunc_CurrentSkf(&s.skf);
  if (rv == 0) rv = SkfOpenFirstDeviceApp(s, false);
  if (rv != 0) return trace.done(rv);
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  return trace.done(srv != 0 ? StepFailed(srv, kErrVerifyPin) : 0);
}

uint32_t ZVSecMiddlewarePubFunc_VerifyPinByName(const char* device, const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_VerifyPinByName");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenAppByName(device, s);
  if (rv != 0) return trace.done(rv);
  ULONG srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  return trace.done(srv != 0 ? StepFailed(srv, kErrVerifyPin) : 0);
}

namespace {
uint32_t changePin(SkfSession& s, const char* oldPin, const char* newPin, uint32_t* retry) {
  ULONG tries = 0;
  // Null PINs are sent as empty strings. *retry is set only when the change fails.
  ULONG rv = s.skf->SKF_ChangePIN(s.app.get(), USER_TYPE, oldPin ? oldPin : "", newPin ? newPin : "", &tries);
  if (rv == 0) return 0;
  if (retry) *retry = tries;
  return StepFailed(rv, kErrChangePin);
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_ChangePin(const char* oldPin, const char* newPin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ChangePin");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv == 0) rv = SkfOpenFirstDeviceApp(s, true);
  if (rv == 0) rv = changePin(s, oldPin, newPin, retry);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_ChangePinByName(const char* device, const char* oldPin, const char* newPin,
                                                uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ChangePinByName");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenAppByName(device, s);
  if (rv == 0) rv = changePin(s, oldPin, newPin, retry);
  MLOG(zvlog::D, rv, "ChangePinByName Out rv = 0x%08x", rv);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_ClearCachePin() {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ClearCachePin");
  CDemlonSkf* skf = nullptr;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&skf);
  // A failed binding returns before the cache is touched, so the cached PIN stays.
  if (rv != 0) return trace.done(rv);
  ClearCachedPin();
  MLOG(zvlog::D, 0, "ClearCachePin Out");
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_ClearSecureState() {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ClearSecureState");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv == 0) rv = SkfOpenFirstDeviceApp(s, false);
  // SKF_ClearSecureState is an optional entry. A library without it gives 0 with nothing cleared.
  if (rv == 0 && s.skf->entries().SKF_ClearSecureState) {
    rv = s.skf->SKF_ClearSecureState(s.app.get());
    MLOG(zvlog::D, rv, "DemlonSkf->SKF_ClearSecureState rv = 0x%08x", rv);
  }
  MLOG(zvlog::D, rv, "ClearSecureState Out");
  return trace.done(rv);
}

namespace {
// Logs out every application of every present key of one SKF library. Every
// one is tried; the code of the first that could not be reached or cleared.
uint32_t clearEveryApplication(CDemlonSkf* skf) {
  if (!skf->entries().SKF_ClearSecureState) return 0;
  std::vector<std::string> devices;
  ULONG srv = SkfListDevices(skf, devices);
  if (srv != 0) return StepFailed(srv, kErrEnumDev);
  uint32_t first = 0;
  // Records the first nonzero code; later codes are dropped, but the loops go on through every
  // device and application.
  auto keep = [&first](uint32_t rv) {
    if (first == 0) first = rv;
  };
  for (const auto& device : devices) {
    SkfSession s;
    s.skf = skf;
    std::vector<std::string> apps;
    // When the connection fails, apps stays empty, so the inner loop is skipped and only the
    // connection's code is kept.
    uint32_t rv = SkfConnectDevice(s, device.c_str());
    if (rv == 0 && (srv = SkfListApplications(skf, s.dev.get(), apps, kAllAppsRoom)) != 0)
      rv = StepFailed(srv, kErrEnumApp);
    keep(rv);
    for (const auto& app : apps) {
      rv = SkfOpenApp(s, app, kErrOpenApp);
      if (rv == 0) {
        rv = skf->SKF_ClearSecureState(s.app.get());
        MLOG(zvlog::D, rv, "DemlonSkf->SKF_ClearSecureState rv = 0x%08x", rv);
      }
      keep(rv);
    }
  }
  return first;
}
}  // namespace

uint32_t ZVSecMiddlewarePubFunc_ClearAllSecureState() {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_ClearAllSecureState");
  uint32_t first = 0;
  // Libraries are handled in order, and the first library's nonzero code wins. With no bound
  // library, the result is 0.
  for (CDemlonSkf* skf : zvskf::BoundSkfs()) {
    uint32_t rv = clearEveryApplication(skf);
    if (first == 0) first = rv;
  }
  return trace.done(first);
}

uint32_t ZVSecMiddlewarePubFunc_DlgGetPin(char* out) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DlgGetPin");
  if (!InitDialex()) return trace.done(kErrNoDialogLibrary);
  zvsecret::SecretBuffer pin(kPinWindowSize);
  // Lines the log is holding are written out before the modal window opens.
  zvlog::writeHeldLines();
  Dialex().ZV_PopWindow(ZV_VERIFYPIN_WIN, pin.data(), nullptr, 0, 0, 0, 6, nullptr);
  // The size is taken up to the first NUL. An empty entry counts as a cancel.
  pin.setSize(strnlen(pin.data(), kPinWindowSize));
  uint32_t rv = pin.empty() ? kErrPinCancelled : 0;
  // All 32 bytes of the window go to out, not just the PIN. A null out only learns whether a PIN
  // was entered.
  if (rv == 0 && out) std::memcpy(out, pin.data(), kPinWindowSize);
  return trace.done(rv);
}

void KeepUnblockConnection(SkfDevHandle&& dev, const std::string& device) {
  UnblockConnection& c = unblockConnection();
  c.dev = std::move(dev);  // disconnects the previous one
  // The name is cut to 511 characters. A longer device name then never matches in
  // RemoteUnblockPin, which makes a new connection instead.
  c.device = device.substr(0, 511);
}

uint32_t ZVSecMiddlewarePubFunc_RemoteUnblockPin(const char* unblockCode, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_RemoteUnblockPin");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  std::string device;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(s.skf, device);
  if (rv != 0) return trace.done(rv);
  UnblockConnection& kept = unblockConnection();
  // The kept connection is reused only for the same chosen device, since the unblock needs the
  // challenge held by that connection.
  if (kept.dev && kept.device == device) {
    MLOG(zvlog::D, 0, "RemoteUnblockPin");
    s.dev = std::move(kept.dev);  // the session disconnects it, once
  } else {
    MLOG(zvlog::D, 0, "RemoteUnblockPin ConnectDev");
    rv = SkfConnectDevice(s, device.c_str());
  }
  // The kept connection is dropped whichever branch ran, so no connection serves more than one
  // unblock attempt.
  kept.dev.reset();
  kept.device.clear();
  if (rv != 0) return trace.done(rv);
  ULONG tries = 0;
  ULONG srv = s.skf->SKF_RemoteUnblockPIN(s.dev.get(), unblockCode ? unblockCode : "", &tries);
  // *retry is written on success as well as on failure.
  if (retry) *retry = tries;
  return trace.done(srv != 0 ? StepFailed(srv, kErrRemoteUnblock) : 0);
}

uint32_t ZVSecMiddlewarePubFunc_DevAuth(const char* key) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DevAuth");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  std::vector<std::string> names;
  if (rv == 0) {
    ULONG srv = SkfListDevices(s.skf, names);
    if (srv != 0) SetLastError(srv);
    // An empty device list is reported as kErrEnumDev; only a failed listing sets the raw last
    // error.
    if (srv != 0 || names.empty()) rv = kErrEnumDev;
  }
  if (rv != 0) return trace.done(rv);
  MLOG(zvlog::D, 0, "GetUsbInfo = [%d],strDeviceName = [%s]", static_cast<int>(names.size()), names[0].c_str());
  // Only the first listed device is authenticated. Its connection failure is reported as
  // kErrEnumDev.
  if (SkfConnectDevice(s, names[0].c_str()) != 0) return trace.done(kErrEnumDev);
  ULONG authRv = 0;
  rv = devAuthSteps(s, key, &authRv);
  return trace.done(rv != 0 ? rv : authRv);
}

uint32_t ZVSecMiddleware_DevAuth(SkfSession& s, const char* key) {
  OP_TRACE(trace, "ZVSecMiddleware_DevAuth");
  ULONG authRv = 0;
  uint32_t rv = devAuthSteps(s, key, &authRv);
  if (rv == 0 && authRv != 0) {
    MLOG(zvlog::E, authRv, "SKF_DevAuth rv = 0x%08x", authRv);
    rv = StepFailed(authRv, kErrDevAuth);
  }
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_FormatDevice(const char* device, const char* appName, const char* adminPin,
                                             const char* userPin) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_FormatDevice");
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  if (rv != 0) return trace.done(rv);
  if (SkfConnectDevice(s, device ? device : "") != 0) return trace.done(kErrEnumDev);
  // The key text comes from the settings and is wiped right after authentication, whatever the
  // result.
  std::string key = MidSettings().get("dev_auth_key");
  rv = ZVSecMiddleware_DevAuth(s, key.c_str());
  OPENSSL_cleanse(&key[0], key.size());
  if (rv != 0) return trace.done(rv);

  std::vector<std::string> apps;
  // Room for 256 names, enough for every application to be listed and deleted.
  ULONG srv = SkfListApplications(s.skf, s.dev.get(), apps, 256);
  if (srv != 0) return trace.done(StepFailed(srv, kErrEnumApp));
  for (const auto& app : apps) {
    MLOG(zvlog::D, 0, "AppName = %s", app.c_str());
    srv = s.skf->SKF_DeleteApplication(s.dev.get(), app.c_str());
    // A key whose applications cannot all be removed is not formatted.
    if (srv != 0) return trace.done(StepFailed(srv, kErrDeleteApp));
  }
  // Both PINs get kFormatPinTries tries. Null names and PINs are sent as empty strings.
  srv = s.skf->SKF_CreateApplication(s.dev.get(), appName ? appName : "", adminPin ? adminPin : "", kFormatPinTries,
                                     userPin ? userPin : "", kFormatPinTries, SECURE_ANYONE_ACCOUNT, s.app.put(s.skf));
  if (srv != 0) return trace.done(StepFailed(srv, kErrCreateApp));
  return trace.done(0);
}
