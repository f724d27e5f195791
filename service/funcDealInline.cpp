// Plain-named commands answered by the dispatcher itself: version, devices,
// key types, PINs and certificates. They report results in "Ret" or in a
// marker text of their data member, never in "Status" and "ResultMsg".
#define ZVLOG_VARIANT Service

#include <cstdio>
#include <cstring>

#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include <openssl/crypto.h>

#include <vector>

#include "zvencode.h"
#include "zvlog.h"

namespace sockvane {

namespace inl {

const char kInvalid[] = "invalid parameter";

int ExportReply(const char* name, const char* member, uint32_t rv, OutBuf& data, uint32_t len, size_t room,
                ReplyBuffer& reply) {
  std::string lines;
  bool ok = rv == 0 && Base64LinesText(data.bytes(), data.clamp(len), room, lines);
  if (rv == 0 && !ok) ZVLOG(zvlog::E, 0, "%s: %u bytes do not fit %zu bytes of base64 lines", name, len, room);
  return Reply(name).text(member, ok ? lines : std::string("0")).send(reply);
}

int NameListReply(const char* handler, const char* name, const char* member, uint32_t (*call)(char* list),
                  size_t size, ReplyBuffer& reply) {
  HandlerLog log(handler);
  OutBuf out(size);
  log.result(call(out.chars()));
  return Reply(name).text(member, JoinMultiString(out.chars(), out.size())).send(reply);
}

}  // namespace inl

using namespace inl;

namespace cmd {

int CmdGetVersionInfo(const char* name, const cJSON*, ReplyBuffer& reply) {
  return Reply(name)
      .text("Version", "1.0.0.2311131")
      .text("Major", "1")
      .text("Minor", "0")
      .text("BuildVersion", "2311131")
      .send(reply);
}

int CmdGetLastErrMsg(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  OutBuf out(kErrorMsgRoom);
  mw::ZVCtrl_GetLastErrMsg(out.chars());
  return Reply(name).text("LastErrMsg", out.text()).send(reply);
}

int CmdGetUserKeyNum(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  uint32_t n = mw::ZVCtrl_GetUserKeyNum();
  return Reply(name).signedCode("KeyNum", n).send(reply);
}

int CmdEnumDevice(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "DeviceName", mw::ZVCtrl_EnumDevice, kNameListRoom, reply);
}

int CmdGetKeyType(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return Reply(name).code("KeyType", kInvalidParameter).send(reply);
  uint32_t type = 0;
  uint32_t rv = log.result(mw::ZVCtrl_GetKeyType(JsonText(req, "DeviceName"), &type));
  return Reply(name).signedCode("KeyType", rv ? rv : type).send(reply);
}

int CmdGetAllKeyType(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  constexpr size_t kRoom = 511;
  std::string all;
  int n = static_cast<int32_t>(mw::ZVCtrl_GetUserKeyNum());
  for (int i = 0; i < n; ++i) {
    OutBuf dev(kDeviceNameRoom);
    if (log.result(mw::ZVCtrl_GetDeviceName(i, dev.chars())) != 0) break;
    uint32_t type = 0;
    if (log.result(mw::ZVCtrl_GetKeyType(dev.chars(), &type)) != 0) break;
    std::string entry = dev.text() + ":" + std::to_string(static_cast<int32_t>(type)) + ";";
    if (all.size() + entry.size() > kRoom) {
      ZVLOG(zvlog::W, 0, "key list longer than %zu characters, cut after %d keys", kRoom, i);
      break;
    }
    all += entry;
  }
  return Reply(name).text("AllKeyInfo", all).send(reply);
}

int CmdSetKeyType(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "KeyType"}, __func__)) return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.result(mw::ZVCtrl_SetKeyType(JsonText(req, "DeviceName"), JsonU32(req, "KeyType")));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdIsPresent(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  return Reply(name).boolean("Ret", mw::ZVCtrl_IsPresent() != 0).send(reply);
}

