// Key, certificate, PIN and signing commands. Every handler answers with the
// status pair ("ResultMsg", "Status") of its last middleware call; a missing
// argument gets the parameter-error pair and no call is made. A handler
// returns the result of its last call, 0 when it made none.
#define ZVLOG_VARIANT Service
#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "handler.h"
#include "zvlog.h"

namespace sockvane::cmd {

namespace {

// Writes the reply built so far and hands the middleware status back as the handler's return
// value, so a handler's result and its reply's status come from the same call.
int finish(Reply& r, ReplyBuffer& reply, uint32_t rv) {
  r.send(reply);
  return static_cast<int>(rv);
}

// Answers a request whose arguments are missing with the name and the parameter-error pair; it
// returns 0 because no middleware call was made.
int paramError(const char* name, ReplyBuffer& reply) {
  Reply r(name);
  r.paramError();
  return finish(r, reply, 0);
}

// Certificate of the key's signing container, then one field of it.
int certField(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply, uint32_t selector,
              size_t room, const char* member) {
  ZVTRACE(log, handler);
  // Only DeviceName is required. The selector, the room of the field buffer and the reply member
  // come from the one-line callers, for example kItemSubject, kSubjectRoom and "CertDN" for
  // getUserDn.
  if (FirstAbsent(req, {"DeviceName"}, handler)) return paramError(name, reply);
  OutBuf cert(kCertRoom), field(room);
  // len goes in as the capacity of the certificate buffer and comes back as the length the
  // middleware wrote.
  uint32_t len = cert.capacity();
  uint32_t rv = log.done(mw::ZVCtrl_GetCertDataByName(JsonText(req, "DeviceName"), kSignCert, cert.bytes(), &len));
  if (rv == 0) {
    // The common name has a call of its own that takes no output length; every other selector goes
    // through GetCertInfoFromCert with fieldLen set to the capacity of the field buffer.
    if (selector == kItemCommonName) {
      rv = log.done(mw::ZVCtrl_GetCNFromCert(cert.bytes(), cert.clamp(len), field.chars()));
    } else {
      uint32_t fieldLen = field.capacity();
      rv = log.done(mw::ZVCtrl_GetCertInfoFromCert(cert.bytes(), cert.clamp(len), selector, field.chars(), &fieldLen));
    }
  }
  Reply r(name);
  // The status pair is written whatever happened and the field only on success, so a failed
  // certificate read and a failed field extraction differ only in their code.
  r.status(rv);
  if (rv == 0) r.text(member, field.text());
  return finish(r, reply, rv);
}

// Puts the status pair first, then the same code as a signed "Result"; resultAndStatus below
// writes the same members in the opposite order.
int statusAndResult(const char* name, ReplyBuffer& reply, uint32_t rv) {
  Reply r(name);
  r.status(rv).signedCode("Result", rv);
  return finish(r, reply, rv);
}

int resultAndStatus(const char* name, ReplyBuffer& reply, uint32_t rv) {
  Reply r(name);
  r.signedCode("Result", rv).status(rv);
  return finish(r, reply, rv);
}

// Looks up text members that must hold text: an absent one gets the
// parameter-error pair, one without text a reply of "FunName" alone.
bool textsMissing(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply,
                  std::initializer_list<const char*> keys) {
  // notText separates a member that is present but holds no text from one that is absent. The
  // first case is only logged and gets a reply of the name alone; the second gets the
  // parameter-error pair. A true result means the reply is already written and the caller returns
  // 0.
  bool notText = false;
  const char* bad = FirstWithoutText(req, keys, handler, &notText);
  if (!bad) return false;
  Reply r(name);
  if (notText) ZVLOG(zvlog::E, kInvalidParameter, "%s: [%s] holds no text", handler, bad);
  else r.paramError();
  r.send(reply);
  return true;
}

}  // namespace

int getAllKeySerial(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // The key count is read once; with no keys the reply is an empty "KeySerialArray" with status 0.
  int n = static_cast<int32_t>(mw::ZVCtrl_GetUserKeyNum());
  cJSON* list = cJSON_CreateArray();
  Reply r(name);
  for (int i = 0; i < n; ++i) {
    OutBuf dev(kDeviceNameRoom), serial(kSerialRoom);
    // Its status is not checked; only the serial lookup below decides whether the listing goes on.
    mw::ZVCtrl_GetDeviceName(i, dev.chars());
    uint32_t rv = log.done(mw::ZVCtrl_GetKeySerialByName(dev.chars(), serial.chars()));
    // The first key whose serial cannot be read ends the listing: the pairs gathered so far are
    // freed, and the reply carries only that key's status, without an array.
    if (rv != 0) {
      cJSON_Delete(list);
      r.status(rv);
      return finish(r, reply, rv);
    }
    cJSON* key = cJSON_CreateObject();
    cJSON_AddStringToObject(key, "DeviceName", dev.chars());
    cJSON_AddStringToObject(key, "KeySerial", serial.chars());
    // When the array refuses the object, the object is still owned here and is freed rather than
    // lost.
    if (!cJSON_AddItemToArray(list, key)) cJSON_Delete(key);
  }
  r.item("KeySerialArray", list).status(0);
  return finish(r, reply, 0);
}

int formatDevice(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // All six members must be present; the trailing reserved argument is fixed by the service, not
  // taken from the request.
  if (FirstAbsent(req, {"DeviceName", "OldAppName", "NewAppName", "OldAdminPin", "NewAdminPin", "UserPin"}, __func__))
    return paramError(name, reply);
  uint32_t rv = log.done(mw::ZVCtrl_FormatDevice(JsonText(req, "DeviceName"), JsonText(req, "OldAppName"),
                                                   JsonText(req, "NewAppName"), JsonText(req, "OldAdminPin"),
                                                   JsonText(req, "NewAdminPin"), JsonText(req, "UserPin"), kReserved));
  return resultAndStatus(name, reply, rv);
}

int genSigKeyPairAndExportPubKey(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "Type"}, __func__))
    return paramError(name, reply);
  OutBuf pub(kPublicKeyRoom);
  uint32_t rv = log.done(mw::ZVCtrl_GenSigKeyPairAndExportPubKey(
      JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"), JsonU32(req, "Type"),
      JsonText(req, "UserPin"), pub.chars()));
  Reply r(name);
  // PublicKey is put in the reply whatever the status, and before the status pair.
  r.text("PublicKey", pub.text()).status(rv);
  return finish(r, reply, rv);
}

