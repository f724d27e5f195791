#include "ZVSignFunction.h"

#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVCtrlPubFunction.h"
#include "ZVPinFunction.h"

using namespace mid;

uint32_t ZVSecMiddlewarePubFunc_GenRandom(unsigned char* out, uint32_t len) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenRandom");
  MLOG(LOG_DEBUG, 0, "ZVSecMiddlewarePubFunc_GenRandom ulRandomLen  = 0x%08x", len);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf);
  std::string device;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(s.skf, device);
  if (rv == 0) rv = SkfConnectDevice(s, device.c_str());
  if (rv == 0) {
    ULONG srv = s.skf->SKF_GenRandom(s.dev.get(), out, len);
    if (srv != 0) {
      SetLastError(srv);
      MLOG_CHECK(srv);
      rv = kErrGenRandom;
    } else {
      MLOG(LOG_DEBUG, 0, "strlen(szNameList) %d", static_cast<int>(device.size()));
      MLOG(LOG_DEBUG, 0, "DeviceName[%s]", device.c_str());
      KeepUnblockConnection(std::move(s.dev), device);
    }
  }
  MLOG(LOG_DEBUG, rv, "GetKeyRandom LEVEL!");
  return trace.done(rv);
}
