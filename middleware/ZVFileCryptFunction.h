// Whole-file encryption and decryption on the key: the file key arrives
// wrapped under the SM2 container's exchange key, the key imports it, and
// the file runs through the key's block cipher 1024 bytes at a time. Two
// forms also sign the plaintext, or verify such a signature; the plain forms
// show the dialog library's progress window from a thread of their own.
//
// The target is written to a temporary file beside it that takes its name
// only when the whole operation succeeded: a failure leaves the target as it
// was and no partial output (no plaintext of a failed decryption).
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes read and run through the cipher per step.
constexpr size_t kFileChunk = 1024;

uint32_t ZVSecMiddlewarePubFunc_EncFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                        const char* target);
uint32_t ZVSecMiddlewarePubFunc_DecFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                        const char* target);
// signature: 64 bytes out, r then s, over SM3 with Z of the plaintext.
uint32_t ZVSecMiddlewarePubFunc_EncSignFile(const char* device, uint32_t algId, const char* fileKey,
                                            const char* source, const char* target, unsigned char* signature);
uint32_t ZVSecMiddlewarePubFunc_DecVerifyFile(const char* device, uint32_t algId, const char* fileKey,
                                              const char* source, const char* target,
                                              const unsigned char* signature);
