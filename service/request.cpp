// Reads members of a request object through JsonMember, the one lookup every other reader uses.
// Numeric readers go through memberNumber and clamp the result to their type. FirstAbsent and
// FirstWithoutText log only the shape of the members, through logMembers, under the calling
// handler's file and line.
#define ZVLOG_VARIANT Service
#include "request.h"

#include <cmath>
#include <cstring>
#include <string>

#include "Midvale.h"
#include "zvlog.h"

namespace sockvane {

namespace {

double memberNumber(const cJSON* item) {
  if (cJSON_IsTrue(item)) return 1;
  // False, null, strings and objects read as 0; numbers are truncated toward zero, so 2.9 gives 2
  // and -2.9 gives -2.
  if (!cJSON_IsNumber(item)) return 0;
  return std::trunc(item->valuedouble);
}

void logMembers(const cJSON* req, std::initializer_list<const char*> keys, const char* handler, const char* file,
                int line) {
  std::string state;
  for (const char* k : keys) {
    const cJSON* m = JsonMember(req, k);
    state += k;
    // Each key is followed by its state, for example "PIN[absent] Data[text] ", never by its
    // value.
    state += !m ? "[absent] " : cJSON_IsString(m) ? "[text] " : "[not text] ";
  }
  zvlog::write(zvlog::Variant::Service, file, handler, line, zvlog::E, ZVCTRL_INVALID_PARAMETER, "%s: %s",
               handler, state.c_str());
}

}  // namespace

const cJSON* JsonMember(const cJSON* req, const char* key) {
  return cJSON_IsObject(req) ? cJSON_GetObjectItem(req, key) : nullptr;
}

const char* JsonText(const cJSON* req, const char* key) {
  const cJSON* m = JsonMember(req, key);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

int JsonInt(const cJSON* req, const char* key) {
  double d = memberNumber(JsonMember(req, key));
  // Clamped so the cast stays in range: 3e9 gives INT32_MAX.
  if (d >= INT32_MAX) return INT32_MAX;
  if (d <= INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

uint32_t JsonU32(const cJSON* req, const char* key) {
  double d = memberNumber(JsonMember(req, key));
  // At or above 4294967295 gives UINT32_MAX, and at or below -2147483648 gives 0x80000000. In
  // between, -1 becomes 0xFFFFFFFF through int64_t, and 3000000000 stays 3000000000.
  if (d >= 4294967295.0) return UINT32_MAX;
  if (d <= -2147483648.0) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int64_t>(d));
}

bool JsonFlag(const cJSON* req, const char* key) { return JsonInt(req, key) != 0; }

uint32_t TextLength(const char* text) { return text ? static_cast<uint32_t>(std::strlen(text)) : 0; }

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

// hash with withZ gives 0x20001; neither gives 0x10002.
uint32_t SignFlags(bool hash, bool withZ) { return (hash ? 0x20000u : 0x10000u) | (withZ ? 1u : 2u); }

}  // namespace sockvane
