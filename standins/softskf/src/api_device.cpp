// Devices: listing, connections, device information, random numbers and
// device authentication.
#include <cstring>

#include "api.h"

using namespace softskf;

namespace {

// Only devices whose keyType matches this build are listed, and presentOnly also drops absent
// ones.
std::vector<DevicePtr> ownDevices(bool presentOnly) {
  std::vector<DevicePtr> out;
  for (auto& d : store().list())
    if (d->keyType == buildKeyType() && (d->present || !presentOnly)) out.push_back(d);
  return out;
}

void copyText(CHAR* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  // Copies at most size-1 bytes, so the field always ends in NUL; for example, a 70-character text
  // in a 64-byte field keeps 63 characters.
  std::memcpy(field, s.data(), std::min(s.size(), size - 1));
}

// The cryptogram that proves knowledge of the device key for a challenge:
// SM4-ECB of the 8-byte challenge followed by the given 8 bytes.
bool cryptogram(const Device& d, const Secret& challenge, const uint8_t tail[8], uint8_t out[16]) {
  uint8_t block[16] = {};
  std::memcpy(block, challenge.data(), 8);
  std::memcpy(block + 8, tail, 8);
  // The device key must be 16 bytes, and the stack block holding the challenge is wiped either
  // way.
  bool ok = d.devKey.size() == 16 && crypto::sm4Ecb(true, d.devKey.data(), block, 16, out);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

}  // namespace

extern "C" {

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  return guarded(__func__, [&]() -> ULONG {
    std::vector<std::string> names;
    for (auto& d : ownDevices(bPresent != FALSE)) names.push_back(d->name);
    return putNames(names, szNameList, pulSize);
  });
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return guarded(__func__, [&]() -> ULONG {
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    DevicePtr dev;
    // An empty name picks the device only when exactly one present device of this build exists;
    // none or several give SAR_INVALIDPARAMERR.
    if (*szName == '\0') {
      // No name: the only present key, if there is exactly one.
      auto present = ownDevices(true);
      if (present.size() != 1) return SAR_INVALIDPARAMERR;
      dev = present[0];
    } else {
      dev = store().get(szName);
      // An unknown name, or a device of another build, is a parameter error; a known but absent
      // device gives SAR_DEVICE_REMOVED.
      if (!dev || dev->keyType != buildKeyType()) return SAR_INVALIDPARAMERR;
      if (!dev->present) return SAR_DEVICE_REMOVED;
    }
    auto h = std::make_unique<DevObj>();
    h->dev = dev->name;
    // The handle records the device name and the session current at connect time.
    h->session = dev->session();
    *phDev = addHandle(std::move(h));
    return SAR_OK;
  });
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  return guarded(__func__, [&]() -> ULONG { return closeHandle(hDev, Kind::Dev) ? SAR_OK : SAR_INVALIDHANDLEERR; });
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return guarded(__func__, [&]() -> ULONG {
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    // Always returns SAR_OK; unknown names and devices of other builds are reported as absent.
    DevicePtr d = store().get(szDevName);
    *pulDevState = d && d->keyType == buildKeyType() && d->present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
  });
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    // The label is limited to kMaxNameLen by validName.
    if (!validName(szLabel, kMaxNameLen)) return SAR_INVALIDPARAMERR;
    return updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      d.label = szLabel;
      changed = true;
      return SAR_OK;
    });
  });
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    DEVINFO& i = *pDevInfo;
    std::memset(&i, 0, sizeof i);
    i.Version = {1, 0};
    copyText(i.Manufacturer, sizeof i.Manufacturer, d->manufacturer);
    copyText(i.Issuer, sizeof i.Issuer, d->issuer);
    copyText(i.Label, sizeof i.Label, d->label);
    copyText(i.SerialNumber, sizeof i.SerialNumber, d->serial);
    i.HWVersion = {1, 0};
    i.FirmwareVersion = {1, 0};
    i.AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC;
    i.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
    i.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
    i.DevAuthAlgId = d->devAuthAlg;
    i.TotalSpace = d->totalSpace;
    uint32_t used = d->usedSpace();
    // FreeSpace is clamped at zero; for example, 5000 bytes used of 4096 gives 0 rather than
    // wrapping around.
    i.FreeSpace = used < d->totalSpace ? d->totalSpace - used : 0;
    i.MaxECCBufferSize = 8192;
    i.MaxBufferSize = 65536;
    return SAR_OK;
  });
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG) {
  // Locking only validates the handle; nothing is held.
  return guarded(__func__, [&]() -> ULONG { return handleOf<DevObj>(hDev, Kind::Dev) ? SAR_OK : SAR_INVALIDHANDLEERR; });
}

ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  return guarded(__func__, [&]() -> ULONG { return handleOf<DevObj>(hDev, Kind::Dev) ? SAR_OK : SAR_INVALIDHANDLEERR; });
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbRandom || ulRandomLen == 0) return SAR_INVALIDPARAMERR;
    uint32_t rc = SAR_OK;
    // Only a live device gives random bytes and a new challenge.
    if (!liveDevice(*h, &rc)) return rc;
    if (!crypto::random(pbRandom, ulRandomLen)) return SAR_GENRANDERR;
    // The first 8 bytes are the connection's challenge (zero-filled).
    h->challenge.assign(8, 0);
    // For example, ulRandomLen 4 gives the 4 random bytes followed by four zeros, and longer
    // requests keep only the first 8 bytes.
    std::memcpy(h->challenge.data(), pbRandom, std::min<ULONG>(ulRandomLen, 8));
    return SAR_OK;
  });
}

ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    if (!pbAuthData) return SAR_INVALIDPARAMERR;
    if (ulLen != 16) return SAR_INDATALENERR;
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    Secret challenge;
    // The handle is left without a challenge, so any retry, even after a failure, needs a fresh
    // SKF_GenRandom.
    challenge.swap(h->challenge);  // used up by this attempt
    static const uint8_t zeros[8] = {};
    uint8_t expect[16];
    // The expected value is SM4-ECB, under the device key, of the challenge followed by eight zero
    // bytes.
    if (challenge.size() != 8 || !cryptogram(*d, challenge, zeros, expect)) return SAR_FAIL;
    // CRYPTO_memcmp compares all 16 bytes, whatever their contents.
    bool ok = CRYPTO_memcmp(expect, pbAuthData, 16) == 0;
    OPENSSL_cleanse(expect, sizeof expect);
    if (!ok) return SAR_FAIL;
    // Authentication belongs to this handle alone, and SKF_ChangeDevAuthKey on this handle depends
    // on it.
    h->authed = true;
    return SAR_OK;
  });
}

ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbKeyValue || ulKeyLen != 16) return SAR_INVALIDPARAMERR;
    // Requires a successful SKF_DevAuth on this same handle.
    if (!h->authed) return SAR_DEVNOAUTH;
    return updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      d.devKey = toSecret(pbKeyValue, 16);
      changed = true;
      return SAR_OK;
    });
  });
}

