// The frame of every export: the process-wide export lock, the entry and
// exit lines under the export's own name, and the wall that keeps every
// exception inside the library. An export is one line:
//
//   MIDVALE_EXPORT uint32_t ZVCtrl_Name(args) { return Export([&] { return Operation(args); }); }
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "MidErrors.h"
#include "MidLog.h"
#include "MidState.h"

namespace mid {

// How an export announces itself in the log.
enum class Frame {
  kTraced,   // entry line, exit lines with the status
  kVersion,  // entry line, the version's own exit line
  kSilent,   // no lines
};

// Runs op under the export lock and between the entry and exit lines of the
// calling export (its name, file and line are taken from the call site). The
// export's log lines, settings and listings look at the change notices once.
// op returns the status, or an Outcome. A failed allocation answers
// 0x2F0000E1, any other exception 0xFFFFFFFF.
template <class F>
uint32_t Export(F&& op, Frame frame = Frame::kTraced, const char* name = __builtin_FUNCTION(),
                const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
  const zvlog::LineRun logRun;  // also the export's one look at the change notices
  std::optional<zvlog::Trace> trace;
  try {
    const ExportGuard guard;
    if (frame == Frame::kVersion) trace.emplace(zvlog::Variant::Middleware, name, zvlog::Trace::Exit::kBanner, file, line);
    if (frame == Frame::kTraced) trace.emplace(zvlog::Variant::Middleware, name, zvlog::Trace::Exit::kResult, file, line);
    uint32_t status, value;
    if constexpr (std::is_same_v<decltype(op()), Outcome>) {
      Outcome o = op();
      status = o.status;
      value = o.value;
    } else {
      status = value = op();
    }
    if (trace) trace->done(status);
    return value;
  } catch (const std::bad_alloc&) {
    if (trace) trace->done(kErrMemory);
    return kErrMemory;
  } catch (...) {
    if (trace) trace->done(kInterfaceError);
    return kInterfaceError;
  }
}

}  // namespace mid
