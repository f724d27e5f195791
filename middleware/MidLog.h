// Logging inside the middleware: the log module's LogWrite/LogHexDump with
// this unit's source path, and the entry and exit lines of operations.
// PINs, passwords and keys are never passed to these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvlog.h"

// Levels are the log module's: zvlog::D, zvlog::I, zvlog::E.

#define MLOG(level, rc, ...) LogWrite(__FILE__, __LINE__, (level), (rc), __VA_ARGS__)
#define MLOG_HEX(level, data, len, caption) LogHexDump(__FILE__, __LINE__, (level), (data), (len), (caption))

// Logs "CHECK_RETURN_VALUE; rv =%d, 0x%08x" for a failed inner step.
#define MLOG_CHECK(rv) MLOG(zvlog::E, (rv), "CHECK_RETURN_VALUE; rv =%d, 0x%08x", static_cast<int>(rv), (rv))
// Logs "Set ErrorCode =%d, 0x%08x" where a step's code is replaced by another.
#define MLOG_SETCODE(rv) MLOG(zvlog::E, (rv), "Set ErrorCode =%d, 0x%08x", static_cast<int>(rv), (rv))

// Upper-case hex of a byte range, for log lines.
std::string HexOf(const void* data, size_t len);

// OP_TRACE(trace, "ZVSecMiddlewarePubFunc_Name"); ... return trace.done(rv);
// (the log module's one tracing helper, in the middleware's layout)
#define OP_TRACE(var, name) ::zvlog::Trace var(::zvlog::Variant::Middleware, (name))
