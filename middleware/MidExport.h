// The frame of every export: the common wall (zvwall.h) with the middleware's
// policy: the process-wide export lock, the entry and exit lines under the
// export's own name, one look at the change notices, and no exception out.
// An export is one line:
//
//   MIDVALE_EXPORT uint32_t ZVCtrl_Name(args) { return Export([&] { return Operation(args); }); }
#pragma once

#include <cstdint>
#include <mutex>

#include "MidErrors.h"
#include "MidLog.h"
#include "MidState.h"
#include "zvwall.h"

namespace mid {

// How an export announces itself in the log.
enum class Frame {
  kTraced,   // entry line, exit lines with the status
  kVersion,  // entry line, the version's own exit line
  kSilent,   // no lines
};

struct MidWall : zvwall::Defaults {
  static constexpr zvlog::Variant kVariant = zvlog::Variant::Middleware;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kResult;
  static constexpr uint32_t kNoMemory = kErrMemory;
  static constexpr uint32_t kFailure = kInterfaceError;
  using Hold = zvlog::LineRun;  // also the export's one look at the change notices
  using Lock = ExportGuard;  // let go while the export waits for the network or a person
};

// Runs op under the export lock and between the entry and exit lines of the
// calling export (its name, file and line are taken from the call site). The
// export's log lines, settings and listings look at the change notices once.
// op returns the status, or an Outcome. A failed allocation answers
// 0x2F0000E1, any other exception 0xFFFFFFFF.
template <class F>
uint32_t Export(F&& op, Frame frame = Frame::kTraced, const char* name = __builtin_FUNCTION(),
                const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
  const zvwall::Lines lines = frame == Frame::kTraced    ? zvwall::Lines::kResult
                              : frame == Frame::kVersion ? zvwall::Lines::kBanner
                                                         : zvwall::Lines::kNone;
  return zvwall::Run<MidWall>({name, file, line}, op, lines);
}

}  // namespace mid
