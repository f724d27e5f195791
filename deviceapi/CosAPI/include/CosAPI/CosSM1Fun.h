// SM1 (also called SCB2) commands of the key: the session key and its
// EEPROM slot, imports of plain and RSA-enciphered keys, exports under RSA,
// ECB and CBC in chunks sized by the key's buffer, and RSA key pairs
// exported and imported in pieces under the session key.
#pragma once

#include <cstdint>

#include "CosAPI/CosBaseFun.h"

COS_EXPORT uint32_t MRC_SM1GenKey(void* hCard);
COS_EXPORT uint32_t MRC_ClearSM1Key(void* hCard);
COS_EXPORT uint32_t MRC_SM1GenKeyEEPROM(void* hCard);
COS_EXPORT uint32_t MRC_GetSM1KeyEEPROM(void* hCard);
COS_EXPORT uint32_t MRC_ClearSM1KeyEEPROM(void* hCard);
// A session key of 1 to 255 bytes (16 or 32 in use).
COS_EXPORT uint32_t MRC_SM1ImportKey(void* hCard, const uint8_t* pbySessionKeyData, uint32_t dwSessionKeyDataLen);
// pbySessionKeyData: at least 128 bytes (exactly 128 are sent).
COS_EXPORT uint32_t MRC_SCB2ImportEncKey(void* hCard, uint32_t dwPriKeyID, const uint8_t* pbySessionKeyData,
                                         uint32_t dwSessionKeyDataLen);
// The session key under the RSA public key file dwPubID: 128 bytes; a room
// below 128 gives 234. N and E are not sent.
COS_EXPORT uint32_t MRC_RSAEncExportSM1Key(void* hCard, uint32_t dwPubID, const uint8_t* pbyPubKEyN, uint32_t dwNlen,
                                           const uint8_t* pbyPubKeyE, uint32_t dwElen, uint8_t* pbyEncKeyData,
                                           uint32_t* pdwEncKeyDataLen);
// A new session key under the RSA public key E, N (sent as E then N).
COS_EXPORT uint32_t MRC_SM1GenKeyRSAEncExport(void* hCard, const uint8_t* pbyPubKeyE, uint32_t dwElen,
                                              const uint8_t* pbyPubKEyN, uint32_t dwNlen, uint8_t* pbyEncKeyData,
                                              uint32_t* pdwEncKeyDataLen);
// Not provided by this layer: 0x80106AF0 (87 for a null pointer).
COS_EXPORT uint32_t MRC_SM1GenKeySM2EncExport(void* hCard, const uint8_t* pbyPubKey, uint8_t* pbyEncKeyData,
                                              uint32_t* pdwEncKeyDataLen);
COS_EXPORT uint32_t MRC_SM2EncExportSM1Key(void* hCard, const uint8_t* pbyPubKey, uint8_t* pbyEncKeyData,
                                           uint32_t* pdwEncKeyDataLen);
// The RSA key pair of the two key files, enciphered under the session key,
// read in pieces of 128 bytes; a room below its length gives 234 (and the
// length).
COS_EXPORT uint32_t MRC_SM1ExportRSAKey(void* hCard, uint32_t dwSCB2KeyID, uint32_t dwPubKeyID, uint32_t dwPriKeyID,
                                        uint8_t* pbyRSAKeyData, uint32_t* pdwRSAKeyData);
// The reverse: the data in pieces of 128 bytes, then the key files.
COS_EXPORT uint32_t MRC_SM1ImportRSAKey(void* hCard, uint32_t dwPubKeyID, uint32_t dwPriKeyID,
                                        const uint8_t* pbyRSAKeyData, uint32_t dwRSAKeyDataLen);
// dwEncMode 1 ECB (key byKeyID), 2 CBC (byIV, 16 bytes; the session key).
COS_EXPORT uint32_t MRC_SM1Enc(void* hCard, uint8_t byKeyID, uint32_t dwEncMode, const uint8_t* byIV,
                               const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                               uint32_t* pdwOutDataLen);
COS_EXPORT uint32_t MRC_SM1Dec(void* hCard, uint8_t byKeyID, uint32_t dwDecMode, const uint8_t* byIV,
                               const uint8_t* pbyInData, uint32_t dwDataLen, uint8_t* pbyOutData,
                               uint32_t* pdwOutDataLen);

// Direction 1 encrypts, 2 decrypts. ECB: whole 16-byte blocks; argument
// errors give 0x88000001.
uint32_t SM1CryptECB(void* hCard, uint8_t byKeyID, uint32_t dwDirection, const uint8_t* pbyIn, uint32_t dwLen,
                     uint8_t* pbyOut);
// CBC: the IV goes with the first chunk, the key chains the rest. Encrypt
// with a null output gives the length. *pdwOut counts the bytes done.
uint32_t SM1CryptCBC(void* hCard, uint8_t byKeyID, uint32_t dwDirection, const uint8_t* pbyIn, uint32_t dwLen,
                     const uint8_t* pbyIV, uint8_t* pbyOut, uint32_t* pdwOut);
