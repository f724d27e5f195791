/*
 * Midvale.h - the exported interface of the security middleware (libMidvale.so).
 *
 * Every function returns a 32-bit status, 0 for success, unless its comment
 * says otherwise. Texts are NUL-terminated GBK strings; "device" is a key's
 * device name as the SKF library lists it, and a null device selects the
 * first key where the comment says "or NULL". Outputs without a length
 * argument must hold the size given in the comment.
 */
#ifndef ZV_MIDVALE_H
#define ZV_MIDVALE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MIDVALE_API __attribute__((visibility("default")))
#else
#define MIDVALE_API
#endif

struct Struct_FILEATTRIBUTE; /* FILEATTRIBUTE of GM/T 0016 (skf.h) */

/* Result codes. 0 is success; 0x2F0000xx are the middleware's own codes
 * (ZVCtrl_GetErrorMsg has a text for those of its table); SKF codes
 * (0x0A0000xx) pass through where an operation returns the raw code. */
#define ZVCTRL_OK 0x00000000u
#define ZVCTRL_ERR_ENUM_DEVICE 0x2F000001u
#define ZVCTRL_ERR_CONNECT_DEVICE 0x2F000002u
#define ZVCTRL_ERR_DEVICE_STATE 0x2F000003u
#define ZVCTRL_ERR_DEVICE_INFO 0x2F000004u
#define ZVCTRL_ERR_GEN_RANDOM 0x2F000005u
#define ZVCTRL_ERR_DEVICE_AUTH 0x2F000006u
#define ZVCTRL_ERR_INIT_ENV 0x2F000007u /* no SKF library for the present key */
#define ZVCTRL_ERR_ENUM_APP 0x2F000010u
#define ZVCTRL_ERR_OPEN_APP 0x2F000011u
#define ZVCTRL_ERR_DELETE_APP 0x2F000012u
#define ZVCTRL_ERR_CREATE_APP 0x2F000013u
#define ZVCTRL_ERR_CERT_ENV 0x2F000020u
#define ZVCTRL_ERR_CREATE_CONTAINER 0x2F000021u
#define ZVCTRL_ERR_ENUM_CONTAINER 0x2F000022u
#define ZVCTRL_ERR_OPEN_CONTAINER 0x2F000023u
#define ZVCTRL_ERR_CREATE_FILE 0x2F000024u
#define ZVCTRL_ERR_ENUM_FILES 0x2F000025u
#define ZVCTRL_ERR_OPEN_FILE 0x2F000026u
#define ZVCTRL_ERR_READ_FILE 0x2F000027u
#define ZVCTRL_ERR_WRITE_FILE 0x2F000028u
#define ZVCTRL_ERR_IMPORT_CERT 0x2F000029u
#define ZVCTRL_ERR_EXPORT_CERT 0x2F00002Au
#define ZVCTRL_ERR_EXPORT_PUBKEY 0x2F00002Bu
#define ZVCTRL_ERR_VERIFY_PIN 0x2F000030u
#define ZVCTRL_ERR_NEED_PIN 0x2F000031u
#define ZVCTRL_ERR_PIN_INFO 0x2F000032u
#define ZVCTRL_ERR_PIN_CANCELLED 0x2F000033u
#define ZVCTRL_ERR_PIN_LOCKED 0x2F000034u
#define ZVCTRL_ERR_CHANGE_PIN 0x2F000035u
#define ZVCTRL_ERR_CERT_PARSE 0x2F000040u
#define ZVCTRL_ERR_CERT_ITEM 0x2F000041u /* no CN, no serial number */
#define ZVCTRL_ERR_BIO 0x2F000042u
#define ZVCTRL_ERR_PKCS10 0x2F000043u
#define ZVCTRL_ERR_DER_TO_PEM 0x2F000044u
#define ZVCTRL_ERR_PEM_TO_DER 0x2F000045u
#define ZVCTRL_ERR_PKCS12_PARSE 0x2F000046u
#define ZVCTRL_ERR_PKCS12_CREATE 0x2F000047u
#define ZVCTRL_ERR_OPENSSL 0x2F000048u
#define ZVCTRL_ERR_SET_SESSION_KEY 0x2F000050u
#define ZVCTRL_ERR_CIPHER_INIT 0x2F000051u
#define ZVCTRL_ERR_CIPHER_UPDATE 0x2F000052u
#define ZVCTRL_ERR_CIPHER_FINAL 0x2F000053u
#define ZVCTRL_ERR_IMPORT_SESSION_KEY 0x2F000054u
#define ZVCTRL_ERR_ENCRYPT 0x2F000055u
#define ZVCTRL_ERR_IMPORT_KEY 0x2F000061u
#define ZVCTRL_ERR_GEN_RSA 0x2F000062u
#define ZVCTRL_ERR_GEN_SM2 0x2F000063u
#define ZVCTRL_ERR_SIGN 0x2F000064u
#define ZVCTRL_ERR_VERIFY_SIGN 0x2F000065u
#define ZVCTRL_ERR_DIGEST_INIT 0x2F000066u
#define ZVCTRL_ERR_DIGEST_UPDATE 0x2F000067u
#define ZVCTRL_ERR_DIGEST_FINAL 0x2F000068u
#define ZVCTRL_ERR_EXT_ENCRYPT 0x2F000069u
#define ZVCTRL_ERR_DIGEST 0x2F00006Au /* also a failed remote unblock */
#define ZVCTRL_ERR_GET_SEAL 0x2F000071u
#define ZVCTRL_ERR_SEAL_BY_ID 0x2F000072u
#define ZVCTRL_ERR_SEAL_FULL 0x2F000073u
#define ZVCTRL_ERR_HTTP 0x2F000081u             /* no text */
#define ZVCTRL_ERR_NO_DIALOG_LIBRARY 0x2F000082u /* no text */
#define ZVCTRL_ERR_FILE_CHOOSER 0x2F000083u     /* no text */
#define ZVCTRL_ERR_FILE_CHOOSER_CANCELLED 0x2F000084u /* no text */
#define ZVCTRL_ERR_LOCAL_FILE 0x2F000085u       /* no text */
#define ZVCTRL_ERR_UNKNOWN 0x2F0000E0u
#define ZVCTRL_ERR_MEMORY 0x2F0000E1u
#define ZVCTRL_ERR_BUFFER_TOO_SMALL 0x2F0000E2u
#define ZVCTRL_ERR_FILE_DRIVER 0x2F0000E3u
#define ZVCTRL_ERR_GUID 0x2F0000E4u
#define ZVCTRL_ERR_INVALID_INPUT 0x2F0000E5u
#define ZVCTRL_ERR_SEAL_DECODE 0x30000013u
/* Codes of the operating system, and a failed step without a code of its own. */
#define ZVCTRL_INVALID_PARAMETER 87u
#define ZVCTRL_MODULE_NOT_FOUND 126u
#define ZVCTRL_INTERFACE_ERROR 0xFFFFFFFFu

