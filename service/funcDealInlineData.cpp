// Plain-named commands: signing, key pairs, SM2 encryption, random bytes,
// files on the key, applications and containers.
#define ZVLOG_VARIANT Service
#include <cstdio>
#include <memory>
#include <new>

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
  // Device, application and opening errors give "2"; PIN errors give "3"; container errors give
  // "4"; any other code gives "F".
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

// Result of the file commands that take a PIN: the retry count and "Ret".
int fileReply(const char* name, uint32_t retries, uint32_t rv, ReplyBuffer& reply) {
  // ReteyNum carries the retry count the middleware filled in, and Ret is true only for rv 0.
  return Reply(name).code("ReteyNum", retries).boolean("Ret", rv == 0).send(reply);
}

// SM2 operations of the first key that answer base64 or bytes as text in
// "ObjData" or "SignData".
using EccCall = uint32_t (*)(const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen,
                             uint32_t* retries);

// missingMember names the member of the invalid-parameter reply and member that of the normal
// reply. room sizes the output buffer.
int eccCommand(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply, const char* missingMember,
               const char* member, size_t room, EccCall call) {
  HandlerLog log(handler);
  if (FirstAbsent(req, {"UserPin", "Data"}, handler)) return Reply(name).text(missingMember, kInvalid).send(reply);
  const char* data = JsonText(req, "Data");
  OutBuf out(room);
  // len starts at the capacity for the middleware to overwrite. x receives a retry count that no
  // reply carries.
  uint32_t len = out.capacity(), x = 0;
  // Data's length is taken as its text length, so bytes after an embedded NUL are never sent.
  uint32_t rv = log.result(call(JsonText(req, "UserPin"), data, TextLength(data), out.chars(), &len, &x));
  // Any nonzero rv answers "0"; otherwise the output buffer is read as text.
  return Reply(name).text(member, rv ? std::string("0") : out.text()).send(reply);
}

int pubByConName(const char* handler, const char* name, const cJSON* req, ReplyBuffer& reply, const char* member) {
  // A container's public key is exported through ExportReply, which answers "0" for a nonzero rv
  // or for lines that do not fit kLinesRoom.
  HandlerLog log(handler);
  if (FirstAbsent(req, {"ConName", "PubType"}, handler)) return Reply(name).text(member, kInvalid).send(reply);
  OutBuf key(kCertRoom);
  uint32_t len = key.capacity();
  uint32_t rv =
      log.result(mw::ZVCtrl_GetPubDataByConName(JsonText(req, "ConName"), JsonU32(req, "PubType"), key.bytes(), &len));
  return ExportReply(name, member, rv, key, len, kLinesRoom, reply);
}

}  // namespace

namespace cmd {

int CmdSignDataByName_Pin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  // Missing members give marker "1" with a message. Markers 1 to 4 and F thus tell the caller at
  // which stage the signing failed.
  if (FirstAbsent(req, {"DeviceName", "Type", "UserPin", "Data"}, __func__))
    return Reply(name).text("SignData", "1").text("ErrorMsg", "At Least One Parameter is NULL").send(reply);
  OutBuf sig(kBlobSignatureRoom);
  // retries is filled in by the middleware but not sent back.
  uint32_t retries = 0;
  uint32_t rv = log.result(mw::ZVCtrl_SignDatByName_Pin(JsonText(req, "DeviceName"), JsonU32(req, "Type"),
                                                        JsonText(req, "UserPin"), JsonText(req, "Data"), sig.chars(),
                                                        &retries));
  // A success sends only SignData; a failure adds ErrorMsg, with both texts chosen by signFailure.
  if (rv == 0) return Reply(name).text("SignData", sig.text()).send(reply);
  const char *mark, *msg;
  signFailure(rv, &mark, &msg);
  return Reply(name).text("SignData", mark).text("ErrorMsg", msg).send(reply);
}

int CmdSignData_Pin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"Type", "UserPin", "Data"}, __func__)) return Reply(name).text("SignData", kInvalid).send(reply);
  OutBuf sig(kBlobSignatureRoom);
  uint32_t rv = log.result(
      mw::ZVCtrl_SignData_Pin(JsonU32(req, "Type"), JsonText(req, "UserPin"), JsonText(req, "Data"), sig.chars()));
  // Here any failure is simply "0", without the marker scheme of SignDataByName_Pin.
  return Reply(name).text("SignData", rv ? std::string("0") : sig.text()).send(reply);
}

