/*
 * skf.h - the key interface of GM/T 0016 (SKF) as this system uses it.
 *
 * Shared by the middleware's SKF binding, which loads a key type's SKF
 * library and resolves its functions by name, and by the software key
 * (libsoftskf), which implements them.
 *
 * Types are fixed-width: ULONG, DWORD, BOOL and the like are 32 bits wide
 * on every platform (never `unsigned long`), so the structures have the
 * layout the standard publishes. Structures use 1-byte packing.
 *
 * Besides the functions of the published standard the binding resolves a
 * few vendor names; their prototypes are fixed here (section "Functions
 * outside the published standard" below).
 */
#ifndef ZV_SKF_H
#define ZV_SKF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Base types --------------------------------------------------------- */

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Sizes ---------------------------------------------------------------- */

#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* ---- Algorithm identifiers (GM/T 0006) ------------------------------------ */

#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410

#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* SM2 signature */
#define SGD_SM2_2 0x00020200 /* SM2 key exchange */
#define SGD_SM2_3 0x00020400 /* SM2 encryption */

#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- Status codes (SAR) --------------------------------------------------- */

#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032
/* Codes that libraries add after the published list. */
#define SAR_DEVNOAUTH 0x0A00003B /* device authentication required first */

/* ---- Other constants -------------------------------------------------------- */

/* PIN types */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* Access rights of files and of file creation */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* Device states (SKF_GetDevState) and events (SKF_WaitForDevEvent) */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* Container types (SKF_GetContainerType) */
#define CONTAINER_TYPE_EMPTY 0
#define CONTAINER_TYPE_RSA 1
#define CONTAINER_TYPE_ECC 2

/* Padding types of BLOCKCIPHERPARAM */
#define SKF_PADDING_NONE 0
#define SKF_PADDING_PKCS5 1

/* Key specifier of SKF_PrvKeyDecrypt */
#define SKF_KEYSPEC_EXCHANGE 1
#define SKF_KEYSPEC_SIGNATURE 2

/* ---- Structures (1-byte packing) ------------------------------------------- */

#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* Coordinates and values are big-endian and right-aligned in their fields
 * (an SM2 coordinate of 32 bytes fills the last 32 bytes of 64). */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* SM2 ciphertext: C1 = (XCoordinate, YCoordinate), C3 = HASH, C2 = Cipher.
 * Cipher holds CipherLen bytes: as published, the field is declared with
 * one byte and the record is allocated with room for the whole cipher
 * text, SKF_ECCCIPHERBLOB_SIZE(n) bytes for n bytes of cipher text
 * (sizeof(ECCCIPHERBLOB) is 165, the cipher starts at offset 164). */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

#define SKF_ECCCIPHERBLOB_HEADER_SIZE ((ULONG)offsetof(ECCCIPHERBLOB, Cipher))
#define SKF_ECCCIPHERBLOB_SIZE(n) (SKF_ECCCIPHERBLOB_HEADER_SIZE + (ULONG)(n))

typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* Encrypted SM2 key pair for SKF_ImportECCKeyPair: the symmetric key is
 * SM2-encrypted under the container's signing public key (ECCCipherBlob),
 * the private key is encrypted under that symmetric key with ulSymmAlgID in
 * ECB mode without padding and right-aligned in cbEncryptedPriKey; PubKey is
 * the public key of the pair. The pair becomes the exchange key pair. As
 * ECCCipherBlob ends in its one-byte Cipher field, the record is allocated
 * with CipherLen - 1 further bytes (SKF_ENVELOPEDKEYBLOB_SIZE). */
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#define SKF_ENVELOPEDKEYBLOB_SIZE(n) \
  ((ULONG)offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + SKF_ECCCIPHERBLOB_SIZE(n))

typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* ---- Functions of the published standard ----------------------------------
 *
 * Conventions kept by every function:
 * - SAR_OK (0) is success, anything else a SAR code.
 * - Name lists (devices, applications, containers, files) are NUL-separated
 *   names closed by an empty name ("A\0B\0\0"; an empty list is "\0"); the
 *   size counts every NUL. A null buffer asks for the size; a buffer that is
 *   too small gives SAR_BUFFER_TOO_SMALL with the size needed.
 * - Byte outputs with a length pointer work the same way.
 * - PIN functions write the tries left (on a wrong PIN: SAR_PIN_INCORRECT;
 *   with no tries left: SAR_PIN_LOCKED).
 */

/* Devices */
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG SKF_CancelWaitForDevEvent(void);
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* An empty name connects the only present key (refused when there are several). */
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG SKF_DisConnectDev(DEVHANDLE hDev);
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG SKF_UnlockDev(DEVHANDLE hDev);
ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                   ULONG* pulDataLen);

/* Access control */
ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount);
ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount);
ULONG SKF_ClearSecureState(HAPPLICATION hApplication);

/* Applications; creating and deleting one needs device authentication
 * (SKF_DevAuth) on the connection. */
ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                            DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                            DWORD dwCreateFileRights, HAPPLICATION* phApplication);
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG SKF_CloseApplication(HAPPLICATION hApplication);

/* Files */
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights);
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
/* *pulOutLen: the room of pbOutData on entry, the bytes read on return. */
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE* pbOutData, ULONG* pulOutLen);
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                    ULONG ulSize);

/* Containers */
ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER* phContainer);
ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG SKF_CloseContainer(HCONTAINER hContainer);
ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                            ULONG* pulCertLen);

/* Cryptographic services */
ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen);
ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                    ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                              BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* pbData is a 32-byte digest (ulDataLen 32); the signature is over it as given. */
ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature);
ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                    ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                              PECCCIPHERBLOB pData, HANDLE* phSessionKey);
/* pCipherText needs SKF_ECCCIPHERBLOB_SIZE(ulPlainTextLen) bytes of room. */
ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                        PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                       ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                             ULONG ulIDLen, BYTE* pbSponsorID,
                                             ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                             HANDLE* phKeyHandle);
/* The blob is an ECCPUBLICKEYBLOB or an RSAPUBLICKEYBLOB by container type. */
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
/* pbWrapedData: an ECCCIPHERBLOB (SM2 container) or a PKCS#1 v1.5 RSA
 * cipher text (RSA container) of the session key under the container's
 * exchange public key. */
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                           ULONG ulWrapedLen, HANDLE* phKey);
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                  ULONG* pulEncryptedLen);
ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen);
ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                  ULONG* pulDataLen);
ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen);
ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* With SGD_SM3, a public key and an ID (ulIDLen > 0), the digest covers
 * Z || data, Z computed from the key and the ID as GM/T 0009 says. */
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                     unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
ULONG SKF_CloseHandle(HANDLE hHandle);

/* ---- Functions outside the published standard -------------------------------
 *
 * Resolved by name like the others; the prototypes below are this system's.
 */

/* Unblocks the user PIN of the device's first application with a one-time
 * code bound to the last challenge that SKF_GenRandom returned on this
 * connection. The code is the hex text (32 digits, either case) of
 * SM4-ECB under the device-authentication key of the challenge's first
 * 8 bytes (zero-filled when shorter) followed by 80 00 00 00 00 00 00 00.
 * The challenge is used up by the attempt, right or wrong. On success the
 * user PIN keeps its value and gets all its tries back; *pulRetryCount is
 * the user PIN's tries left afterwards. */
ULONG SKF_RemoteUnblockPIN(DEVHANDLE hDev, LPSTR szUnblockCode, ULONG* pulRetryCount);

/* Property bits of a container (bit 0: signing key pair present, bit 1:
 * exchange key pair present, bit 2: signing certificate present, bit 3:
 * exchange certificate present). */
ULONG SKF_GetConProperty(HCONTAINER hContainer, ULONG* pulConProperty);

/* PKCS#1 v1.5 decryption with the container's RSA exchange private key. */
ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                     ULONG* pulOutputLen);

