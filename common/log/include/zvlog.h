// The log module shared by the deliverables. One line per call, appended to
// the deliverable's log file while its switch file exists in the log folder
// (platform setting "log_dir"); nothing is configured at run time.
//
// Never pass a PIN, password or key value to these calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zvplat/noticerun.h"

namespace zvlog {

enum class Variant { Middleware, Service, Dialog, DeviceApi, Transport };

enum Level { NOLOG = 0, D = 1, I = 2, W = 3, E = 4 };

// file: the caller's source path; func: its function name (unused by the
// middleware variant); rc: result code, 0 for none.
void write(Variant v, const char* file, const char* func, int line, int level, uint32_t rc, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));

// Writes one line with at most 1024 bytes of data in upper-case hex.
void hexDump(Variant v, const char* file, const char* func, int line, int level, const void* data, int length,
             const char* caption);

// While one lives on a thread, the lines that thread writes take the news of
// the log folder and the settings (the change watch's notices) once, at the
// first line: a function that writes a run of lines (the logging wrappers of
// the key's calls) asks the kernel once for the whole run. A switch made or
// removed while a run goes on counts from the next run; a variant whose
// switch the run found off costs its later lines of the run nothing. Runs
// nest: an operation that makes many calls (a file taken through the key a
// chunk at a time) holds one run for all of them.
// The run's look at the notices is the platform's (zvplat::NoticeRun), so
// the settings and listings read in the run share it.
class LineRun {
 public:
  LineRun();
  ~LineRun();
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

 private:
  zvplat::NoticeRun notices_;
};

// Lines written while a LineRun is open go to the file together when the
// outermost run ends (an error line, and everything before it, at once).
// A call about to wait for a person (a window) writes what its run holds, so
// that its lines so far can be read meanwhile.
void writeHeldLines();

// The one tracing helper: logs the entry line of an operation when made and
// its exit lines when gone, stamped with the caller's source file and line
// (taken at the call site). The operation's name fills the function column.
//   Middleware: "#####################<name> IN#####################"; others "<name> IN".
//   Exit::kResult: "<name> OT rv = 0x%08x" (error level, only for a non-zero
//     result), then "<name> OT".
//   Exit::kBanner: "#####################<name> OT#####################".
//   Exit::kNone: no exit line (the card commands log only their entry).
class Trace {
 public:
  enum class Exit { kResult, kBanner, kNone };

  Trace(Variant v, const char* name, Exit exit, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  explicit Trace(Variant v, const char* name, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : Trace(v, name, v == Variant::DeviceApi ? Exit::kNone : Exit::kResult, file, line) {}
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Records the operation's result for the exit lines and passes it on.
  uint32_t done(uint32_t rv) { return rv_ = rv; }
  const char* name() const { return name_; }

 private:
  Variant v_;
  Exit exit_;
  const char* name_;
  const char* file_;
  int line_;
  uint32_t rv_ = 0;
};

// Paths the variant uses now (for tests and diagnostics).
const char* switchFileName(Variant v);
std::string_view levelName(Variant v, int level);

}  // namespace zvlog

// The middleware's calls, by their own names.
void LogWrite(const char* file, int line, int level, uint32_t resultCode, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogHexDump(const char* file, int line, int level, const void* data, int length, const char* caption);

// The function column of a ZVLOG line (ZVLOG_FUNC): the enclosing function's
// name. An export body run as a lambda by the wall (ZVWALL_BODY, zvwall.h)
// holds its own zvlogFunction, which gives the export's name instead.
inline const char* zvlogFunction(const char* func) { return func; }
#define ZVLOG_FUNC zvlogFunction(__func__)

// A deliverable defines ZVLOG_VARIANT (Middleware, Service, Dialog, DeviceApi,
// Transport) and logs with ZVLOG(level, rc, "fmt", ...).
#define ZVLOG(level, rc, ...) \
  ::zvlog::write(::zvlog::Variant::ZVLOG_VARIANT, __FILE__, ZVLOG_FUNC, __LINE__, (level), (rc), __VA_ARGS__)
#define ZVLOG_HEX(level, data, len, caption) \
  ::zvlog::hexDump(::zvlog::Variant::ZVLOG_VARIANT, __FILE__, ZVLOG_FUNC, __LINE__, (level), (data), (len), (caption))
// ZVTRACE(trace, "name"); ... return trace.done(rv);
#define ZVTRACE(var, name) ::zvlog::Trace var(::zvlog::Variant::ZVLOG_VARIANT, (name), __FILE__, __LINE__)
