// File-system commands of the key: create, select, activate and delete the
// MF, DFs and EFs, chunked READ/UPDATE BINARY, the size of an EF and the
// seal-data record.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

COS_EXPORT uint32_t MRC_CreateMF(void* hCard, uint8_t* pbyCtrlCode, uint32_t dwRight);
COS_EXPORT uint32_t MRC_SelMF(void* hCard);
COS_EXPORT uint32_t MRC_ActiveMF(void* hCard);
COS_EXPORT uint32_t MRC_DelMF(void* hCard);
COS_EXPORT uint32_t MRC_CreateDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen,
                                 uint32_t dwDFRight);
COS_EXPORT uint32_t MRC_SelDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen);
COS_EXPORT uint32_t MRC_DelDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen);
COS_EXPORT uint32_t MRC_CreateEF(void* hCard, uint32_t dwEFID, uint32_t dwEFType, uint32_t dwEFRight,
                                 uint32_t dwEFLen);
COS_EXPORT uint32_t MRC_SelEF(void* hCard, uint32_t dwEFID);
COS_EXPORT uint32_t MRC_DelEF(void* hCard, uint32_t dwEFID);
COS_EXPORT uint32_t MRC_ReadEF(void* hCard, uint32_t dwPos, uint32_t dwDataLen, uint8_t* pbyData,
                               uint32_t* pdwReadLen);
COS_EXPORT uint32_t MRC_WriteEF(void* hCard, uint32_t dwPos, const uint8_t* pbyData, uint32_t* pdwDataLen);
COS_EXPORT uint32_t MRC_GetEFSize(void* hCard, uint32_t dwEFID, uint32_t* pdwFileSize);

// Reads dwTotalLen bytes of the selected seal-data file by READ RECORD in
// pieces of at most 2048 bytes; *pdwDataLen counts what arrived.
uint32_t MRC_ReadSealData(void* hCard, uint32_t dwRecordNo, uint32_t dwTotalLen, uint8_t* pbyData,
                          uint32_t* pdwDataLen);

namespace cosapi {
// Position of the 16-bit size in an FCI (after the first 9F 0C), or -1 when
// the answer has no complete size field.
int FindFciSize(const uint8_t* fci, uint32_t len, uint32_t* size);
}  // namespace cosapi
