// Command routines whose commands this build does not provide yet: each answers
// as for an unknown command. A routine moves out of this list when its own
// file provides it.
#include "commands.h"

namespace sockvane::cmd {

#define ZV_PENDING(r) \
  int r(const char* name, const cJSON*, ReplyBuffer&) { return CommandNotAvailable(name); }

ZV_PENDING(readLocalFile)
ZV_PENDING(getLocalFile)
ZV_PENDING(encryptLocalFile)
ZV_PENDING(decryptLocalFile)
ZV_PENDING(webPutFile)
ZV_PENDING(webGetFile)

}  // namespace sockvane::cmd
