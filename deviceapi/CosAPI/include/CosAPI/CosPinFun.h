// PIN commands of the key: the verify-PIN mode, VERIFY in clear or enciphered
// under the card's challenge and the chip serial, CHANGE, the tries left, the
// PIN exports this layer leaves to the device API, and the DES helper.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

constexpr uint32_t kPinValueLen = 6;

COS_EXPORT uint32_t MRC_GetVerifyPinMode(void* hCard, uint32_t* pdwVerifyPinMode);
// byPin: 6 bytes.
COS_EXPORT uint32_t MRC_VerifyPin(void* hCard, uint32_t dwPinID, const uint8_t* byPin, uint32_t* pdwRetryNum);
COS_EXPORT uint32_t MRC_ChangePin(void* hCard, uint32_t dwPinID, const uint8_t* byOldPin, const uint8_t* byNewPin,
                                  uint32_t* pdwRetryNum);
COS_EXPORT uint32_t MRC_GetPinRetryNum(void* hCard, uint32_t dwPinID, uint32_t* pdwRetryNum);

// Not done in this layer: 0x80106AF0, nothing sent.
COS_EXPORT uint32_t MRC_ResetUserPin(void* hCard);
COS_EXPORT uint32_t MRC_SetUserPinRetryNum(void* hCard);
COS_EXPORT uint32_t MRC_SetSOPinRetryNum(void* hCard);
COS_EXPORT uint32_t MRC_GetSOPinRetryNum(void* hCard);
COS_EXPORT uint32_t MRC_GetUserPinRetryNum(void* hCard);
COS_EXPORT uint32_t MRC_SetPinCacheFlag(void* hCard);
COS_EXPORT uint32_t MRC_GetPinCacheFlag(void* hCard);

// DES in ECB over whole 8-byte blocks: key length 8 (single DES), 16 (two-key
// triple DES) or 24 (three-key); direction 1 encrypt, 2 decrypt. 0, or
// 0x88000001 for another length, key length or direction.
uint32_t DESCryptECB(const uint8_t* pbyIn, uint32_t dwInLen, const uint8_t* pbyKey, uint32_t dwKeyLen,
                     uint32_t dwDirection, uint8_t* pbyOut);
