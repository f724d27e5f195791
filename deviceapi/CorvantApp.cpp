// The key's single implicit application (the connection stands for it), the
// deletion of the application's containers, the format markers of a key and
// the configuration values of the transport.
#include <cstring>
#include <vector>

#include "CorvantContainer.h"
#include "CosAPI/CosFileFun.h"
#include "CorvantPinExchange.h"
#include "CorvantSettings.h"

namespace {

constexpr uint32_t kMarkerEF = 0x6F02, kMarkerLen = 96;
constexpr uint32_t kFlagFormatted = 0x1, kFlagSecondMarker = 0x4, kFlagNoMF = 0x80000000;
constexpr uint32_t kListRoom = 1024;

// A transport entry that is this library's own forwarder (a transport linked
// against us) would call itself: it counts as missing.
template <typename F>
F transportOnly(F bound, F own) {
  return bound == own ? nullptr : bound;
}

}  // namespace

extern "C" {

uint32_t KXCreateApp(KXCardContext* hCard) {
  KX_BEGIN;
  ZVLOG(zvlog::D, 0, "hCard = 0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hCard)));
  KX_RETURN(0);
  KX_END;
}

uint32_t KXSelectApp(KXCardContext* hCard, const char* /*szAppName*/, KXCardContext** phApp) {
  KX_BEGIN;
  if (!phApp) KX_BAD_ARG();
  *phApp = hCard;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXCloseApp(KXCardContext* /*hApp*/) {
  KX_BEGIN;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXListApp(KXCardContext* /*hCard*/) {
  KX_BEGIN;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXDeleteApp(KXCardContext* hCard) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  KX_TRY(kx::ResetSOPin(hCard));
  const zvsecret::SecretBuffer so = corvant::Secret("so_pin");
  uint32_t retry = 0;
  KX_TRY(KXVerifySOPin(hCard, so.data(), &retry));
  std::vector<char> buf(kListRoom, 0);
  uint32_t len = kListRoom, count = 0;
  KX_TRY(KXListContainers(hCard, buf.data(), &len, &count));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nameLen = kListRoom, param = 0;
    std::fill(buf.begin(), buf.end(), 0);
    KX_TRY(KXGetContainerName(hCard, 0, buf.data(), &nameLen, &param));
    KX_TRY(KXDelContainer(hCard, buf.data()));
  }
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetHWApp(KXCardContext* hCard, uint32_t* pdwHWApp) {
  KX_BEGIN;
  if (!pdwHWApp) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  *pdwHWApp = 0;
  void* const dev = hCard->hDev;
  const uint32_t rc = MRC_SelMF(dev);
  if (rc == COS_ERR_MF_NOT_FOUND) {
    *pdwHWApp = kFlagNoMF;
  } else if (rc != 0) {
    KX_RETURN(rc);
  } else {
    uint8_t m[kMarkerLen] = {};
    uint32_t got = 0;
    if (MRC_SelEF(dev, kMarkerEF) == 0 && MRC_ReadEF(dev, 0, kMarkerLen, m, &got) == 0 && got >= kMarkerLen) {
      if (std::memcmp(m, "PSCZ", 4) == 0) *pdwHWApp |= kFlagFormatted;
      if (std::memcmp(m + 16, "CSVZ", 4) == 0) *pdwHWApp |= kFlagSecondMarker;
    }
  }
  ZVLOG(zvlog::D, 0, "*pdwHWApp [out] = %d , 0x%08x", static_cast<int>(*pdwHWApp), *pdwHWApp);
  KX_RETURN(0);
  KX_END;
}

// The transport's configuration values. An integer is given back as the
// transport read it, and only when it read one.
uint32_t KXGetConfigValueInt(const char* szKey, int32_t* pnValue, int32_t nDefault, const char* szDataFile) {
  KX_BEGIN;
  int32_t value = 0;
  const uint32_t rc = kx::Call(transportOnly(kx::Dm().KXGetConfigValueInt, &KXGetConfigValueInt), szKey, pnValue ? &value : nullptr, nDefault, szDataFile);
  if (rc == 0 && pnValue) *pnValue = value;
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXGetConfigValueString(const char* szKey, char* szValue, int32_t* pnLen, const char* szDefault,
                                const char* szDataFile) {
  KX_BEGIN;
  KX_RETURN(kx::Call(transportOnly(kx::Dm().KXGetConfigValueString, &KXGetConfigValueString), szKey, szValue, pnLen, szDefault, szDataFile));
  KX_END;
}

uint32_t KXSetConfigValueInt(const char* szKey, int32_t nValue, const char* szDataFile) {
  KX_BEGIN;
  KX_RETURN(kx::Call(transportOnly(kx::Dm().KXSetConfigValueInt, &KXSetConfigValueInt), szKey, nValue, szDataFile));
  KX_END;
}

uint32_t KXSetConfigValueString(const char* szKey, const char* szValue, int32_t nLen, const char* szDataFile) {
  KX_BEGIN;
  KX_RETURN(kx::Call(transportOnly(kx::Dm().KXSetConfigValueString, &KXSetConfigValueString), szKey, szValue, nLen, szDataFile));
  KX_END;
}

}  // extern "C"
