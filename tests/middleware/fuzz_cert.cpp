// The middleware's certificate readers on any bytes, as a page hands them to
// the service, with the log switched on (the log formats what the readers
// wrote). Output buffers have exactly the size the caller promises and are
// filled with non-zero bytes first, so that a reader or a log line that takes
// an unwritten buffer for a text is caught.
// Input: [selector][capacity, 2 bytes big-endian][certificate DER].
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Midvale.h"
#include "zvtest/fuzz_env.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_logFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string logDir = zvtest::logFolderSwitchedOn("ZVCorvantLog.cfg");
  zvtest::usePlatformSettings("log_dir=" + logDir + "\n");
  g_logFile = logDir + "/Midvale.log";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static unsigned runs = 0;
  if (++runs % 256 == 0) ::unlink(g_logFile.c_str());  // the log only grows
  uint32_t selector = data[0];
  uint32_t cap = (uint32_t{data[1]} << 8) | data[2];
  const unsigned char* cert = data + 3;
  uint32_t certLen = static_cast<uint32_t>(size - 3);

  std::vector<char> out(cap, 'A');
  uint32_t outLen = cap;
  uint32_t rv = ZVCtrl_GetCertInfoFromCert(cert, certLen, selector, out.empty() ? nullptr : out.data(), &outLen);
  // A null buffer asks for the length: success then carries the needed size.
  if (rv == 0 && !out.empty()) check(outLen <= cap);

  std::vector<char> cn(ZVCTRL_COMMON_NAME_SIZE, 'A');
  ZVCtrl_GetCNFromCert(cert, certLen, cn.data());

  std::vector<unsigned char> key(cap, 0xA5);
  uint32_t keyLen = cap;
  if (ZVCtrl_GetPubKeyFromCert(cert, certLen, key.empty() ? nullptr : key.data(), &keyLen) == 0 && !key.empty())
    check(keyLen <= cap);

  std::vector<char> serial(ZVCTRL_CERT_SERIAL_SIZE, 'A');
  if (ZVCtrl_GetSerailFromCert(cert, certLen, serial.data()) == 0)
    check(std::string(serial.data(), serial.size()).find('\0') != std::string::npos);
  return 0;
}
