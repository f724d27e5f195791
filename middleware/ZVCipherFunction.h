// SM2 encryption and decryption with the key's containers, symmetric
// ciphers with a caller's key, and random bytes from the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/Midvale.h"

// The SM2 cipher form X (32) || Y (32) || HASH (32) || C.
constexpr size_t kCipherFormHeader = 96;

// The SKF cipher blob (ECCCIPHERBLOB and its cipher) of a cipher form of
// len bytes; empty when len is below kCipherFormHeader.
std::vector<unsigned char> CipherBlobOf(const unsigned char* form, uint32_t len);

// SM2 with the first container's exchange pair (mode 1 encrypt, 0 decrypt)
// in the cipher form; *outLen is the capacity of out and comes back as the
// result's length. The PIN is verified and cached.
uint32_t ZVSecMiddlewarePubFunc_EncDecDataSM2(uint32_t mode, const char* pin, const unsigned char* data,
                                              uint32_t len, unsigned char* out, uint32_t* outLen, uint32_t* retry);
// SM2 with the SM2 container of a device (mode 1 encrypt, 2 decrypt with
// PIN; other modes do nothing); raw SKF codes.
uint32_t ZVSecMiddlewarePubFunc_SM2EncDecData(const char* device, uint32_t mode, const char* pin,
                                              const unsigned char* data, uint32_t len, unsigned char* out,
                                              uint32_t* outLen);
// Symmetric cipher on the key with a caller's key (mode 1 encrypt, 2
// decrypt, PKCS#5 padding, no IV); raw SKF codes.
uint32_t ZVSecMiddlewarePubFunc_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                              const unsigned char* key, const unsigned char* data, uint32_t len,
                                              unsigned char* out, uint32_t* outLen);
// Random bytes from the key by the key-count rule; on success the
// connection is kept for the unblock that follows.
uint32_t ZVSecMiddlewarePubFunc_GenRandom(unsigned char* out, uint32_t len);

// The steps of the SM2 exports of the first container.
namespace op {
// The cipher form of data as base64 lines (ZVCTRL_CIPHER_TEXT_SIZE) and its length.
uint32_t ECCEncrypt(const char* pin, const unsigned char* data, uint32_t len, char* cipher, uint32_t* cipherLen,
                    uint32_t* retry);
// The plain bytes of a cipher form given as base64 (armour accepted).
uint32_t ECCDncrypt(const char* pin, const char* cipher, unsigned char* plain, uint32_t* plainLen, uint32_t* retry);
}  // namespace op
