// What every command shares: the connection's reply buffer, the lookup of
// request members and the building of a reply object.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sockvane {

// The connection's reply: a text of at most capacity - 1 bytes.
struct ReplyBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;

  void clear() {
    length = 0;
    if (capacity) data[0] = '\0';
  }
  // False (and the buffer left empty) when text does not fit with its NUL.
  bool assign(std::string_view text);
  std::string_view view() const { return {data, length}; }
};

// Request members: keys ignore ASCII case, the first matching member wins.
const cJSON* JsonMember(const cJSON* req, const char* key);
// The member's string, or null when absent or not a JSON string.
const char* JsonText(const cJSON* req, const char* key);
// The member's number truncated toward zero (true reads as 1, anything else
// that is not a number as 0), as a C int.
int JsonInt(const cJSON* req, const char* key);
// The same as a 32-bit unsigned value, read from the double so that values
// above INT_MAX survive; negative numbers wrap as a C conversion would.
uint32_t JsonU32(const cJSON* req, const char* key);

// Prints reply (and releases it) into the buffer. Strings that are not UTF-8
// (texts of the middleware in its ANSI code page) are converted first, so the
// reply is always valid UTF-8. 0, or -1 when printing fails or the text does
// not fit the buffer (the buffer then stays empty).
int WriteReply(cJSON* reply, ReplyBuffer& out);

// Adds "ResultMsg" (the middleware's text for code, in UTF-8) and "Status".
void SetReplyStatus(cJSON* reply, uint32_t code);

}  // namespace sockvane
