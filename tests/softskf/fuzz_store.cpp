// Any bytes as a software key's store file. What parses must write back to a
// text that parses to the same device (a rewrite never changes a key), and
// the store must read the file through its own loader without harm.
// A file ends in a digest of its body, which random bytes never match: unless
// the first input byte is '!', the rest is taken as the body and sealed with
// its digest here, so that the records behind the digest are fuzzed too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "bytes.h"
#include "model.h"
#include "store.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_deviceFile;

std::string sealed(const std::string& body) {
  uint8_t md[32];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  return body + "end " + softskf::hex(md, len) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  softskf::Store store(zvtest::fuzzDir() + "/store");
  softskf::Device d;
  d.name = "KEY1";
  store.create(d);
  for (const auto& e : std::filesystem::directory_iterator(store.dir()))
    if (e.path().filename().string()[0] != '.') g_deviceFile = e.path().string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == '!')
    text.erase(0, 1);
  else
    text = sealed(text);
  softskf::Device d;
  if (softskf::parse(text, d)) {
    std::string once = softskf::serialize(d);
    softskf::Device again;
    check(softskf::parse(once, again));
    check(softskf::serialize(again) == once);
  }
  if (!g_deviceFile.empty() && zvtest::writeText(g_deviceFile, text)) {
    softskf::Store store(zvtest::fuzzDir() + "/store");
    uint32_t rc = 0;
    softskf::DevicePtr dev = store.get("KEY1", &rc);
    check(!dev || rc == 0);
    store.list();
  }
  return 0;
}
