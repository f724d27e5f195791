// The key's login belongs to one connection at a time.
//
// The key stays logged in, and the middleware keeps the last verified PIN,
// for the whole process. A request of one connection must not profit from a
// PIN another connection gave. Commands that use the key or the cached PIN
// (Uses::kKey in the command table) therefore take the key's turn one at a
// time, and when such a command comes from another connection than the last
// one that used the key, the secure state of every application of every key
// present and the middleware's cached PIN are cleared first. A page's own
// sequence on one connection keeps its login. Commands that touch neither run
// at once, beside every other connection's commands, and clear nothing.
#pragma once

#include <cstddef>

#include "commands.h"
#include "reply.h"

namespace sockvane {

// Runs c under the policy above for the connection the calling thread serves.
int ServeCommand(const Command& c, const char* name, const cJSON* req, ReplyBuffer& reply);

// Transform for the connection the calling thread serves, each command
// through ServeCommand.
int ServeRequest(const char* text, size_t len, ReplyBuffer& reply);

}  // namespace sockvane
