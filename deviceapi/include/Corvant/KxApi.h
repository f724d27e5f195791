/* The device API of libCorvant.so: readers and device events, connections
 * and transactions, PINs and the PIN cache, format, device information, DSN
 * and product code. Every function returns 0 or a status code. */
#ifndef CORVANT_KXAPI_H
#define CORVANT_KXAPI_H

#include <stdint.h>

#include "KxTime.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Under GCC or Clang every KX_API function gets default visibility, so it stays exported from the
   shared library even when the rest of the build hides symbols by default; other compilers see an
   empty macro. */
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

/* Two distinct codes, 1 and 2, so a value can be compared directly with either one. */
#define KX_DEVICE_INSERT 1
#define KX_DEVICE_REMOVE 2
/* Each of 32 (0x20) and 16 (0x10) is a single bit, so a state word can be tested for either with a
   mask, and a value can carry both. */
#define KX_STATE_PRESENT 32
#define KX_STATE_EMPTY 16

/* A connection. Callers hold its address as hCard (also the application
 * handle); it is valid from KXConnectDev to KXDisconnectDev. */
typedef struct KXCardContext {
  void* hDev;                 /* the transport's handle, given to the card commands */
  /* 64 bytes in place inside the context; a NUL-terminated name can therefore hold at most 63
     characters. */
  char szReaderName[64];
  /* Eight bytes, which written as hex take 16 digits, the same count KXPinCache::szSerial holds. */
  uint8_t bySerial[8];
  void* hDevMutex;            /* the reader's mutex while a connect or a transaction runs */
  /* An int32_t used as a flag, since the header also compiles as C and bool is not used here. */
  int32_t bInTransaction;
} KXCardContext;

typedef struct kxFormatInfo {
  /* The record holds only pointers, so the five texts stay with the caller and must remain valid
     until the format call returns. */
  const char* szLabel;     /* 1 to 32 characters */
  const char* szSOPin;     /* 1 to 64 */
  uint32_t dwSOPinRetry;   /* 1 to 15 */
  const char* szUserPin;   /* 1 to 64 */
  uint32_t dwUserPinRetry; /* 1 to 15 */
} kxFormatInfo;

/* The PIN cache record: 280 bytes, shared by the processes of the user. */
typedef struct KXPinCache {
  /* 64 + 20 + 64 + 132 bytes make up the record's 280 bytes; there is no padding, because every
     field is a byte array. */
  uint8_t byData1[64];
  /* 16 digits and a terminating NUL take 17 of the 20 bytes. */
  char szSerial[20]; /* the key's serial text: 16 upper-case hex digits */
  char szPin[64];
  uint8_t byData2[132];
} KXPinCache;

/* Device information: the card's record first (as MRC_GetDevInfo writes
 * it), then dwSymAlg at byte 96, set to 4 when the key has the algorithm
 * code 48 and otherwise left as the caller set it. */
typedef struct KXDEVINFO {
  /* Offsets run in steps of four: dwReserved at 0, dwVendorId at 4 and so on up to dwBufLen at 28,
     then szChipSerial at 32. */
  uint32_t dwReserved;
  uint32_t dwVendorId;
  uint32_t dwTotalSize;
  uint32_t dwFreeSize;
  uint32_t dwCosVersion;
  uint32_t dwFixed;
  uint32_t dwCategory;
  uint32_t dwBufLen;
  uint8_t szChipSerial[8];
  /* 56 bytes, bringing the record from offset 40 to offset 96, where dwSymAlg sits. */
  uint8_t byPad[56];
  /* The call sets this field only in one case, so a caller that reads it afterwards should give it
     a known value before the call. */
  uint32_t dwSymAlg;
  /* 28 bytes after dwSymAlg make the whole record 96 + 4 + 28 = 128 bytes. */
  uint8_t byReserved[28];
} KXDEVINFO;

/* The type of both pfnInsert and pfnRemove of KXSetDevChgEvent; it returns nothing, so a callback
   has no way to report failure back. */
typedef void (*KXDevChgCallback)(void* param);

/* The answer of KXGetTimepieceOfCipher: at most this many bytes. */
#define KX_TIMEPIECE_CIPHER_LEN 16

/* This call and the next four take no connection; they work by reader name or with no argument at
   all. */
KX_API uint32_t KXListReaders(char* szReaderName, uint32_t* pdwReaderNameLen, uint32_t* pdwReaderNum);
KX_API uint32_t KXWaitForDevEvent(char* szDevName, uint32_t* pdwDevNameLen, uint32_t* pdwEvent);
/* Takes neither a name nor a handle. */
KX_API uint32_t KXCancelWaitForDevEvent(void);
/* pfnInsert and pfnRemove are separate pointers, so insertion and removal can be handled by
   different functions. */
KX_API uint32_t KXSetDevChgEvent(const char* szReaderName, KXDevChgCallback pfnInsert, KXDevChgCallback pfnRemove,
                          void* pParam, int32_t* pHandle);
/* All four parameters are untyped pointers. */
KX_API uint32_t KXSetDevChgEventParam(void* p1, void* p2, void* p3, void* p4);
KX_API uint32_t KXGetDevState(const char* szReaderName, uint32_t* pdwState);
/* Takes the address of the caller's pointer; the context written there is the hCard that every
   later per-key call receives. */
