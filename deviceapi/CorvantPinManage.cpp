// PIN exports of the device API: verify, change, rewrite, retry counters and
// limits, change-PIN flags, safe state, reset and device authentication.
// PIN texts become 6-byte values before they reach the key and are never
// logged.
#include <openssl/crypto.h>

#include <cstring>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CorvantPinExchange.h"
#include "CorvantSettings.h"

namespace {

// Device-authentication keys are exactly this long, and each entry point checks dwAuthLen against
// it before anything is sent.
constexpr size_t kDevAuthLen = 16;
// The access value given to EF 6F08 when changeLimits has to create it.
constexpr uint32_t kLimitsRight = 0x0F1F;

// A PIN value derived from a text, wiped when it goes.
struct PinValue {
  uint8_t v[kx::kPinValueLen] = {};
  ~PinValue() { OPENSSL_cleanse(v, sizeof v); }
  // Derives from the text up to its terminating zero; every caller has already checked the length
  // with goodPin.
  uint32_t derive(const char* text) { return kx::DerivePinValue(text, std::strlen(text), v); }
};

bool goodPin(const char* pin) {
  // Only lengths from 1 to kMaxPinLen pass, so an empty text is refused.
  const size_t n = kx::BoundedLen(pin, kx::kMaxPinLen);
  return n >= 1 && n <= kx::kMaxPinLen;
}

// The same 1 to 15 range fits the single nibble that WritePinKey stores.
bool goodLimit(uint32_t n) { return n >= 1 && n <= 15; }

uint32_t verifyPin(KXCardContext* hCard, const char* pin, uint32_t* retry, uint8_t keyId) {
  PinValue v;
  uint32_t rc = v.derive(pin);
  if (rc == 0) rc = MRC_SelMF(hCard->hDev);
  if (rc == 0) rc = kx::VerifyValue(hCard->hDev, keyId, v.v, retry);
  return rc;
}

uint32_t changePin(KXCardContext* hCard, const char* oldPin, const char* newPin, uint32_t* retry, uint8_t keyId,
                   uint32_t flag) {
  PinValue o, n;
  uint32_t rc = o.derive(oldPin);
  if (rc == 0) rc = n.derive(newPin);
  if (rc == 0) rc = MRC_SelMF(hCard->hDev);
  if (rc == 0) rc = kx::ChangeValue(hCard->hDev, keyId, o.v, n.v, retry);
  // Only after the key accepts the change are the retries set to 0 and this PIN's flag added to
  // the stored change flags. A failure in the flag step is still returned, although by then the
  // PIN on the key has changed.
  if (rc != 0) return rc;
  *retry = 0;
  uint32_t flags = 0;
  rc = kx::ReadChangeFlags(hCard->hDev, &flags);
  return rc ? rc : kx::WriteChangeFlags(hCard->hDev, flags | flag);
}

// New retry limits (both PIN keys get the SO PIN's value), authorised by it.
uint32_t changeLimits(KXCardContext* hCard, const char* soPin, uint32_t soLimit, uint32_t userLimit) {
  void* const dev = hCard->hDev;
  PinValue v;
  uint32_t retry = 0;
  uint32_t rc = v.derive(soPin);
  if (rc == 0) rc = MRC_SelMF(dev);
  // The SO PIN is checked with MRC_VerifyPin before anything is written, so a wrong PIN stops the
  // call before either key is rewritten.
  if (rc == 0) rc = MRC_VerifyPin(dev, kx::kSOPinId, v.v, &retry);
  if (rc == 0) rc = kx::WritePinKey(dev, kx::kSOPinId, static_cast<uint8_t>(soLimit), v.v);
  if (rc == 0) rc = kx::WritePinKey(dev, kx::kUserPinId, static_cast<uint8_t>(userLimit), v.v);
  if (rc != 0) return rc;
  rc = MRC_SelEF(dev, kx::kLimitsEF);
  // EF 6F08 is selected in whichever DF is current after the key writes, and is created with 64
  // bytes if it is missing.
  if (rc == COS_ERR_EF_NOT_FOUND) rc = MRC_CreateEF(dev, kx::kLimitsEF, 0, kLimitsRight, kx::kLimitsLen);
  // The whole 64-byte file is rewritten: bytes 2 and 3 receive the user and SO limits, and every
  // other byte becomes 0.
  uint8_t limits[kx::kLimitsLen] = {};
  limits[kx::kUserLimitByte] = static_cast<uint8_t>(userLimit);
  limits[kx::kSOLimitByte] = static_cast<uint8_t>(soLimit);
  uint32_t n = sizeof limits;
  if (rc == 0) rc = MRC_WriteEF(dev, 0, limits, &n);
  return rc;
}

uint32_t devAuth(KXCardContext* hCard, const uint8_t* key) {
  // A single command carries the 16 bytes to key kDevAuthId. Only status 9000 counts as success;
  // any other status gives COS_ERR_STATUS_WORD.
  cosapi::Apdu cmd(0x90, 0x82, 0x00, kx::kDevAuthId, kDevAuthLen);
  cmd.withData(key, kDevAuthLen);
  uint8_t ans[128];
  uint32_t len = sizeof ans, sw = 0;
  const uint32_t rc = cosapi::Exchange(hCard->hDev, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  return sw == 0x9000 ? 0u : static_cast<uint32_t>(COS_ERR_STATUS_WORD);
}

}  // namespace

extern "C" {

uint32_t KXVerifyUserPin(KXCardContext* hCard, const char* szUserPin, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  // A null retry pointer or a PIN length outside 1 to kMaxPinLen is refused before the handle is
  // checked.
  if (!pdwRetryNum || !goodPin(szUserPin)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(verifyPin(hCard, szUserPin, pdwRetryNum, kx::kUserPinId));
  KX_END;
}

uint32_t KXVerifySOPin(KXCardContext* hCard, const char* szSOPin, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum || !goodPin(szSOPin)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(verifyPin(hCard, szSOPin, pdwRetryNum, kx::kSOPinId));
  KX_END;
}

uint32_t KXChangeUserPin(KXCardContext* hCard, const char* szOldPin, const char* szNewPin, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum || !goodPin(szOldPin) || !goodPin(szNewPin)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(changePin(hCard, szOldPin, szNewPin, pdwRetryNum, kx::kUserPinId, kx::kFlagUser));
  KX_END;
}

uint32_t KXChangeSOPin(KXCardContext* hCard, const char* szOldPin, const char* szNewPin, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum || !goodPin(szOldPin) || !goodPin(szNewPin)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(changePin(hCard, szOldPin, szNewPin, pdwRetryNum, kx::kSOPinId, kx::kFlagSO));
  KX_END;
}

uint32_t KXReWriteUserPin(KXCardContext* hCard, const char* szSOPin, const char* szNewUserPin,
                          uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum || !goodPin(szSOPin) || !goodPin(szNewUserPin)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  PinValue n;
  uint32_t limit = 0;
  // The new value is derived before the SO PIN is verified, so a failed derivation uses up no SO
  // retry.
  KX_TRY(n.derive(szNewUserPin));
  KX_TRY(verifyPin(hCard, szSOPin, pdwRetryNum, kx::kSOPinId));
  // The rewritten user key keeps the limit stored at byte 2 of EF 6F08.
  KX_TRY(kx::ReadRetryLimit(hCard->hDev, kx::kUserLimitByte, &limit));
  KX_RETURN(kx::WritePinKey(hCard->hDev, kx::kUserPinId, static_cast<uint8_t>(limit), n.v));
  KX_END;
}

uint32_t KXGetUserPinRetryNum(KXCardContext* hCard, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // Returns the count the key reports for the user PIN, whereas the Ex variant returns the
  // configured limit read from EF 6F08.
  KX_RETURN(MRC_GetPinRetryNum(hCard->hDev, kx::kUserPinId, pdwRetryNum));
  KX_END;
}

uint32_t KXGetSOPinRetryNum(KXCardContext* hCard, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(MRC_GetPinRetryNum(hCard->hDev, kx::kSOPinId, pdwRetryNum));
  KX_END;
}

uint32_t KXGetUserPinRetryNumEx(KXCardContext* hCard, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(kx::ReadRetryLimit(hCard->hDev, kx::kUserLimitByte, pdwRetryNum));
  KX_END;
}

uint32_t KXGetSOPinRetryNumEx(KXCardContext* hCard, uint32_t* pdwRetryNum) {
  KX_BEGIN;
  if (!pdwRetryNum) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(kx::ReadRetryLimit(hCard->hDev, kx::kSOLimitByte, pdwRetryNum));
  KX_END;
}

uint32_t KXChangePINRetryNum(KXCardContext* hCard, uint32_t dwSOPinRetry, uint32_t dwUserPinRetry) {
  KX_BEGIN;
  if (!goodLimit(dwSOPinRetry) || !goodLimit(dwUserPinRetry)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const zvsecret::SecretBuffer so = corvant::Secret("so_pin");
  // The built-in SO PIN is held to the same length rule as a caller's PIN; a text out of range
  // gives kBadParameter.
  if (!goodPin(so.data())) KX_RETURN(kx::kBadParameter);
  KX_RETURN(changeLimits(hCard, so.data(), dwSOPinRetry, dwUserPinRetry));
  KX_END;
}

uint32_t KXChangePINRetryNumEx(KXCardContext* hCard, const char* szSOPin, uint32_t dwSOPinRetry,
                               uint32_t dwUserPinRetry) {
  KX_BEGIN;
  if (!goodPin(szSOPin) || !goodLimit(dwSOPinRetry) || !goodLimit(dwUserPinRetry)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(changeLimits(hCard, szSOPin, dwSOPinRetry, dwUserPinRetry));
  KX_END;
}

uint32_t KXGetChangePINFlage(KXCardContext* hCard, uint32_t* pdwChangePINFlage) {
  KX_BEGIN;
  if (!pdwChangePINFlage) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(kx::ReadChangeFlags(hCard->hDev, pdwChangePINFlage));
  KX_END;
}

uint32_t KXGetDevSafeState(KXCardContext* hCard, uint32_t* pdwState) {
  KX_BEGIN;
  if (!pdwState) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // The safe state is read with DF 6F04 selected.
  KX_TRY(MRC_SelDF(hCard->hDev, 0x6F04, nullptr, 0));
  uint32_t state = 0;
  KX_TRY(MRC_GetDevSafeState(hCard->hDev, &state));
  // Key states 1, 3 and 15 map to 1, 2 and 3. Any other state still returns 0 and leaves *pdwState
  // as the caller set it.
  if (state == 1) *pdwState = 1;
  if (state == 3) *pdwState = 2;
  if (state == 15) *pdwState = 3;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXReset(KXCardContext* hCard) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  uint8_t atr[48];  // the transport writes up to 48 bytes
  int32_t len = sizeof atr;
  KX_RETURN(kx::Call(kx::Dm().DMReset, hCard->hDev, atr, &len));
  KX_END;
}

uint32_t KXDevAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen) {
  KX_BEGIN;
  if (!pszAuth || dwAuthLen != kDevAuthLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(devAuth(hCard, pszAuth));
  KX_END;
}

uint32_t KXDeviceAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen) {
  KX_BEGIN;
  if (!pszAuth || dwAuthLen != kDevAuthLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // Unlike KXDevAuth, this selects the MF first. After a passed authentication it reads the change
  // flags and writes them back unchanged, which creates EF 8F00 if it is missing.
  KX_TRY(MRC_SelMF(hCard->hDev));
  KX_TRY(devAuth(hCard, pszAuth));
  uint32_t flags = 0;
  KX_TRY(kx::ReadChangeFlags(hCard->hDev, &flags));
  KX_RETURN(kx::WriteChangeFlags(hCard->hDev, flags));
  KX_END;
}

uint32_t KXChangeDevAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen) {
  KX_BEGIN;
  if (!pszAuth || dwAuthLen != kDevAuthLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_TRY(MRC_SelMF(hCard->hDev));
  // The caller's 16 bytes replace the device-authentication key under this fixed header.
  static const uint8_t kHead[6] = {kx::kDevAuthId, 0x11, 0x66, 0xFF, 0x0F, 0x66};
  KX_RETURN(kx::WriteKey(hCard->hDev, kHead, pszAuth, kDevAuthLen));
  KX_END;
}

}  // extern "C"
