// Plain-named signing, verification, SM2 encryption and random-number
// commands.
#define ZVLOG_VARIANT Service

#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

using namespace inl;

namespace {

// "SignData" marker and "ErrorMsg" of a failed "SignDataByName_Pin".
void signFailure(uint32_t rv, const char** mark, const char** msg) {
  // Device connection and application errors give "2", PIN errors "3" and container errors "4";
  // any other code gives "F". The caller itself uses "1" for missing members.
  switch (rv) {
    case ZVCTRL_ERR_CONNECT_DEVICE: case ZVCTRL_ERR_ENUM_APP: case ZVCTRL_ERR_OPEN_APP:
      *mark = "2", *msg = "Can't Find Or Open Device!";
      return;
    case ZVCTRL_ERR_VERIFY_PIN: case ZVCTRL_ERR_NEED_PIN:
      *mark = "3", *msg = "Verify User Pin Error!";
      return;
    case ZVCTRL_ERR_ENUM_CONTAINER: case ZVCTRL_ERR_OPEN_CONTAINER:
      *mark = "4", *msg = "Key Not Found Error!";
      return;
    default:
      *mark = "F", *msg = "UnKown Error!";
  }
}

// SM2 operations of the first key that answer base64 or bytes as text in
// "ObjData" or "SignData".
using EccCall = uint32_t (*)(const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen,
                             uint32_t* retries);

// A missing member answers under missingMember, for example "ECCSignData", and not under the
// result member. The length passed is TextLength(data), so "Data" is taken only up to its first
// NUL.
int eccCommand(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply, const char* missingMember,
               const char* member, size_t room, EccCall call) {
  ZVTRACE(log, handler);
  if (FirstAbsent(req, {"UserPin", "Data"}, handler)) return Reply(name).text(missingMember, kInvalid).send(reply);
  const char* data = JsonText(req, "Data");
  OutBuf out(room);
  // len goes in as the buffer's room; x receives the retry count, which is never reported.
  uint32_t len = out.capacity(), x = 0;
  uint32_t rv = log.done(call(JsonText(req, "UserPin"), data, TextLength(data), out.chars(), &len, &x));
  // Any failure answers the text "0" in place of the result.
  return Reply(name).text(member, rv ? std::string("0") : out.text()).send(reply);
}

}  // namespace

// "RandomLen" must be sent; the count of bytes is fixed: 12 as hex, 8 as
// base64 lines.
constexpr uint32_t kRandomTextBytes = 12;
// "RandomLen" is checked for presence only; its value never changes these counts.
constexpr uint32_t kRandomChallengeBytes = 8;

namespace cmd {

int CmdSignDataByName_Pin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // Missing members answer "SignData" "1", a marker that signFailure never produces.
  if (FirstAbsent(req, {"DeviceName", "Type", "UserPin", "Data"}, __func__))
    return Reply(name).text("SignData", "1").text("ErrorMsg", "At Least One Parameter is NULL").send(reply);
  OutBuf sig(kBlobSignatureRoom);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_SignDatByName_Pin(JsonText(req, "DeviceName"), JsonU32(req, "Type"),
                                                        JsonText(req, "UserPin"), JsonText(req, "Data"), sig.chars(),
                                                        &retries));
  // On success only "SignData" is sent; "ErrorMsg" appears only with a failure marker.
  if (rv == 0) return Reply(name).text("SignData", sig.text()).send(reply);
  const char *mark, *msg;
  signFailure(rv, &mark, &msg);
  return Reply(name).text("SignData", mark).text("ErrorMsg", msg).send(reply);
}

int CmdSignData_Pin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"Type", "UserPin", "Data"}, __func__)) return Reply(name).text("SignData", kInvalid).send(reply);
  OutBuf sig(kBlobSignatureRoom);
  uint32_t rv = log.done(
      mw::ZVCtrl_SignData_Pin(JsonU32(req, "Type"), JsonText(req, "UserPin"), JsonText(req, "Data"), sig.chars()));
  // The key is not named, and any failure answers "0" with no message.
  return Reply(name).text("SignData", rv ? std::string("0") : sig.text()).send(reply);
}