// Answers "ResultMsg" "ERROR_INVALID_PARAMETER" alone until every argument
// is found.
int genPkcs10CertRequest(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  // The invalid-parameter text is set up front so that every early return below answers with it
  // alone; it is removed once the arguments pass, which leaves ResultMsg to the status pair.
  r.text("ResultMsg", "ERROR_INVALID_PARAMETER");
  bool notText = false;
  // DeviceName, UserPin and ConName must hold text; the seven application and subject members only
  // need to be present.
  if (FirstWithoutText(req, {"DeviceName", "UserPin", "ConName"}, __func__, &notText) ||
      FirstAbsent(req, {"AppName", "CN", "O", "C", "OU", "S", "L"}, __func__))
    return finish(r, reply, 0);
  JsonMember(req, "G");
  JsonMember(req, "Description");
  r.remove("ResultMsg");
  OutBuf out(kPkcs10Room);
  uint32_t rv = log.done(mw::ZVCtrl_GenPkcs10CertRequest(
      out.chars(), JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"),
      JsonText(req, "UserPin"), JsonText(req, "CN"), JsonText(req, "O"), JsonText(req, "C"), JsonText(req, "OU"),
      JsonText(req, "S"), JsonText(req, "L"), kReserved, kReserved));
  // Pkcs10CertRequest is always in the reply: empty when the call failed, instead of whatever the
  // output buffer held.
  r.status(rv).text("Pkcs10CertRequest", rv ? std::string() : out.text());
  return finish(r, reply, rv);
}

int importX509Cert(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin"}, __func__)) return paramError(name, reply);
  // At least one certificate must be sent; the other one, EncKey and PriKey are handed on as
  // JsonText yields them.
  if (!JsonMember(req, "SignCert") && !JsonMember(req, "EncCert")) {
    ZVLOG(zvlog::E, kInvalidParameter, "%s: neither SignCert nor EncCert", __func__);
    return paramError(name, reply);
  }
  uint32_t rv = log.done(mw::ZVCtrl_ImportX509Cert(
      JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"), JsonText(req, "UserPin"),
      JsonU32(req, "Type"), JsonText(req, "EncCert"), JsonText(req, "SignCert"), JsonText(req, "EncKey"),
      JsonText(req, "PriKey")));
  return resultAndStatus(name, reply, rv);
}

// "UserPin" must be sent; the middleware uses the PIN it verified last.
int importEncKey(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "PubKey", "EncKey", "PriKey"}, __func__))
    return paramError(name, reply);
  // The key type is fixed by the service rather than read from the request.
  uint32_t rv = log.done(mw::ZVCtrl_ImportEncKey(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                   JsonText(req, "ConName"), kKeyTypeRsa1024, JsonText(req, "PubKey"),
                                                   JsonText(req, "EncKey"), JsonText(req, "PriKey")));
  return resultAndStatus(name, reply, rv);
}

