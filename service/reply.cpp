#define ZVLOG_VARIANT Service
#include "reply.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "Fun_Init/Fun_Init.h"
#include "textutil.h"
#include "zvlog.h"
#include "zvplat/codepage.h"

namespace sockvane {

namespace {

double memberNumber(const cJSON* item) {
  if (cJSON_IsTrue(item)) return 1;
  if (!cJSON_IsNumber(item)) return 0;
  return std::trunc(item->valuedouble);
}

char* copyForCjson(const std::string& s) {
  char* p = static_cast<char*>(cJSON_malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Makes every key and string value of the tree valid UTF-8.
bool toWireStrings(cJSON* item) {
  for (; item; item = item->next) {
    if (item->string && !zvplat::isValidUtf8(item->string)) {
      char* fixed = copyForCjson(ToWireText(item->string));
      if (!fixed) return false;
      if (!(item->type & cJSON_StringIsConst)) cJSON_free(item->string);
      item->string = fixed;
      item->type &= ~cJSON_StringIsConst;
    }
    if (cJSON_IsString(item) && item->valuestring && !zvplat::isValidUtf8(item->valuestring)) {
      char* fixed = copyForCjson(ToWireText(item->valuestring));
      if (!fixed) return false;
      if (!(item->type & cJSON_IsReference)) cJSON_free(item->valuestring);
      item->valuestring = fixed;
      item->type &= ~cJSON_IsReference;
    }
    if (item->child && !toWireStrings(item->child)) return false;
  }
  return true;
}

}  // namespace

bool ReplyBuffer::assign(std::string_view text) {
  if (text.size() + 1 > capacity) {
    clear();
    return false;
  }
  std::memcpy(data, text.data(), text.size());
  data[text.size()] = '\0';
  length = text.size();
  return true;
}

const cJSON* JsonMember(const cJSON* req, const char* key) {
  return cJSON_IsObject(req) ? cJSON_GetObjectItem(req, key) : nullptr;
}

const char* JsonText(const cJSON* req, const char* key) {
  const cJSON* m = JsonMember(req, key);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

int JsonInt(const cJSON* req, const char* key) {
  double d = memberNumber(JsonMember(req, key));
  if (d >= INT32_MAX) return INT32_MAX;
  if (d <= INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

uint32_t JsonU32(const cJSON* req, const char* key) {
  double d = memberNumber(JsonMember(req, key));
  if (d >= 4294967295.0) return UINT32_MAX;
  if (d <= -2147483648.0) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int64_t>(d));
}

int WriteReply(cJSON* reply, ReplyBuffer& out) {
  out.clear();
  if (!reply) return -1;
  char* text = toWireStrings(reply) ? cJSON_Print(reply) : nullptr;
  cJSON_Delete(reply);
  if (!text) {
    ZVLOG(zvlog::E, 0, "cJSON_Print Failed!");
    return -1;
  }
  bool fits = out.assign(text);
  size_t len = std::strlen(text);
  cJSON_free(text);
  if (!fits) {
    ZVLOG(zvlog::E, 0, "reply of %zu bytes does not fit the reply buffer", len);
    return -1;
  }
  return 0;
}

void SetReplyStatus(cJSON* reply, uint32_t code) {
  char msg[256] = {0};
  uint32_t len = sizeof msg;
  if (mw::ZVCtrl_GetErrorMsg(code, msg, &len) != 0) return;
  msg[sizeof msg - 1] = '\0';
  cJSON_AddStringToObject(reply, "ResultMsg", AnsiToUtf8(msg).c_str());
  cJSON_AddNumberToObject(reply, "Status", static_cast<double>(code));
}

}  // namespace sockvane
