// Fuzz target over one decode export (chosen at build time). Whatever the
// input, decode and release must be clean; whatever decodes must encode, and
// the encoding must decode to a record that encodes to the same octets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Sealdex.h"

#if defined(FUZZ_SEAL)
using Rec = SealRecord;
#define DECODE SealdexDerSealDecode
#define ENCODE SealdexDerSealEncode
#define RELEASE SealdexDerSealFree
#elif defined(FUZZ_SEAL_SIGN)
using Rec = SealSignRecord;
#define DECODE SealdexDerSealSignDecode
#define ENCODE SealdexDerSealSignEncode
#define RELEASE SealdexDerSealSignFree
#elif defined(FUZZ_SIGN_DATA)
using Rec = SignDataRecord;
#define DECODE SealdexDerSignDataDecode
#define ENCODE SealdexDerSignDataEncode
#define RELEASE SealdexDerSignDataFree
#elif defined(FUZZ_SIGN)
using Rec = SignRecord;
#define DECODE SealdexDerSignDecode
#define ENCODE SealdexDerSignEncode
#define RELEASE SealdexDerSignFree
#else
#error "choose the decode export to fuzz"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  Rec rec{};
  const int32_t rc = DECODE(data, static_cast<int32_t>(size), &rec);
  if (rc == 0) {
    uint8_t* der = nullptr;
    int32_t len = 0;
    if (ENCODE(&rec, &der, &len) != 0) __builtin_trap();
    Rec again{};
    if (DECODE(der, len, &again) != 0) __builtin_trap();
    uint8_t* der2 = nullptr;
    int32_t len2 = 0;
    if (ENCODE(&again, &der2, &len2) != 0 || len2 != len || std::memcmp(der, der2, static_cast<size_t>(len)) != 0)
      __builtin_trap();
    SealdexDerFree(&der);
    SealdexDerFree(&der2);
    RELEASE(&again);
  }
  RELEASE(&rec);
  RELEASE(&rec);
  return 0;
}
