// SM9 commands of the key (class byte F0): user key generation, signature
// and its check, encryption and decryption, key encapsulation and its
// opening. Inputs are passed on unchanged; key ids are EFs of the current
// DF. Data longer than 255 bytes go with the extended Lc. An answer longer
// than *pdwOutDataLen (the room of the output on entry) gives 0x801000AA and
// nothing is copied.
#pragma once

#include <cstdint>

// dwKeyType 2: signature keys (P1 P2 00 01); others: encryption keys (01 03).
uint32_t MRC_GenSM9Key(void* hCard, uint32_t dwKeyType, uint32_t dwPubKeyID, uint32_t dwPriKeyID,
                       uint32_t dwUserPriKeyID, const uint8_t* pbyData, uint32_t dwDataLen, uint8_t* pbyOutData,
                       uint32_t* pdwOutDataLen);
uint32_t MRC_SM9Singnature(void* hCard, uint32_t dwFirstKeyID, uint32_t dwSecondKeyID, const uint8_t* pbyEData,
                           uint32_t dwEDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// 0, or 0x88000020 for a signature that does not verify.
uint32_t MRC_SM9VerifySignature(void* hCard, uint32_t dwPubKeyID, const uint8_t* pbyEData, uint32_t dwEDataLen,
                                const uint8_t* pbySignedData, uint32_t dwSignedDataLen, const uint8_t* pbyThird,
                                uint32_t dwThirdLen);
// Input of 1 to 256 bytes.
uint32_t MRC_SM9Enc(void* hCard, uint32_t dwPubKeyId, const uint8_t* pbyID, uint32_t dwIDLen, const uint8_t* pbyInData,
                    uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
uint32_t MRC_SM9Dec(void* hCard, uint32_t dwUserPriKeyId, const uint8_t* pbyID, uint32_t dwIDLen,
                    const uint8_t* pbyInData, uint32_t dwInDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// The second argument is not used; dwUserPriKeyId is the key id sent.
uint32_t MRC_EncapsulePack(void* hCard, uint32_t dwReserved, uint32_t dwUserPriKeyId, const uint8_t* pbyData,
                           uint32_t dwDataLen, uint8_t* pbyOutData, uint32_t* pdwOutDataLen);
// The key opened stays on the key.
uint32_t MRC_EncapsuleUnPack(void* hCard, uint32_t dwReserved, uint32_t dwUserPriKeyId, const uint8_t* pbyFirst,
                             uint32_t dwFirstLen, const uint8_t* pbyInData, uint32_t dwInDataLen);
