// Local-file, file-encryption and web-transfer commands: read a local file as
// text, let the user choose one, encrypt and decrypt local files under the
// key's PIN, and move a file to or from a web server. They act only for the
// pages of "local_file_origins" and never on the places the system keeps for
// itself (localfiles.h). Paths and URLs cross to the middleware in its code
// page, whole: one that the code page cannot hold is refused.
#define ZVLOG_VARIANT Service
#include <string>

#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "handler.h"
#include "localfiles.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

namespace {

constexpr uint32_t kDefaultFormat = 1;  // base64
constexpr size_t kChosenPathRoom = 268;

static_assert(kChosenPathRoom >= ZVCTRL_LOCAL_PATH_SIZE, "room for a chosen path");

// Encryption (true) or decryption of a local file, after the key's PIN.
int cipherCommand(const char* name, const cJSON* req, ReplyBuffer& reply, const char* handler, bool encrypt) {
  ZVTRACE(log, handler);
  Reply r(name);
  if (!ArgumentsPass(r, req, handler, {"DeviceName", "SessionKey", "UserPin", "PlainFile", "CipherFile"}, {"AlgID"}))
    return Finish(r, reply, 0);
  const char* plain = JsonText(req, "PlainFile");
  const char* cipher = JsonText(req, "CipherFile");
  if (LocalFilesRefused(r, handler, {plain, cipher})) return Finish(r, reply, 0);
  std::string plainPath, cipherPath;
  if (!NamesToAnsi(r, handler, {{plain, &plainPath}, {cipher, &cipherPath}})) return Finish(r, reply, 0);
  const char* device = JsonText(req, "DeviceName");
  uint32_t retries = 0;
  // A wrong PIN ends the command before either file is touched.
  uint32_t rv = log.done(mw::ZVCtrl_VerifyPinByName(device, JsonText(req, "UserPin"), &retries));
  if (rv == 0) {
    uint32_t alg = JsonU32(req, "AlgID");
    const char* key = JsonText(req, "SessionKey");
    rv = encrypt ? log.done(mw::ZVCtrl_EncFile(device, alg, key, plainPath.c_str(), cipherPath.c_str()))
                 : log.done(mw::ZVCtrl_DecFile(device, alg, key, cipherPath.c_str(), plainPath.c_str()));
  }
  return FinishWithResult(r, reply, rv);
}

}  // namespace

namespace cmd {

// The content comes whole or not at all: a file whose text could not go into
// a reply is refused.
int readLocalFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"FileName"})) return Finish(r, reply, 0);
  const char* file = JsonText(req, "FileName");
  if (LocalFilesRefused(r, __func__, {file})) return Finish(r, reply, 0);
  uint32_t format = JsonMember(req, "Format") ? JsonU32(req, "Format") : kDefaultFormat;
  std::string path;
  if (!NamesToAnsi(r, __func__, {{file, &path}})) return Finish(r, reply, 0);
  uint32_t len = 0;
  uint32_t rv = log.done(mw::ZVCtrl_ReadLocalFile(path.c_str(), format, nullptr, &len));
  std::unique_ptr<OutBuf> content;
  if (rv == 0 && len >= reply.capacity) {
    ZVLOG(zvlog::E, kBufferTooSmall, "%s: %u bytes of text cannot go into a reply", __func__, len);
    rv = log.done(kBufferTooSmall);
  }
  if (rv == 0) {
    content = OutBuf::tryMake(len);
    rv = content ? log.done(mw::ZVCtrl_ReadLocalFile(path.c_str(), format, content->chars(), &len)) : kNoMemory;
  }
  if (rv == 0) r.text("FileContent", content->text());
  r.signedCode("Result", rv).status(rv);
  if (r.send(reply) == 0) return static_cast<int>(rv);
  // Escaped or converted, the text outgrew the reply.
  Reply tooLarge(name);
  return FinishWithResult(tooLarge, reply, log.done(kBufferTooSmall));
}

int getLocalFile(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!LocalFilesAllowed(__func__)) return FinishWithResult(r, reply, kInvalidParameter);
  OutBuf path(kChosenPathRoom);
  uint32_t rv = log.done(mw::ZVCtrl_GetLocalFilePath(path.chars()));
  if (rv == 0) r.text("FilePath", AnsiToUtf8(path.text()));
  return FinishWithResult(r, reply, rv);
}

int encryptLocalFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return cipherCommand(name, req, reply, __func__, true);
}

int decryptLocalFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return cipherCommand(name, req, reply, __func__, false);
}

int webPutFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"LocalFile", "RemoteUrl", "RemoteFile"})) return Finish(r, reply, 0);
  const char* local = JsonText(req, "LocalFile");
  if (LocalFilesRefused(r, __func__, {local})) return Finish(r, reply, 0);
  std::string path, url, remote;
  if (!NamesToAnsi(r, __func__, {{local, &path}, {JsonText(req, "RemoteUrl"), &url}, {JsonText(req, "RemoteFile"), &remote}}))
    return Finish(r, reply, 0);
  uint32_t rv = log.done(mw::ZVCtrl_WebPutFile(path.c_str(), url.c_str(), remote.c_str()));
  return FinishWithResult(r, reply, rv);
}

int webGetFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"LocalFile", "RemoteUrl"})) return Finish(r, reply, 0);
  const char* local = JsonText(req, "LocalFile");
  if (LocalFilesRefused(r, __func__, {local})) return Finish(r, reply, 0);
  std::string path, url;
  if (!NamesToAnsi(r, __func__, {{local, &path}, {JsonText(req, "RemoteUrl"), &url}})) return Finish(r, reply, 0);
  uint32_t rv = log.done(mw::ZVCtrl_WebGetFile(path.c_str(), url.c_str(), kReserved));
  return FinishWithResult(r, reply, rv);
}

}  // namespace cmd

}  // namespace sockvane
