// Building a reply: the connection's reply buffer, the reply object of a
// command with its members in call order, and the texts replies carry.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sockvane {

// The connection's reply: a text of at most capacity - 1 bytes.
struct ReplyBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  size_t used = 0;  // bytes ever written (with the NUL): what wipe() clears

  void clear() {
    length = 0;
    if (capacity) data[0] = '\0';
  }
  // False (and the buffer left empty) when text does not fit with its NUL.
  bool assign(std::string_view text);
  std::string_view view() const { return {data, length}; }
  // Clears every byte a reply ever occupied (replies may carry plaintext and
  // keys); the untouched rest is left as it is.
  void wipe();
};

// Prints reply (and releases it) into the buffer. Strings that are not UTF-8
// (texts of the middleware in its ANSI code page) are converted first, so the
// reply is always valid UTF-8. 0, or -1 when printing fails or the text does
// not fit the buffer (the buffer then stays empty).
int WriteReply(cJSON* reply, ReplyBuffer& out);

// Wipes every string value of the tree (requests and replies carry PINs,
// keys and plaintext), before it is freed.
void WipeJsonTexts(cJSON* item);

// Adds "ResultMsg" (the middleware's text for code, in UTF-8) and "Status".
void SetReplyStatus(cJSON* reply, uint32_t code);

// A reply object whose first member is "FunName". Members are added in call
// order; a text argument that is null adds an empty text.
class Reply {
 public:
  explicit Reply(const char* funName);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  Reply& text(const char* key, const char* value);
  Reply& text(const char* key, const std::string& value) { return text(key, value.c_str()); }
  Reply& number(const char* key, double value);
  Reply& code(const char* key, uint32_t value) { return number(key, value); }
  Reply& signedCode(const char* key, uint32_t value) { return number(key, static_cast<int32_t>(value)); }
  Reply& boolean(const char* key, bool value);
  Reply& item(const char* key, cJSON* value);
  // The status pair: "ResultMsg" with the middleware's text, then "Status".
  Reply& status(uint32_t code);
  // The parameter-error pair: "Status" 87, then "ResultMsg" "ERROR_INVALID_PARAMETER".
  Reply& paramError();
  Reply& remove(const char* key);

  // The last step of every command: prints the reply into out. 0, or -1 when
  // printing fails; a reply whose object could not be made writes nothing.
  int send(ReplyBuffer& out);

 private:
  cJSON* obj_;
};

// Standard base64 of the bytes.
std::string Base64Text(const unsigned char* bytes, size_t len);
// Base64 in CR LF-ended lines of 64 characters, when the text and its NUL fit
// room bytes; false otherwise.
bool Base64LinesText(const unsigned char* bytes, size_t len, size_t room, std::string& out);

}  // namespace sockvane
