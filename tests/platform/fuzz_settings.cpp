// Any bytes as a settings file, read by a fresh reader as every module reads
// its own. Input: [mode byte][file bytes]; bit 0 of the mode leaves the file
// readable by others, so that secret values must then fall back to their
// defaults.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvplat/settings.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One line, blanks cut at both ends.
bool plain(const std::string& v) {
  static const std::string kBlank(" \t\r\n");
  if (v.find('\n') != std::string::npos) return false;
  return v.empty() || (kBlank.find(v.front()) == std::string::npos && kBlank.find(v.back()) == std::string::npos);
}

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = zvtest::fuzzDir() + "/fuzz.conf";
  ::setenv("ZVFUZZ_SETTINGS", g_file.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool shared = data[0] & 1;
  if (!zvtest::writeBytes(g_file, data + 1, size - 1)) return 0;
  ::chmod(g_file.c_str(), shared ? 0644 : 0600);
  zvplat::Settings s("ZVFUZZ_SETTINGS", {{"104", "60006"}, {"log_dir", "/tmp/log"}, {"config_key", "DEFAULTKEY", true}});
  for (const char* key : {"104", "log_dir", "config_key", "allowed_origins", "", "#", "k"}) {
    std::string v = s.get(key);
    check(plain(v));
    s.has(key);
  }
  if (shared) check(s.get("config_key") == "DEFAULTKEY");
  s.getInt("104", -1);
  s.get(104);
  return 0;
}