/* Selectors of ZVCtrl_GetCertInfoFromCert. */
#define ZVCTRL_CERT_ITEM_PUBLIC_KEY 1u  /* subjectPublicKey bytes */
#define ZVCTRL_CERT_ITEM_COMMON_NAME 2u /* first CN */
#define ZVCTRL_CERT_ITEM_VALIDITY 3u
#define ZVCTRL_CERT_ITEM_SIGNATURE 4u
#define ZVCTRL_CERT_ITEM_SIG_ALG 5u
#define ZVCTRL_CERT_ITEM_SUBJECT 6u     /* "C=.., O=.., OU=.., CN=.., T=.." */
#define ZVCTRL_CERT_ITEM_ORG 8u         /* "O=.." */
#define ZVCTRL_CERT_ITEM_UNIT 9u        /* "OU=.." */
#define ZVCTRL_CERT_ITEM_SERIAL 10u     /* upper-case hex */

/* Fixed output sizes: the bytes an output without a length argument must
 * hold (texts with their NUL). */
#define ZVCTRL_DEVICE_NAME_SIZE 512u          /* ZVCtrl_EnumDevice, ZVCtrl_GetDeviceName */
#define ZVCTRL_NAME_LIST_SIZE 512u            /* application and container names */
#define ZVCTRL_FILE_LIST_SIZE 512u            /* ZVCtrl_EnumFiles */
#define ZVCTRL_KEY_SERIAL_SIZE 33u            /* serial number of a key */
#define ZVCTRL_KEY_INFO_SIZE 256u             /* ZVCtrl_GetKeyInfo */
#define ZVCTRL_KEY_NAME_SIZE 64u              /* first key names of ZVCtrl_GetALLKeyTypeInfo */
#define ZVCTRL_PIN_SIZE 32u                   /* ZVCtrl_ZVGetUserPin */
#define ZVCTRL_SUBJECT_SIZE 1024u             /* ZVCtrl_GetCertDN */
#define ZVCTRL_CERT_TIME_SIZE 32u             /* each time of ZVCtrl_GetCertDate */
#define ZVCTRL_COMMON_NAME_SIZE 256u          /* ZVCtrl_GetCNFromCert */
#define ZVCTRL_CERT_SERIAL_SIZE 64u           /* ZVCtrl_GetSerailFromCert */
#define ZVCTRL_MAX_CERT_SIZE 3000u            /* the largest certificate */
#define ZVCTRL_SHORT_KEY_TEXT_SIZE 89u        /* ZVCtrl_getPubKeyFromContainer: base64 of 64 bytes */
#define ZVCTRL_PUBLIC_KEY_TEXT_SIZE 420u      /* generated public keys: base64 lines of up to 260 bytes */
#define ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE 89u  /* base64 of a 64-byte signature */
#define ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE 180u  /* base64 (lines) of a 128-byte signature blob */
#define ZVCTRL_SM2_CIPHER_SIZE 3072u          /* the largest SM2 cipher form of ZVCtrl_ECCEncrypt */
#define ZVCTRL_CIPHER_TEXT_SIZE 4225u         /* ZVCtrl_ECCEncrypt: base64 lines of 3072 bytes */
#define ZVCTRL_SM2_CIPHER_INPUT_SIZE 1024u    /* the largest decoded cipher form of ZVCtrl_ECCDncrypt */
#define ZVCTRL_TK_UNIT_SIZE 17u               /* ZVCtrl_ReadTKFile */
#define ZVCTRL_LOCAL_PATH_SIZE 260u           /* ZVCtrl_GetLocalFilePath */
#define ZVCTRL_FILE_SIGNATURE_SIZE 64u        /* ZVCtrl_EncSignFile, ZVCtrl_DecVerifyFile */
#define ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE 173u  /* ZVCtrl_Pkcs12Sign: base64 of a 128-byte signature blob */
#define ZVCTRL_ERROR_MSG_SIZE 64u             /* ZVCtrl_GetErrorMsg */
#define ZVCTRL_VERSION_SIZE 12u               /* ZVCtrl_GetVersionInfo */

