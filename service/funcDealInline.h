// Shared pieces of the plain-named command set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handler.h"

namespace sockvane::inl {

// Marker text of a missing member in a data member.
extern const char kInvalid[];

// Reply of an export command: the bytes as base64 lines in member, or "0" when
// rv is not 0 or the lines and their NUL would not fit room bytes.
int ExportReply(const char* name, const char* member, uint32_t rv, OutBuf& data, uint32_t len, size_t room,
                ReplyBuffer& reply);

// Reply of a command that lists names: the middleware's double-NUL list,
// joined by "|", in member.
int NameListReply(const char* handler, const char* name, const char* member, uint32_t (*call)(char* list),
                  size_t size, ReplyBuffer& reply);

}  // namespace sockvane::inl
