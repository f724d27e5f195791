// The key's login belongs to one connection at a time.
//
// The key stays logged in, and the middleware keeps the last verified PIN,
// for the whole process. A request of one connection must not profit from a
// PIN another connection gave, so requests are served one at a time and,
// before a connection is served after another one, the key's secure state
// and the middleware's cached PIN are cleared. A page's own sequence on one
// connection keeps its login.
#pragma once

#include <cstddef>

#include "reply.h"

namespace sockvane {

// Transform for the connection the calling thread serves, under the policy above.
int ServeRequest(const char* text, size_t len, ReplyBuffer& reply);

}  // namespace sockvane
