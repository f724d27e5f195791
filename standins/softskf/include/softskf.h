/*
 * softskf.h - what the software key exports besides the SKF functions.
 * Tests resolve these by name from libsoftskf.so / libsoftskf2.so.
 */
#ifndef SOFTSKF_H
#define SOFTSKF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handles open in this process (devices, applications, containers, keys,
 * digests): tests assert that none leak. */
uint32_t SOFTSKF_OpenHandleCount(void);
typedef uint32_t (*PFN_SOFTSKF_OpenHandleCount)(void);

/* Fault injection for this process, in the form of the setting "fail"
 * ("SKF_Name:n:code[,...]": the n-th call of SKF_Name from now returns
 * code). A null plan goes back to the setting. */
void SOFTSKF_SetFault(const char* plan);
typedef void (*PFN_SOFTSKF_SetFault)(const char*);

/* Key type of this build: 1 (libsoftskf.so) or 2 (libsoftskf2.so). */
uint32_t SOFTSKF_KeyType(void);
typedef uint32_t (*PFN_SOFTSKF_KeyType)(void);

#ifdef __cplusplus
}
#endif

#endif
