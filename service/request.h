// Reading a request: member lookup and the checks of the members a command
// needs. Member keys ignore ASCII case; the first matching member wins.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <initializer_list>

namespace sockvane {

// The member, or null when absent (or req is not an object).
const cJSON* JsonMember(const cJSON* req, const char* key);
// The member's string, or null when absent or not a JSON string.
const char* JsonText(const cJSON* req, const char* key);
// The member's number truncated toward zero (true reads as 1, anything else
// that is not a number as 0), as a C int.
int JsonInt(const cJSON* req, const char* key);
// The same as a 32-bit unsigned value, read from the double so that values
// above INT_MAX survive; negative numbers wrap as a C conversion would.
uint32_t JsonU32(const cJSON* req, const char* key);
// A flag member: its number read as a truth value.
bool JsonFlag(const cJSON* req, const char* key);
// The byte length of a text argument, 0 for none.
uint32_t TextLength(const char* text);

// Looks up keys in the given order. The first absent one is returned (null when
// all are present); the handler's log then names what was found and what not,
// never a value (the line carries the calling handler's file and line).
const char* FirstAbsent(const cJSON* req, std::initializer_list<const char*> keys, const char* handler,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The same, for members that must be present and hold a text. *notText is set
// when the first failing member is present without a text.
const char* FirstWithoutText(const cJSON* req, std::initializer_list<const char*> keys, const char* handler,
                             bool* notText, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Signing flags of the middleware from a request's flags: hash with SM3 (or
// the data is a digest), with the Z value of the default user ID (or without).
uint32_t SignFlags(bool hash, bool withZ);

}  // namespace sockvane