int CmdSignData_WR(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // Every failure answers "CN" and "SignData" as "0", and "State" names the step that failed.
  auto failed = [&](const char* state) {
    return Reply(name).text("State", state).text("CN", "0").text("SignData", "0").send(reply);
  };
  if (FirstAbsent(req, {"Type", "UserPin", "Data"}, __func__)) return failed(kInvalid);
  OutBuf devices(kNameListRoom);
  // The call's result is not read; an empty device list alone decides that no key is present
  // (State "0").
  mw::ZVCtrl_EnumDevice(devices.chars());
  if (devices.text().empty()) return failed("0");
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  // len goes in as 2048 and comes back as the certificate's length, which clamp then bounds before
  // the CN is extracted.
  if (log.done(mw::ZVCtrl_GetCertData(kSignCert, cert.bytes(), &len)) != 0) return failed("2");
  OutBuf cn(kCnRoom);
  if (log.done(mw::ZVCtrl_GetCNFromCert(cert.bytes(), cert.clamp(len), cn.chars())) != 0) return failed("3");
  OutBuf sig(kBlobSignatureRoom);
  if (log.done(mw::ZVCtrl_SignData_Pin(JsonU32(req, "Type"), JsonText(req, "UserPin"), JsonText(req, "Data"),
                                         sig.chars())) != 0)
    return failed("4");
  // State "1" marks success; the other markers are "0" for no device, "2" for the certificate, "3"
  // for the CN and "4" for the signature.
  return Reply(name).text("State", "1").text("CN", cn.text()).text("SignData", sig.text()).send(reply);
}

int CmdECCSignData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return eccCommand(__func__, name, req, reply, "ECCSignData", "SignData", kShortSignatureRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      return mw::ZVCtrl_ECCSignData(pin, reinterpret_cast<const unsigned char*>(data), len, out,
                                                    outLen, x);
                    });
}

int CmdECCEncrypt(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return eccCommand(__func__, name, req, reply, "ECCEncrypt", "ObjData", kCipherTextRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      return mw::ZVCtrl_ECCEncrypt(pin, reinterpret_cast<const unsigned char*>(data), len, out,
                                                   outLen, x);
                    });
}

int CmdECCDncrypt(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return eccCommand(__func__, name, req, reply, "ECCDncrypt", "ObjData", kPlainRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      // Unlike signing and encryption, the input goes in as text and the output
                      // comes back as bytes, returned up to its first NUL.
                      return mw::ZVCtrl_ECCDncrypt(pin, data, len, reinterpret_cast<unsigned char*>(out), outLen, x);
                    });
}

int CmdVerifySignData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"Type", "Data", "SignData"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  // Not passed through log.done, and a nonzero result counts as verified, the reverse of the calls
  // above where 0 means success.
  uint32_t r = mw::ZVCtrl_VerifySignData(JsonU32(req, "Type"), JsonText(req, "Data"), JsonText(req, "SignData"));
  return Reply(name).boolean("Ret", r != 0).send(reply);
}

int CmdGetGenRandom(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"RandomLen"}, __func__)) return Reply(name).text("RandomData", kInvalid).send(reply);
  OutBuf out(kRandomRoom);
  uint32_t rv = log.done(mw::ZVCtrl_GenRandom(out.bytes(), kRandomTextBytes));
  // The 12 random bytes are sent as hex, 24 characters; a failure sends "0".
  return Reply(name).text("RandomData", rv ? std::string("0") : HexEncode(out.bytes(), kRandomTextBytes)).send(reply);
}

int CmdQCOMGenRandom(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"RandomLen"}, __func__))
    return Reply(name).text("Random", kInvalid).number("RandomLen", 0).send(reply);
  OutBuf out(kRandomRoom);
  std::string lines;
  uint32_t rv = log.done(mw::ZVCtrl_GenRandom(out.bytes(), kRandomChallengeBytes));
  // Eight bytes encode to 12 base64 characters; a failure to generate them or to fit them into
  // kRandomLinesRoom answers "0" with length 0.
  if (rv != 0 || !Base64LinesText(out.bytes(), kRandomChallengeBytes, kRandomLinesRoom, lines))
    return Reply(name).text("Random", "0").number("RandomLen", 0).send(reply);
  // "RandomLen" reports the length of the text as produced, not the byte count.
  return Reply(name).text("Random", lines).number("RandomLen", static_cast<double>(lines.size())).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