int getKeyAppName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // Unlike the other handlers, a missing DeviceName gets a reply of the name alone, without the
  // parameter-error pair.
  if (FirstAbsent(req, {"DeviceName"}, __func__)) {
    Reply(name).send(reply);
    return 0;
  }
  OutBuf out(kKeyInfoRoom);
  uint32_t len = out.capacity();
  // kKeyInfoApps selects which key information is read; len starts as the capacity of the buffer.
  uint32_t rv = log.done(mw::ZVCtrl_GetKeyInfo(JsonText(req, "DeviceName"), kKeyInfoApps, out.chars(), &len));
  Reply r(name);
  // Result comes before the status pair here, and AppName is added only on success.
  r.signedCode("Result", rv).status(rv);
  if (rv == 0) r.text("AppName", out.text());
  return finish(r, reply, rv);
}

// The empty application name selects the key's first application.
int getContainerName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return paramError(name, reply);
  OutBuf out(kNameListRoom);
  uint32_t rv = log.done(mw::ZVCtrl_GetContainerName(JsonText(req, "DeviceName"), "", out.chars()));
  Reply r(name);
  r.status(rv);
  if (rv == 0) r.text("ContainerName", out.text());
  return finish(r, reply, rv);
}

int getUserId(const char* name, const cJSON* req, ReplyBuffer& reply) {
  // The common name is reported as UserId; getUserDn and getSubjectO choose other selectors, rooms
  // and members but share the same certificate read.
  return certField(__func__, name, req, reply, kItemCommonName, kCnRoom, "UserId");
}

int getUserDn(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certField(__func__, name, req, reply, kItemSubject, kSubjectRoom, "CertDN");
}

int getSubjectO(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return certField(__func__, name, req, reply, kItemOrg, kOrgRoom, "CertO");
}

int signData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "UserPin", "Data", "bHash", "bPaddingZ"}, __func__))
    return paramError(name, reply);
  // SignFlags folds the two request flags into the middleware's sign flags before the call.
  uint32_t flags = SignFlags(JsonFlag(req, "bHash"), JsonFlag(req, "bPaddingZ"));
  OutBuf sig(kBlobSignatureRoom);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_SignDatByName_Pin(JsonText(req, "DeviceName"), flags, JsonText(req, "UserPin"),
                                                        JsonText(req, "Data"), sig.chars(), &retries));
  Reply r(name);
  r.status(rv);
  if (rv == 0) r.text("Signature", sig.text());
  // RetryNum is added only for the wrong-PIN code, whereas checkUserPin and changeUserPin add it
  // on any failure.
  if (rv == kWrongPin) r.code("RetryNum", retries);
  return finish(r, reply, rv);
}

// Not offered: no reply text.
int signDataPkcs7(const char*, const cJSON*, ReplyBuffer&) {
  ZVTRACE(log, __func__);
  return 0;
}

int checkUserPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "UserPin"}, __func__)) return paramError(name, reply);
  uint32_t retries = 0;
  uint32_t rv =
      log.done(mw::ZVCtrl_VerifyPinByName(JsonText(req, "DeviceName"), JsonText(req, "UserPin"), &retries));
  Reply r(name);
  // Any failure adds RetryNum ahead of Result and the status pair.
  if (rv != 0) r.code("RetryNum", retries);
  r.signedCode("Result", rv).status(rv);
  return finish(r, reply, rv);
}

int changeUserPin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // Members that are absent or hold no text stop the handler with 0, with the reply already
  // written by textsMissing.
  if (textsMissing(__func__, name, req, reply, {"DeviceName", "OldPin", "NewPin"})) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_ChangePinByName(JsonText(req, "DeviceName"), JsonText(req, "OldPin"),
                                                      JsonText(req, "NewPin"), &retries));
  Reply r(name);
  r.status(rv).signedCode("Result", rv);
  // RetryNum comes after Result here, while checkUserPin puts it first.
  if (rv != 0) r.code("RetryNum", retries);
  return finish(r, reply, rv);
}

int getCertData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (FirstAbsent(req, {"DeviceName", "CertType"}, __func__)) {
    // A request without DeviceName or CertType still gets an empty Certificate next to the
    // parameter-error pair.
    r.paramError().text("Certificate", "");
    return finish(r, reply, 0);
  }
  OutBuf cert(kCertDataRoom);
  uint32_t len = cert.capacity();
  // CertType chooses which certificate is read; len starts as the capacity of the buffer and comes
  // back as the certificate's length.
  uint32_t rv = log.done(
      mw::ZVCtrl_GetCertDataByName(JsonText(req, "DeviceName"), JsonU32(req, "CertType"), cert.bytes(), &len));
  // The raw certificate bytes are sent Base64-encoded, and only on success.
  if (rv == 0) r.text("Certificate", Base64Text(cert.bytes(), cert.clamp(len)));
  r.status(rv);
  return finish(r, reply, rv);
}