KX_API uint32_t KXConnectDev(const char* szDevName, KXCardContext** phCard);
/* After this call the context is no longer valid, so any copy of the pointer, including one used
   as an application handle, must be dropped as well. */
KX_API uint32_t KXDisconnectDev(KXCardContext* hCard);
/* Since hDevMutex holds the reader's mutex while a transaction runs, each KXBeginTransaction
   should be matched by KXEndTransaction on the same context. */
KX_API uint32_t KXBeginTransaction(KXCardContext* hCard);
KX_API uint32_t KXEndTransaction(KXCardContext* hCard);

KX_API uint32_t KXVerifyUserPin(KXCardContext* hCard, const char* szUserPin, uint32_t* pdwRetryNum);
KX_API uint32_t KXVerifySOPin(KXCardContext* hCard, const char* szSOPin, uint32_t* pdwRetryNum);
KX_API uint32_t KXChangeUserPin(KXCardContext* hCard, const char* szOldPin, const char* szNewPin, uint32_t* pdwRetryNum);
KX_API uint32_t KXChangeSOPin(KXCardContext* hCard, const char* szOldPin, const char* szNewPin, uint32_t* pdwRetryNum);
/* Takes the SO PIN and the new user PIN, but no old user PIN. */
KX_API uint32_t KXReWriteUserPin(KXCardContext* hCard, const char* szSOPin, const char* szNewUserPin,
                          uint32_t* pdwRetryNum);
KX_API uint32_t KXGetUserPinRetryNum(KXCardContext* hCard, uint32_t* pdwRetryNum);
KX_API uint32_t KXGetSOPinRetryNum(KXCardContext* hCard, uint32_t* pdwRetryNum);
KX_API uint32_t KXGetUserPinRetryNumEx(KXCardContext* hCard, uint32_t* pdwRetryNum);
KX_API uint32_t KXGetSOPinRetryNumEx(KXCardContext* hCard, uint32_t* pdwRetryNum);
/* This form takes only the two counts; the Ex form below takes the SO PIN in addition. */
KX_API uint32_t KXChangePINRetryNum(KXCardContext* hCard, uint32_t dwSOPinRetry, uint32_t dwUserPinRetry);
KX_API uint32_t KXChangePINRetryNumEx(KXCardContext* hCard, const char* szSOPin, uint32_t dwSOPinRetry,
                               uint32_t dwUserPinRetry);
KX_API uint32_t KXGetChangePINFlage(KXCardContext* hCard, uint32_t* pdwChangePINFlage);
KX_API uint32_t KXGetDevSafeState(KXCardContext* hCard, uint32_t* pdwState);
KX_API uint32_t KXReset(KXCardContext* hCard);
KX_API uint32_t KXDevAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen);
KX_API uint32_t KXDeviceAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen);
KX_API uint32_t KXChangeDevAuth(KXCardContext* hCard, const uint8_t* pszAuth, uint32_t dwAuthLen);
/* The four PIN cache calls take no connection; the cache record is passed whole, read-only here
   and filled by KXReadCachedPin. */
KX_API uint32_t KXWriteCachedPin(const KXPinCache* pCache);
KX_API uint32_t KXReadCachedPin(KXPinCache* pCache);
/* Takes a device name, where KXClearAllPin takes nothing. */
KX_API uint32_t KXClearPin(const char* pszDeviceName);
KX_API uint32_t KXClearAllPin(void);

KX_API uint32_t KXErase(KXCardContext* hCard);
/* The format calls share kxFormatInfo; Ex2 adds dwRight, and Ex3 adds an authentication key with
   its length on top of that. */
KX_API uint32_t KXFormat(KXCardContext* hCard, const kxFormatInfo* pInfo);
KX_API uint32_t KXFormatEx2(KXCardContext* hCard, const kxFormatInfo* pInfo, uint32_t dwRight);
KX_API uint32_t KXFormatEx3(KXCardContext* hCard, const kxFormatInfo* pInfo, uint32_t dwRight, const uint8_t* pbyAuthKey,
                     uint32_t dwAuthKeyLen);
KX_API uint32_t KXReadLabel(KXCardContext* hCard, char* pszLabel, uint32_t* pdwLabelLen);
KX_API uint32_t KXWriteLabel(KXCardContext* hCard, const char* szLabel);
/* No length is passed, so pbySerial must have room for whatever the call writes. */
KX_API uint32_t KXGetSerial(KXCardContext* hCard, uint8_t* pbySerial);
KX_API uint32_t KXGetTotalSize(KXCardContext* hCard, uint32_t* pdwTotalSize);
KX_API uint32_t KXGetFreeSize(KXCardContext* hCard, uint32_t* pdwFreeSize);
KX_API uint32_t KXGetDeviceInfo(KXCardContext* hCard, KXDEVINFO* pInfo);
KX_API uint32_t KXWriteDSN(KXCardContext* hCard, const uint8_t* pszSerial, uint32_t dwSerialLen);
/* Unlike KXGetSerial, this read takes a length pointer alongside the buffer. */
KX_API uint32_t KXReadDSN(KXCardContext* hCard, uint8_t* pszSerial, uint32_t* pdwSerialLen);
KX_API uint32_t KXWritePCODE(KXCardContext* hCard, uint32_t dwPCODE);
/* The same as KXWritePCODE with an added dwFlag. */
KX_API uint32_t KXWritePCODEEx(KXCardContext* hCard, uint32_t dwPCODE, uint32_t dwFlag);
KX_API uint32_t KXReadPCODE(KXCardContext* hCard, uint32_t* pdwPCODE);

