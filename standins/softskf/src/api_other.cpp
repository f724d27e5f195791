// The CA certificate of a device, the extra exports of the stand-in, and the
// names this key does not support.
#include "api.h"
#include "softskf.h"

using namespace softskf;

extern "C" {

// Stores a copy of the certificate on the device, replacing any earlier one. The handle must have
// passed device authentication, and the length must be 1 to 8192 bytes. The length is checked
// before authentication, so an oversized certificate reports SAR_INDATALENERR even on an
// unauthenticated handle.
ULONG SKF_ImportCACertificate(DEVHANDLE hDev, BYTE* pbCert, ULONG ulCertLen) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = handleOf<DevObj>(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    if (ulCertLen > 8192) return SAR_INDATALENERR;
    if (!h->authed) return SAR_DEVNOAUTH;
    return updateDevice(*h, [&](Device& d, bool& changed) -> uint32_t {
      d.caCert.assign(pbCert, pbCert + ulCertLen);
      changed = true;
      return SAR_OK;
    });
  });
}

// pulCertLen is checked before the handle, so a null length reports a parameter error even when
// the handle is bad. Export needs no authentication. An empty stored certificate reports
// SAR_CERTNOTFOUNTERR, and otherwise putBytes handles the caller's buffer and length.
ULONG SKF_ExportCACertificate(DEVHANDLE hDev, BYTE* pbCert, ULONG* pulCertLen) {
  return guarded(__func__, [&]() -> ULONG {
    DevObj* h = nullptr;
    DevicePtr d;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = viewDev(hDev, h, d)) return rc;
    if (d->caCert.empty()) return SAR_CERTNOTFOUNTERR;
    return putBytes(d->caCert.data(), d->caCert.size(), pbCert, pulCertLen);
  });
}

// An export outside the SKF set that reports the count from openHandleCount().
uint32_t SOFTSKF_OpenHandleCount(void) { return openHandleCount(); }

void SOFTSKF_SetFault(const char* plan) {
  // Holds apiMutex() while the override is set, so the change never lands while another holder of
  // that lock is running.
  std::lock_guard<std::recursive_mutex> g(apiMutex());
  setFaultOverride(plan);
}

// An export outside the SKF set that returns buildKeyType().
uint32_t SOFTSKF_KeyType(void) { return buildKeyType(); }

// Not supported by this key: the answer is SAR_NOTSUPPORTYETERR.
#define SOFTSKF_UNSUPPORTED(name, ...) \
  ULONG name(__VA_ARGS__) { return guarded(#name, [] { return ULONG(SAR_NOTSUPPORTYETERR); }); }

// Each entry defines an exported function with the given name and parameter list. The parameters
// are unnamed and ignored, and the call still passes through guarded under its own name before
// answering SAR_NOTSUPPORTYETERR.
SOFTSKF_UNSUPPORTED(SKF_WaitForDevEvent, LPSTR, ULONG*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_CancelWaitForDevEvent, void)
SOFTSKF_UNSUPPORTED(SKF_Transmit, DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_GenExtRSAKey, DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*)
SOFTSKF_UNSUPPORTED(SKF_RSASignData, HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSAVerify, DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG)
SOFTSKF_UNSUPPORTED(SKF_RSAExportSessionKey, HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_ExtRSAPubKeyOperation, DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_ExtRSAPriKeyOperation, DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSADecrypt, HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_ECCExportSessionKey, HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_GenerateAgreementDataWithECC, HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_GenerateKeyWithECC, HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_GenerateAgreementDataAndKeyWithECC, HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                    ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_MacInit, HANDLE, BLOCKCIPHERPARAM*, HANDLE*)
SOFTSKF_UNSUPPORTED(SKF_Mac, HANDLE, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_MacUpdate, HANDLE, BYTE*, ULONG)
SOFTSKF_UNSUPPORTED(SKF_MacFinal, HANDLE, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_ExtRSAPubKeyOperationEx, DEVHANDLE, RSAPUBLICKEYBLOB*, ULONG, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_ExtRSAPriKeyOperationEx, DEVHANDLE, RSAPRIVATEKEYBLOB*, ULONG, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSAPubKeyEncrypt, HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSAPriKeyDecrypt, HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSAPriKeyEncrypt, HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*)
SOFTSKF_UNSUPPORTED(SKF_RSAPubKeyDecrypt, HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*)

}  // extern "C"
