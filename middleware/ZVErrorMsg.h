// The middleware's error-message table: code to GBK text.
#pragma once

#include <cstddef>
#include <cstdint>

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