ULONG SKF_GetDevAuthSymmAlgID(DEVHANDLE hDev, ULONG* pulAlgID) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    if (!pulAlgID) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    *pulAlgID = d->devAuthAlg;
    return SAR_OK;
  });
}

ULONG SKF_RemoteUnblockPIN(DEVHANDLE hDev, LPSTR szUnblockCode, ULONG* pulRetryCount) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szUnblockCode || !pulRetryCount) return SAR_INVALIDPARAMERR;
    Secret challenge;
    challenge.swap(h->challenge);  // a challenge serves one attempt only
    Secret code;
    // strnlen with a limit of 33 tells exactly 32 characters apart from longer input, and unhex
    // turns them into the code compared as 16 bytes.
    bool wellFormed = ::strnlen(szUnblockCode, 33) == 32 && unhex(szUnblockCode, code);
    return updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      // Only the first application's user PIN is unblocked.
      if (d.apps.empty()) return SAR_APPLICATION_NOT_EXISTS;
      // The retry count is reported before the code is checked, so a failed attempt still returns
      // it.
      Pin& user = d.apps.front().user;
      *pulRetryCount = user.remaining;
      static const uint8_t tail[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
      uint8_t expect[16];
      // The expected code is the cryptogram of the challenge with a tail starting 0x80. A
      // malformed code or a missing challenge fails here without touching the PIN.
      if (!wellFormed || challenge.size() != 8 || !cryptogram(d, challenge, tail, expect)) return SAR_FAIL;
      bool ok = CRYPTO_memcmp(expect, code.data(), 16) == 0;
      OPENSSL_cleanse(expect, sizeof expect);
      if (!ok) return SAR_FAIL;
      // A correct code restores the full retry count and marks the device changed.
      user.remaining = user.maxRetries;
      *pulRetryCount = user.remaining;
      changed = true;
      return SAR_OK;
    });
  });
}

}  // extern "C"
