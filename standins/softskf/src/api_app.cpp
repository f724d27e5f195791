// Applications, their PINs and their security state.
#include <cstring>

#include "api.h"
#include "pinmemo.h"
#include "settings.h"

using namespace softskf;

namespace {

// A PIN must satisfy the same validity check as names, with kMaxPinLen as the limit.
bool pinText(const char* s) { return validName(s, kMaxPinLen); }

// One attempt against a PIN's retry counter.
uint32_t tryPin(Pin& p, const char* pin, bool& changed, ULONG* retry) {
  uint32_t rc;
  // A PIN with no tries left is refused without comparing it, so a locked PIN can't be confirmed
  // even with the right value.
  if (p.remaining == 0) {
    rc = SAR_PIN_LOCKED;
  } else if (p.matches(pin)) {
    // changed is set only when the counter actually moves, so a right PIN with every try left
    // triggers no store write. Example: max 6, remaining 4, right PIN gives 6 and changed;
    // remaining 6 gives 6 with no change.
    if (p.remaining != p.maxRetries) changed = true;
    p.remaining = p.maxRetries;
    rc = SAR_OK;
  } else {
    // Each wrong PIN spends one try. Example: remaining 1 becomes 0, and the next call returns
    // SAR_PIN_LOCKED.
    --p.remaining;
    changed = true;
    rc = SAR_PIN_INCORRECT;
  }
  // The count left is reported in every case, including locked (0).
  if (retry) *retry = p.remaining;
  return rc;
}

// Any type other than ADMIN_TYPE selects the user PIN, so callers check the type first.
Pin& pinOf(Application& a, ULONG type) { return type == ADMIN_TYPE ? a.admin : a.user; }

// A right PIN logs its account in; a wrong one logs the application out.
uint32_t afterPinAttempt(Login& l, ULONG type, uint32_t rc) {
  // The account that got in is added to the login, leaving any other account logged in.
  if (rc == SAR_OK)
    (type == ADMIN_TYPE ? l.admin : l.user) = true;
  else if (rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED)
    l = Login();
  return rc;
}

// Without the setting, device authentication is required.
bool devAuthNeeded() { return settings().getInt("app_needs_dev_auth", 1) != 0; }

HAPPLICATION openApp(const DevObj& d, const std::string& name) {
  // The new handle shares the device and session of the device handle it came from.
  auto h = std::make_unique<AppObj>();
  h->dev = d.dev;
  h->session = d.session;
  h->app = name;
  return addHandle(std::move(h));
}

}  // namespace

