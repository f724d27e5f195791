// The key's device serial number (DSN) and product code.
#include <algorithm>
#include <cstring>

#include "CosAPI/CosDevFun.h"
#include "CorvantCore.h"

namespace {
constexpr uint32_t kMaxDsn = 30;
constexpr uint32_t kDsnBuffer = 64;
constexpr uint32_t kCodeVersion = 1;
}  // namespace

extern "C" {

uint32_t KXWriteDSN(KXCardContext* hCard, const uint8_t* pszSerial, uint32_t dwSerialLen) {
  KX_BEGIN;
  // Accepts a serial of 1 to kMaxDsn bytes and refuses anything else before the device is touched.
  if (!pszSerial || dwSerialLen < 1 || dwSerialLen > kMaxDsn) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(MRC_WriteDSN(hCard->hDev, pszSerial, dwSerialLen));
  KX_END;
}

uint32_t KXReadDSN(KXCardContext* hCard, uint8_t* pszSerial, uint32_t* pdwSerialLen) {
  KX_BEGIN;
  if (!pdwSerialLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  // Zero-filled so that bytes past what the device writes read as 0.
  uint8_t dsn[kDsnBuffer] = {};
  uint32_t len = 0;
  KX_TRY(MRC_ReadDSN(hCard->hDev, dsn, &len));
  // The device's length is capped at the buffer size so GiveBytes never copies past dsn. A null
  // pszSerial only reports the length.
  KX_RETURN(kx::GiveBytes(pszSerial, pdwSerialLen, dsn, std::min(len, kDsnBuffer)));
  KX_END;
}

uint32_t KXWritePCODE(KXCardContext* hCard, uint32_t dwPCODE) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  // Both product-code writes pass version kCodeVersion.
  KX_RETURN(MRC_WritePCODE(hCard->hDev, dwPCODE, kCodeVersion));
  KX_END;
}

uint32_t KXWritePCODEEx(KXCardContext* hCard, uint32_t dwPCODE, uint32_t dwFlag) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(MRC_WritePCODEEx(hCard->hDev, dwPCODE, kCodeVersion, dwFlag));
  KX_END;
}

uint32_t KXReadPCODE(KXCardContext* hCard, uint32_t* pdwPCODE) {
  KX_BEGIN;
  if (!pdwPCODE) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  uint32_t version = 0;
  // The version the device reports is read into a local and dropped, and only the product code
  // reaches the caller.
  KX_RETURN(MRC_ReadPCODE(hCard->hDev, pdwPCODE, &version));
  KX_END;
}

}  // extern "C"
