// SM4, SSF33 and triple-DES commands of the key: key loading, SM4 in ECB, in
// CBC and ECB with key diversification, as a MAC and as an OFB key stream,
// SSF33 keys and ECB, and 3DES in ECB and CBC.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

// The 16-byte SM4 session key.
uint32_t MRC_SM4ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen);

// ECB in chunks of 224 bytes; *pdwOutDataLen is set to the bytes done.
// dwEncMode and byIV are not used by the key.
uint32_t MRC_SM4Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
uint32_t MRC_SM4Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV, const uint8_t* pbyInData,
                    uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);

// CBC in chunks of 2,048 bytes, each chunk carrying the chaining block (the
// IV, then the last cipher block) and the diversification data when given.
// Without an IV the chain starts from sixteen zero bytes. pbyOutData may be
// null (nothing copied); it holds dwInDataLen bytes otherwise.
uint32_t MRC_SM4EncCBC(void* hCard, uint32_t dwReserved, uint8_t byKeyID, const uint8_t* pbyDivData,
                       uint32_t dwDivLen, const uint8_t* pbyIV, uint32_t dwIVLen, const uint8_t* pbyInData,
                       uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
uint32_t MRC_SM4DecCBC(void* hCard, uint32_t dwReserved, uint8_t byKeyID, const uint8_t* pbyDivData,
                       uint32_t dwDivLen, const uint8_t* pbyIV, uint32_t dwIVLen, const uint8_t* pbyInData,
                       uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// ECB with an optional diversification block, in chunks of 2,048 bytes.
uint32_t MRC_SM4EncEx(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                      const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
uint32_t MRC_SM4DecEx(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                      const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// MAC over the first and second input; *pdwMacLen is the room of pbyMac
// (when given) on entry and the MAC's length on return.
uint32_t MRC_SM4DivMac(void* hCard, uint8_t byKeyID, const uint8_t* pbyDivData, uint32_t dwDivLen,
                       const uint8_t* pbyFirst, uint32_t dwFirstLen, const uint8_t* pbySecond, uint32_t dwSecondLen,
                       uint8_t* pbyMac, uint32_t* pdwMacLen);
// OFB: the key makes the key stream (under the SM4 session key), the host
// adds it to the data. bIVFlag: the IV starts a new stream.
uint32_t MRC_SM4OFBEnc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, uint32_t bIVFlag, const uint8_t* byIV,
                       const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);

COS_EXPORT uint32_t MRC_SSF33GenKey(void* hCard);
COS_EXPORT uint32_t MRC_ClearSSF33Key(void* hCard);
COS_EXPORT uint32_t MRC_SSF33GenKeyEEprom(void* hCard);
COS_EXPORT uint32_t MRC_GetSSF33KeyEEprom(void* hCard);
COS_EXPORT uint32_t MRC_ClearSSF33KeyEEprom(void* hCard);
COS_EXPORT uint32_t MRC_SSF33ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen);
// pbySessionKeyData: at least 128 bytes (exactly 128 are sent).
COS_EXPORT uint32_t MRC_SSF33ImportEncKey(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData,
                                          uint32_t dwSessionKeyDataLen);
// Generates the SSF33 session key and exports it under the RSA public key
// file dwPubKeyID (128 bytes). E and N are not sent.
COS_EXPORT uint32_t MRC_SSF33GenKeyEncExport(void* hCard, uint32_t dwPubKeyID, const uint8_t* pcPubKeyE,
                                             uint32_t wELen, const uint8_t* pcPubKEyN, uint32_t wNLen,
                                             uint8_t* pbyEncKeyData, uint32_t* pdwEncKeyDataLen);
// ECB in chunks of 224 or 2,016 bytes (by the key's buffer length).
COS_EXPORT uint32_t MRC_SSF33Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV,
                                 const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                                 uint32_t* pdwOutDataLen);
COS_EXPORT uint32_t MRC_SSF33Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV,
                                 const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                                 uint32_t* pdwOutDataLen);
// dwEncMode 1 ECB, 2 CBC (byIV: 8 bytes); the whole input in one command.
COS_EXPORT uint32_t MRC_3DESEnc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV,
                                const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                                uint32_t* pdwOutDataLen);
COS_EXPORT uint32_t MRC_3DESDec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV,
                                const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                                uint32_t* pdwOutDataLen);
