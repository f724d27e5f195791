// Plain-named commands on applications and containers.
#define ZVLOG_VARIANT Service

#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

using namespace inl;

namespace cmd {

// The request is not read; the shared name-list reply does the whole job.
int CmdEnumApplication(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "AppName", mw::ZVCtrl_EnumApplication, kNameListRoom, reply);
}

int CmdCreateApplication(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // A missing member ends the command with 0 and no reply text, unlike the commands that answer
  // kInvalid.
  if (FirstAbsent(req, {"AppName", "AdminPin", "UserPin"}, __func__)) return 0;
  const char* app = JsonText(req, "AppName");
  log.done(mw::ZVCtrl_CreateApplication(app, JsonText(req, "AdminPin"), JsonText(req, "UserPin")));
  // The requested name is echoed whatever the middleware returned, so only the trace shows a
  // failure.
  return Reply(name).text("AppName", app).send(reply);
}

int CmdDeleteApplication(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DelAppName", "UserPin"}, __func__)) return 0;
  const char* app = JsonText(req, "DelAppName");
  // retries is filled in by the middleware but goes into no reply.
  uint32_t retries = 0;
  log.done(mw::ZVCtrl_DeleteApplication(app, JsonText(req, "UserPin"), &retries));
  return Reply(name).text("AppName", app).send(reply);
}

int CmdCreateCon(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"ConName", "UserPin"}, __func__)) return 0;
  uint32_t rv = log.done(mw::ZVCtrl_CreateCon(JsonText(req, "UserPin"), JsonText(req, "ConName")));
  // Ret is true only for a zero middleware result.
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdDelCon(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin"}, __func__)) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_DeleteContainer(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                      JsonText(req, "ConName"), JsonText(req, "UserPin"), &retries));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdGetContainerName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // Here a missing member still gets a reply, with kInvalid in ContainerName.
  if (FirstAbsent(req, {"DeviceName", "AppName"}, __func__))
    return Reply(name).text("ContainerName", kInvalid).send(reply);
  OutBuf out(kNameListRoom);
  log.done(mw::ZVCtrl_GetContainerName(JsonText(req, "DeviceName"), JsonText(req, "AppName"), out.chars()));
  // The middleware writes a double-NUL list, which goes out joined the same way as in
  // NameListReply.
  return Reply(name).text("ContainerName", JoinMultiString(out.chars(), out.size())).send(reply);
}

int CmdGetContainerNameList(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "ContainerName", mw::ZVCtrl_GetContainerNameList, kNameListRoom, reply);
}

}  // namespace cmd

}  // namespace sockvane
