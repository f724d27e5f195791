#define ZVLOG_VARIANT Service
#include "handler.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zvencode.h"
#include "zvlog.h"

namespace sockvane {

namespace {

void logMembers(const cJSON* req, std::initializer_list<const char*> keys, const char* handler, const char* file,
                int line) {
  std::string state;
  for (const char* k : keys) {
    const cJSON* m = JsonMember(req, k);
    state += k;
    state += !m ? "[absent] " : cJSON_IsString(m) ? "[text] " : "[not text] ";
  }
  zvlog::write(zvlog::Variant::Service, file, handler, line, zvlog::E, kInvalidParameter, "%s: %s", handler,
               state.c_str());
}

}  // namespace

Reply::Reply(const char* funName) : obj_(cJSON_CreateObject()) {
  if (!obj_) {
    ZVLOG(zvlog::E, 0, "cJSON_CreateObject Failed!");
    return;
  }
  cJSON_AddStringToObject(obj_, "FunName", funName ? funName : "");
}

Reply::~Reply() { cJSON_Delete(obj_); }

Reply& Reply::text(const char* key, const char* value) {
  if (obj_) cJSON_AddStringToObject(obj_, key, value ? value : "");
  return *this;
}

Reply& Reply::number(const char* key, double value) {
  if (obj_) cJSON_AddNumberToObject(obj_, key, value);
  return *this;
}

Reply& Reply::boolean(const char* key, bool value) {
  if (obj_) cJSON_AddBoolToObject(obj_, key, value);
  return *this;
}

Reply& Reply::item(const char* key, cJSON* value) {
  if (obj_ && value) cJSON_AddItemToObject(obj_, key, value);
  else cJSON_Delete(value);
  return *this;
}

Reply& Reply::status(uint32_t code) {
  if (obj_) SetReplyStatus(obj_, code);
  return *this;
}

Reply& Reply::paramError() {
  return code("Status", kInvalidParameter).text("ResultMsg", "ERROR_INVALID_PARAMETER");
}

Reply& Reply::remove(const char* key) {
  if (obj_) cJSON_DeleteItemFromObjectCaseSensitive(obj_, key);
  return *this;
}

int Reply::send(ReplyBuffer& out) {
  out.clear();
  if (!obj_) return 0;
  cJSON* o = obj_;
  obj_ = nullptr;
  return WriteReply(o, out);
}

OutBuf::~OutBuf() { OPENSSL_cleanse(b_.data(), b_.size()); }

const char* FirstAbsent(const cJSON* req, std::initializer_list<const char*> keys, const char* handler, const char* file,
                        int line) {
  for (const char* k : keys) {
    if (!JsonMember(req, k)) {
      logMembers(req, keys, handler, file, line);
      return k;
    }
  }
  return nullptr;
}

const char* FirstWithoutText(const cJSON* req, std::initializer_list<const char*> keys, const char* handler,
                             bool* notText, const char* file, int line) {
  for (const char* k : keys) {
    const cJSON* m = JsonMember(req, k);
    if (!m || !cJSON_IsString(m)) {
      *notText = m != nullptr;
      logMembers(req, keys, handler, file, line);
      return k;
    }
  }
  *notText = false;
  return nullptr;
}

bool JsonFlag(const cJSON* req, const char* key) { return JsonInt(req, key) != 0; }

uint32_t TextLength(const char* text) { return text ? static_cast<uint32_t>(std::strlen(text)) : 0; }

uint32_t SignFlags(bool hash, bool withZ) { return (hash ? 0x20000u : 0x10000u) | (withZ ? 1u : 2u); }

std::string Base64Text(const unsigned char* bytes, size_t len) {
  return bytes ? zvencode::base64(bytes, len) : std::string();
}

bool Base64LinesText(const unsigned char* bytes, size_t len, size_t room, std::string& out) {
  if (!bytes) len = 0;
  std::string text = zvencode::base64Lines(bytes, len);
  if (text.size() + 1 > room) return false;  // the text and its NUL must fit
  out.swap(text);
  return true;
}

}  // namespace sockvane