int CmdGetDeviceName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"nIndex"}, __func__)) return Reply(name).text("DeviceName", kInvalid).send(reply);
  OutBuf out(kDeviceNameRoom);
  log.result(mw::ZVCtrl_GetDeviceName(JsonInt(req, "nIndex"), out.chars()));
  return Reply(name).text("DeviceName", out.text()).send(reply);
}

int CmdGetKeySerialNumber(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  OutBuf out(kSerialRoom);
  log.result(mw::ZVCtrl_GetKeySerialNumber(out.chars()));
  return Reply(name).text("SerialNum", out.text()).send(reply);
}

int CmdDevAuth(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"AuthKey"}, __func__)) return 0;
  uint32_t rv = log.result(mw::ZVCtrl_DevAuth(JsonText(req, "AuthKey")));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdFormatDevice(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "OldAppName", "NewAppName", "OldAdminPin", "NewAdminPin", "UserPin", "Type"},
                  __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.result(mw::ZVCtrl_FormatDevice(JsonText(req, "DeviceName"), JsonText(req, "OldAppName"),
                                                   JsonText(req, "NewAppName"), JsonText(req, "OldAdminPin"),
                                                   JsonText(req, "NewAdminPin"), JsonText(req, "UserPin"), 0));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdZVChangeUserPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"OldPin", "NewPin"}, __func__)) return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t rv = log.result(mw::ZVCtrl_ZVChangeUserPin(JsonText(req, "OldPin"), JsonText(req, "NewPin")));
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdZVChangeUserPinByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "OldPin", "NewPin"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t retries = 0;
  uint32_t rv = log.result(mw::ZVCtrl_ChangePinByName(JsonText(req, "DeviceName"), JsonText(req, "OldPin"),
                                                      JsonText(req, "NewPin"), &retries));
  return Reply(name).code("Ret", rv).send(reply);
}

int CmdVerificationPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"userpin"}, __func__))
    return Reply(name).number("RetryCount", 0).text("Ret", kInvalid).send(reply);
  uint32_t rv = log.result(mw::ZVCtrl_VerificationPin(JsonText(req, "userpin"), 0));
  return Reply(name).number("RetryCount", 0).boolean("Ret", rv == 0).send(reply);
}

int CmdVerificationPinByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "UserPin"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t retries = 0;
  uint32_t rv =
      log.result(mw::ZVCtrl_VerifyPinByName(JsonText(req, "DeviceName"), JsonText(req, "UserPin"), &retries));
  return Reply(name).code("Ret", rv).send(reply);
}

// The unblock code arrives in base64 and is decoded into a 200-byte buffer:
// a code that would not fit it with its NUL is refused.
constexpr size_t kUnblockCodeRoom = 199;

int CmdQCOMRemoteUnblockPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  const char* code = FirstAbsent(req, {"unblockpin"}, __func__) ? nullptr : JsonText(req, "unblockpin");
  std::vector<uint8_t> decoded;
  OutBuf out(kUnblockCodeRoom);
  if (!code || !zvencode::base64Decode(code, decoded) || decoded.size() > out.size()) {
    ZVLOG(zvlog::E, kInvalidParameter, "unblock code absent, not base64 or longer than %zu bytes", out.size());
    return Reply(name).text("Ret", kInvalid).send(reply);
  }
  if (!decoded.empty()) std::memcpy(out.chars(), decoded.data(), decoded.size());
  OPENSSL_cleanse(decoded.data(), decoded.size());
  uint32_t retries = 0;
  uint32_t rv = log.result(mw::ZVCtrl_RemoteUnblockPin(out.chars(), &retries));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdGetCertDate(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  OutBuf start(kCertTimeRoom), end(kCertTimeRoom);
  mw::ZVCtrl_GetCertDate(start.chars(), end.chars());
  return Reply(name).text("StartTime", start.text()).text("EndTime", end.text()).send(reply);
}

