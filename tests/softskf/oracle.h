// OpenSSL as the independent judge of what the software key computes.
#pragma once

#include <skf.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

struct PKeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDel>;

extern const char kDefaultId[];  // "1234567812345678"

PKey publicKeyOfCert(const Bytes& der);
PKey sm2FromBlob(const ECCPUBLICKEYBLOB& blob);
// An SM2 public key from its point X || Y (64 bytes); null for another length.
PKey sm2FromPoint(const Bytes& point);
PKey newSm2Key();
Bytes sm2Point(EVP_PKEY* key);  // X || Y, 64 bytes
Bytes sm2Scalar(EVP_PKEY* key);  // 32 bytes

Bytes sm3(const Bytes& data);
// SM2 signature check over data, with the Z of id (Z ‖ data hashed) or,
// with id null, over a ready 32-byte digest.
bool sm2VerifyData(EVP_PKEY* key, const Bytes& data, const char* id, const ECCSIGNATUREBLOB& sig);
bool sm2VerifyDigest(EVP_PKEY* key, const Bytes& digest, const ECCSIGNATUREBLOB& sig);
// SM2 encryption by OpenSSL, converted to the SKF cipher blob.
Bytes sm2EncryptToBlob(EVP_PKEY* key, const Bytes& plain);
// A key wrapped for an SM2 public key as the key's file encryption takes it:
// C1 x || C1 y || C3 || C2 (32 + 32 + 32 + the key's length).
Bytes sm2WrapC1C3C2(EVP_PKEY* key, const Bytes& plain);

// SM2 decryption by OpenSSL of C1 (X || Y, 32 bytes each), C3 (hash) and
// C2 (cipher); empty when it fails.
Bytes sm2Decrypt(EVP_PKEY* key, const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& c2);

// A self-signed certificate (DER) for key with the subject entries in the
// order given ({"C", "CN"}, ...) and the serial number's bytes. SM2 keys
// sign with SM3 and the default ID, other keys with SHA-256.
Bytes selfSignedCert(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                     const Bytes& serial);
// The same for key (which may be public only), signed by issuer ("CN=Test CA").
Bytes issuedCert(EVP_PKEY* key, EVP_PKEY* issuer, const std::vector<std::pair<std::string, std::string>>& subject,
                 const Bytes& serial);

Bytes sm4(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad);
Bytes unhex(const std::string& h);

}  // namespace oracle
