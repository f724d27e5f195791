// Shared by the symmetric units of the device API: the host ciphers of
// OpenSSL (a private library context with the legacy provider) and the card
// ciphers that the streaming interface routes to.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "CorvantCore.h"

namespace kx {

constexpr uint32_t kCipherFailure = 0x88000008;
constexpr uint32_t kPadFailure = 0x88000020;

// The cipher of that name from the device API's own library context (the
// default and the legacy provider); null when it cannot be had.
const EVP_CIPHER* HostCipher(const char* name);

// One whole run of a host cipher (init, update, final) into out, which holds
// inLen + 8 bytes; *outLen the bytes written. keyBits 0: the cipher's own.
uint32_t RunHostCipher(const EVP_CIPHER* c, const uint8_t* key, uint32_t keyBytes, const uint8_t* iv, int enc,
                       bool pad, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

// The card ciphers without the export frame (the caller checked the handle).
uint32_t SymEcb(void* dev, uint32_t keyType, uint32_t mode, const uint8_t* in, uint32_t len, uint8_t* out);
uint32_t SessionOfb(void* dev, const KeyInfo& key, uint32_t mode, const uint8_t* iv, uint32_t ivLen,
                    const uint8_t* in, uint32_t len, uint8_t* out);
uint32_t Scb2Cbc(void* dev, const KeyInfo& key, const uint8_t iv[16], uint32_t mode, const uint8_t* in,
                 uint32_t len, uint8_t* out);

}  // namespace kx
