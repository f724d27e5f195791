// What a software key holds: a device with applications, their PINs, files
// and containers. One Device is one file of the store.
#pragma once

#include <skf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "crypto.h"

namespace softskf {

constexpr uint32_t kFormatVersion = 1;
constexpr size_t kMaxNameLen = 31;           // device, application and file names
constexpr size_t kMaxContainerNameLen = 63;  // container names
constexpr size_t kMaxPinLen = 63;
constexpr uint32_t kDefaultTotalSpace = 1024 * 1024;

struct Pin {
  Bytes salt;
  Secret hash;
  uint32_t maxRetries = 0;
  uint32_t remaining = 0;
  bool isDefault = true;

  // Sets the value and gives back all tries.
  bool set(const std::string& pin);
  bool matches(const std::string& pin) const;
};

struct KeyPair {
  uint32_t kind = CONTAINER_TYPE_EMPTY;  // CONTAINER_TYPE_RSA or CONTAINER_TYPE_ECC when present
  Secret priv;                           // SM2: 32-byte scalar; RSA: PKCS#8 DER
  Bytes pub;                             // SM2: X || Y; RSA: empty (taken from priv)

  bool present() const { return kind != CONTAINER_TYPE_EMPTY; }
  // The key as an OpenSSL object, made on first use and kept.
  EVP_PKEY* key() const;
  void clear();

 private:
  mutable std::shared_ptr<EVP_PKEY> cache_;
};

struct Container {
  std::string name;
  uint32_t type = CONTAINER_TYPE_EMPTY;
  KeyPair sign, exch;
  Bytes signCert, exchCert;
};

struct File {
  std::string name;
  uint32_t readRights = SECURE_ANYONE_ACCOUNT;
  uint32_t writeRights = SECURE_ANYONE_ACCOUNT;
  Secret data;  // its length is the file size
};

struct Application {
  std::string name;
  Pin admin, user;
  uint32_t createFileRights = SECURE_ANYONE_ACCOUNT;
  std::vector<Container> containers;
  std::vector<File> files;

  Container* container(const std::string& n);
  File* file(const std::string& n);
};

struct Device {
  std::string name;
  uint32_t keyType = 1;  // which build of the library lists it
  std::string label, serial, manufacturer = "softskf", issuer = "softskf";
  Secret devKey;  // 16-byte device-authentication key
  uint32_t devAuthAlg = SGD_SM4_ECB;
  bool present = true;
  uint64_t generation = 1;  // grows with every plug-in; ends sessions of older plug-ins
  uint32_t totalSpace = kDefaultTotalSpace;
  Bytes caCert;
  std::vector<Application> apps;

  Application* app(const std::string& n);
  uint32_t usedSpace() const;
};

// The text form of a device file; parse refuses anything incomplete.
std::string serialize(const Device& d);
bool parse(const std::string& text, Device& d);

}  // namespace softskf