/* Hashes, symmetric ciphers, SM3 and the Z value, RSA in software. */
#define KX_HASH_SHA1 1
/* By their standards the digests are 20 bytes for SHA-1, 32 for SHA-256, 16 for MD2 and MD5, 32
   for SM3 and 64 for SHA-512, which sizes the hash buffers. */
#define KX_HASH_SHA256 2
#define KX_HASH_MD2 3
#define KX_HASH_MD5 4
#define KX_SSL3_SHAMD5 5
#define KX_HASH_SM3 6
#define KX_HASH_SHA512 7

#define KX_ALG_DES 113
/* By the DES standards a DES key is 8 bytes, a three-key 3DES key 24 and a two-key 3DES (112-bit)
   key 16; the block size is 8 bytes. */
#define KX_ALG_3DES 114
#define KX_ALG_3DES_112 115
#define KX_ALG_RC2 116
#define KX_ALG_RC4 117
#define KX_ALG_SM1 145
#define KX_ALG_SSF33 146
/* SM4 keys and blocks are both 16 bytes (128 bits). */
#define KX_ALG_SM4_ECB 0x401
#define KX_ALG_SM4_CBC 0x402
#define KX_ALG_SM4_OFB 0x408
#define ECB_MODE 1
#define CBC_MODE 2
#define OFB_MODE 3
#define CRYPT_MODE_CTS 5
/* Encrypt 1 and decrypt 2 are the same numbers as kSoftSM4Encrypt and kSoftSM4Decrypt of the
   software SM4. */
#define ENCRYPT_MODE 1
#define DECRYPT_MODE 2

#define ZV_3DES_112_KEY 2
/* Values 3, 4 and 5 are the same numbers that MRC_SM2ImportEncSessionKey accepts as
   dwArithmeticType. */
#define ZV_SSF33_KEY 3
#define ZV_SCB2_KEY 4
#define ZV_SM4_KEY 5
/* These three are the rights a user file accepts in FileInfo, as its comment says. */
#define ZV_NEEDNT_PIN 0
#define ZV_SO_PIN 1
#define ZV_USER_PIN 2

#define RSA_ZERO_PADDING 0

typedef struct KeyInfo {
  uint32_t dwKeyType;
  uint32_t dwKeyID;
  /* Only a pointer: the key bytes stay with the caller and must outlast the call that takes the
     KeyInfo. */
  uint8_t* pbKey;
  uint32_t dwKeyLen;
  uint32_t dwUseRight;
} KeyInfo;

#ifndef KX_SM2_PUB_DEFINED
#define KX_SM2_PUB_DEFINED
/* The guard around this type lets another header define the same record first without a
   redefinition error; it is 4 + 4 + 64 + 64 = 136 bytes. */
typedef struct zv_SM2_pub_st {
  uint32_t dwAlgID;
  uint32_t dwBits;
  /* With 32-byte SM2 values right-aligned in 64-byte fields, x occupies XCoordinate[32] to
     XCoordinate[63]; bytes 0 to 31 hold no part of it. */
  uint8_t XCoordinate[64];
  uint8_t YCoordinate[64];
} zv_SM2_pub_st;
#endif

#ifndef KX_RSA_RECORDS_DEFINED
#define KX_RSA_RECORDS_DEFINED
typedef struct zv_RSA_pub_st {
  uint32_t dwbits;
  /* 256 bytes, room for a modulus of at most 2048 bits; the record is 4 + 256 + 256 = 516 bytes. */
  uint8_t byModulus[256];
  uint8_t bypublicExponent[256];
} zv_RSA_pub_st;

/* The private record repeats the modulus and public exponent, so it stands alone; in bytes it is 4
   + 3 × 256 + 2 × 128 + 2 × 128 + 128 = 1412. */
typedef struct zv_RSA_pri_st {
  uint32_t dwbits;
  uint8_t byModulus[256];
  uint8_t bypublicExponent[256];
  uint8_t byexponent[256];
  /* Two primes of 128 bytes each, half of the 256-byte modulus field. */
  uint8_t byprime[2][128];
  uint8_t byprimeExponent[2][128];
  uint8_t bycoefficient[128];
} zv_RSA_pri_st;

/* The public record followed by the private one, 516 + 1412 = 1928 bytes, with no padding between
   them because both sizes are multiples of four. */
typedef struct zvcsp_rsa_st {
  zv_RSA_pub_st pub;
  zv_RSA_pri_st pri;
} zvcsp_rsa_st;
#endif

KX_API uint32_t KXGetCategory(KXCardContext* hCard, uint32_t* pdwCategory);
KX_API uint32_t KXFingerprintSet(KXCardContext* hCard, uint32_t dwType);
KX_API uint32_t KXFingerprintQuery(KXCardContext* hCard, uint32_t dwType, uint32_t* pdwResult);
KX_API uint32_t KXFingerprintVerify(KXCardContext* hCard, uint32_t dwType, uint32_t* pdwStatus);
KX_API uint32_t KXSuchFingerprintVerify(KXCardContext* hCard, uint32_t dwReserved, uint32_t* pdwStatus);
KX_API uint32_t KXFingerprintVerifyEx(KXCardContext* hCard, uint32_t dwType);
KX_API uint32_t KXSHA1(const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash);
KX_API uint32_t KXMD5(const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash);
KX_API uint32_t KXHashData(uint32_t dwAlgID, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHash,
                           uint32_t* pdwHashLen);
