// The exported functions: entry and exit logged, no exception leaves.
#include <new>

#include "LinkryConfig.h"
#include "LinkryStatus.h"
#include "linkry.h"
#include "zvlog.h"

#define LINKRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Fn>
uint32_t guarded(const char* name, Fn fn) {
  ZVLOG(zvlog::I, 0, "%s IN", name);
  uint32_t rc;
  try {
    rc = fn();
  } catch (const std::bad_alloc&) {
    rc = linkry::ZVC_MALLOC_ERR;
  } catch (...) {
    rc = linkry::kWinGenFailure;
  }
  if (rc) ZVLOG(zvlog::E, rc, "%s", name);
  ZVLOG(zvlog::I, 0, "%s OT", name);
  return rc;
}

}  // namespace

LINKRY_EXPORT uint32_t KXGetConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile) {
  return guarded(__func__, [&] { return linkry::getConfigValueInt(key, value, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXGetConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                                              const char* dataFile) {
  return guarded(__func__,
                 [&] { return linkry::getConfigValueString(key, value, length, defaultValue, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueInt(const char* key, int value, const char* dataFile) {
  return guarded(__func__, [&] { return linkry::setConfigValueInt(key, value, dataFile); });
}

LINKRY_EXPORT uint32_t KXSetConfigValueString(const char* key, const char* value, int length,
                                              const char* dataFile) {
  return guarded(__func__, [&] { return linkry::setConfigValueString(key, value, length, dataFile); });
}
