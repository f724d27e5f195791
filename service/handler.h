// What the command routines share: the reply under construction, fixed-size
// middleware output buffers, the presence checks of request members and the
// entry and exit lines of a handler.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "reply.h"
#include "zvlog.h"

namespace sockvane {

// Result codes the service gives itself.
constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr uint32_t kNotSupported = 50;      // ERROR_NOT_SUPPORTED
constexpr uint32_t kWrongPin = 0x2F000030;
constexpr uint32_t kNoMemory = 0x2F0000E1;
constexpr uint32_t kBufferTooSmall = 0x2F0000E2;

// Room for what the middleware writes without a capacity, by its own bounds:
// device names, serial numbers, common names, public keys as base64 lines
// (up to 260 bytes of key).
constexpr size_t kDeviceNameRoom = 512;
constexpr size_t kSerialRoom = 64;
constexpr size_t kCnRoom = 256;
constexpr size_t kPublicKeyRoom = 512;

// Handlers bracket their work with the log module's tracing helper:
// ZVTRACE(log, __func__); ... rv = log.done(call(...));
// which stamps the lines with the handler's own file and line.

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

  // Prints the reply into out (Part of every command's last step). 0, or -1
  // when printing fails; a reply whose object could not be made writes nothing.
  int send(ReplyBuffer& out);

 private:
  cJSON* obj_;
};

// A zero-filled output buffer of a middleware call with one spare byte, so the
// text in it always ends. Wiped when released.
class OutBuf {
 public:
  explicit OutBuf(size_t size) : b_(size + 1, 0) {}
  ~OutBuf();
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  char* chars() { return b_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(b_.data()); }
  size_t size() const { return b_.size() - 1; }
  // Its size as the in/out length of a call.
  uint32_t capacity() const { return static_cast<uint32_t>(size()); }
  // The text up to the first NUL.
  std::string text() const { return std::string(b_.data()); }
  // A length the middleware reported, kept within the buffer.
  uint32_t clamp(uint32_t len) const { return len < size() ? len : static_cast<uint32_t>(size()); }

 private:
  std::vector<char> b_;
};

// Looks up keys in the given order. The first absent one is returned (null when
// all are present); the handler's log then names what was found and what not,
// never a value (the line carries the calling handler's file and line).
const char* FirstAbsent(const cJSON* req, std::initializer_list<const char*> keys, const char* handler,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The same, for members that must be present and hold a text. *notText is set
// when the first failing member is present without a text.
const char* FirstWithoutText(const cJSON* req, std::initializer_list<const char*> keys, const char* handler,
                             bool* notText, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// A flag member: its number read as a truth value.
bool JsonFlag(const cJSON* req, const char* key);
// The byte length of a text argument, 0 for none.
uint32_t TextLength(const char* text);

// Signing flags of the middleware: hash with SM3 (or the data is a digest),
// with the Z value of the default user ID (or without).
uint32_t SignFlags(bool hash, bool withZ);

// Standard base64 of the bytes.
std::string Base64Text(const unsigned char* bytes, size_t len);
// Base64 in CR LF-ended lines of 64 characters, when the text and its NUL fit
// room bytes; false otherwise.
bool Base64LinesText(const unsigned char* bytes, size_t len, size_t room, std::string& out);

}  // namespace sockvane