/* SM2 decryption with a private key of the container: ulKeySpec 1
 * (SKF_KEYSPEC_EXCHANGE) the exchange key, 2 the signing key. Null
 * pbPlainText asks for the length. Needs the user logged in. */
ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipherText,
                        BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* SM2 decryption with the container's exchange private key; null
 * pbPlainText asks for the length. Needs the user logged in. */
ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                     ULONG* pulPlainTextLen);

/* Raw RSA with an outside public or private key, with a padding choice
 * (0 none, 1 PKCS#1 v1.5). */
ULONG SKF_ExtRSAPubKeyOperationEx(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                  ULONG ulPadding, BYTE* pbInput, ULONG ulInputLen,
                                  BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_ExtRSAPriKeyOperationEx(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                  ULONG ulPadding, BYTE* pbInput, ULONG ulInputLen,
                                  BYTE* pbOutput, ULONG* pulOutputLen);

/* RSA with a container's key pair (bSignFlag chooses the signing or the
 * exchange pair), PKCS#1 v1.5. */
ULONG SKF_RSAPubKeyEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                           BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_RSAPriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                           BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_RSAPriKeyEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                           BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_RSAPubKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                           BYTE* pbOutput, ULONG* pulOutputLen);

/* The device-authentication algorithm (as DEVINFO.DevAuthAlgId). */
ULONG SKF_GetDevAuthSymmAlgID(DEVHANDLE hDev, ULONG* pulAlgID);

/* A CA certificate kept by the device (DER); export: null pbCert asks for
 * the length. */
ULONG SKF_ImportCACertificate(DEVHANDLE hDev, BYTE* pbCert, ULONG ulCertLen);
ULONG SKF_ExportCACertificate(DEVHANDLE hDev, BYTE* pbCert, ULONG* pulCertLen);

/* ---- Function pointer types, one per function (PFN_<name>) ------------------ */

typedef ULONG (*PFN_SKF_WaitForDevEvent)(LPSTR, ULONG*, ULONG*);
typedef ULONG (*PFN_SKF_CancelWaitForDevEvent)(void);
typedef ULONG (*PFN_SKF_EnumDev)(BOOL, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR, DEVHANDLE*);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE);
typedef ULONG (*PFN_SKF_GetDevState)(LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_SetLabel)(DEVHANDLE, LPSTR);
typedef ULONG (*PFN_SKF_GetDevInfo)(DEVHANDLE, DEVINFO*);
typedef ULONG (*PFN_SKF_LockDev)(DEVHANDLE, ULONG);
typedef ULONG (*PFN_SKF_UnlockDev)(DEVHANDLE);
typedef ULONG (*PFN_SKF_Transmit)(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_ChangeDevAuthKey)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_DevAuth)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_ChangePIN)(HAPPLICATION, ULONG, LPSTR, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_GetPINInfo)(HAPPLICATION, ULONG, ULONG*, ULONG*, BOOL*);
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION, ULONG, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_UnblockPIN)(HAPPLICATION, LPSTR, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_RemoteUnblockPIN)(DEVHANDLE, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_ClearSecureState)(HAPPLICATION);
typedef ULONG (*PFN_SKF_CreateApplication)(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD,
                                           HAPPLICATION*);
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_DeleteApplication)(DEVHANDLE, LPSTR);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE, LPSTR, HAPPLICATION*);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION);
typedef ULONG (*PFN_SKF_CreateFile)(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG);
typedef ULONG (*PFN_SKF_DeleteFile)(HAPPLICATION, LPSTR);
typedef ULONG (*PFN_SKF_EnumFiles)(HAPPLICATION, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_GetFileInfo)(HAPPLICATION, LPSTR, FILEATTRIBUTE*);
typedef ULONG (*PFN_SKF_ReadFile)(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_WriteFile)(HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_CreateContainer)(HAPPLICATION, LPSTR, HCONTAINER*);
typedef ULONG (*PFN_SKF_DeleteContainer)(HAPPLICATION, LPSTR);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION, LPSTR, HCONTAINER*);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER);
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION, LPSTR, ULONG*);
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER, ULONG*);
typedef ULONG (*PFN_SKF_GetConProperty)(HCONTAINER, ULONG*);
typedef ULONG (*PFN_SKF_GenRandom)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_GenExtRSAKey)(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*);
typedef ULONG (*PFN_SKF_GenRSAKeyPair)(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*);
typedef ULONG (*PFN_SKF_ImportRSAKeyPair)(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_RSASignData)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_RSAVerify)(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_RSAExportSessionKey)(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*,
                                             HANDLE*);
