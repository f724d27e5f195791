// Software certificates: PKCS#12 files (certificate and SM2 key under a
// password) in one owner-only folder, their items, password change, and SM2
// signing computed here rather than on the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MidPlaces.h"  // SoftCertDir

// SM2 over SM3 in software. Z of id (when id is not null) over the public
// point pub (04 || x || y, 65 bytes); 0 or the signer's code (4096..4101).
uint32_t SoftSm2Z(const unsigned char* id, size_t idLen, const unsigned char pub[65], unsigned char z[32]);
// Signature of a 32-byte digest e with the private scalar d: r and s, 32
// bytes each, big-endian.
uint32_t SoftSm2SignDigest(const unsigned char d[32], const unsigned char e[32], unsigned char r[32],
                           unsigned char s[32]);

uint32_t ZVSecMiddlewarePubFunc_GetInfoFromP12(const std::vector<unsigned char>& p12, const char* password,
                                               uint32_t selector, char* out, uint32_t* outLen);
uint32_t ZVSecMiddlewarePubFunc_changePinP12(const std::string& path, const std::vector<unsigned char>& p12,
                                             const char* oldPassword, const char* newPassword);
uint32_t ZVSecMiddlewarePubFunc_pkcs12Sign(const std::vector<unsigned char>& p12, const char* password,
                                           const unsigned char* data, uint32_t dataLen, uint32_t flags, char* out);

namespace op {
uint32_t WritePkcs12(const char* name, const char* pkcs12, uint32_t rewrite);
uint32_t GetInfoFromPkcs12File(const char* name, const char* password, uint32_t selector, char* out,
                               uint32_t* outLen);
uint32_t ChangePinPkcs12(const char* name, const char* oldPassword, const char* newPassword);
uint32_t Pkcs12Sign(const char* name, const char* password, const unsigned char* data, uint32_t dataLen,
                    uint32_t flags, char* out);
}  // namespace op
