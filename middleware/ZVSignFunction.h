// Signing, verification, SM2 and symmetric encryption, and random bytes,
// all computed by the key through the SKF library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zvskf/SkfHandles.h"

// Hash flags of the signing operations: hash on the key (with Z of the
// default user ID when bit 1 is set, plain SM3 when bit 2 is set), or the
// data is a ready 32-byte digest.
constexpr uint32_t kHashOnKey = 0x00020000;
constexpr uint32_t kDigestGiven = 0x00010000;
constexpr uint32_t kWithZ = 0x1;
constexpr uint32_t kPlainSm3 = 0x2;

constexpr size_t kDigestSize = 32;
constexpr size_t kShortSignatureSize = 64;  // low halves of r and s
// The SM2 cipher form X (32) || Y (32) || HASH (32) || C.
constexpr size_t kCipherFormHeader = 96;

// Short (64-byte) signature with the first container, SM3 with Z on the key;
// the PIN is verified and cached.
uint32_t ZVSecMiddlewarePubFunc_SignData(const char* pin, const unsigned char* data, uint32_t len,
                                         unsigned char sig[kShortSignatureSize], uint32_t* retry);
// As SignData, with the whole signature blob.
uint32_t ZVSecMiddlewarePubFunc_SignDataCM(const char* pin, const unsigned char* data, uint32_t len,
                                           ECCSIGNATUREBLOB& sig, uint32_t* retry);
// As SignData without a PIN.
uint32_t ZVSecMiddlewarePubFunc_ECCSignData(const unsigned char* data, uint32_t len,
                                            unsigned char sig[kShortSignatureSize]);
// Signature blob with the SM2 container of a device (null: the first), by
// the hash flags; the PIN is verified and cached.
uint32_t ZVSecMiddlewarePubFunc_SignDataByName(const char* device, const char* pin, uint32_t flags,
                                               const unsigned char* data, uint32_t len, ECCSIGNATUREBLOB& sig,
                                               uint32_t* retry);
// The digest of data by the hash flags, on the open container's device.
uint32_t ZVSecMiddlewarePubFunc_SM3HashDataByKey(SkfSession& s, uint32_t flags, const unsigned char* data,
                                                 uint32_t len, unsigned char digest[kDigestSize]);
// SKF_ECCSignData over a digest with the open container (0x2F000064).
uint32_t ZVSecMiddlewarePubFunc_SignDataByCon(SkfSession& s, const unsigned char digest[kDigestSize],
                                              ECCSIGNATUREBLOB& sig);
// Verifies a signature blob over data with the first container's signing
// key (SM3 with Z): 0 valid, 0x2F000065 not.
uint32_t ZVSecMiddlewarePubFunc_VerifySignData(const unsigned char* data, uint32_t len,
                                               const unsigned char blob[sizeof(ECCSIGNATUREBLOB)]);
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