typedef ULONG (*PFN_SKF_ExtRSAPubKeyOperation)(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*,
                                               ULONG*);
typedef ULONG (*PFN_SKF_ExtRSAPriKeyOperation)(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*,
                                               ULONG*);
typedef ULONG (*PFN_SKF_RSADecrypt)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_GenECCKeyPair)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*);
typedef ULONG (*PFN_SKF_ImportECCKeyPair)(HCONTAINER, PENVELOPEDKEYBLOB);
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB);
typedef ULONG (*PFN_SKF_ECCVerify)(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB);
typedef ULONG (*PFN_SKF_ECCExportSessionKey)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB,
                                             HANDLE*);
typedef ULONG (*PFN_SKF_ExtECCEncrypt)(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB);
typedef ULONG (*PFN_SKF_ExtECCDecrypt)(DEVHANDLE, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*,
                                       ULONG*);
typedef ULONG (*PFN_SKF_ExtECCSign)(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG,
                                    PECCSIGNATUREBLOB);
typedef ULONG (*PFN_SKF_ExtECCVerify)(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG,
                                      PECCSIGNATUREBLOB);
typedef ULONG (*PFN_SKF_GenerateAgreementDataWithECC)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*,
                                                      ULONG, HANDLE*);
typedef ULONG (*PFN_SKF_GenerateKeyWithECC)(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*,
                                            ULONG, HANDLE*);
typedef ULONG (*PFN_SKF_GenerateAgreementDataAndKeyWithECC)(HANDLE, ULONG, ECCPUBLICKEYBLOB*,
                                                            ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                                            BYTE*, ULONG, BYTE*, ULONG, HANDLE*);
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER, BOOL, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_ImportSessionKey)(HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*);
typedef ULONG (*PFN_SKF_SetSymmKey)(DEVHANDLE, BYTE*, ULONG, HANDLE*);
typedef ULONG (*PFN_SKF_EncryptInit)(HANDLE, BLOCKCIPHERPARAM);
typedef ULONG (*PFN_SKF_Encrypt)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_EncryptUpdate)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_EncryptFinal)(HANDLE, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_DecryptInit)(HANDLE, BLOCKCIPHERPARAM);
typedef ULONG (*PFN_SKF_Decrypt)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_DecryptUpdate)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_DecryptFinal)(HANDLE, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG,
                                    HANDLE*);
typedef ULONG (*PFN_SKF_Digest)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_DigestUpdate)(HANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_DigestFinal)(HANDLE, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_MacInit)(HANDLE, BLOCKCIPHERPARAM*, HANDLE*);
typedef ULONG (*PFN_SKF_Mac)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_MacUpdate)(HANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_MacFinal)(HANDLE, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_CloseHandle)(HANDLE);
typedef ULONG (*PFN_SKF_ImportCertificate)(HCONTAINER, BOOL, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER, BOOL, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_PrvKeyDecrypt)(HCONTAINER, ULONG, PECCCIPHERBLOB, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_ExtRSAPubKeyOperationEx)(DEVHANDLE, RSAPUBLICKEYBLOB*, ULONG, BYTE*, ULONG,
                                                 BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_ExtRSAPriKeyOperationEx)(DEVHANDLE, RSAPRIVATEKEYBLOB*, ULONG, BYTE*,
                                                 ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_RSAPubKeyEncrypt)(HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_RSAPriKeyDecrypt)(HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_RSAPriKeyEncrypt)(HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_RSAPubKeyDecrypt)(HCONTAINER, BOOL, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_GetDevAuthSymmAlgID)(DEVHANDLE, ULONG*);
