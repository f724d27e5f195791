#include "pin_rule.h"

#include <cstring>

namespace dialex {

namespace {
// ispunct() of the "C" locale, whatever locale the host has set.
bool isAsciiPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
}  // namespace

bool IsValidPin(const char* gbk, size_t len) {
  if (!gbk || len == 0 || len > kMaxPinBytes) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c >= 0x81 && c <= 0xFE) {
      ++i;  // lead byte: the next byte belongs to the same character
      continue;
    }
    if (c < 0x80 && isAsciiPunct(c)) return false;
  }
  return true;
}

PinChangeFault checkPinChange(const char* oldPin, size_t oldLen, const char* newPin, size_t newLen,
                              const char* confirm, size_t confirmLen) {
  if (oldLen == 0) return PinChangeFault::OldEmpty;
  if (newLen == 0 || confirmLen == 0) return PinChangeFault::NewEmpty;
  if (newLen != confirmLen || std::memcmp(newPin, confirm, newLen) != 0) return PinChangeFault::NewMismatch;
  if (!IsValidPin(newPin, newLen)) return PinChangeFault::NewInvalid;
  // The old PIN keeps any characters, but must fit the caller's buffer too.
  if (!oldPin || oldLen > kMaxPinBytes) return PinChangeFault::OldTooLong;
  return PinChangeFault::None;
}

}  // namespace dialex
