// Certificates and key pairs: certificate and public-key export from
// containers, items of a DER certificate, key-pair generation, and import of
// certificates with encrypted key pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MidState.h"

#include "include/Midvale.h"
#include "zvskf/SkfHandles.h"

// Output of an item: buffer, its capacity and the place for its length
// (each may be null: a missing buffer or length is not written).
struct ItemOut {
  void* buf = nullptr;
  size_t cap = 0;
  uint32_t* len = nullptr;
};

// Selectors of the certificate item reader.
enum CertItem : uint32_t {
  kItemPublicKey = ZVCTRL_CERT_ITEM_PUBLIC_KEY,    // subjectPublicKey bytes
  kItemCommonName = ZVCTRL_CERT_ITEM_COMMON_NAME,  // first CN, NUL-terminated
  kItemValidity = ZVCTRL_CERT_ITEM_VALIDITY,       // notBefore into out, notAfter into out2
  kItemSignature = ZVCTRL_CERT_ITEM_SIGNATURE,     // signature value into out2
  kItemSigAlg = ZVCTRL_CERT_ITEM_SIG_ALG,          // read, nothing written
  kItemSubject = ZVCTRL_CERT_ITEM_SUBJECT,         // "C=.., O=.., OU=.., CN=.., T=.."
  kItemOrg = ZVCTRL_CERT_ITEM_ORG,                 // "O=.."
  kItemUnit = ZVCTRL_CERT_ITEM_UNIT,               // "OU=.."
  kItemSerial = ZVCTRL_CERT_ITEM_SERIAL,           // upper-case hex
};

// Parses a DER certificate and writes the selector's item. An item that
// does not fit its capacity gives 0x2F0000E2 with the needed length.
uint32_t ZVSecMiddlewarePubFunc_GetInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector,
                                                const ItemOut& out, const ItemOut& out2 = ItemOut());

// Largest certificate the middleware handles.
constexpr uint32_t kMaxCertSize = ZVCTRL_MAX_CERT_SIZE;

// Certificates (DER) of the first container, of a named container of the
// first device, and of the SM2 container of a named device: *len goes in as
// the capacity of out and comes back as the certificate's length.
uint32_t ZVSecMiddlewarePubFunc_GetUserCert(unsigned char* out, uint32_t* len, uint32_t signFlag);
uint32_t ZVSecMiddlewarePubFunc_GetUserCertByConName(const char* container, unsigned char* out, uint32_t* len,
                                                     uint32_t signFlag);
uint32_t ZVSecMiddlewarePubFunc_GetUserCertByName(const char* device, unsigned char* out, uint32_t* len,
                                                  uint32_t signFlag);
// The public-key blob of a named container of the first device (*len in/out).
uint32_t ZVSecMiddlewarePubFunc_GetUserPubByConName(const char* container, uint32_t signFlag, unsigned char* out,
                                                    uint32_t* len);
// SKF_ExportPublicKey of an open container into blob; the raw result.
uint32_t ZVSecMiddlewarePubFunc_ExportPubKey(SkfSession& s, uint32_t signFlag, std::vector<unsigned char>& blob);
// The ECC public-key blob of an open container: the raw SKF result.
uint32_t ExportEccBlob(SkfSession& s, uint32_t signFlag, ECCPUBLICKEYBLOB& blob);
// The ECC public-key blob of an open SM2 container: 0x2F00002B when the
// container holds other keys, the raw code (also the last error) when the
// export fails.
uint32_t ExportEccPublicKey(SkfSession& s, uint32_t signFlag, ECCPUBLICKEYBLOB& blob);
// The short form (X || Y, 32 bytes each) of an SM2 container's public key;
// 0x2F00002B for a container that holds no SM2 keys.
uint32_t ZVSecMiddlewarePubFunc_GetShortPubKey(const char* device, const char* app, const char* container,
                                               uint32_t signFlag, std::vector<unsigned char>& key);

// Key pairs; key receives the public key (full SM2 form of 128 bytes, or
// the RSA modulus and exponent, 260 bytes).
uint32_t ZVSecMiddlewarePubFunc_GenSM2SigKeyPair(std::vector<unsigned char>& key, const char* pin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_GenSigKeyPairAndExportPubKey(const char* device, const char* app,
                                                             const char* container, uint32_t keyType,
                                                             std::vector<unsigned char>& key, const char* pin,
                                                             uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_GenPkcs10CertRequest(const char* device, const char* app, const char* container,
                                                     const char* pin);
uint32_t ZVSecMiddlewarePubFunc_ImportCertAndKey(const char* device, const char* app, const char* container,
                                                 uint32_t keyType, const char* encCert, const char* signCert,
                                                 const char* wrappedKey, const char* encryptedPrivateKey,
                                                 const char* pin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_ImportEncKey(const char* device, const char* app, const char* container,
                                             uint32_t keyType, const char* publicKey, const char* wrappedKey,
                                             const char* encryptedPrivateKey, const char* pin, uint32_t* retry);

// The steps of exports that are more than one inner operation.
namespace op {
// The certificate of the first container; its result also becomes the last error.
uint32_t GetCertData(uint32_t signFlag, unsigned char* cert, uint32_t* certLen);
// The short public key of a named container as base64 (ZVCTRL_SHORT_KEY_TEXT_SIZE).
uint32_t getPubKeyFromContainer(const char* device, const char* app, const char* container, uint32_t signFlag,
                                char* pubKey);
// Subject text and validity of the first container's encryption certificate.
uint32_t GetCertDN(char* subject);
mid::Outcome GetCertDate(char* notBefore, char* notAfter);
// Items of a DER certificate; their results also become the last error.
uint32_t GetCNFromCert(const unsigned char* cert, uint32_t certLen, char* cn);
uint32_t GetPubKeyFromCert(const unsigned char* cert, uint32_t certLen, unsigned char* pubKey, uint32_t* pubKeyLen);
uint32_t GetSerailFromCert(const unsigned char* cert, uint32_t certLen, char* serial);
uint32_t GetCertInfoFromCert(const unsigned char* cert, uint32_t certLen, uint32_t selector, char* out,
                             uint32_t* outLen);
// New signing key pairs, their public key as base64 lines (ZVCTRL_PUBLIC_KEY_TEXT_SIZE).
uint32_t GenSM2SigKeyPair(const char* pin, char* pubKey);
uint32_t GenSigKeyPairAndExportPubKey(const char* device, const char* app, const char* container, uint32_t keyType,
                                      const char* pin, char* pubKey);
// Imports; a wrong PIN with no tries left gives 0x2F000034. ImportEncKey
// verifies the cached PIN.
uint32_t ImportX509Cert(const char* device, const char* app, const char* container, const char* pin,
                        uint32_t keyType, const char* encCert, const char* signCert, const char* wrappedKey,
                        const char* encryptedPrivateKey);
uint32_t ImportEncKey(const char* device, const char* app, const char* container, uint32_t keyType,
                      const char* publicKey, const char* wrappedKey, const char* encryptedPrivateKey);
}  // namespace op
