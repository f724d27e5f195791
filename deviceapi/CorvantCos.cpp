// The card commands as this library exports them: each one answers 0xE0020007
// while the transport is not bound, and otherwise runs the card command.

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CosAPI/CosSM2Fun.h"
#include "CosAPI/CosSymFun.h"
#include "CorvantInit.h"

// The card commands themselves, renamed inside this library (cosapi_ prefix).
#define CORVANT_GATE(name, params, args) \
  extern "C" uint32_t cosapi_##name params; \
  extern "C" uint32_t name params { \
    const uint32_t rc = corvant::BindStatus(); \
    return rc ? rc : cosapi_##name args; \
  }

// Each gate asks corvant::BindStatus first and returns any nonzero status without running the card
// command; on 0 it calls the cosapi_ function with the same arguments and returns its status
// unchanged. The gate adds no log line and no exception handling of its own. The library's own
// exports (KXConnectDev, the format, infoField, KXGetDeviceInfo) call these same MRC_ names, so
// every card step they take checks the binding again, and a step can fail with the start-up status
// partway through a sequence.
CORVANT_GATE(MRC_GetDevInfo, (void* hCard, COSDEVINFO* pDevInfo), (hCard, pDevInfo))
CORVANT_GATE(MRC_GetDevSafeState, (void* hCard, uint32_t* pdwDevSafeState), (hCard, pdwDevSafeState))
CORVANT_GATE(MRC_ReadReservedSection, (void* hCard, uint32_t dwSectionID, uint8_t* pbyData, uint32_t* pdwDataLen), (hCard, dwSectionID, pbyData, pdwDataLen))
CORVANT_GATE(MRC_WriteReservedSection, (void* hCard, uint32_t dwSectionID, const uint8_t* pbyData, uint32_t dwDataLen, uint32_t bRepeatWrite), (hCard, dwSectionID, pbyData, dwDataLen, bRepeatWrite))
CORVANT_GATE(MRC_ReadDSN, (void* hCard, uint8_t* pbyDSN, uint32_t* pdwBUfLen), (hCard, pbyDSN, pdwBUfLen))
CORVANT_GATE(MRC_WriteDSN, (void* hCard, const uint8_t* pbyDSN, uint32_t dwBUfLen), (hCard, pbyDSN, dwBUfLen))
CORVANT_GATE(MRC_ReadPCODE, (void* hCard, uint32_t* pdwPCODE, uint32_t* pdwVersion), (hCard, pdwPCODE, pdwVersion))
CORVANT_GATE(MRC_WritePCODE, (void* hCard, uint32_t dwPCODE, uint32_t dwVersion), (hCard, dwPCODE, dwVersion))
CORVANT_GATE(MRC_UnLockUserDev, (void* hCard, const uint8_t* pbyUnlockCode, uint32_t dwUnLockCodeLen), (hCard, pbyUnlockCode, dwUnLockCodeLen))
CORVANT_GATE(MRC_GetTimepiece, (void* hCard, SYSTEMTIME* pSystime), (hCard, pSystime))
CORVANT_GATE(MRC_LCDSingDada, (void* hCard, const uint8_t* pSingDada, uint32_t dwBufLen), (hCard, pSingDada, dwBufLen))
CORVANT_GATE(MRC_LCDDownloadMatrix, (void* hCard, uint32_t dwMatrixMode, uint32_t dwDataIdentifier, const uint8_t* pbyDataBuf, uint32_t dwBufSize), (hCard, dwMatrixMode, dwDataIdentifier, pbyDataBuf, dwBufSize))
CORVANT_GATE(MRC_CreateMF, (void* hCard, uint8_t* pbyCtrlCode, uint32_t dwRight), (hCard, pbyCtrlCode, dwRight))
CORVANT_GATE(MRC_SelMF, (void* hCard), (hCard))
CORVANT_GATE(MRC_ActiveMF, (void* hCard), (hCard))
CORVANT_GATE(MRC_DelMF, (void* hCard), (hCard))
CORVANT_GATE(MRC_CreateDF, (void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen, uint32_t dwDFRight), (hCard, dwDFID, pbyDFName, dwDFNameLen, dwDFRight))
CORVANT_GATE(MRC_SelDF, (void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen), (hCard, dwDFID, pbyDFName, dwDFNameLen))
CORVANT_GATE(MRC_DelDF, (void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen), (hCard, dwDFID, pbyDFName, dwDFNameLen))
CORVANT_GATE(MRC_CreateEF, (void* hCard, uint32_t dwEFID, uint32_t dwEFType, uint32_t dwEFRight, uint32_t dwEFLen), (hCard, dwEFID, dwEFType, dwEFRight, dwEFLen))
CORVANT_GATE(MRC_SelEF, (void* hCard, uint32_t dwEFID), (hCard, dwEFID))
CORVANT_GATE(MRC_DelEF, (void* hCard, uint32_t dwEFID), (hCard, dwEFID))
CORVANT_GATE(MRC_ReadEF, (void* hCard, uint32_t dwPos, uint32_t dwDataLen, uint8_t* pbyData, uint32_t* pdwReadLen), (hCard, dwPos, dwDataLen, pbyData, pdwReadLen))
CORVANT_GATE(MRC_WriteEF, (void* hCard, uint32_t dwPos, const uint8_t* pbyData, uint32_t* pdwDataLen), (hCard, dwPos, pbyData, pdwDataLen))
CORVANT_GATE(MRC_GetEFSize, (void* hCard, uint32_t dwEFID, uint32_t* pdwFileSize), (hCard, dwEFID, pdwFileSize))
CORVANT_GATE(MRC_GetVerifyPinMode, (void* hCard, uint32_t* pdwVerifyPinMode), (hCard, pdwVerifyPinMode))
CORVANT_GATE(MRC_VerifyPin, (void* hCard, uint32_t dwPinID, const uint8_t* byPin, uint32_t* pdwRetryNum), (hCard, dwPinID, byPin, pdwRetryNum))
CORVANT_GATE(MRC_ChangePin, (void* hCard, uint32_t dwPinID, const uint8_t* byOldPin, const uint8_t* byNewPin, uint32_t* pdwRetryNum), (hCard, dwPinID, byOldPin, byNewPin, pdwRetryNum))
CORVANT_GATE(MRC_GetPinRetryNum, (void* hCard, uint32_t dwPinID, uint32_t* pdwRetryNum), (hCard, dwPinID, pdwRetryNum))
CORVANT_GATE(MRC_ResetUserPin, (void* hCard), (hCard))
CORVANT_GATE(MRC_SetUserPinRetryNum, (void* hCard), (hCard))
CORVANT_GATE(MRC_SetSOPinRetryNum, (void* hCard), (hCard))
CORVANT_GATE(MRC_GetSOPinRetryNum, (void* hCard), (hCard))
CORVANT_GATE(MRC_GetUserPinRetryNum, (void* hCard), (hCard))
CORVANT_GATE(MRC_SetPinCacheFlag, (void* hCard), (hCard))
CORVANT_GATE(MRC_GetPinCacheFlag, (void* hCard), (hCard))
CORVANT_GATE(MRC_GetSymSupport, (void* hCard, uint32_t* pdwArithmetic), (hCard, pdwArithmetic))
CORVANT_GATE(MRC_GetRSAKeyModulLen, (void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen), (hCard, dwEFID, pdwKeyModulLen))
CORVANT_GATE(MRC_GetECCKeyModulLen, (void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen), (hCard, dwEFID, pdwKeyModulLen))
CORVANT_GATE(MRC_GenRandom, (void* hCard, uint32_t dwRandomLen, uint8_t* pbyRandom), (hCard, dwRandomLen, pbyRandom))
CORVANT_GATE(MRC_WriteKey, (void* hCard, const uint8_t* byKeyHead, const uint8_t* pbyKey, uint32_t byKeyLen), (hCard, byKeyHead, pbyKey, byKeyLen))
CORVANT_GATE(MRC_GenRSA, (void* hCard, uint32_t dwRSAMode, uint32_t dwPubKeyID, uint32_t dwPriKeyID), (hCard, dwRSAMode, dwPubKeyID, dwPriKeyID))
CORVANT_GATE(MRC_WriteRSAPubKey, (void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen, const uint8_t* pbyE, uint32_t dwELen), (hCard, dwPubKeyID, pbyN, dwNLen, pbyE, dwELen))
CORVANT_GATE(MRC_WriteRSAPriKey, (void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen, const uint8_t* pbyE, uint32_t dwELen, const uint8_t* pbyD, uint32_t dwDLen, const uint8_t* pbyP, uint32_t dwPLen, const uint8_t* pbyQ, uint32_t dwQLen, const uint8_t* pbyDP, uint32_t dwDPLen, const uint8_t* pbyDQ, uint32_t dwDQLen, const uint8_t* pbyQinV, uint32_t dwQinVLen), (hCard, dwPubKeyID, pbyN, dwNLen, pbyE, dwELen, pbyD, dwDLen, pbyP, dwPLen, pbyQ, dwQLen, pbyDP, dwDPLen, pbyDQ, dwDQLen, pbyQinV, dwQinVLen))
CORVANT_GATE(MRC_ReadRSAPubKey, (void* hCard, uint32_t dwPubKeyID, uint8_t* pbyN, uint32_t* pdwNLen, uint8_t* pbyE, uint32_t* pdwELen), (hCard, dwPubKeyID, pbyN, pdwNLen, pbyE, pdwELen))
CORVANT_GATE(MRC_RSAPubKeyDoRaw, (void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPubKeyID, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_PriKeyDoRaw, (void* hCard, uint32_t dwPriKeyID, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPriKeyID, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SSF33GenKey, (void* hCard), (hCard))
CORVANT_GATE(MRC_ClearSSF33Key, (void* hCard), (hCard))
CORVANT_GATE(MRC_SSF33GenKeyEEprom, (void* hCard), (hCard))
CORVANT_GATE(MRC_GetSSF33KeyEEprom, (void* hCard), (hCard))
CORVANT_GATE(MRC_ClearSSF33KeyEEprom, (void* hCard), (hCard))
CORVANT_GATE(MRC_SSF33ImportKey, (void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen), (hCard, pbySessionKeyData, dwSessionKeyDataLen))
CORVANT_GATE(MRC_SSF33ImportEncKey, (void* hCard, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen), (hCard, dwPriKeyID, pbySessionKeyData, dwSessionKeyDataLen))
CORVANT_GATE(MRC_SSF33GenKeyEncExport, (void* hCard, uint32_t dwPubKeyID, const uint8_t* pcPubKeyE, uint32_t wELen, const uint8_t* pcPubKEyN, uint32_t wNLen, uint8_t* pbyEncKeyData, uint32_t* pdwEncKeyDataLen), (hCard, dwPubKeyID, pcPubKeyE, wELen, pcPubKEyN, wNLen, pbyEncKeyData, pdwEncKeyDataLen))
CORVANT_GATE(MRC_SSF33Enc, (void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, byKeyID, dwEncMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SSF33Dec, (void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, byKeyID, dwDecMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_3DESEnc, (void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, byKeyID, dwEncMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_3DESDec, (void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, byKeyID, dwDecMode, byIV, pbyInData, dwDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_GenSM2Key, (void* hCard, uint32_t dwPubKeyID, uint32_t dwPriKeyID), (hCard, dwPubKeyID, dwPriKeyID))
CORVANT_GATE(MRC_GenSM2TempKey, (void* hCard, uint8_t* pbyOut, uint32_t* pdwOutLen), (hCard, pbyOut, pdwOutLen))
CORVANT_GATE(MRC_SM2Enc, (void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPubKeyId, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SM2Dec, (void* hCard, uint32_t dwPrvKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPrvKeyId, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SM2CalculateZ, (void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPubKeyId, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SM2Singnature, (void* hCard, uint32_t dwPrvKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwPrvKeyID, pbyEData, dwEDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SM2VerifySignature, (void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen, const uint8_t* pbySignedData, uint32_t dwSignedDataLen), (hCard, dwPubKeyID, pbyEData, dwEDataLen, pbySignedData, dwSignedDataLen))
CORVANT_GATE(MRC_SM2ImportTempKey, (void* hCard, const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen, const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen), (hCard, pbyPubKeyData, dwPubKeyDataLen, pbyPriKeyData, dwPriKeyDataLen))
CORVANT_GATE(MRC_SM2ImportEncKey, (void* hCard, uint32_t dwEncArithmeticType, uint32_t dwPubKeyID, const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen, uint32_t dwPriKeyID, const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen), (hCard, dwEncArithmeticType, dwPubKeyID, pbyPubKeyData, dwPubKeyDataLen, dwPriKeyID, pbyPriKeyData, dwPriKeyDataLen))
CORVANT_GATE(MRC_SM2ExportEncSessionKey, (void* hCard, uint32_t dwArithmeticType, const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen, uint8_t* pbySessionKeyData, uint32_t* pdwSessionKeyDataLen), (hCard, dwArithmeticType, pbyPubKeyData, dwPubKeyDataLen, pbySessionKeyData, pdwSessionKeyDataLen))
CORVANT_GATE(MRC_SM2ImportEncSessionKey, (void* hCard, uint32_t dwArithmeticType, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen), (hCard, dwArithmeticType, dwPriKeyID, pbySessionKeyData, dwSessionKeyDataLen))
CORVANT_GATE(MRC_SM2ExchangeKey, (void* hCard, uint32_t dwArithmeticType, uint32_t bIsSender, uint32_t dwOwnPriKeyID, const uint8_t* pbyOwnZData, uint32_t dwOwnZDataLen, const uint8_t* pbyOppoPubKey, uint32_t dwOppoPubKeyLen, const uint8_t* pbyOppoTempPubKey, uint32_t dwOppoTempPubKeyLen, const uint8_t* pbyOppoZData, uint32_t dwOppoZDataLen), (hCard, dwArithmeticType, bIsSender, dwOwnPriKeyID, pbyOwnZData, dwOwnZDataLen, pbyOppoPubKey, dwOppoPubKeyLen, pbyOppoTempPubKey, dwOppoTempPubKeyLen, pbyOppoZData, dwOppoZDataLen))
CORVANT_GATE(MRC_SM3Digest, (void* hCard, uint32_t dwBlockType, const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen), (hCard, dwBlockType, pbyInData, dwInDataLen, pbyOutData, pdwOutDataLen))
CORVANT_GATE(MRC_SM2CalculateE, (void* hCard), (hCard))
