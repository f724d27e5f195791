// A reply of the service, parsed; a missing member reads as -12345 or "<none>".
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace svtest {

// Wraps one service reply: keeps the text in raw and parses it once with cJSON, owning the tree
// through a unique_ptr that frees it with cJSON_Delete. Keys match case-sensitively, and a
// missing, mistyped or unparsed member reads as a sentinel, so tests compare values without null
// checks.
struct Reply {
  explicit Reply(const std::string& text) : raw(text), json(cJSON_Parse(text.c_str()), cJSON_Delete) {}
  bool has(const char* key) const { return json && cJSON_GetObjectItemCaseSensitive(json.get(), key); }
  double num(const char* key) const {
    const cJSON* i = json ? cJSON_GetObjectItemCaseSensitive(json.get(), key) : nullptr;
    return cJSON_IsNumber(i) ? i->valuedouble : -12345;
  }
  std::string str(const char* key) const {
    const cJSON* i = json ? cJSON_GetObjectItemCaseSensitive(json.get(), key) : nullptr;
    return cJSON_IsString(i) ? i->valuestring : "<none>";
  }
  // -1 when the text did not parse; otherwise the number of top-level members, which
  // expectParamError requires to be exactly 2.
  int members() const { return json ? cJSON_GetArraySize(json.get()) : -1; }
  std::string raw;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json;
};

}  // namespace svtest
