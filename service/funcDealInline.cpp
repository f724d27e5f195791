// Plain-named commands answered by the dispatcher itself.
#include "commands.h"

namespace sockvane::cmd {

int CmdGetVersionInfo(const char* name, const cJSON*, ReplyBuffer& reply) {
  cJSON* o = cJSON_CreateObject();
  if (!o) return 0;
  cJSON_AddStringToObject(o, "FunName", name);
  cJSON_AddStringToObject(o, "Version", "1.0.0.2311131");
  cJSON_AddStringToObject(o, "Major", "1");
  cJSON_AddStringToObject(o, "Minor", "0");
  cJSON_AddStringToObject(o, "BuildVersion", "2311131");
  return WriteReply(o, reply);
}

}  // namespace sockvane::cmd
