// Device information, reserved sections, DSN and product code, unlock, the
// key's clock and its display.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"
#include "Corvant/KxTime.h"  // SYSTEMTIME, for the key's clock

// What the key tells about itself (MRC_GetDevInfo; the device API's
// device-information export shares the layout).
struct COSDEVINFO {
  uint32_t dwReserved;  // not written by MRC_GetDevInfo
  uint32_t dwVendorId;  // 0x565A
  uint32_t dwTotalSize;
  uint32_t dwFreeSize;
  uint32_t dwCosVersion;
  uint32_t dwFixed;  // 3
  uint32_t dwCategory;
  uint32_t dwBufLen;
  uint8_t szChipSerial[8];  // not terminated
};

constexpr uint32_t kVendorId = 0x565A;

// Internal queries feeding MRC_GetDevInfo.
uint32_t GetCOSVer(void* hCard, uint32_t* pdwVersion);
uint32_t GetTotalSize(void* hCard, uint32_t* pdwSize);
uint32_t GetFreeSize(void* hCard, uint32_t* pdwSize);
uint32_t GetCategory(void* hCard, uint32_t* pdwCategory);
// The key's category answer (GET DATA 80 CA 00 17) as the category 0-4: 0-3
// as they are, 0x10 and 0x30 are 4; false for any other answer.
bool CategoryOfAnswer(uint8_t answer, uint32_t* pdwCategory);
uint32_t GetDevBufLen(void* hCard, uint32_t* pdwLen);

COS_EXPORT uint32_t MRC_GetDevInfo(void* hCard, COSDEVINFO* pDevInfo);
COS_EXPORT uint32_t MRC_GetDevSafeState(void* hCard, uint32_t* pdwDevSafeState);
// Sections 0 and 1 hold 64 bytes, section 2 192; *pdwDataLen: capacity in,
// length of the data out.
COS_EXPORT uint32_t MRC_ReadReservedSection(void* hCard, uint32_t dwSectionID, uint8_t* pbyData,
                                            uint32_t* pdwDataLen);
COS_EXPORT uint32_t MRC_WriteReservedSection(void* hCard, uint32_t dwSectionID, const uint8_t* pbyData,
                                             uint32_t dwDataLen, uint32_t bRepeatWrite);
// pbyDSN must hold 64 bytes; *pdwBUfLen is set to the DSN's length.
COS_EXPORT uint32_t MRC_ReadDSN(void* hCard, uint8_t* pbyDSN, uint32_t* pdwBUfLen);
COS_EXPORT uint32_t MRC_WriteDSN(void* hCard, const uint8_t* pbyDSN, uint32_t dwBUfLen);
COS_EXPORT uint32_t MRC_ReadPCODE(void* hCard, uint32_t* pdwPCODE, uint32_t* pdwVersion);
COS_EXPORT uint32_t MRC_WritePCODE(void* hCard, uint32_t dwPCODE, uint32_t dwVersion);
uint32_t MRC_WritePCODEEx(void* hCard, uint32_t dwPCODE, uint32_t dwVersion, uint32_t flag);
COS_EXPORT uint32_t MRC_UnLockUserDev(void* hCard, const uint8_t* pbyUnlockCode, uint32_t dwUnLockCodeLen);
COS_EXPORT uint32_t MRC_GetTimepiece(void* hCard, SYSTEMTIME* pSystime);
COS_EXPORT uint32_t MRC_LCDSingDada(void* hCard, const uint8_t* pSingDada, uint32_t dwBufLen);
COS_EXPORT uint32_t MRC_LCDDownloadMatrix(void* hCard, uint32_t dwMatrixMode, uint32_t dwDataIdentifier,
                                          const uint8_t* pbyDataBuf, uint32_t dwBufSize);
