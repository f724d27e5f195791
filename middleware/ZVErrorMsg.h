// The middleware's error-message table (code to GBK text), its version, and
// the answer of the exports this build does not carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/Midvale.h"

// Writes the GBK message of a middleware code (with its NUL) into out, which
// holds cap bytes (64 suffice), and its byte count into *len. Codes outside
// the middleware's range other than 0 and 0xFFFFFFFF leave both untouched.
void GetErrorMsgText(uint32_t code, char* out, uint32_t* len, size_t cap = 64);

// The table itself, with its texts in UTF-8 (the library converts them to GBK
// once, on first use).
struct ErrorMessageUtf8 {
  uint32_t code;
  const char* text;
};
constexpr size_t kErrorMessageCount = 64;
const ErrorMessageUtf8* ErrorMessagesUtf8();

namespace op {
// The message of a code into message (ZVCTRL_ERROR_MSG_SIZE bytes); always 0.
uint32_t GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen);
// "1.0.24.7311" with its NUL (ZVCTRL_VERSION_SIZE bytes); always 0.
uint32_t GetVersionInfo(char* version);
}  // namespace op
