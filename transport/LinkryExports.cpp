// The exported functions: entry and exit logged, no exception leaves.
#include <new>

#include "LinkryConfig.h"
#include "LinkryStatus.h"
#include "linkry.h"
#include "zvlog.h"

#define LINKRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The frame of every export: entry and exit lines stamped with the export's
// name and the caller's file and line, and the wall that keeps exceptions in.
template <typename Fn>
uint32_t guarded(const char* name, Fn fn, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  zvlog::Trace trace(zvlog::Variant::Transport, name, file, line);
  try {
    return trace.done(fn());
  } catch (const std::bad_alloc&) {
    return trace.done(linkry::ZVC_MALLOC_ERR);
  } catch (...) {
    return trace.done(linkry::kWinGenFailure);
  }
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
