// Signing and verification, computed by the key through the SKF library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MidState.h"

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

// The steps of the signing and verification exports.
namespace op {
// Short signature as base64 (ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE) and its
// length; ECCSignDataEx signs without a PIN.
uint32_t ECCSignData(const char* pin, const unsigned char* data, uint32_t len, char* signature,
                     uint32_t* signatureLen, uint32_t* retry);
uint32_t ECCSignDataEx(const unsigned char* data, uint32_t len, char* signature, uint32_t* signatureLen);
// Signature blobs of a text's bytes as base64 lines (ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE).
uint32_t SignData_Pin(const char* pin, const char* data, char* signature);
uint32_t SignDatByName_Pin(const char* device, uint32_t hashFlags, const char* pin, const char* data,
                           char* signature, uint32_t* retry);
// Signature blob with a named container as base64 in one line; a wrong PIN
// gives the raw SKF code.
uint32_t SignDataPinByContainer(const char* device, const char* app, const char* container, const char* pin,
                                uint32_t hashFlags, const unsigned char* data, uint32_t len, char* signature,
                                uint32_t* retry);
// 0 valid, 0x2F000065 not valid or not decodable.
uint32_t VerifyECCSignature(const unsigned char* data, uint32_t len, const char* signature);
// 1 valid, 0 not valid or not decodable (armoured base64 accepted).
mid::Outcome VerifySignData(const char* data, const char* signature);
}  // namespace op