/* Init hands back an opaque handle through phHash; Update and Final take only that handle. */
KX_API uint32_t KXHashInit(uint32_t dwAlgID, void** phHash);
KX_API uint32_t KXHashUpdate(void* hHash, const uint8_t* pbData, uint32_t dwDataLen);
KX_API uint32_t KXHashFinal(void* hHash, uint8_t* pHashData, uint32_t* pdwHashLen);

/* Only the init call takes a connection; the SM3 update and final calls receive nothing but the
   hash handle. */
KX_API uint32_t KXHashInitSM3(KXCardContext* hCard, void** phHash);
KX_API uint32_t KXHashUpdateSM3(void* hHash, const uint8_t* pbData, uint32_t dwDataLen);
KX_API uint32_t KXHashFinalSM3(void* hHash, uint8_t* pHashData, uint32_t* pdwHashLen);
/* dwIDLen is the length of pbData; by the SM2 standard Z is an SM3 digest, so the answer is 32
   bytes. */
KX_API uint32_t KXGetZ(KXCardContext* hCard, const zv_SM2_pub_st* pKey, const uint8_t* pbData, uint32_t dwIDLen,
                       uint8_t* pbZData, uint32_t* pdwZDataLen);
KX_API uint32_t KXHashDataSM3(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbHashData,
                              uint32_t* pdwHashLen);

KX_API uint32_t KXWriteKey(KXCardContext* hCard, const KeyInfo* pKeyInfo);
KX_API uint32_t KXSymEcb(KXCardContext* hCard, uint32_t dwKeyType, uint32_t dwMode, const uint8_t* pbData,
                         uint32_t dwDataLen, uint8_t* pbOutData);
/* The session forms take the key as a KeyInfo record instead of a key type. */
KX_API uint32_t KXSymSessionEcb(KXCardContext* hCard, const KeyInfo* pKeyInfo, uint32_t dwMode, const uint8_t* pbData,
                                uint32_t dwDataLen, uint8_t* pbOutData);
KX_API uint32_t KXSymSessionOFB(KXCardContext* hCard, const KeyInfo* pKeyInfo, uint32_t dwMode, const uint8_t* pbIV,
                                uint32_t dwIVLen, const uint8_t* pbData, uint32_t dwDataLen, uint8_t* pbOutData);
