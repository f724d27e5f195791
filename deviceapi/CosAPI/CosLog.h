// Log lines shared by the card commands (device API variant of the log module).
// Buffers are logged as addresses; PINs, keys and plain text never are.
#pragma once

#include "CosAPI/CosBaseFun.h"
#include "zvlog.h"

// The entry line "<command> IN" of the log module's tracing helper (card
// commands log no exit line).
#define COS_LOG_IN() ZVTRACE(cosTrace_, __func__)
#define COS_LOG_ARGS(...) ZVLOG(zvlog::D, 0, __VA_ARGS__)
#define COS_BAD_ARG() \
  (ZVLOG(zvlog::E, COS_ERR_INVALID_PARAMETER, "return ERROR_INVALID_PARAMETER"), COS_ERR_INVALID_PARAMETER)
#define COS_BAD_ARG_NAMED(what) \
  (ZVLOG(zvlog::E, COS_ERR_INVALID_PARAMETER, "return ERROR_INVALID_PARAMETER " what), COS_ERR_INVALID_PARAMETER)
#define COS_FAIL(rc) (ZVLOG(zvlog::E, (rc), "return ERROR dwRet = 0x%0X", (rc)), (rc))
