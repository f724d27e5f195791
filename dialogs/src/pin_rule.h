// The PIN rule and the checks of a PIN change, on GBK text.
#pragma once

#include <cstddef>

namespace dialex {

// The caller's PIN buffers hold 32 bytes: a PIN is at most 31 bytes of GBK.
constexpr size_t kMaxPinBytes = 31;

// Not empty, at most kMaxPinBytes bytes, and no ASCII character that is
// punctuation in the "C" locale. Double-byte GBK characters are walked whole,
// so a trail byte in the ASCII range is never taken for punctuation.
bool IsValidPin(const char* gbk, size_t len);

// Outcome of the PIN change checks, in the order they are made.
enum class PinChangeFault { None, OldEmpty, NewEmpty, NewMismatch, NewInvalid, OldTooLong };

PinChangeFault checkPinChange(const char* oldPin, size_t oldLen, const char* newPin, size_t newLen,
                              const char* confirm, size_t confirmLen);

}  // namespace dialex