KX_API uint32_t KXSCB2Cbc(KXCardContext* hCard, const KeyInfo* pKeyInfo, const uint8_t* bIV, uint32_t dwMode,
                          const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXGenRandom(KXCardContext* hCard, uint32_t dwRandomLen, uint8_t* pbRandom);
KX_API uint32_t KXHashPadding(KXCardContext* hCard, uint32_t dwHashAlgID, const uint8_t* pbInData,
                              uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSAPad(uint32_t dwType, uint32_t dwPadMode, uint32_t dwRSALen, const uint8_t* pbInData,
                         uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXDESEcb(const uint8_t* pbKey, uint32_t dwKeyLen, uint32_t dwMode, const uint8_t* pbInData,
                         uint32_t dwInDataLen, uint8_t* pbOutData);
KX_API uint32_t KXDESCbc(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* bIV, uint32_t dwMode,
                         const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSymInit(KXCardContext* hCard, uint32_t dwAlgID, const uint8_t* pbKey, uint32_t dwKeyBitLen,
                          const uint8_t* pbIV, uint32_t dwIVLen, const uint8_t* pbSalt, uint32_t dwSaltLen,
                          uint32_t dwModeOperation, uint32_t dwEncrypt, uint32_t dwPadding, void** phSymCtx);
KX_API uint32_t KXSymUpdate(KXCardContext* hCard, void* hSymCtx, const uint8_t* pbInData, uint32_t dwInDataLen,
                            uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSymFinal(KXCardContext* hCard, void* hSymCtx, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
/* No connection: these four run in software and take their parameters in the same order as the
   SoftSM4Crypt functions, with dwMode in the place of direction. */
KX_API uint32_t KXSoftSM4Ecb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                             uint32_t dwMode, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSoftSM4Cbc(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV, uint32_t dwIVLen,
                             const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen);
KX_API uint32_t KXSoftSM4Cfb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV, uint32_t dwIVLen,
                             const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen);
/* Like SoftSM4CryptOFB, this takes no IV. */
KX_API uint32_t KXSoftSM4Ofb(const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                             uint32_t dwMode, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM4CBC(KXCardContext* hCard, const uint8_t* pbKey, uint32_t dwKeyLen, const uint8_t* pbIV,
                         uint32_t dwIVLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint32_t dwMode,
                         uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM4DivECB(KXCardContext* hCard, uint32_t dwMode, uint32_t dwKeyID, const uint8_t* pbDivData,
                            uint32_t dwDivLen, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                            uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM4DivCBC(KXCardContext* hCard, uint32_t dwMode, uint32_t dwKeyID, const uint8_t* pbDivData,
                            uint32_t dwDivLen, const uint8_t* pbIV, uint32_t dwIVLen, const uint8_t* pbInData,
                            uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
/* The order here is first part, diversification data, second part, while MRC_SM4DivMac takes the
   diversification data before the first part. */
KX_API uint32_t KXSM4DivMac(KXCardContext* hCard, uint32_t dwKeyID, const uint8_t* pbFirst, uint32_t dwFirstLen,
                            const uint8_t* pbDivData, uint32_t dwDivLen, const uint8_t* pbSecond, uint32_t dwSecondLen,
                            uint8_t* pbMac, uint32_t* pdwMacLen);

/* Pure software, with no connection; the key fills a zvcsp_rsa_st, whose 256-byte fields hold keys
   of at most 2048 bits. */
KX_API uint32_t KXGenRSASoft(zvcsp_rsa_st* pRsa, uint32_t dwKeyBitLen);
KX_API uint32_t KXRSAEncryptSoft(const zv_RSA_pub_st* pPub, uint32_t dwPadMode, const uint8_t* pbInData,
                                 uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
/* Takes the signature and returns data, with no message to compare against, so the caller checks
   what comes back. */
KX_API uint32_t KXRSAVerifySoft(const zv_RSA_pub_st* pPub, uint32_t dwPadMode, const uint8_t* pbSignature,
                                uint32_t dwSignatureLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSADecryptSoft(const zv_RSA_pri_st* pPri, uint32_t dwPadMode, const uint8_t* pbInData,
                                 uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSASignSoft(const zv_RSA_pri_st* pPri, uint32_t dwPadMode, const uint8_t* pbInData,
                              uint32_t dwInDataLen, uint8_t* pbOutData, uint32_t* pdwOutDataLen);

/* OpenSSL routines passed on under KX_ names, with OpenSSL's own types (the
 * caller includes OpenSSL's headers to use them). */
struct rsa_st;
/* In OpenSSL these are the structs behind the RSA, BIGNUM, X509_SIG and ASN1_OBJECT typedefs,
   declared here only as incomplete types. */
struct bignum_st;
struct X509_sig_st;
struct asn1_object_st;
KX_API struct rsa_st* KX_d2i_RSAPublicKey(struct rsa_st** a, const unsigned char** pp, long len);
KX_API int KX_i2d_RSAPublicKey(const struct rsa_st* a, unsigned char** pp);
/* A caller that uses these calls must release their results with KX_RSA_free or KX_X509_SIG_free. */
KX_API struct rsa_st* KX_d2i_RSAPrivateKey(struct rsa_st** a, const unsigned char** pp, long len);
/* The DER goes to pbOut when *pdwOutLen is at least its length; *pdwOutLen
 * is set to the length, which is also the result (-1 on failure). */
KX_API int KX_i2d_RSAPrivateKey(struct rsa_st* key, uint8_t* pbOut, uint32_t* pdwOutLen);
/* KX_i2d_RSAPrivateKey above differs from OpenSSL's i2d form: it takes a buffer and a length
   pointer instead of an unsigned char pointer to advance. */
KX_API struct X509_sig_st* KX_d2i_X509_SIG(struct X509_sig_st** a, const unsigned char** pp, long len);
KX_API void KX_X509_SIG_free(struct X509_sig_st* a);
KX_API int KX_OBJ_obj2nid(const struct asn1_object_st* o);
KX_API struct rsa_st* KX_RSA_new(void);
KX_API void KX_RSA_free(struct rsa_st* r);
/* In OpenSSL, RSA_size is the modulus length in bytes, 256 for a 2048-bit key. */
KX_API int KX_RSA_size(const struct rsa_st* r);
KX_API struct bignum_st* KX_BN_new(void);
KX_API struct bignum_st* KX_BN_bin2bn(const unsigned char* s, int len, struct bignum_st* ret);
/* In OpenSSL, BN_bn2bin writes BN_num_bytes(a) bytes big-endian and returns that count, so to must
   have at least that much room. */
KX_API int KX_BN_bn2bin(const struct bignum_st* a, unsigned char* to);
KX_API int KX_BN_num_bits(const struct bignum_st* a);
KX_API int KX_BN_num_bytes(const struct bignum_st* a);
KX_API int KX_BN_set_word(struct bignum_st* a, unsigned long w);
KX_API unsigned long KX_BN_get_word(const struct bignum_st* a);

/* A user file: id 0 to 0xFFFF, rights ZV_NEEDNT_PIN, ZV_SO_PIN or
 * ZV_USER_PIN (defined above), at most 32,765 bytes. The last two fields are
 * not read. */
#define KX_DELETE_RIGHT 1
/* Numbered 1 to 3 in the order of the three right fields of FileInfo: delete, read, write. */
#define KX_READ_RIGHT 2
#define KX_WRITE_RIGHT 3
typedef struct FileInfo {
  /* 0 to 0xFFFF is the range a 16-bit value covers. */
  uint32_t dwFileID;
  uint32_t dwDeleteRight;
  uint32_t dwReadRight;
  uint32_t dwWriteRight;
  uint32_t dwFileSize;
  /* Neither reserved field is read, so their values do not matter. */
  uint32_t dwReserved1;
  uint32_t dwReserved2;
} FileInfo;

/* Fields of a certificate for display: texts in the ANSI code page (GBK),
 * each NUL-terminated. The first byte is not written. */
typedef struct KXCertInfo {
  uint8_t byReserved;
  /* Ten fields of 260 bytes after the reserved byte, 2601 bytes in all; a NUL-terminated text
     holds at most 259 bytes, and since GBK uses one or two bytes a character, that is 129
     double-byte characters plus one single-byte character. */
  char szCountry[260];
  char szOrgUnit[260];
  char szOrganization[260];
  char szSubjectName[260];
  char szLocality[260];
  char szState[260];
  char szValidFrom[260]; /* "year-month-day" in local time */
  char szValidTo[260];
  char szIssuerName[260];
  char szEmail[260];
} KXCertInfo;

/* The same values as the CryptoAPI constants of these names. */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

/* Containers: up to 8 per key, names of 1 to 64 characters. */
KX_API uint32_t KXListContainers(KXCardContext* hCard, char* szContainerName, uint32_t* pdwContainersNameLen,
                                 uint32_t* pdwContainerNum);
KX_API uint32_t KXGetContainerNum(KXCardContext* hCard, uint32_t* pdwContainerNum);
KX_API uint32_t KXGetContainerParam(KXCardContext* hCard, const char* pszContainerName, uint32_t* pdwContainerParam);
/* Looks a container up by index and also returns its parameter, which KXGetContainerParam
   otherwise gives by name. */
KX_API uint32_t KXGetContainerName(KXCardContext* hCard, uint32_t dwContainerIndex, char* pszContainerName,
                                   uint32_t* pdwContainerNameLen, uint32_t* pdwContainerParam);
KX_API uint32_t KXCreateContainer(KXCardContext* hCard, const char* szContainerName);
KX_API uint32_t KXDelContainer(KXCardContext* hCard, const char* szContainerName);
/* Removes one item, chosen by dwKeySpec, instead of the whole container. */
KX_API uint32_t KXDelContainerItem(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec);

/* The file's rights and size come in FileInfo; the other file calls name the file by dwFileIndex. */
KX_API uint32_t KXCreateFile(KXCardContext* hCard, const FileInfo* pInfo);
KX_API uint32_t KXWriteFile(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwOffset, const uint8_t* pbData,
                            uint32_t dwDataLen);
KX_API uint32_t KXReadFile(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwOffset, uint8_t* pbData,
                           uint32_t* pdwReadLen);
KX_API uint32_t KXDeleteFile(KXCardContext* hCard, uint32_t dwFileIndex);
KX_API uint32_t KXGetFileSize(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t* pdwFileSize);
KX_API uint32_t KXGetFileRight(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwRightType, uint32_t* pdwRight);
KX_API uint32_t KXHasFileExist(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t* pdwFileState);

/* Certificates of containers and the user's certificate store. */
KX_API uint32_t KXReadCert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint8_t* pbCert,
                           uint32_t* pdwCertLen);
KX_API uint32_t KXWriteCert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                            const uint8_t* pbCert, uint32_t dwCertLen);
KX_API uint32_t KXImportP12Cert(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                const uint8_t* pbP12Data, uint32_t dwP12DataLen, const char* szP12PWD);
/* Takes no connection: it works on certificate bytes alone. */
KX_API uint32_t KXGetCertInfo(const uint8_t* pbCert, uint32_t dwCertLen, KXCertInfo* pInfo);
KX_API uint32_t KXGetCertExtInfo(KXCardContext* hCard, const uint8_t* pbCert, uint32_t dwCertLen, const char* szOID,
                                 uint8_t* pbValue, uint32_t* pdwValueLen);
KX_API uint32_t KXRegistCertByData(const uint8_t* pbCert, uint32_t dwCertLen, const char* szContainer,
                                   const char* szCSPName);
KX_API uint32_t KXUnRegistAllCert(const char* szCSPName);
#ifdef __cplusplus
/* In C++ the container name is char16_t, in C uint16_t; both are 16-bit units of the same size, so
   either build reaches the same function. */
KX_API uint32_t KXUnRegistCertByData(const char* szCSPName, const char16_t* szContainer);
#else
KX_API uint32_t KXUnRegistCertByData(const char* szCSPName, const uint16_t* szContainer);
#endif
KX_API uint32_t KXRegistCertByHandle(KXCardContext* hCard, const char* szCSPName);
KX_API uint32_t KXRegistCertByReaderName(const char* szReaderName, const char* szCSPName);

/* The key's one application: the connection serves as its handle. */
KX_API uint32_t KXCreateApp(KXCardContext* hCard);
/* The handle written through phApp has the same type as the connection, as the comment above says. */
KX_API uint32_t KXSelectApp(KXCardContext* hCard, const char* szAppName, KXCardContext** phApp);
KX_API uint32_t KXCloseApp(KXCardContext* hApp);
KX_API uint32_t KXListApp(KXCardContext* hCard);
KX_API uint32_t KXDeleteApp(KXCardContext* hCard);
/* Format markers: 0x1 formatted by this library, 0x4 second marker,
 * 0x80000000 the key has no MF. */
KX_API uint32_t KXGetHWApp(KXCardContext* hCard, uint32_t* pdwHWApp);
/* The transport's configuration values. */
KX_API uint32_t KXGetConfigValueInt(const char* szKey, int32_t* pnValue, int32_t nDefault, const char* szDataFile);
KX_API uint32_t KXGetConfigValueString(const char* szKey, char* szValue, int32_t* pnLen, const char* szDefault,
                                       const char* szDataFile);
KX_API uint32_t KXSetConfigValueInt(const char* szKey, int32_t nValue, const char* szDataFile);
KX_API uint32_t KXSetConfigValueString(const char* szKey, const char* szValue, int32_t nLen, const char* szDataFile);


/* SM2: 32-byte values right-aligned in their 64-byte fields unless an export
 * says otherwise. */
typedef struct zv_SM2_pri_st {
  uint32_t dwAlgID;
  uint32_t dwBits;
  /* The 32-byte private key sits right-aligned in PrivateKey[32] to PrivateKey[63]. */
  uint8_t PrivateKey[64];
} zv_SM2_pri_st;

/* r then s (the layout of an ECC signature blob). */
typedef struct zv_SM2_sig_st {
  /* 64 + 64 = 128 bytes, with r and s each right-aligned in its half. */
  uint8_t r[64];
  uint8_t s[64];
} zv_SM2_sig_st;

/* Offsets: X 0, Y 64, Reserved 128, Cipher 160, HASH 416, dwCipherLen 448, for 452 bytes in all. */
typedef struct zv_SM2_Pub_Crypto_st {
  uint8_t XCoordinate[64];
  uint8_t YCoordinate[64];
  uint8_t Reserved[32];
  /* By the SM2 standard C2 is as long as the plaintext, so 256 bytes matches MRC_SM2Enc's input
     limit of 256; dwCipherLen tells how many of them are used. */
  uint8_t Cipher[256];
  /* 32 bytes, the size of an SM3 digest; this is C3 in the order 04 x y, C2, C3 that MRC_SM2Enc
     answers with. */
  uint8_t HASH[32];
  uint32_t dwCipherLen;
} zv_SM2_Pub_Crypto_st;

KX_API uint32_t KXGenSM2KeyPair(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                zv_SM2_pub_st* pPubKey);
/* Names a container but no key spec, unlike the decryption and export calls. */
KX_API uint32_t KXSM2SignByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbData,
                               uint32_t dwDataLen, zv_SM2_sig_st* pSignature);
KX_API uint32_t KXSM2DecryptByCon(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                  const zv_SM2_Pub_Crypto_st* pCipher, uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM2Sign(KXCardContext* hCard, const zv_SM2_pri_st* pPriKey, const uint8_t* pbData,
                          uint32_t dwDataLen, zv_SM2_sig_st* pSignature);
KX_API uint32_t KXSM2Verify(KXCardContext* hCard, const zv_SM2_pub_st* pPubKey, const uint8_t* pbData,
                            uint32_t dwDataLen, const zv_SM2_sig_st* pSignature);
KX_API uint32_t KXSM2Encrypt(KXCardContext* hCard, const zv_SM2_pub_st* pPubKey, const uint8_t* pbData,
                             uint32_t dwDataLen, zv_SM2_Pub_Crypto_st* pCipher);
KX_API uint32_t KXSM2Decrypt(KXCardContext* hCard, const zv_SM2_pri_st* pPriKey, const zv_SM2_Pub_Crypto_st* pCipher,
                             uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM2KeyAgreementInit(KXCardContext* hCard, const char* szContainerName, zv_SM2_pub_st* pTempPubKey,
                                      void* pReserved, uint8_t* pbID, uint32_t* pdwIDLen);
/* Nothing of the agreed key comes back through this call's parameters; only the status is
   returned. */
KX_API uint32_t KXSM2KeyAgreement(KXCardContext* hCard, uint32_t dwKeyType, uint32_t dwInitiator,
                                  const char* szContainerName, const zv_SM2_pub_st* pPeerPubKey,
                                  const zv_SM2_pub_st* pPeerTempPubKey);
KX_API uint32_t KXSM2ExportSessionKey(KXCardContext* hCard, uint32_t dwKeyType, const zv_SM2_pub_st* pPubKey,
                                      uint8_t* pbOutData, uint32_t* pdwOutDataLen);
/* Likewise returns only the status: no key bytes are handed back. */
KX_API uint32_t KXSM2ImportSessionKey(KXCardContext* hCard, uint32_t dwKeyType, const char* szContainerName,
                                      const uint8_t* pbCipher, uint32_t dwCipherLen);
/* The three inputs come without lengths, so each buffer must hold the full size the call reads. */
KX_API uint32_t KXImportSM2(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbEncSessionKey,
                            const uint8_t* pbEncPriKey, const uint8_t* pbPubKey);
KX_API uint32_t KXImportSM2BySM4Enc(KXCardContext* hCard, const char* szContainerName,
                                    const uint8_t* pbEncSessionKey, const uint8_t* pbEncPriKey,
                                    const uint8_t* pbPubKey);
KX_API uint32_t KXImportSM2KeyPair(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbKeyPair,
                                   uint32_t dwKeyPairLen);
KX_API uint32_t KXExportSM2PubKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                  zv_SM2_pub_st* pPubKey);
/* dwModeByte is a 32-bit value here, where MRC_SM2ImportSealSymKey takes its mode as a single
   byte. */
KX_API uint32_t KXSM2ImportSealSymKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                      uint32_t dwModeByte, const zv_SM2_Pub_Crypto_st* pCipher, uint8_t* pbOutData,
                                      uint32_t* pdwOutDataLen);
KX_API uint32_t KXWriteESealData(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen);
KX_API uint32_t KXReadESealData(KXCardContext* hCard, uint32_t dwRecordNo, void* pReserved, uint8_t* pbData,
                                uint32_t* pdwDataLen);

KX_API uint32_t KXGenSM9KeyPair(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                const uint8_t* pbUserID, uint32_t dwIDLen, uint8_t* pbPubKey,
                                uint32_t* pdwPubKeyLen);
KX_API uint32_t KXSM9SignByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                               uint32_t dwInDataLen, uint8_t* pbSignature, uint32_t* pdwSignatureLen);
KX_API uint32_t KXSM9VerifyByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                                 uint32_t dwInDataLen, const uint8_t* pbUserID, uint32_t dwIDLen,
                                 const uint8_t* pbSignature, uint32_t dwSignatureLen);
KX_API uint32_t KXSM9EncryptByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbUserID,
                                  uint32_t dwIDLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                                  uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM9DecryptByCon(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbUserID,
                                  uint32_t dwIDLen, const uint8_t* pbInData, uint32_t dwInDataLen,
                                  uint8_t* pbOutData, uint32_t* pdwOutDataLen);
KX_API uint32_t KXSM9EncapsulePackByExtPubKey(KXCardContext* hCard, uint32_t dwReserved, const uint8_t* pbUserID,
                                              uint32_t dwIDLen, const uint8_t* pbMasterPubKey,
                                              uint32_t dwMasterPubKeyLen, uint8_t* pbOutData,
                                              uint32_t* pdwOutDataLen);
/* Like MRC_EncapsuleUnPack, this gives back only the status. */
KX_API uint32_t KXSM9EncapsuleUnPackByCon(KXCardContext* hCard, const char* szContainerName, uint32_t dwReserved,
                                          const uint8_t* pbUserID, uint32_t dwIDLen, const uint8_t* pbCipher,
                                          uint32_t dwCipherLen);

KX_API uint32_t KXSetTimepiece(KXCardContext* hCard, const SYSTEMTIME* pTime);
KX_API uint32_t KXGetTimepiece(KXCardContext* hCard, SYSTEMTIME* pTime);
/* pbOut has no length, so it must have room for KX_TIMEPIECE_CIPHER_LEN (16) bytes. */
KX_API uint32_t KXGetTimepieceOfCipher(KXCardContext* hCard, const uint8_t* pbIn, uint8_t* pbOut);


KX_API uint32_t KXGenRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec);
/* The same as KXGenRSA plus a bit length; 2048 is the largest that fits the 256-byte fields of the
   RSA records. */
KX_API uint32_t KXGenRSAEx(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                           uint32_t dwKeyBitLen);
KX_API uint32_t KXExportRSAPubKey(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                                  uint8_t* pbPubKey, uint32_t* pdwPubKeyLen);
/* Fills both the public and the private record of the zvcsp_rsa_st. */
KX_API uint32_t KXExportRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                            zvcsp_rsa_st* pKey);
KX_API uint32_t KXImportRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                            uint32_t dwKeyType, const uint8_t* pbKeyData, uint32_t dwKeyDataLen);
KX_API uint32_t KXImportRSAEx(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                              const zvcsp_rsa_st* pKey);
KX_API uint32_t KXRSAEncrypt(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                             uint32_t dwPadMode, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSADecrypt(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                             uint32_t dwPadMode, const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                             uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSASign(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec, uint32_t dwPadMode,
                          const uint8_t* pbInData, uint32_t dwInDataLen, uint8_t* pbOutData,
                          uint32_t* pdwOutDataLen);
KX_API uint32_t KXRSAVerify(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                            uint32_t dwPadMode, const uint8_t* pbSignature, uint32_t dwSignatureLen,
                            uint8_t* pbOutData, uint32_t* pdwOutDataLen);


/* The session key comes without a length, and likewise in the SM1 and SM4 forms below. */
KX_API uint32_t KX33ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                              const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey);
KX_API uint32_t KXSM1ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                               const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey);
KX_API uint32_t KXSM4ImprotRSA(KXCardContext* hCard, const char* szContainerName, uint32_t dwKeySpec,
                               const uint8_t* pbEncKeyData, uint32_t dwEncKeyDataLen, const uint8_t* pbSessionKey);
/* Takes no output buffer, so nothing comes back but the status. */
KX_API uint32_t KXRSASignBD(KXCardContext* hCard, const char* szContainerName, const uint8_t* pbInData,
                            uint32_t dwInDataLen);

/* Keys with a display: text to confirm, the confirmed signature, the
   account-and-amount record, the display's glyphs (from the glyph_file setting). */
KX_API uint32_t TQ_ShowData(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen);
/* Takes a container and returns a signature, with no data argument of its own. */
KX_API uint32_t TQ_GetSignature(KXCardContext* hCard, const char* szContainerName, uint8_t* pbSignature,
                                uint32_t* pdwSignatureLen);
KX_API uint32_t KXRSASignLCD(KXCardContext* hCard, const char* szContainerName, const char* szAccount,
                             uint32_t dwAccountLen, const uint8_t* pbAmount, uint32_t dwAmountLen,
                             uint8_t* pbSignature, uint32_t* pdwSignatureLen);
/* One text buffer with two counts, one for double-byte and one for single-byte characters. */
KX_API uint32_t KXWriteCharacter(KXCardContext* hCard, const uint8_t* pbText, uint32_t dwDoubleByteLen,
                                 uint32_t dwSingleByteLen);

#ifdef __cplusplus
}
#endif

#endif