typedef ULONG (*PFN_SKF_ECCDecrypt)(HCONTAINER, PECCCIPHERBLOB, BYTE*, ULONG*);
typedef ULONG (*PFN_SKF_ImportCACertificate)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG (*PFN_SKF_ExportCACertificate)(DEVHANDLE, BYTE*, ULONG*);

/* The 92 names the binding resolves, in its order, as an X-macro:
 * SKF_FUNCTION_LIST(X) expands X(name) for each. */
#define SKF_FUNCTION_LIST(X)                                                                      \
  X(SKF_WaitForDevEvent) X(SKF_CancelWaitForDevEvent) X(SKF_EnumDev) X(SKF_ConnectDev)            \
  X(SKF_DisConnectDev) X(SKF_GetDevState) X(SKF_SetLabel) X(SKF_GetDevInfo) X(SKF_LockDev)        \
  X(SKF_UnlockDev) X(SKF_ChangeDevAuthKey) X(SKF_DevAuth) X(SKF_ChangePIN) X(SKF_GetPINInfo)      \
  X(SKF_VerifyPIN) X(SKF_UnblockPIN) X(SKF_RemoteUnblockPIN) X(SKF_ClearSecureState)              \
  X(SKF_CreateApplication) X(SKF_EnumApplication) X(SKF_DeleteApplication)                        \
  X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_CreateFile) X(SKF_DeleteFile)              \
  X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile) X(SKF_CreateContainer)     \
  X(SKF_DeleteContainer) X(SKF_OpenContainer) X(SKF_CloseContainer) X(SKF_EnumContainer)          \
  X(SKF_GetContainerType) X(SKF_GetConProperty) X(SKF_GenRandom) X(SKF_GenExtRSAKey)              \
  X(SKF_GenRSAKeyPair) X(SKF_ImportRSAKeyPair) X(SKF_RSASignData) X(SKF_RSAVerify)                \
  X(SKF_RSAExportSessionKey) X(SKF_ExtRSAPubKeyOperation) X(SKF_ExtRSAPriKeyOperation)            \
  X(SKF_RSADecrypt) X(SKF_GenECCKeyPair) X(SKF_ImportECCKeyPair) X(SKF_ECCSignData)               \
  X(SKF_ECCVerify) X(SKF_ECCExportSessionKey) X(SKF_ExtECCEncrypt) X(SKF_ExtECCDecrypt)           \
  X(SKF_ExtECCSign) X(SKF_ExtECCVerify) X(SKF_GenerateAgreementDataWithECC)                       \
  X(SKF_GenerateKeyWithECC) X(SKF_GenerateAgreementDataAndKeyWithECC) X(SKF_ExportPublicKey)      \
  X(SKF_ImportSessionKey) X(SKF_SetSymmKey) X(SKF_EncryptInit) X(SKF_Encrypt)                     \
  X(SKF_EncryptUpdate) X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt)                      \
  X(SKF_DecryptUpdate) X(SKF_DecryptFinal) X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate)    \
  X(SKF_DigestFinal) X(SKF_MacInit) X(SKF_Mac) X(SKF_MacUpdate) X(SKF_MacFinal)                   \
  X(SKF_CloseHandle) X(SKF_Transmit) X(SKF_ImportCertificate) X(SKF_ExportCertificate)            \
  X(SKF_PrvKeyDecrypt) X(SKF_ExtRSAPubKeyOperationEx) X(SKF_ExtRSAPriKeyOperationEx)              \
  X(SKF_RSAPubKeyEncrypt) X(SKF_RSAPriKeyDecrypt) X(SKF_RSAPriKeyEncrypt)                         \
  X(SKF_RSAPubKeyDecrypt) X(SKF_GetDevAuthSymmAlgID) X(SKF_ECCDecrypt)                            \
  X(SKF_ImportCACertificate) X(SKF_ExportCACertificate)

#define SKF_FUNCTION_COUNT 92

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZV_SKF_H */