extern "C" {

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION* phApplication) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!phApplication || !szAppName || !szAdminPin || !szUserPin) return SAR_INVALIDPARAMERR;
    if (!validName(szAppName, kMaxNameLen)) return SAR_APPLICATION_NAME_INVALID;
    // Both PINs must pass the text check before any retry count is checked.
    if (!pinText(szAdminPin) || !pinText(szUserPin)) return SAR_PIN_LEN_RANGE;
    // Retry counts must lie in 1..255.
    if (dwAdminPinRetryCount == 0 || dwAdminPinRetryCount > 255 || dwUserPinRetryCount == 0 ||
        dwUserPinRetryCount > 255)
      return SAR_INVALIDPARAMERR;
    // This refusal comes before any store access.
    if (devAuthNeeded() && !h->authed) return SAR_DEVNOAUTH;
    uint32_t rc = updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      // A name already present is rejected, which keeps application names unique on a device.
      if (d.app(szAppName)) return SAR_APPLICATION_EXISTS;
      Application a;
      a.name = szAppName;
      a.admin.maxRetries = dwAdminPinRetryCount;
      a.user.maxRetries = dwUserPinRetryCount;
      a.createFileRights = dwCreateFileRights;
      // A PIN that can't be set fails the whole creation before the application is added.
      if (!a.admin.set(szAdminPin) || !a.user.set(szUserPin)) return SAR_FAIL;
      d.apps.push_back(std::move(a));
      changed = true;
      return SAR_OK;
    });
    if (rc != SAR_OK) return rc;
    // Reached only when the update succeeded, so a failed create leaves the login kept for an
    // existing application of that name alone.
    forgetLogin(h->dev, szAppName);
    *phApplication = openApp(*h, szAppName);
    return SAR_OK;
  });
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    // viewDev's nonzero error is returned as is.
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    std::vector<std::string> names;
    for (const auto& a : d->apps) names.push_back(a.name);
    // putNames takes care of the output buffer and size handling.
    return putNames(names, szAppName, pulSize);
  });
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szAppName) return SAR_INVALIDPARAMERR;
    if (devAuthNeeded() && !h->authed) return SAR_DEVNOAUTH;
    uint32_t rc = updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      for (auto it = d.apps.begin(); it != d.apps.end(); ++it) {
        // Names are unique, so deleting the first match removes the only one.
        if (it->name == szAppName) {
          d.apps.erase(it);
          changed = true;
          return SAR_OK;
        }
      }
      return SAR_APPLICATION_NOT_EXISTS;
    });
    if (rc == SAR_OK) forgetLogin(h->dev, szAppName);
    return rc;
  });
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    // Arguments are checked before the handle, so null arguments give SAR_INVALIDPARAMERR even
    // when the handle is invalid.
    if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    // This checks the state as read; the application could still be deleted before the handle is
    // used.
    if (!d->app(szAppName)) return SAR_APPLICATION_NOT_EXISTS;
    *phApplication = openApp(*h, szAppName);
    return SAR_OK;
  });
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  return guarded(__func__, [&]() -> ULONG {
    // Only application handles are closed here. Any other kind, or an unknown handle, gives
    // SAR_INVALIDHANDLEERR.
    return closeHandle(hApplication, Kind::App) ? SAR_OK : SAR_INVALIDHANDLEERR;
  });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!szPIN) return SAR_INVALIDPARAMERR;
    if (!pinText(szPIN)) return SAR_PIN_LEN_RANGE;
    // The remembered right PIN with every try left changes nothing: the
    // state as read (files are replaced whole) settles it without the
    // store's lock. Whatever spends or gives back a try is decided under it.
    AppView v;
    // If the view fails, the slow path below runs and reports the error through updateApp.
    if (viewApp(hApplication, v) == SAR_OK) {
      const Pin& p = ulPINType == ADMIN_TYPE ? v.app->admin : v.app->user;
      if (p.remaining != 0 && p.remaining == p.maxRetries && pinmemo::recalls(p.salt, p.hash, szPIN)) {
        if (pulRetryCount) *pulRetryCount = p.remaining;
        return afterPinAttempt(loginOf(*h), ulPINType, SAR_OK);
      }
    }
    uint32_t rc = updateApp(hApplication, [&](Device&, Application& a, bool& changed) {
      return tryPin(pinOf(a, ulPINType), szPIN, changed, pulRetryCount);
    });
    // afterPinAttempt turns the outcome into login state: success logs the account in, while a
    // wrong or locked PIN logs out both accounts.
    return afterPinAttempt(loginOf(*h), ulPINType, rc);
  });
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!szOldPin || !szNewPin) return SAR_INVALIDPARAMERR;
    if (!pinText(szOldPin) || !pinText(szNewPin)) return SAR_PIN_LEN_RANGE;
    uint32_t rc = updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      Pin& p = pinOf(a, ulPINType);
      // The old PIN is tried first. A wrong one spends a try and returns without setting the new
      // PIN.
      uint32_t r = tryPin(p, szOldPin, changed, pulRetryCount);
      if (r != SAR_OK) return r;
      if (!p.set(szNewPin)) return SAR_FAIL;
      // After a change the PIN no longer counts as the default.
      p.isDefault = false;
      changed = true;
      return SAR_OK;
    });
    return afterPinAttempt(loginOf(*h), ulPINType, rc);
  });
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return guarded(__func__, [&]() -> ULONG {
    // The type and output pointers are checked before the handle. The values are read from a view,
    // without the store's lock.
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    const Pin& p = ulPINType == ADMIN_TYPE ? v.app->admin : v.app->user;
    *pulMaxRetryCount = p.maxRetries;
    *pulRemainRetryCount = p.remaining;
    *pbDefaultPin = p.isDefault ? TRUE : FALSE;
    return SAR_OK;
  });
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szAdminPIN || !szNewUserPIN) return SAR_INVALIDPARAMERR;
    if (!pinText(szAdminPIN) || !pinText(szNewUserPIN)) return SAR_PIN_LEN_RANGE;
    uint32_t rc = updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      // Only the admin PIN is tried, and pulRetryCount reports the admin tries left.
      uint32_t r = tryPin(a.admin, szAdminPIN, changed, pulRetryCount);
      if (r != SAR_OK) return r;
      if (!a.user.set(szNewUserPIN)) return SAR_FAIL;
      a.user.isDefault = false;
      changed = true;
      return SAR_OK;
    });
    // A successful unblock leaves the login unchanged. A failure is treated as a failed admin
    // attempt, which can log the application out.
    return rc == SAR_OK ? rc : afterPinAttempt(loginOf(*h), ADMIN_TYPE, rc);
  });
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    // Only the login state in this process is cleared; nothing in the store changes.
    loginOf(*h) = Login();
    return SAR_OK;
  });
}

}  // extern "C"
