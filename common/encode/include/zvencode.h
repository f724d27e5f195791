// Text forms of binary values shared by the middleware and the service:
// base64 (one line or in 64-column lines), base64 with or without PEM armour
// on input, and upper-case hex.
//
// The std::string / std::vector forms are the implementation; the C-style
// forms keep the classic names and add the capacity of the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvencode {

// Standard alphabet, "=" fill, no line breaks.
std::string base64(const uint8_t* data, size_t len);
// header CR LF (when not empty), base64 in lines of 64 characters each ended
// by CR LF (the last one too), footer CR LF (when not empty).
std::string base64Lines(const uint8_t* data, size_t len, const char* header = "", const char* footer = "");
// Decodes a NUL-terminated text: groups of four alphabet characters, other
// characters skipped; a group with "=" ends the decoding, as does a tail of
// fewer than four characters after a group. Texts shorter than 4 characters
// give no bytes. False when the text ends inside a group.
bool base64Decode(const char* text, std::vector<uint8_t>& out);
// As base64Decode over the first len characters, after passing a PEM header
// line ("-----LABEL-----") and stopping at the next "-" when the text is
// armoured. False on a truncated armour or a bad group.
bool base64DecodePem(const char* text, size_t len, std::vector<uint8_t>& out);
// The lenient form the transport's stored values are read with: characters
// outside the alphabet skipped, "=" ends the text, a last partial group gives
// its whole bytes.
std::vector<uint8_t> base64DecodeLenient(std::string_view text);
// Two upper-case digits per byte.
std::string hex(const uint8_t* data, size_t len);

}  // namespace zvencode

// Classic forms. Results: 0 success, -1 null input or a decoding failure,
// -2 the output does not fit its capacity (nothing useful is written then).
// Capacities count bytes including the terminating NUL where one is written.
int Base64Encode(const unsigned char* data, int len, char* out, size_t outCap);
int Base64EncodeLines(const unsigned char* data, int len, char* out, uint32_t* outLen, size_t outCap,
                      const char* header, const char* footer);
int Base64Decode(const char* text, unsigned char* out, uint32_t* outLen, size_t outCap);
int Base64DecodePem(const char* text, uint32_t textLen, unsigned char* out, uint32_t* outLen, size_t outCap);
// Writes 2*len digits, no NUL; a length below 1 writes nothing.
int HexEncodeBytes(const unsigned char* data, int len, char* out, size_t outCap);