// The length the page gives never reaches past the text it sent.
int CmdGetCNFromCert(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"CertInfo", "CertInfoLen"}, __func__)) return Reply(name).text("CertInfo", kInvalid).send(reply);
  const char* cert = JsonText(req, "CertInfo");
  uint32_t len = JsonU32(req, "CertInfoLen");
  if (len > TextLength(cert)) len = TextLength(cert);
  OutBuf out(kCnRoom);
  log.result(mw::ZVCtrl_GetCNFromCert(reinterpret_cast<const unsigned char*>(cert), len, out.chars()));
  return Reply(name).text("CertInfo", out.text()).send(reply);
}

int CmdGetCertData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"CertType"}, __func__)) return Reply(name).text("CertData", kInvalid).send(reply);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  uint32_t rv = log.result(mw::ZVCtrl_GetCertData(JsonU32(req, "CertType"), cert.bytes(), &len));
  return ExportReply(name, "CertData", rv, cert, len, kInlineLinesRoom, reply);
}

namespace {

// Certificates by device or container name: the name and the type must be given.
int certByName(const char* name, const cJSON* req, ReplyBuffer& reply, const char* member, bool byContainer) {
  HandlerLog log(byContainer ? "CmdGetCertDataByConName" : "CmdGetCertDataByName");
  if (FirstAbsent(req, {"DeviceName", "CertType"}, log.name())) return Reply(name).text(member, kInvalid).send(reply);
  OutBuf cert(kCertRoom);
  uint32_t len = cert.capacity();
  const char* dev = JsonText(req, "DeviceName");
  uint32_t type = JsonU32(req, "CertType");
  uint32_t rv = log.result(byContainer ? mw::ZVCtrl_GetCertDataByConName(dev, type, cert.bytes(), &len)
                                       : mw::ZVCtrl_GetCertDataByName(dev, type, cert.bytes(), &len));
  return ExportReply(name, member, rv, cert, len, kLinesRoom, reply);
}

// The common name of a certificate that the first call reads.
std::string commonName(HandlerLog& log, uint32_t rv, OutBuf& cert, uint32_t len) {
  if (log.result(rv) != 0) return "";
  OutBuf cn(kCnRoom);
  log.result(mw::ZVCtrl_GetCNFromCert(cert.bytes(), cert.clamp(len), cn.chars()));
  return cn.text();
}

int certCN(const char* handler, const char* name, ReplyBuffer& reply) {
  HandlerLog log(handler);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  uint32_t rv = mw::ZVCtrl_GetCertData(kSignCert, cert.bytes(), &len);  // before len is read
  std::string cn = commonName(log, rv, cert, len);
  return Reply(name).text("CN", cn).send(reply);
}

}  // namespace

int CmdGetCertDataByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "CertData", false);
}

int CmdGetCertDataByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "CertData", true);
}

int CmdGetSignCertDataByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "SignCertData", true);
}

int CmdGetCertCN(const char* name, const cJSON*, ReplyBuffer& reply) { return certCN(__func__, name, reply); }

int CmdHideVerifyUserCert(const char* name, const cJSON*, ReplyBuffer& reply) { return certCN(__func__, name, reply); }

int CmdGetCertCNByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return Reply(name).text("CN", kInvalid).send(reply);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  uint32_t rv = mw::ZVCtrl_GetCertDataByName(JsonText(req, "DeviceName"), kSignCert, cert.bytes(), &len);  // before len is read
  std::string cn = commonName(log, rv, cert, len);
  return Reply(name).text("CN", cn).send(reply);
}

int CmdGetCertDN(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  OutBuf out(kSubjectRoom);
  uint32_t rv = log.result(mw::ZVCtrl_GetCertDN(out.chars()));
  char err[64];
  std::snprintf(err, sizeof err, "GetCertDN Err: rv = 0x%08x", rv);
  return Reply(name).text("DN", rv ? std::string(err) : out.text()).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
