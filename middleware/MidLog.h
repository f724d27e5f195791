// Logging inside the middleware: the log module's LogWrite/LogHexDump with
// this unit's source path, and the entry and exit lines of operations.
// PINs, passwords and keys are never passed to these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvlog.h"

enum MidLogLevel { LOG_NOLOG = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_ERROR = 4 };

#define MLOG(level, rc, ...) LogWrite(__FILE__, __LINE__, (level), (rc), __VA_ARGS__)
#define MLOG_HEX(level, data, len, caption) LogHexDump(__FILE__, __LINE__, (level), (data), (len), (caption))

// Logs "CHECK_RETURN_VALUE; rv =%d, 0x%08x" for a failed inner step.
#define MLOG_CHECK(rv) MLOG(LOG_ERROR, (rv), "CHECK_RETURN_VALUE; rv =%d, 0x%08x", static_cast<int>(rv), (rv))
// Logs "Set ErrorCode =%d, 0x%08x" where a step's code is replaced by another.
#define MLOG_SETCODE(rv) MLOG(LOG_ERROR, (rv), "Set ErrorCode =%d, 0x%08x", static_cast<int>(rv), (rv))

// Upper-case hex of a byte range, for log lines.
std::string HexOf(const void* data, size_t len);

// Entry line on construction; done(rv) writes the exit lines and returns rv.
class OpTrace {
 public:
  OpTrace(const char* name, const char* file, int line) : name_(name), file_(file), line_(line) {
    LogWrite(file_, line_, LOG_INFO, 0, "#####################%s IN#####################", name_);
  }
  uint32_t done(uint32_t rv) const {
    if (rv != 0) LogWrite(file_, line_, LOG_ERROR, rv, "%s OT rv = 0x%08x", name_, rv);
    LogWrite(file_, line_, LOG_INFO, 0, "%s OT", name_);
    return rv;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  const char* file_;
  int line_;
};

// OP_TRACE(trace, "ZVSecMiddlewarePubFunc_Name"); ... return trace.done(rv);
#define OP_TRACE(var, name) const OpTrace var((name), __FILE__, __LINE__)
