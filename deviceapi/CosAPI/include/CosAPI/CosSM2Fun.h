// SM2 and on-card SM3 commands of the key (class byte E0): key pairs and
// temporary keys, encryption, decryption, Z, signatures and their check,
// imports of temporary, enciphered and session keys, session-key export,
// key agreement, the seal symmetric key, and SM3 computed by the key.
//
// Key ids are EFs of the current DF. Data longer than 255 bytes are sent
// with the extended Lc (00 and two bytes). An answer longer than
// *pdwOutDataLen (the room of the output on entry) gives 0x801000AA and
// nothing is copied.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

COS_EXPORT uint32_t MRC_GenSM2Key(void* hCard, uint32_t dwPubKeyID, uint32_t dwPriKeyID);
// The temporary key pair's public key (04 x y); the key keeps the private key.
COS_EXPORT uint32_t MRC_GenSM2TempKey(void* hCard, uint8_t* pbyOut, uint32_t* pdwOutLen);
// Input of 1 to 256 bytes; the answer is 04 x y, C2, C3.
COS_EXPORT uint32_t MRC_SM2Enc(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen,
                               uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// Input of 1 to 400 bytes (04 x y, C2, C3).
COS_EXPORT uint32_t MRC_SM2Dec(void* hCard, uint32_t dwPrvKeyId, const uint8_t* pbyInData, uint32_t dwInDataLen,
                               uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// Z of the public key file with the user ID given as input.
COS_EXPORT uint32_t MRC_SM2CalculateZ(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyInData,
                                      uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// Signature (r s) of the value E.
COS_EXPORT uint32_t MRC_SM2Singnature(void* hCard, uint32_t dwPrvKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen,
                                      uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// 0, or 0x88000020 for a signature that does not verify.
COS_EXPORT uint32_t MRC_SM2VerifySignature(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyEData,
                                           uint32_t dwEDataLen, const uint8_t* pbySignedData,
                                           uint32_t dwSignedDataLen);
// Either part may be left out (null or length 0), not both.
COS_EXPORT uint32_t MRC_SM2ImportTempKey(void* hCard, const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen,
                                         const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen);
COS_EXPORT uint32_t MRC_SM2ImportEncKey(void* hCard, uint32_t dwEncArithmeticType, uint32_t dwPubKeyID,
                                        const uint8_t* pbyPubKeyData, uint32_t dwPubKeyDataLen, uint32_t dwPriKeyID,
                                        const uint8_t* pbyPriKeyData, uint32_t dwPriKeyDataLen);
// dwArithmeticType 3 or 4: a new session key, enciphered under the given
// SM2 public key.
COS_EXPORT uint32_t MRC_SM2ExportEncSessionKey(void* hCard, uint32_t dwArithmeticType, const uint8_t* pbyPubKeyData,
                                               uint32_t dwPubKeyDataLen, uint8_t* pbySessionKeyData,
                                               uint32_t* pdwSessionKeyDataLen);
// dwArithmeticType 3, 4 or 5.
COS_EXPORT uint32_t MRC_SM2ImportEncSessionKey(void* hCard, uint32_t dwArithmeticType, uint32_t dwPriKeyID,
                                               const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen);
// Key agreement; dwArithmeticType 3 or 4. The agreed key stays on the key.
COS_EXPORT uint32_t MRC_SM2ExchangeKey(void* hCard, uint32_t dwArithmeticType, uint32_t bIsSender,
                                       uint32_t dwOwnPriKeyID, const uint8_t* pbyOwnZData, uint32_t dwOwnZDataLen,
                                       const uint8_t* pbyOppoPubKey, uint32_t dwOppoPubKeyLen,
                                       const uint8_t* pbyOppoTempPubKey, uint32_t dwOppoTempPubKeyLen,
                                       const uint8_t* pbyOppoZData, uint32_t dwOppoZDataLen);
// SM3 on the key: block type 0x81 one piece; 1 first, 2 next, 3 last piece
// (the digest comes with the last).
COS_EXPORT uint32_t MRC_SM3Digest(void* hCard, uint32_t dwBlockType, const uint8_t* pbyInData, uint32_t dwInDataLen,
                                  uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// Not provided by this layer: 0x80106AF0.
COS_EXPORT uint32_t MRC_SM2CalculateE(void* hCard);

// The seal symmetric key under the private key dwPrvKeyId: input of 1 to
// 400 bytes (04 x y, C2, C3) and the mode byte.
uint32_t MRC_SM2ImportSealSymKey(void* hCard, uint32_t dwPrvKeyId, uint8_t byMode, const uint8_t* pbyInData,
                                 uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