int CmdSignData_WR(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  // Each failure sends State with a step code, plus "0" in both CN and SignData.
  auto failed = [&](const char* state) {
    return Reply(name).text("State", state).text("CN", "0").text("SignData", "0").send(reply);
  };
  // The State codes are kInvalid for missing members, "0" when no device is listed, "2" for an
  // unread signing certificate, "3" for a failed CN, "4" for a failed signature and "1" for
  // success.
  if (FirstAbsent(req, {"Type", "UserPin", "Data"}, __func__)) return failed(kInvalid);
  OutBuf devices(kNameListRoom);
  // Only whether any device text comes back matters; the enumeration's own result is not checked.
  mw::ZVCtrl_EnumDevice(devices.chars());
  if (devices.text().empty()) return failed("0");
  OutBuf cert(kInlineCertRoom);
  uint32_t len = cert.capacity();
  if (log.result(mw::ZVCtrl_GetCertData(kSignCert, cert.bytes(), &len)) != 0) return failed("2");
  OutBuf cn(kCnRoom);
  // The CN comes from the certificate just read, so a successful reply pairs that certificate's CN
  // with the signature.
  if (log.result(mw::ZVCtrl_GetCNFromCert(cert.bytes(), cert.clamp(len), cn.chars())) != 0) return failed("3");
  OutBuf sig(kBlobSignatureRoom);
  if (log.result(mw::ZVCtrl_SignData_Pin(JsonU32(req, "Type"), JsonText(req, "UserPin"), JsonText(req, "Data"),
                                         sig.chars())) != 0)
    return failed("4");
  return Reply(name).text("State", "1").text("CN", cn.text()).text("SignData", sig.text()).send(reply);
}

int CmdECCSignData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  // The lambda adapts the middleware's unsigned-char data pointer to EccCall. Missing members
  // answer in ECCSignData, and a result answers in SignData.
  return eccCommand(__func__, name, req, reply, "ECCSignData", "SignData", kShortSignatureRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      return mw::ZVCtrl_ECCSignData(pin, reinterpret_cast<const unsigned char*>(data), len, out,
                                                    outLen, x);
                    });
}

int CmdECCEncrypt(const char* name, const cJSON* req, ReplyBuffer& reply) {
  // The input is passed as bytes and the ciphertext comes back as text in ObjData, within
  // kCipherTextRoom.
  return eccCommand(__func__, name, req, reply, "ECCEncrypt", "ObjData", kCipherTextRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      return mw::ZVCtrl_ECCEncrypt(pin, reinterpret_cast<const unsigned char*>(data), len, out,
                                                   outLen, x);
                    });
}

int CmdECCDncrypt(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return eccCommand(__func__, name, req, reply, "ECCDncrypt", "ObjData", kPlainRoom,
                    [](const char* pin, const char* data, uint32_t len, char* out, uint32_t* outLen, uint32_t* x) {
                      // Decryption goes the other way: the input is passed as text and the output
                      // buffer as bytes, which ObjData then sends as text.
                      return mw::ZVCtrl_ECCDncrypt(pin, data, len, reinterpret_cast<unsigned char*>(out), outLen, x);
                    });
}

int CmdVerifySignData(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"Type", "Data", "SignData"}, __func__))
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  uint32_t r = mw::ZVCtrl_VerifySignData(JsonU32(req, "Type"), JsonText(req, "Data"), JsonText(req, "SignData"));
  return Reply(name).boolean("Ret", r != 0).send(reply);
}

int CmdGenSigKeyPairAndExportPubKey(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "Type"}, __func__))
    return Reply(name).text("PublicKey", kInvalid).send(reply);
  OutBuf pub(kPublicKeyRoom);
  // The result is only logged, and the key buffer is sent either way.
  log.result(mw::ZVCtrl_GenSigKeyPairAndExportPubKey(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                     JsonText(req, "ConName"), JsonU32(req, "Type"),
                                                     JsonText(req, "UserPin"), pub.chars()));
  return Reply(name).text("PublicKey", pub.text()).send(reply);
}

int CmdZV_GenECCKeyPair(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"UserPin"}, __func__)) return Reply(name).text("PublicKey", kInvalid).send(reply);
  OutBuf pub(kPublicKeyRoom);
  log.result(mw::ZVCtrl_GenSM2SigKeyPair(JsonText(req, "UserPin"), pub.chars()));
  return Reply(name).text("PublicKey", pub.text()).send(reply);
}

