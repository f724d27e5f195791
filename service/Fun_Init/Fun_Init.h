// Binding of the security middleware: the library is loaded once at start-up
// from the program's folder and its functions are taken by name. All command
// code calls the middleware through mw::, which holds one lock around every
// call, since the middleware keeps process-wide state and connection threads
// run side by side.
#pragma once

#include <cstdint>
#include <string>

#include "zvctrl_exports.h"

namespace sockvane {

constexpr int kBoundNames = 81;
constexpr int kRequiredNames = 27;

// Loads the middleware named by the settings (g_szSecMidddle) and resolves its
// functions. 0, or the system error code of the failed load (126, 193) or of a
// missing required function (127).
uint32_t Function_Init();
// The same for a given absolute path; a later call replaces the earlier binding.
uint32_t BindMiddleware(const std::string& path);

// Entry point resolved for a name, null when absent or not bound.
void* BoundEntryPoint(const char* name);

// Result of a call whose entry point is absent (ERROR_PROC_NOT_FOUND).
constexpr uint32_t kEntryPointMissing = 127;

namespace mw {
#define ZV_DECLARE_CALL(name, params, args) uint32_t name params;
ZV_MIDDLEWARE_EXPORTS(ZV_DECLARE_CALL)
#undef ZV_DECLARE_CALL
}  // namespace mw

}  // namespace sockvane
