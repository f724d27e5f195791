// The request dispatcher: one JSON request text in, one reply text out.
#pragma once

#include <cstddef>

#include "commands.h"
#include "reply.h"

namespace sockvane {

// Parses the request (len bytes; none when text is null), runs the command its
// "FunName" names and leaves the command's reply in reply. -1 with an empty
// reply when the text is not JSON, has no "FunName" string or names no command;
// otherwise the command's result.
int Transform(const char* text, size_t len, ReplyBuffer& reply);

// Runs the command c found for a request (its routine, with what must
// surround it); its result is Transform's.
using CommandGate = int (*)(const Command& c, const char* name, const cJSON* req, ReplyBuffer& reply);
// The same, each command run through gate (null: the routine alone).
int Transform(const char* text, size_t len, ReplyBuffer& reply, CommandGate gate);

}  // namespace sockvane
