// Plain-named certificate and key-pair commands: certificates and their
// items, public keys, key-pair generation and import.
#define ZVLOG_VARIANT Service
#include <cstdio>
#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

using namespace inl;

namespace {

// Certificates by device or container name: the name and the type must be given.
int certByName(const char* name, const cJSON* req, ReplyBuffer& reply, const char* member, bool byContainer) {
  // The trace name follows byContainer, so each of the two callers logs under its own handler
  // name. log.name() then passes that same name to FirstAbsent.
  ZVTRACE(log, byContainer ? "CmdGetCertDataByConName" : "CmdGetCertDataByName");
  if (FirstAbsent(req, {"DeviceName", "CertType"}, log.name())) return Reply(name).text(member, kInvalid).send(reply);
  OutBuf cert(kCertRoom);
  // len enters as the buffer's capacity, and the middleware call replaces it with the length it
  // wrote.
  uint32_t len = cert.capacity();
  const char* dev = JsonText(req, "DeviceName");
  uint32_t type = JsonU32(req, "CertType");
  // The ternary picks the lookup by device name or by container name. Either way rv and len feed
  // ExportReply, which answers "0" for any nonzero rv.
  uint32_t rv = log.done(byContainer ? mw::ZVCtrl_GetCertDataByConName(dev, type, cert.bytes(), &len)
                                       : mw::ZVCtrl_GetCertDataByName(dev, type, cert.bytes(), &len));
  return ExportReply(name, member, rv, cert, len, kLinesRoom, reply);
}

// The common name of a certificate that the first call reads.
std::string commonName(zvlog::Trace& log, uint32_t rv, OutBuf& cert, uint32_t len) {
  // log.done returns rv, so a failed certificate read is logged once and yields an empty CN
  // without calling GetCNFromCert.
  if (log.done(rv) != 0) return "";
  OutBuf cn(kCnRoom);
  // The result of the CN extraction is logged but not checked. The reply carries whatever text cn
  // then holds.
  log.done(mw::ZVCtrl_GetCNFromCert(cert.bytes(), cert.clamp(len), cn.chars()));
  return cn.text();
}

int certCN(const char* handler, const char* name, ReplyBuffer& reply) {
  ZVTRACE(log, handler);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  // rv is not passed to log.done here; commonName logs it before deciding whether to go on.
  uint32_t rv = mw::ZVCtrl_GetCertData(kSignCert, cert.bytes(), &len);  // before len is read
  std::string cn = commonName(log, rv, cert, len);
  return Reply(name).text("CN", cn).send(reply);
}

// A container's public key is read into a kCertRoom buffer and sent through ExportReply, so a
// nonzero rv answers "0".
int pubByConName(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply, const char* member) {
  ZVTRACE(log, handler);
  if (FirstAbsent(req, {"ConName", "PubType"}, handler)) return Reply(name).text(member, kInvalid).send(reply);
  OutBuf key(kCertRoom);
  uint32_t len = key.capacity();
  uint32_t rv =
      log.done(mw::ZVCtrl_GetPubDataByConName(JsonText(req, "ConName"), JsonU32(req, "PubType"), key.bytes(), &len));
  return ExportReply(name, member, rv, key, len, kLinesRoom, reply);
}

}  // namespace

namespace cmd {

int CmdGetCertDate(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf start(kCertTimeRoom), end(kCertTimeRoom);
  // The middleware result is neither logged nor checked. Both buffers are sent as whatever text
  // they hold.
  mw::ZVCtrl_GetCertDate(start.chars(), end.chars());
  return Reply(name).text("StartTime", start.text()).text("EndTime", end.text()).send(reply);
}

// The length the page gives never reaches past the text it sent.
int CmdGetCNFromCert(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"CertInfo", "CertInfoLen"}, __func__)) return Reply(name).text("CertInfo", kInvalid).send(reply);
  const char* cert = JsonText(req, "CertInfo");
  uint32_t len = JsonU32(req, "CertInfoLen");
  // The length is capped at the text actually received; for example, CertInfo "abc" with
  // CertInfoLen 10 gives len 3.
  if (len > TextLength(cert)) len = TextLength(cert);
  OutBuf out(kCnRoom);
  // The certificate text goes to the middleware as raw bytes. The reply's CertInfo member then
  // carries the extracted common name, not the certificate.
  log.done(mw::ZVCtrl_GetCNFromCert(reinterpret_cast<const unsigned char*>(cert), len, out.chars()));
  return Reply(name).text("CertInfo", out.text()).send(reply);
}

