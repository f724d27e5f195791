/* The secure-file library (ZVSecureFile): the records the service hands it and
 * the entry points the service calls. Every entry point returns a 32-bit
 * status, 0 on success. The records keep their field order with the native
 * pointer size. */
#ifndef ZV_SFF_H
#define ZV_SFF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* SFF_HANDLE;

/* The key's certificates (DER). */
typedef struct SffToken {
  uint8_t* pbEncCert;
  uint32_t ulEncCertLen;
  uint8_t* pbSignCert;
  uint32_t ulSignCertLen;
} SffToken;

typedef struct SffBlob {
  uint8_t* pbData;
  uint32_t ulLen;
} SffBlob;

/* Algorithms of a container: its symmetric cipher and its signature. */
typedef struct SffAlgAttr {
  uint32_t ulSymmAlg;
  const char* pszSymmOid;
  uint8_t bEncrypted;
  uint32_t ulSignAlg;
  const char* pszSignOid;
} SffAlgAttr;

/* Rights of one certificate's holder over the container's files. */
typedef struct SffPrivilegeAttr {
  SffBlob* pCert;
  uint8_t bEnabled;
  uint32_t ulMaxOpen;
  uint32_t ulMaxPrint;
  uint8_t bRead;
  uint8_t bWrite;
  uint8_t bPrint;
  uint32_t ulValidDays;
  uint32_t ulMaxCopy;
  uint32_t ulStartTime;
  uint32_t ulEndTime;
} SffPrivilegeAttr;

#define SFF_SM4_OID "1.2.156.10197.1.104"
#define SFF_SM2_SM3_OID "1.2.156.10197.1.501"

uint32_t SFF_SetProvider(const char* skfLibraryPath);
uint32_t SFF_GetProvider(char* path, uint32_t* len);
uint32_t SFF_Login(const char* userPin);
/* sflPath null: a new container; otherwise the container saved in that file. */
uint32_t SFF_OpenSFL(const SffToken* token, const char* sflPath, SFF_HANDLE* handle);
uint32_t SFF_SetAlgAttr(SFF_HANDLE handle, const SffAlgAttr* attr);
uint32_t SFF_AddPrivilegeAttr(SFF_HANDLE handle, const SffPrivilegeAttr* attr);
uint32_t SFF_SaveSFL(SFF_HANDLE handle, const char* sflPath);
uint32_t SFF_SaveSFLB(SFF_HANDLE handle, uint8_t* out, uint32_t* len);
uint32_t SFF_AddSignAttr(SFF_HANDLE handle, const void* attr);
uint32_t SFF_CloseSFL(SFF_HANDLE handle);
uint32_t SFF_ExternalWriteSF(SFF_HANDLE handle, const char* sourcePath, const char* cipherPath);
uint32_t SFF_ExternalReadSF(SFF_HANDLE handle, const char* cipherPath, const char* sourcePath);

typedef uint32_t (*PFN_SFF_SetProvider)(const char*);
typedef uint32_t (*PFN_SFF_Login)(const char*);
typedef uint32_t (*PFN_SFF_OpenSFL)(const SffToken*, const char*, SFF_HANDLE*);
typedef uint32_t (*PFN_SFF_SetAlgAttr)(SFF_HANDLE, const SffAlgAttr*);
typedef uint32_t (*PFN_SFF_AddPrivilegeAttr)(SFF_HANDLE, const SffPrivilegeAttr*);
typedef uint32_t (*PFN_SFF_SaveSFL)(SFF_HANDLE, const char*);
typedef uint32_t (*PFN_SFF_CloseSFL)(SFF_HANDLE);
typedef uint32_t (*PFN_SFF_ExternalWriteSF)(SFF_HANDLE, const char*, const char*);
typedef uint32_t (*PFN_SFF_ExternalReadSF)(SFF_HANDLE, const char*, const char*);

#ifdef __cplusplus
}
#endif

#endif