// Either the signing certificate or the encryption certificate with its
// wrapped key and private key; what is not sent goes to the middleware as none.
int CmdImportX509Cert(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  bool certs = JsonMember(req, "SignCert") ||
               (JsonMember(req, "EncCert") && JsonMember(req, "EncKey") && JsonMember(req, "PriKey"));
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin", "Type"}, __func__) || !certs) {
    if (!certs) ZVLOG(zvlog::E, kInvalidParameter, "%s: neither SignCert nor EncCert, EncKey and PriKey", __func__);
    // Either failure answers Ret with kInvalidParameter, and the middleware is not called.
    return Reply(name).code("Ret", kInvalidParameter).send(reply);
  }
  uint32_t rv = log.result(mw::ZVCtrl_ImportX509Cert(
      JsonText(req, "DeviceName"), JsonText(req, "AppName"), JsonText(req, "ConName"), JsonText(req, "UserPin"),
      JsonU32(req, "Type"), JsonText(req, "EncCert"), JsonText(req, "SignCert"), JsonText(req, "EncKey"),
      JsonText(req, "PriKey")));
  // The middleware result is sent through signedCode.
  return Reply(name).signedCode("Ret", rv).send(reply);
}

int CmdGetSignPubByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return pubByConName(__func__, name, req, reply, "SignPubData");
}

int CmdGetEncPubByConName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return pubByConName(__func__, name, req, reply, "EncPubData");
}

// "RandomLen" must be sent; the count of bytes is fixed: 12 as hex, 8 as
// base64 lines.
constexpr uint32_t kRandomTextBytes = 12;
constexpr uint32_t kRandomChallengeBytes = 8;

int CmdGetGenRandom(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"RandomLen"}, __func__)) return Reply(name).text("RandomData", kInvalid).send(reply);
  OutBuf out(kRandomRoom);
  // The draw is a fixed 12 bytes, so HexEncode gives 24 hex characters whatever RandomLen says.
  uint32_t rv = log.result(mw::ZVCtrl_GenRandom(out.bytes(), kRandomTextBytes));
  return Reply(name).text("RandomData", rv ? std::string("0") : HexEncode(out.bytes(), kRandomTextBytes)).send(reply);
}

int CmdQCOMGenRandom(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"RandomLen"}, __func__))
    return Reply(name).text("Random", kInvalid).number("RandomLen", 0).send(reply);
  OutBuf out(kRandomRoom);
  std::string lines;
  uint32_t rv = log.result(mw::ZVCtrl_GenRandom(out.bytes(), kRandomChallengeBytes));
  // A failed draw and lines that do not fit kRandomLinesRoom both answer "0" with RandomLen 0.
  if (rv != 0 || !Base64LinesText(out.bytes(), kRandomChallengeBytes, kRandomLinesRoom, lines))
    return Reply(name).text("Random", "0").number("RandomLen", 0).send(reply);
  // RandomLen reports the length of the base64 text, not the 8 bytes drawn.
  return Reply(name).text("Random", lines).number("RandomLen", static_cast<double>(lines.size())).send(reply);
}

int CmdCreateFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  // A missing member returns 0 with no reply, as in every file command that takes a file name.
  if (FirstAbsent(req, {"UserPin", "Filename", "DataLen"}, __func__)) return 0;
  uint32_t retries = 0;
  // The first middleware argument is nullptr in each file command here.
  uint32_t rv = log.result(mw::ZVCtrl_CreateFile(nullptr, JsonText(req, "UserPin"), JsonText(req, "Filename"),
                                                 JsonU32(req, "DataLen"), &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdEnumFiles(const char* name, const cJSON*, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  OutBuf out(kFileListRoom);
  uint32_t rv = log.result(mw::ZVCtrl_EnumFiles(nullptr, out.chars()));
  char err[64];
  // For example, rv 0x20 gives "EnumFiles Err: nRet = 0x00000020". On success the list text is
  // sent instead.
  std::snprintf(err, sizeof err, "EnumFiles Err: nRet = 0x%08x", rv);
  return Reply(name).text("FileList", rv ? std::string(err) : out.text()).send(reply);
}

int CmdDeleteFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeletePin", "DeleteFilename"}, __func__)) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.result(
      mw::ZVCtrl_DeleteFile(nullptr, JsonText(req, "DeletePin"), JsonText(req, "DeleteFilename"), &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdWriteFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  // The data member is spelled "Writedate" and must be sent with that name.
  if (FirstAbsent(req, {"UserPin", "WriteFilename", "Writedate"}, __func__)) return 0;
  const char* data = JsonText(req, "Writedate");
  uint32_t retries = 0;
  uint32_t rv = log.result(mw::ZVCtrl_WriteFile(nullptr, JsonText(req, "UserPin"), JsonText(req, "WriteFilename"),
                                                reinterpret_cast<const unsigned char*>(data), TextLength(data),
                                                &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdGetFileInfo(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"FileName_get"}, __func__)) return 0;
  FILEATTRIBUTE attr{};
  uint32_t rv = log.result(mw::ZVCtrl_GetFileInfo(nullptr, JsonText(req, "FileName_get"), &attr));
  // On failure FileSize carries the error code itself, and Ret tells a size apart from a code.
  return Reply(name).code("FileSize", rv ? rv : attr.FileSize).boolean("Ret", rv == 0).send(reply);
}

// The file is read in a buffer of the size the key reports, which must be
// read first; its bytes go out as text up to the first NUL. A file larger than
// a reply can carry is not read.
int CmdReadFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"FileName_read"}, __func__)) return 0;
  const char* file = JsonText(req, "FileName_read");
  auto failed = [&](uint32_t rv) { return Reply(name).code("FileSize", rv).boolean("Ret", false).send(reply); };
  FILEATTRIBUTE attr{};
  uint32_t rv = log.result(mw::ZVCtrl_GetFileInfo(nullptr, file, &attr));
  if (rv != 0) return failed(rv);
  // The size is checked against the reply's capacity before anything is allocated. A size equal to
  // the capacity also fails.
  if (attr.FileSize >= reply.capacity) {
    ZVLOG(zvlog::E, kBufferTooSmall, "file of %u bytes cannot go into a reply", attr.FileSize);
    // log.result returns its argument, so the kBufferTooSmall that is logged is also the FileSize
    // sent.
    return failed(log.result(kBufferTooSmall));
  }
  // The buffer is one byte longer than the file and zero-filled, so the terminator always fits.
  // With nothrow, a failed allocation becomes kNoMemory instead of an exception.
  char* raw = new (std::nothrow) char[static_cast<size_t>(attr.FileSize) + 1]();
  if (!raw) return failed(log.result(kNoMemory));
  // The unique_ptr frees the buffer on every return below.
  std::unique_ptr<char[]> buf(raw);
  uint32_t len = attr.FileSize;
  rv = log.result(mw::ZVCtrl_ReadFile(nullptr, file, reinterpret_cast<unsigned char*>(raw), &len));
  if (rv != 0) return failed(rv);
  // A longer reported length is cut to the file size, which keeps raw[len] inside the buffer.
  if (len > attr.FileSize) len = attr.FileSize;
  raw[len] = '\0';
  // OutDate stops at the first NUL, while Datasize is the byte count read. For example, a 10-byte
  // file with a NUL at byte 4 sends 4 characters and Datasize 10.
  return Reply(name).text("OutDate", raw).code("Datasize", len).send(reply);
}

int CmdEnumApplication(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "AppName", mw::ZVCtrl_EnumApplication, kNameListRoom, reply);
}

int CmdCreateApplication(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  // A missing member returns 0 with no reply text.
  if (FirstAbsent(req, {"AppName", "AdminPin", "UserPin"}, __func__)) return 0;
  const char* app = JsonText(req, "AppName");
  log.result(mw::ZVCtrl_CreateApplication(app, JsonText(req, "AdminPin"), JsonText(req, "UserPin")));
  // The name is echoed whatever the middleware returned.
  return Reply(name).text("AppName", app).send(reply);
}

int CmdDeleteApplication(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DelAppName", "UserPin"}, __func__)) return 0;
  const char* app = JsonText(req, "DelAppName");
  uint32_t retries = 0;
  // The retry count is filled in but not sent.
  log.result(mw::ZVCtrl_DeleteApplication(app, JsonText(req, "UserPin"), &retries));
  return Reply(name).text("AppName", app).send(reply);
}

int CmdCreateCon(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"ConName", "UserPin"}, __func__)) return 0;
  uint32_t rv = log.result(mw::ZVCtrl_CreateCon(JsonText(req, "UserPin"), JsonText(req, "ConName")));
  // Ret is true only for a zero result.
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdDelCon(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "AppName", "ConName", "UserPin"}, __func__)) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.result(mw::ZVCtrl_DeleteContainer(JsonText(req, "DeviceName"), JsonText(req, "AppName"),
                                                      JsonText(req, "ConName"), JsonText(req, "UserPin"), &retries));
  return Reply(name).boolean("Ret", rv == 0).send(reply);
}

int CmdGetContainerName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  HandlerLog log(__func__);
  if (FirstAbsent(req, {"DeviceName", "AppName"}, __func__))
    return Reply(name).text("ContainerName", kInvalid).send(reply);
  OutBuf out(kNameListRoom);
  log.result(mw::ZVCtrl_GetContainerName(JsonText(req, "DeviceName"), JsonText(req, "AppName"), out.chars()));
  // The double-NUL list is joined, as in NameListReply.
  return Reply(name).text("ContainerName", JoinMultiString(out.chars(), out.size())).send(reply);
}

int CmdGetContainerNameList(const char* name, const cJSON*, ReplyBuffer& reply) {
  return NameListReply(__func__, name, "ContainerName", mw::ZVCtrl_GetContainerNameList, kNameListRoom, reply);
}

}  // namespace cmd

}  // namespace sockvane
