// A file key wrapped for a key's SM2 container, as the file-encryption
// exports take it (for the suites and the benchmark).
#pragma once

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "Midvale.h"
#include "oracle.h"
#include "softskf_fixture.h"
#include "skf.h"
#include "zvencode.h"

namespace midtest {

// A 16-byte file key wrapped for the container's exchange key: base64 of
// C1 x || C1 y || C3 || C2 (112 bytes); "" when the key is not found.
inline std::string wrapFileKey(const char* device, const char* container, const oracle::Bytes& fileKey) {
  char text[89] = {};
  if (ZVCtrl_getPubKeyFromContainer(device, "APP1", container, 0, text) != 0) return std::string();
  std::vector<uint8_t> pub;
  if (!zvencode::base64Decode(text, pub) || pub.size() != 64) return std::string();
  oracle::PKey key = oracle::sm2FromPoint(pub);
  oracle::Bytes form = key ? oracle::sm2WrapC1C3C2(key.get(), fileKey) : oracle::Bytes();
  return zvencode::base64(form.data(), form.size());
}

// A container "SM2" (application APP1) on a present software key, its user
// PIN "123456" verified, and a fresh 16-byte file key wrapped for it (into
// *fileKey); "" when any step fails.
inline std::string fileKeyFor(const std::string& storeDir, const char* device, oracle::Bytes* fileKey) {
  softskf::fixture::ContainerSpec c;
  c.device = device;
  c.app = "APP1";
  c.container = "SM2";
  std::string err;
  uint32_t retry = 0;
  if (!softskf::fixture::createSm2Container(storeDir, c, &err) || ZVCtrl_VerifyPinByName(device, "123456", &retry) != 0)
    return std::string();
  fileKey->resize(16);
  RAND_bytes(fileKey->data(), 16);
  return wrapFileKey(device, "SM2", *fileKey);
}

}  // namespace midtest
