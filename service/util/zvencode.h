// Base64 and hex routines with the middleware's rules. The service keeps this
// one copy until the shared encoding library of the middleware is available;
// the interface is the same, so only the include and the link change then.
#pragma once

#include <cstddef>
#include <cstdint>

// Standard base64 with "=" fill, no line breaks, NUL-terminated. out holds
// 4 * ceil(len / 3) + 1 bytes. 0, or -1 for a null input.
int Base64Encode(const unsigned char* in, uint32_t len, char* out);

// Base64 in lines of 64 characters, each ended by CR LF (the last one too),
// between an optional header and footer line. *outLen gets the text length.
// out holds Base64LinesSize(len, header, footer) bytes. 0, or -1.
int Base64EncodeLines(const unsigned char* in, uint32_t len, char* out, uint32_t* outLen, const char* header,
                      const char* footer);
size_t Base64LinesSize(uint32_t len, const char* header, const char* footer);

// Decodes a NUL-terminated text; characters outside the alphabet are skipped,
// a group holding "=" ends it, fewer than four characters give nothing. out
// holds Base64DecodedMax(strlen(text)) bytes. 0, or -1 (null text, a text that
// ends inside a group).
int Base64Decode(const char* text, unsigned char* out, uint32_t* outLen);
size_t Base64DecodedMax(size_t textLen);

// Two upper-case hex digits per byte, high nibble first; no NUL is written.
int HexEncodeBytes(const unsigned char* in, int len, char* out);
