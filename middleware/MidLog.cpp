/*
 * Turns byte ranges into hex text for log lines, using zvencode::hex.
 */
#include "MidLog.h"

#include "zvencode.h"

std::string HexOf(const void* data, size_t len) { return zvencode::hex(static_cast<const uint8_t*>(data), len); }
