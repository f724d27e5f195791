// RSA, random and key-writing commands of the key: algorithm support, GET
// CHALLENGE in pieces, key writing, RSA key generation, RSA key files of 1024
// and 2048 bits and the raw RSA operations on the card.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

// Capability codes, in this order when present: 16, 96, 48, 80, 5, 64, 65.
// pdwArithmetic must hold at least 7 entries.
COS_EXPORT uint32_t MRC_GetSymSupport(void* hCard, uint32_t* pdwArithmetic);
COS_EXPORT uint32_t MRC_GetRSAKeyModulLen(void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen);
COS_EXPORT uint32_t MRC_GetECCKeyModulLen(void* hCard, uint32_t dwEFID, uint32_t* pdwKeyModulLen);
COS_EXPORT uint32_t MRC_GenRandom(void* hCard, uint32_t dwRandomLen, uint8_t* pbyRandom);
// byKeyHead: 6 bytes; byKeyLen at most 249.
COS_EXPORT uint32_t MRC_WriteKey(void* hCard, const uint8_t* byKeyHead, const uint8_t* pbyKey, uint32_t byKeyLen);
// dwRSAMode 1: 1024-bit, 2: 2048-bit.
COS_EXPORT uint32_t MRC_GenRSA(void* hCard, uint32_t dwRSAMode, uint32_t dwPubKeyID, uint32_t dwPriKeyID);
COS_EXPORT uint32_t MRC_WriteRSAPubKey(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen,
                                       const uint8_t* pbyE, uint32_t dwELen);
COS_EXPORT uint32_t MRC_WriteRSAPriKey(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyN, uint32_t dwNLen,
                                       const uint8_t* pbyE, uint32_t dwELen, const uint8_t* pbyD, uint32_t dwDLen,
                                       const uint8_t* pbyP, uint32_t dwPLen, const uint8_t* pbyQ, uint32_t dwQLen,
                                       const uint8_t* pbyDP, uint32_t dwDPLen, const uint8_t* pbyDQ,
                                       uint32_t dwDQLen, const uint8_t* pbyQinV, uint32_t dwQinVLen);
COS_EXPORT uint32_t MRC_ReadRSAPubKey(void* hCard, uint32_t dwPubKeyID, uint8_t* pbyN, uint32_t* pdwNLen,
                                      uint8_t* pbyE, uint32_t* pdwELen);
COS_EXPORT uint32_t MRC_RSAPubKeyDoRaw(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyInData,
                                       uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
COS_EXPORT uint32_t MRC_PriKeyDoRaw(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbyInData, uint32_t dwInDataLen,
                                    uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
