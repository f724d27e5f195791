#define ZVLOG_VARIANT Service
#include "reply.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Fun_Init/Fun_Init.h"
#include "Midvale.h"
#include "textutil.h"
#include "zvencode.h"
#include "zvlog.h"
#include "zvplat/codepage.h"

namespace sockvane {

namespace {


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
      if (!(item->type & cJSON_StringIsConst)) {
        OPENSSL_cleanse(item->string, std::strlen(item->string));
        cJSON_free(item->string);
      }
      item->string = fixed;
      item->type &= ~cJSON_StringIsConst;
    }
    if (cJSON_IsString(item) && item->valuestring && !zvplat::isValidUtf8(item->valuestring)) {
      char* fixed = copyForCjson(ToWireText(item->valuestring));
      if (!fixed) return false;
      if (!(item->type & cJSON_IsReference)) {
        OPENSSL_cleanse(item->valuestring, std::strlen(item->valuestring));
        cJSON_free(item->valuestring);
      }
      item->valuestring = fixed;
      item->type &= ~cJSON_IsReference;
    }
    if (item->child && !toWireStrings(item->child)) return false;
  }
  return true;
}

// Prints reply into buf (room bytes) with no allocation of cJSON's own, so no
// copy of the text is left behind unwiped. False when it does not fit.
bool printInto(cJSON* reply, char* buf, size_t room) {
  if (room > static_cast<size_t>(INT_MAX)) room = INT_MAX;
  return cJSON_PrintPreallocated(reply, buf, static_cast<int>(room), true) != 0;
}

// cJSON asks for some bytes more than a number or the last text needs: a
// reply that misses the buffer by less is printed again with this much more.
constexpr size_t kPrintSlack = 64;

}  // namespace

void WipeJsonTexts(cJSON* item) {
  for (; item; item = item->next) {
    if (item->valuestring) OPENSSL_cleanse(item->valuestring, std::strlen(item->valuestring));
    WipeJsonTexts(item->child);
  }
}

bool ReplyBuffer::assign(std::string_view text) {
  if (text.size() + 1 > capacity) {
    clear();
    return false;
  }
  std::memcpy(data, text.data(), text.size());
  data[text.size()] = '\0';
  length = text.size();
  if (length + 1 > used) used = length + 1;
  return true;
}

void ReplyBuffer::wipe() {
  if (data && used) OPENSSL_cleanse(data, used);
  used = 0;
  length = 0;
}





// The reply is printed straight into the buffer; one that misses it by no
// more than cJSON's slack goes through a wiped scratch buffer. The tree's
// texts are wiped before it is freed: replies carry plaintext and keys.
int WriteReply(cJSON* reply, ReplyBuffer& out) {
  out.clear();
  if (!reply) return -1;
  bool wire = toWireStrings(reply);
  bool fits = false;
  if (wire && out.capacity) {
    fits = printInto(reply, out.data, out.capacity);
    if (fits) {
      out.length = std::strlen(out.data);
      out.used = std::max(out.used, out.length + 1);
    } else {
      out.used = out.capacity;  // a part may have been written
      out.clear();
      size_t room = out.capacity + kPrintSlack;
      if (char* scratch = static_cast<char*>(std::malloc(room))) {
        fits = printInto(reply, scratch, room) && out.assign(std::string_view(scratch, strnlen(scratch, room)));
        OPENSSL_cleanse(scratch, room);
        std::free(scratch);
      }
    }
  }
  WipeJsonTexts(reply);
  cJSON_Delete(reply);
  if (!wire) {
    ZVLOG(zvlog::E, 0, "cJSON_Print Failed!");
    return -1;
  }
  if (!fits) {
    ZVLOG(zvlog::E, 0, "reply does not fit the reply buffer of %zu bytes", out.capacity);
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
  return code("Status", ZVCTRL_INVALID_PARAMETER).text("ResultMsg", "ERROR_INVALID_PARAMETER");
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
