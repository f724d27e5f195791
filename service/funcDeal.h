// The request dispatcher: one JSON request text in, one reply text out.
#pragma once

#include <cstddef>

#include "reply.h"

namespace sockvane {

// Parses the request (len bytes; none when text is null), runs the command its
// "FunName" names and leaves the command's reply in reply. -1 with an empty
// reply when the text is not JSON, has no "FunName" string or names no command;
// otherwise the command's result.
int Transform(const char* text, size_t len, ReplyBuffer& reply);

}  // namespace sockvane