int CmdGetCertData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"CertType"}, __func__)) return Reply(name).text("CertData", kInvalid).send(reply);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  uint32_t rv = log.done(mw::ZVCtrl_GetCertData(JsonU32(req, "CertType"), cert.bytes(), &len));
  // This command uses kInlineCertRoom and kInlineLinesRoom, not the kCertRoom and kLinesRoom of
  // the lookups by name.
  return ExportReply(name, "CertData", rv, cert, len, kInlineLinesRoom, reply);
}

int CmdGetCertDataByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "CertData", false);
}

int CmdGetCertDataByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "CertData", true);
}

// The lookup is the same as in CmdGetCertDataByConName, but the answer goes in SignCertData.
int CmdGetSignCertDataByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certByName(name, req, reply, "SignCertData", true);
}

// This command does not read the request; it answers the CN of the kSignCert certificate, as
// CmdHideVerifyUserCert does.
int CmdGetCertCN(const char* name, const cJSON*, ReplyBuffer& reply) { return certCN(__func__, name, reply); }

int CmdHideVerifyUserCert(const char* name, const cJSON*, ReplyBuffer& reply) { return certCN(__func__, name, reply); }

int CmdGetCertCNByName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return Reply(name).text("CN", kInvalid).send(reply);
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  // The shape is the same as certCN, but the signing certificate is looked up by device name.
  uint32_t rv = mw::ZVCtrl_GetCertDataByName(JsonText(req, "DeviceName"), kSignCert, cert.bytes(), &len);  // before len is read
  std::string cn = commonName(log, rv, cert, len);
  return Reply(name).text("CN", cn).send(reply);
}

int CmdGetCertDN(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf out(kSubjectRoom);
  uint32_t rv = log.done(mw::ZVCtrl_GetCertDN(out.chars()));
  // The error text is built on every call and used only when rv is nonzero. For example, rv 0x10
  // gives "GetCertDN Err: rv = 0x00000010".
  char err[64];
  std::snprintf(err, sizeof err, "GetCertDN Err: rv = 0x%08x", rv);
  return Reply(name).text("DN", rv ? std::string(err) : out.text()).send(reply);
}

int CmdGetSignPubByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return pubByConName(__func__, name, req, reply, "SignPubData");
}

int CmdGetEncPubByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return pubByConName(__func__, name, req, reply, "EncPubData");
}

int CmdGenSigKeyPairAndExportPubKey(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "Type"}, __func__))
    return Reply(name).text("PublicKey", kInvalid).send(reply);
  OutBuf pub(kPublicKeyRoom);
  // The result is only logged, and the key buffer is sent either way.
  log.done(mw::ZVCtrl_GenSigKeyPairAndExportPubKey(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                     JsonText(req, "ConName"), JsonU32(req, "Type"),
                                                     JsonText(req, "UserPin"), pub.chars()));
  return Reply(name).text("PublicKey", pub.text()).send(reply);
}

int CmdZV_GenECCKeyPair(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"UserPin"}, __func__)) return Reply(name).text("PublicKey", kInvalid).send(reply);
  OutBuf pub(kPublicKeyRoom);
  // The result is only logged here too; PublicKey holds the buffer's text whatever happened.
  log.done(mw::ZVCtrl_GenSM2SigKeyPair(JsonText(req, "UserPin"), pub.chars()));
  return Reply(name).text("PublicKey", pub.text()).send(reply);
}

// Either the signing certificate or the encryption certificate with its
// wrapped key and private key; what is not sent goes to the middleware as none.
int CmdImportX509Cert(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // certs is true for SignCert alone, or for all three of EncCert, EncKey and PriKey. EncCert with
  // only EncKey gives false.
  bool certs = JsonMember(req, "SignCert") ||
               (JsonMember(req, "EncCert") && JsonMember(req, "EncKey") && JsonMember(req, "PriKey"));
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "Type"}, __func__) || !certs) {
    // The certificate rule gets its own log line. A missing required member alone does not produce
    // this line.
    if (!certs) ZVLOG(zvlog::E, kInvalidParameter, "%s: neither SignCert nor EncCert, EncKey and PriKey", __func__);
    // Either failure answers Ret with kInvalidParameter, and the middleware is not called.
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  }
  uint32_t rv = log.done(mw::ZVCtrl_ImportX509Cert(
      JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"), JsonText(req, "UserPin"),
      JsonU32(req, "Type"), JsonText(req, "EncCert"), JsonText(req, "SignCert"), JsonText(req, "EncKey"),
      JsonText(req, "PriKey")));
  // The middleware result goes out through signedCode, while the invalid-parameter answer above
  // uses code.
  return Reply(name).signedCode("Ret", rv).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
