// Keys and certificates made at test time for the middleware's suites.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "Midvale.h"
#include "oracle.h"
#include "skf.h"
#include "softskf_fixture.h"
#include "zvencode.h"

namespace midtest {

using oracle::Bytes;

inline std::string b64(const Bytes& b) { return zvencode::base64(b.data(), b.size()); }
inline Bytes unb64(const std::string& t) {
  Bytes out;
  zvencode::base64DecodePem(t.c_str(), t.size(), out);
  return out;
}
inline Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An SM2 container with signing and exchange pairs and certificates (CN cn).
inline void addSm2Container(const std::string& storeDir, const std::string& device, const std::string& container,
                            const std::string& cn = "holder") {
  softskf::fixture::ContainerSpec c;
  c.device = device;
  c.app = "APP1";
  c.container = container;
  c.commonName = cn;
  std::string err;
  ASSERT_TRUE(softskf::fixture::createSm2Container(storeDir, c, &err)) << err;
}

// The enveloped form of an SM2 key pair for a container whose signing
// public key is signPub (X || Y): the SM4 key wrapped under signPub as
// X || Y || C || HASH, and the private key encrypted under the SM4 key.
struct Envelope {
  Bytes wrapped, encryptedPrivateKey;
};
inline Envelope envelopeFor(const Bytes& signPub, EVP_PKEY* pair) {
  ECCPUBLICKEYBLOB blob = {};
  blob.BitLen = 256;
  std::copy(signPub.begin(), signPub.begin() + 32, blob.XCoordinate + 32);
  std::copy(signPub.begin() + 32, signPub.end(), blob.YCoordinate + 32);
  oracle::PKey wrapKey = oracle::sm2FromBlob(blob);
  Bytes sm4Key = randomBytes(16);
  Bytes cb = oracle::sm2EncryptToBlob(wrapKey.get(), sm4Key);
  const auto* c = reinterpret_cast<const ECCCIPHERBLOB*>(cb.data());
  Envelope e;
  e.wrapped.assign(c->XCoordinate + 32, c->XCoordinate + 64);
  e.wrapped.insert(e.wrapped.end(), c->YCoordinate + 32, c->YCoordinate + 64);
  e.wrapped.insert(e.wrapped.end(), cb.begin() + SKF_ECCCIPHERBLOB_HEADER_SIZE, cb.end());
  e.wrapped.insert(e.wrapped.end(), c->HASH, c->HASH + 32);
  e.encryptedPrivateKey = oracle::sm4(EVP_sm4_ecb(), true, sm4Key, {}, oracle::sm2Scalar(pair), false);
  return e;
}

// The short form (X || Y) of a container's public key through the middleware.
inline Bytes shortPublicKey(const char* device, const char* container, uint32_t signFlag) {
  char text[89] = {};
  if (ZVCtrl_getPubKeyFromContainer(device, "APP1", container, signFlag, text) != 0) return {};
  return unb64(text);
}

}  // namespace midtest