/* Keys and devices */
MIDVALE_API uint32_t ZVCtrl_EnumDevice(char* deviceName /* ZVCTRL_DEVICE_NAME_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetDeviceName(int index, char* deviceName /* ZVCTRL_DEVICE_NAME_SIZE */);
/* The number of present keys, or an error code. */
MIDVALE_API uint32_t ZVCtrl_GetUserKeyNum(void);
/* 1 when a key is present, else 0. */
MIDVALE_API uint32_t ZVCtrl_IsPresent(void);
MIDVALE_API uint32_t ZVCtrl_GetKeySerialNumber(char* serial /* ZVCTRL_KEY_SERIAL_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetKeySerialByName(const char* device, char* serial /* ZVCTRL_KEY_SERIAL_SIZE */);
/* flags bit 0: serial number; else bit 1 (flags 2): application list. */
MIDVALE_API uint32_t ZVCtrl_GetKeyInfo(const char* device, uint32_t flags, char* out /* ZVCTRL_KEY_INFO_SIZE */, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_GetKeyType(const char* device, uint32_t* keyType);
MIDVALE_API uint32_t ZVCtrl_SetKeyType(const char* device, uint32_t keyType);
MIDVALE_API uint32_t ZVCtrl_SetKeyTypeByHighLevel(const char* device, uint32_t keyType, uint32_t reserved);
MIDVALE_API uint32_t ZVCtrl_GetALLKeyTypeInfo(uint32_t* userKeyCount, uint32_t* adminKeyCount,
                                              char* firstUserKey /* ZVCTRL_KEY_NAME_SIZE */,
                                              char* firstAdminKey /* ZVCTRL_KEY_NAME_SIZE */);

/* Applications and containers */
MIDVALE_API uint32_t ZVCtrl_EnumApplication(char* appName /* ZVCTRL_NAME_LIST_SIZE */);
MIDVALE_API uint32_t ZVCtrl_CreateApplication(const char* appName, const char* adminPin, const char* userPin);
MIDVALE_API uint32_t ZVCtrl_DeleteApplication(const char* appName, const char* userPin, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_CreateCon(const char* userPin, const char* containerName);
MIDVALE_API uint32_t ZVCtrl_DeleteContainer(const char* device, const char* appName, const char* containerName,
                                            const char* userPin, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_GetContainerName(const char* device, const char* appName, char* names /* ZVCTRL_NAME_LIST_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetContainerNameList(char* names /* ZVCTRL_NAME_LIST_SIZE */);

/* PINs, device authentication, format */
MIDVALE_API uint32_t ZVCtrl_ZVVerifyUserPin(const char* pin, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_VerificationPin(const char* pin, uint32_t reserved);
MIDVALE_API uint32_t ZVCtrl_VerifyPinByName(const char* device, const char* pin, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_ZVChangeUserPin(const char* oldPin, const char* newPin);
MIDVALE_API uint32_t ZVCtrl_ChangePinByName(const char* device, const char* oldPin, const char* newPin,
                                            uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_ClearCachePin(void);
/* Asks the user for the PIN in a window of the dialog library (a file name
 * in this library's folder, setting dialog_library). */
MIDVALE_API uint32_t ZVCtrl_ZVGetUserPin(char* pin /* ZVCTRL_PIN_SIZE */);
MIDVALE_API uint32_t ZVCtrl_RemoteUnblockPin(const char* unblockCode, uint32_t* retryCount);
/* Logs out the first key's first application. */
MIDVALE_API uint32_t ZVCtrl_ClearSecureState(void);
/* Logs out every application of every key present: 0, or the code of the
 * first that could not be reached or cleared (the others are cleared). */
MIDVALE_API uint32_t ZVCtrl_ClearAllSecureState(void);
/* authKey: at most 16 characters. */
MIDVALE_API uint32_t ZVCtrl_DevAuth(const char* authKey);
MIDVALE_API uint32_t ZVCtrl_FormatDevice(const char* device, const char* oldAppName, const char* appName,
                                         const char* oldAdminPin, const char* adminPin, const char* userPin,
                                         uint32_t reserved);

/* Certificates and key pairs. Certificate lengths go in as the capacity
 * of the output and come back as the certificate's length
 * (ZVCTRL_MAX_CERT_SIZE bytes hold the largest). */
MIDVALE_API uint32_t ZVCtrl_GetCertData(uint32_t signFlag, unsigned char* cert, uint32_t* certLen);
MIDVALE_API uint32_t ZVCtrl_GetCertDataByConName(const char* containerName, uint32_t signFlag, unsigned char* cert,
                                                 uint32_t* certLen);
MIDVALE_API uint32_t ZVCtrl_GetCertDataByName(const char* device, uint32_t signFlag, unsigned char* cert,
                                              uint32_t* certLen);
MIDVALE_API uint32_t ZVCtrl_GetPubDataByConName(const char* containerName, uint32_t signFlag, unsigned char* blob,
                                                uint32_t* blobLen);
MIDVALE_API uint32_t ZVCtrl_getPubKeyFromContainer(const char* device, const char* appName,
                                                   const char* containerName, uint32_t signFlag,
                                                   char* pubKey /* ZVCTRL_SHORT_KEY_TEXT_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetCertDN(char* subject /* ZVCTRL_SUBJECT_SIZE */);
/* 1 on success, 0 on failure. */
MIDVALE_API uint32_t ZVCtrl_GetCertDate(char* notBefore /* ZVCTRL_CERT_TIME_SIZE */,
                                          char* notAfter /* ZVCTRL_CERT_TIME_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetCNFromCert(const unsigned char* cert, uint32_t certLen, char* cn /* ZVCTRL_COMMON_NAME_SIZE */);
/* *pubKeyLen and *outLen go in as capacities (0x2F0000E2 and the needed
 * length when short). */
MIDVALE_API uint32_t ZVCtrl_GetPubKeyFromCert(const unsigned char* cert, uint32_t certLen, unsigned char* pubKey,
                                              uint32_t* pubKeyLen);
MIDVALE_API uint32_t ZVCtrl_GetSerailFromCert(const unsigned char* cert, uint32_t certLen, char* serial /* ZVCTRL_CERT_SERIAL_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GetCertInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector,
                                                char* out, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_GenSM2SigKeyPair(const char* userPin, char* pubKey /* ZVCTRL_PUBLIC_KEY_TEXT_SIZE */);
MIDVALE_API uint32_t ZVCtrl_GenSigKeyPairAndExportPubKey(const char* device, const char* appName,
                                                         const char* containerName, uint32_t keyType,
                                                         const char* userPin, char* pubKey /* ZVCTRL_PUBLIC_KEY_TEXT_SIZE */);
/* Produces no request: 0x2F000043 once the PIN is verified; the output and
 * the container are left as they are. */
MIDVALE_API uint32_t ZVCtrl_GenPkcs10CertRequest(char* request, const char* device, const char* appName,
                                                 const char* containerName, const char* userPin, const char* cn,
                                                 const char* o, const char* c, const char* ou, const char* s,
                                                 const char* l, uint32_t reserved1, uint32_t reserved2);
MIDVALE_API uint32_t ZVCtrl_ImportX509Cert(const char* device, const char* appName, const char* containerName,
                                           const char* userPin, uint32_t keyType, const char* encCert,
                                           const char* signCert, const char* wrappedKey,
                                           const char* encryptedPrivateKey);
MIDVALE_API uint32_t ZVCtrl_ImportEncKey(const char* device, const char* appName, const char* containerName,
                                         uint32_t keyType, const char* publicKey, const char* wrappedKey,
                                         const char* encryptedPrivateKey);

/* Signing, verification, encryption. hashFlags: 0x20000 hash on the key
 * (| 1 with Z of the default ID, | 2 plain SM3), or 0x10000 with a 32-byte
 * digest as data. Signature texts: ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE bytes
 * (ZVCtrl_ECCSignData, ZVCtrl_ECCSignDataEx), ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE
 * bytes (the others). */
MIDVALE_API uint32_t ZVCtrl_ECCSignData(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                        char* signature, uint32_t* signatureLen, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_ECCSignDataEx(const unsigned char* data, uint32_t dataLen, char* signature,
                                          uint32_t* signatureLen);
MIDVALE_API uint32_t ZVCtrl_SignData_Pin(uint32_t reserved, const char* userPin, const char* data, char* signature);
MIDVALE_API uint32_t ZVCtrl_SignDatByName_Pin(const char* device, uint32_t hashFlags, const char* userPin,
                                              const char* data, char* signature, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_SignDataPinByContainer(const char* device, const char* appName,
                                                   const char* containerName, const char* userPin,
                                                   uint32_t hashFlags, const unsigned char* data, uint32_t dataLen,
                                                   char* signature, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_VerifyECCSignature(const unsigned char* data, uint32_t dataLen, const char* signature,
                                               uint32_t reserved);
/* 1 valid, 0 not. */
MIDVALE_API uint32_t ZVCtrl_VerifySignData(uint32_t reserved, const char* data, const char* signature);
MIDVALE_API uint32_t ZVCtrl_ECCEncrypt(const char* userPin, const unsigned char* data, uint32_t dataLen,
                                       char* cipher /* ZVCTRL_CIPHER_TEXT_SIZE */, uint32_t* cipherLen, uint32_t* retryCount);
/* *plainLen and the *outLen below go in as capacities. */
MIDVALE_API uint32_t ZVCtrl_ECCDncrypt(const char* userPin, const char* cipher, uint32_t reserved,
                                       unsigned char* plain, uint32_t* plainLen, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_SM2EncDecData(const char* device, uint32_t mode, const char* userPin,
                                          const unsigned char* data, uint32_t dataLen, unsigned char* out,
                                          uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                          const unsigned char* key, uint32_t reserved, const unsigned char* data,
                                          uint32_t dataLen, unsigned char* out, uint32_t* outLen);
/* Keeps the connection for a ZVCtrl_RemoteUnblockPin that follows. */
MIDVALE_API uint32_t ZVCtrl_GenRandom(unsigned char* out, uint32_t len);

/* Files on the key */
MIDVALE_API uint32_t ZVCtrl_CreateFile(const char* device, const char* userPin, const char* fileName, uint32_t size,
                                       uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_DeleteFile(const char* device, const char* userPin, const char* fileName,
                                       uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_WriteFile(const char* device, const char* userPin, const char* fileName,
                                      const unsigned char* data, uint32_t dataLen, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_ReadFile(const char* device, const char* fileName, unsigned char* out, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_GetFileInfo(const char* device, const char* fileName,
                                        struct Struct_FILEATTRIBUTE* attributes);
MIDVALE_API uint32_t ZVCtrl_EnumFiles(const char* device, char* fileList /* ZVCTRL_FILE_LIST_SIZE */);

/* Seals */
MIDVALE_API uint32_t ZVCtrl_WriteSeal(const char* device, const char* sealName, int version, const char* seal,
                                      const char* userPin, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_GetSealList(const char* device, char* out, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_GetSeal(const char* device, const char* sealName, char* out, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_DeleteSeal(const char* device, const char* sealName, const char* userPin,
                                       uint32_t* retryCount);

/* Challenge pools */
MIDVALE_API uint32_t ZVCtrl_WriteTKFile(const char* device, const char* userPin, const char* pool, uint32_t poolLen,
                                        uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_ReadTKFile(const char* device, const char* userPin, char* unit /* ZVCTRL_TK_UNIT_SIZE */,
                                       uint32_t* taken, uint32_t* retryCount);
MIDVALE_API uint32_t ZVCtrl_GetTKRemainNum(const char* device, uint32_t* count);
MIDVALE_API uint32_t ZVCtrl_DeleteTKFile(const char* device, const char* userPin, uint32_t* retryCount);

/* Software certificates */
MIDVALE_API uint32_t ZVCtrl_WritePkcs12(const char* fileName, const char* pkcs12, uint32_t rewrite, uint32_t reserved);
MIDVALE_API uint32_t ZVCtrl_GetInfoFromPkcs12File(const char* fileName, const char* password, uint32_t selector,
                                                  char* out, uint32_t* outLen);
MIDVALE_API uint32_t ZVCtrl_ChangePinPkcs12(const char* fileName, const char* oldPassword, const char* newPassword,
                                            uint32_t reserved);
MIDVALE_API uint32_t ZVCtrl_Pkcs12Sign(const char* fileName, const char* password, const unsigned char* data,
                                       uint32_t dataLen, uint32_t flags,
                                       char* signature /* ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE */);

/* File encryption */
MIDVALE_API uint32_t ZVCtrl_EncFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                    const char* target);
MIDVALE_API uint32_t ZVCtrl_DecFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                    const char* target);
MIDVALE_API uint32_t ZVCtrl_EncSignFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                        const char* target, unsigned char* signature /* ZVCTRL_FILE_SIGNATURE_SIZE */);
MIDVALE_API uint32_t ZVCtrl_DecVerifyFile(const char* device, uint32_t algId, const char* fileKey,
                                          const char* source, const char* target,
                                          const unsigned char* signature /* ZVCTRL_FILE_SIGNATURE_SIZE */, uint32_t reserved);

/* HTTP transfer and local files */
MIDVALE_API uint32_t ZVCtrl_WebPutFile(const char* localPath, const char* baseUrl, const char* remoteName);
MIDVALE_API uint32_t ZVCtrl_WebGetFile(const char* localPath, const char* url, uint32_t reserved);
/* Always 0. */
MIDVALE_API uint32_t ZVCtrl_WebExecute(uint32_t reserved1, uint32_t reserved2, uint32_t reserved3,
                                       uint32_t reserved4);
MIDVALE_API uint32_t ZVCtrl_GetLocalFilePath(char* path /* ZVCTRL_LOCAL_PATH_SIZE */);
MIDVALE_API uint32_t ZVCtrl_ReadLocalFile(const char* path, uint32_t format, char* out, uint32_t* outLen);

/* Errors and version */
/* Always 0; out holds ZVCTRL_ERROR_MSG_SIZE bytes. */
MIDVALE_API uint32_t ZVCtrl_GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen);
/* The raw code of the last failing step; reserved is not read. */
MIDVALE_API uint32_t ZVCtrl_GetLastErrMsg(void* reserved);
/* Always 0; out holds ZVCTRL_VERSION_SIZE bytes ("1.0.24.7311"). */
MIDVALE_API uint32_t ZVCtrl_GetVersionInfo(char* version);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZV_MIDVALE_H */
