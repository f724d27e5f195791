// Samples the middleware's tests and the service's end-to-end tests make at
// test time: a seal encoded by the seal codec, and a PKCS#12 file by OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "Sealdex.h"
#include "midvale_keys.h"
#include "oracle.h"

namespace midtest {

// Default for SealSample::sigAlg; makeSeal hands these bytes to the codec as the signature
// algorithm without reading them.
inline const Bytes kSm2Sign = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};

// Inputs for one seal in makeSeal. The defaults give a complete seal with a certificate, and a
// test changes single fields to build variants. The date strings reach the codec exactly as
// written.
struct SealSample {
  std::string esID = "ES-0001";
  std::string name = "Seal A";
  int32_t type = 1;
  bool withCert = true;
  std::string createDate = "240101000000Z";
  std::string validStart = "240131120000Z";
  std::string validEnd = "341231235959Z";
  Bytes sigAlg = kSm2Sign;
};

// Both overloads borrow the caller's storage and copy nothing, so the string or vector must
// outlive every record built from the result. The const_cast only matches the codec's non-const
// pointer.
inline SealOctets octets(const std::string& s) {
  return {static_cast<uint32_t>(s.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))};
}
inline SealOctets octets(const Bytes& b) { return {static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }

// Makes a new SM2 key on each call and drops it on return; only the DER of the self-signed
// certificate with the given CN is kept.
inline Bytes certFor(const std::string& cn) {
  oracle::PKey key = oracle::newSm2Key();
  return oracle::selfSignedCert(key.get(), {{"CN", cn}}, {0x01});
}

inline Bytes makeSeal(const SealSample& sample) {
  // Built once, on the first call, so every seal from this process carries the same holder and
  // signer certificates.
  static const Bytes holder = certFor("Holder"), signer = certFor("Signer");
  const std::string headerId = "ES", vid = "VZ", picType = "png";
  const Bytes picture = {0x89, 'P', 'N', 'G'}, signature(64, 0x5A);
  SealHeaderRecord header{octets(headerId), 4, octets(vid)};
  SealPropertyRecord prop{};
  prop.type = sample.type;
  prop.name = octets(sample.name);
  // The codec allocates the certificate list here; it is freed right after encoding, whether or
  // not encoding succeeded.
  if (sample.withCert) SealdexDerSetCertList(holder.data(), static_cast<int32_t>(holder.size()), &prop.certList);
  prop.createDate = octets(sample.createDate);
  prop.validStart = octets(sample.validStart);
  prop.validEnd = octets(sample.validEnd);
  SealPictureRecord pic{octets(picType), octets(picture), 32, 16};
  SealInfoRecord info{&header, octets(sample.esID), &prop, &pic, nullptr};
  SealSignInfoRecord sign{octets(signer), octets(sample.sigAlg), {512, const_cast<uint8_t*>(signature.data())}};
  SealRecord seal{&info, &sign};
  uint8_t* der = nullptr;
  int32_t len = 0;
  int32_t rv = SealdexDerSealEncode(&seal, &der, &len);
  SealdexDerFreeCertList(prop.certList);
  EXPECT_EQ(rv, 0);
  // EXPECT_EQ does not end the function, so a failed encode returns an empty vector instead of
  // reading len bytes.
  Bytes out(der, der + (rv == 0 ? len : 0));
  SealdexDerFree(&der);
  return out;
}

// kLegacy picks SHA1 with 3DES for the key bag and SHA1 with 40-bit RC2 for the certificate bag;
// kAes leaves both NIDs at 0 so OpenSSL uses its defaults.
enum class Protection { kAes, kLegacy };

// DER PKCS#12 of key and cert under password.
inline Bytes makeP12(EVP_PKEY* key, const Bytes& certDer, const char* password, Protection prot) {
  const unsigned char* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* providers[2] = {nullptr, nullptr};
  int keyNid = 0, certNid = 0;
  // Those ciphers come from OpenSSL's legacy provider, so a private library context loads it next
  // to the default provider, which still supplies the rest. With kAes, ctx stays null and the
  // default context is used.
  if (prot == Protection::kLegacy) {
    ctx = OSSL_LIB_CTX_new();
    providers[0] = OSSL_PROVIDER_load(ctx, "default");
    providers[1] = OSSL_PROVIDER_load(ctx, "legacy");
    keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
  }
  // Iteration counts of 0 ask OpenSSL for its defaults. On failure this returns null, and the
  // result below is then empty.
  PKCS12* p12 = PKCS12_create_ex(password, "test", key, cert, nullptr, keyNid, certNid, 0, 0, 0, ctx, nullptr);
  Bytes out;
  unsigned char* der = nullptr;
  int len = p12 ? i2d_PKCS12(p12, &der) : 0;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  for (OSSL_PROVIDER* provider : providers)
    if (provider) OSSL_PROVIDER_unload(provider);
  OSSL_LIB_CTX_free(ctx);
  return out;
}

}  // namespace midtest