int clearCachePin(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  return statusAndResult(name, reply, log.done(mw::ZVCtrl_ClearCachePin()));
}

int clearSecureState(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  uint32_t rv = log.done(mw::ZVCtrl_ClearSecureState());
  // Logged out means no PIN is left for later operations either.
  mw::ZVCtrl_ClearCachePin();
  // Only the status of clearing the secure state is reported; the status of the cache clear that
  // follows it is not checked.
  return statusAndResult(name, reply, rv);
}

// Importing a session key is not offered by the middleware: the command says
// so instead of reporting success.
int importSessionKey(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (FirstAbsent(req, {"DeviceName", "AppName", "UserPin", "SessionKey"}, __func__)) {
    // A missing argument answers the parameter-error pair with Result set to the invalid-parameter
    // code, and the handler returns 0.
    r.paramError().code("Result", kInvalidParameter);
    return finish(r, reply, 0);
  }
  // When all arguments are present, Result and Status both carry the not-supported code, and the
  // handler returns that code, so the caller sees a failure.
  r.code("Result", kNotSupported).text("ResultMsg", "ERROR_NOT_SUPPORTED").code("Status", kNotSupported);
  return finish(r, reply, log.done(kNotSupported));
}

int deleteContainer(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (textsMissing(__func__, name, req, reply, {"DeviceName", "AppName", "ConName", "UserPin"})) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_DeleteContainer(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                      JsonText(req, "ConName"), JsonText(req, "UserPin"), &retries));
  return statusAndResult(name, reply, rv);
}

int gePubKebyContainer(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "bSign"}, __func__)) return paramError(name, reply);
  OutBuf out(kShortKeyRoom);
  uint32_t rv = log.done(mw::ZVCtrl_getPubKeyFromContainer(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                             JsonText(req, "ConName"), JsonFlag(req, "bSign") ? kSignCert : kEncryptionCert,
                                                             out.chars()));
  Reply r(name);
  r.status(rv);
  if (rv == 0) r.text("PubKey", out.text());
  return finish(r, reply, rv);
}

int signDatabyContainer(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  // The text members are checked first; bHash and bPaddingZ only need to be present, and a missing
  // one gets the parameter-error pair.
  if (textsMissing(__func__, name, req, reply, {"DeviceName", "AppName", "ConName", "UserPin", "Data"})) return 0;
  if (FirstAbsent(req, {"bHash", "bPaddingZ"}, __func__)) return paramError(name, reply);
  uint32_t flags = SignFlags(JsonFlag(req, "bHash"), JsonFlag(req, "bPaddingZ"));
  const char* data = JsonText(req, "Data");
  OutBuf sig(kBlobSignatureRoom);
  uint32_t word = 0;
  // Data is signed as the bytes of its text, with the length that TextLength gives.
  uint32_t rv = log.done(mw::ZVCtrl_SignDataPinByContainer(
      JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"), JsonText(req, "UserPin"), flags,
      reinterpret_cast<const unsigned char*>(data), TextLength(data), sig.chars(), &word));
  Reply r(name);
  r.status(rv);
  if (rv == 0) r.text("Signature", sig.text());
  return finish(r, reply, rv);
}

// The SM2 public key of the signing certificate: X and Y without the leading
// 0x04 of the bit string.
int getUserPubKey(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf cert(kCertRoom), key(kCertKeyRoom);
  uint32_t len = cert.capacity(), keyLen = key.capacity();
  // The signing certificate is read without a device name; len and keyLen start as the capacities
  // of their buffers.
  uint32_t rv = log.done(mw::ZVCtrl_GetCertData(kSignCert, cert.bytes(), &len));
  if (rv == 0) rv = log.done(mw::ZVCtrl_GetCertInfoFromCert(cert.bytes(), cert.clamp(len), kItemPublicKey, key.chars(), &keyLen));
  Reply r(name);
  r.status(rv);
  if (rv == 0) {
    // The key field starts with the 0x04 of an uncompressed point, so one byte is dropped: 65
    // bytes give 64 (X and Y, 32 each) to encode. A length of 0 gives an empty text, because
    // keyLen - 1 would otherwise wrap to 4294967295.
    keyLen = key.clamp(keyLen);
    r.text("PubKey", keyLen > 0 ? Base64Text(key.bytes() + 1, keyLen - 1) : std::string());
  }
  return finish(r, reply, rv);
}

}  // namespace sockvane::cmd
