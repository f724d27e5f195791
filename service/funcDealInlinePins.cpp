// Plain-named PIN commands: change, verification and remote unblock.
#define ZVLOG_VARIANT Service
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "zvencode.h"
#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

using namespace inl;

// The unblock code arrives in base64 and is decoded into a 200-byte buffer:
// a code that would not fit it with its NUL is refused.
constexpr size_t kUnblockCodeRoom = 199;

namespace cmd {

int CmdZVChangeUserPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"OldPin", "NewPin"}, __func__)) return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.done(mw::ZVCtrl_ZVChangeUserPin(JsonText(req, "OldPin"), JsonText(req, "NewPin")));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdZVChangeUserPinByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "OldPin", "NewPin"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_ChangePinByName(JsonText(req, "DeviceName"), JsonText(req, "OldPin"),
                                                      JsonText(req, "NewPin"), &retries));
  // The retry count is received but not sent; "Ret" is the unsigned middleware code, 0 on success.
  return Reply(name).code("Ret", rv).send(reply);
}

int CmdVerificationPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // A missing PIN makes "Ret" the kInvalid marker text instead of a boolean, and "RetryCount" is 0
  // in every answer.
  if (FirstAbsent(req, {"userpin"}, __func__))
    return Reply(name).number("RetryCount", 0).text("Ret", kInvalid).send(reply);
  uint32_t rv = log.done(mw::ZVCtrl_VerificationPin(JsonText(req, "userpin"), kReserved));
  return Reply(name).number("RetryCount", 0).boolean("Ret", rv == 0).send(reply);
}

int CmdVerificationPinByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "UserPin"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t retries = 0;
  uint32_t rv =
      log.done(mw::ZVCtrl_VerifyPinByName(JsonText(req, "DeviceName"), JsonText(req, "UserPin"), &retries));
  // As with the change by name, the retry count stays local and "Ret" is the raw code.
  return Reply(name).code("Ret", rv).send(reply);
}

int CmdQCOMRemoteUnblockPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // An absent member leaves code null, which the test below refuses along with bad base64.
  const char* code = FirstAbsent(req, {"unblockpin"}, __func__) ? nullptr : JsonText(req, "unblockpin");
  std::vector<uint8_t> decoded;
  OutBuf out(kUnblockCodeRoom);
  // OutBuf(199) holds 200 bytes, so a decoded code of 199 bytes still ends in a NUL while 200
  // bytes are refused.
  if (!code || !zvencode::base64Decode(code, decoded) || decoded.size() > out.size()) {
    ZVLOG(zvlog::E, kInvalidParameter, "unblock code absent, not base64 or longer than %zu bytes", out.size());
    return Reply(name).text("Ret", kInvalid).send(reply);
  }
  // The copy is skipped for an empty result, and the zero-filled buffer then passes an empty text.
  if (!decoded.empty()) std::memcpy(out.chars(), decoded.data(), decoded.size());
  // The decoded copy is wiped as soon as it has been copied; out is wiped by its own destructor.
  OPENSSL_cleanse(decoded.data(), decoded.size());
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_RemoteUnblockPin(out.chars(), &retries));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
