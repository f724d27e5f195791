// Plain-named commands about the keys: version, devices, key types, serial
// numbers, device authentication and format. The plain-named commands report
// results in "Ret" or in a marker text of their data member, never in "Status"
// and "ResultMsg".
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

// No request member or key is used; all four texts are constants, so a new build number must be
// changed in both "Version" and "BuildVersion".
int CmdGetVersionInfo(const char* name, const cJSON*, ReplyBuffer& reply) {
  return Reply(name)
      .text("Version", "1.0.0.2311131")
      .text("Major", "1")
      .text("Minor", "0")
      .text("BuildVersion", "2311131")
      .send(reply);
}

// The call's result is not read; the reply carries whatever text it wrote, or an empty text
// because the OutBuf starts zero-filled.
int CmdGetLastErrMsg(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf out(kErrorMsgRoom);
  mw::ZVCtrl_GetLastErrMsg(out.chars());
  return Reply(name).text("LastErrMsg", out.text()).send(reply);
}

int CmdGetUserKeyNum(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  uint32_t n = mw::ZVCtrl_GetUserKeyNum();
  // Sent as a signed code, so a count with its top bit set would appear negative.
  return Reply(name).signedCode("KeyNum", n).send(reply);
}

int CmdEnumDevice(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "DeviceName", mw::ZVCtrl_EnumDevice, kNameListRoom, reply);
}

int CmdGetKeyType(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // "KeyType" carries either a key type or an error code in the same member, both here and after a
  // failed call below.
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return Reply(name).code("KeyType", kInvalidParameter).send(reply);
  uint32_t type = 0;
  uint32_t rv = log.done(mw::ZVCtrl_GetKeyType(JsonText(req, "DeviceName"), &type));
  return Reply(name).signedCode("KeyType", rv ? rv : type).send(reply);
}

int CmdGetAllKeyType(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  constexpr size_t kRoom = 511;
  std::string all;
  // A count with its top bit set turns negative here, so the loop does not run and "AllKeyInfo" is
  // empty.
  int n = static_cast<int32_t>(mw::ZVCtrl_GetUserKeyNum());
  for (int i = 0; i < n; ++i) {
    OutBuf dev(kDeviceNameRoom);
    // A failed name or type query ends the list, but the entries gathered before it are still
    // sent.
    if (log.done(mw::ZVCtrl_GetDeviceName(i, dev.chars())) != 0) break;
    uint32_t type = 0;
    if (log.done(mw::ZVCtrl_GetKeyType(dev.chars(), &type)) != 0) break;
    // Each entry has the form name:type; so a key "K1" of type 2 adds "K1:2;" (5 characters).
    std::string entry = dev.text() + ":" + std::to_string(static_cast<int32_t>(type)) + ";";
    // The check comes before appending, so the text never exceeds 511 characters and is never cut
    // inside an entry.
    if (all.size() + entry.size() > kRoom) {
      ZVLOG(zvlog::W, 0, "key list longer than %zu characters, cut after %d keys", kRoom, i);
      break;
    }
    all += entry;
  }
  return Reply(name).text("AllKeyInfo", all).send(reply);
}

int CmdSetKeyType(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "KeyType"}, __func__)) return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.done(mw::ZVCtrl_SetKeyType(JsonText(req, "DeviceName"), JsonU32(req, "KeyType")));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdIsPresent(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  return Reply(name).boolean("Ret", mw::ZVCtrl_IsPresent() != 0).send(reply);
}

int CmdGetDeviceName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // A missing index answers the kInvalid marker text in place of a name.
  if (FirstAbsent(req, {"nIndex"}, __func__)) return Reply(name).text("DeviceName", kInvalid).send(reply);
  OutBuf out(kDeviceNameRoom);
  // The result is only logged; on failure the zero-filled buffer makes the name an empty text.
  log.done(mw::ZVCtrl_GetDeviceName(JsonInt(req, "nIndex"), out.chars()));
  return Reply(name).text("DeviceName", out.text()).send(reply);
}

int CmdGetKeySerialNumber(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf out(kSerialRoom);
  log.done(mw::ZVCtrl_GetKeySerialNumber(out.chars()));
  return Reply(name).text("SerialNum", out.text()).send(reply);
}

int CmdDevAuth(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // A missing key returns 0 without printing anything into reply.
  if (FirstAbsent(req, {"AuthKey"}, __func__)) return 0;
  uint32_t rv = log.done(mw::ZVCtrl_DevAuth(JsonText(req, "AuthKey")));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdFormatDevice(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // "Type" must be present although its value is never read; the middleware's last argument is
  // kReserved.
  if (FirstAbsent(req, {"DeviceName", "OldAppName", "NewAppName", "OldAdminPin", "NewAdminPin", "UserPin", "Type"},
                  __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.done(mw::ZVCtrl_FormatDevice(JsonText(req, "DeviceName"), JsonText(req, "OldAppName"),
                                                   JsonText(req, "NewAppName"), JsonText(req, "OldAdminPin"),
                                                   JsonText(req, "NewAdminPin"), JsonText(req, "UserPin"), kReserved));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
