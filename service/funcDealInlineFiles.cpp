// Plain-named commands on files of the key.
#define ZVLOG_VARIANT Service
#include <cstdio>
#include <string>
#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "funcDealInline.h"
#include "handler.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

using namespace inl;

namespace {

// Result of the file commands that take a PIN: the retry count and "Ret".
int fileReply(const char* name, uint32_t retries, uint32_t rv, ReplyBuffer& reply) {
  return Reply(name).code("ReteyNum", retries).boolean("Ret", rv == 0).send(reply);
}

}  // namespace

namespace cmd {

int CmdCreateFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"UserPin", "Filename", "DataLen"}, __func__)) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_CreateFile(nullptr, JsonText(req, "UserPin"), JsonText(req, "Filename"),
                                                 JsonU32(req, "DataLen"), &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdEnumFiles(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  OutBuf out(kFileListRoom);
  uint32_t rv = log.done(mw::ZVCtrl_EnumFiles(nullptr, out.chars()));
  char err[64];
  std::snprintf(err, sizeof err, "EnumFiles Err: nRet = 0x%08x", rv);
  return Reply(name).text("FileList", rv ? std::string(err) : out.text()).send(reply);
}

int CmdDeleteFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"DeletePin", "DeleteFilename"}, __func__)) return 0;
  uint32_t retries = 0;
  uint32_t rv = log.done(
      mw::ZVCtrl_DeleteFile(nullptr, JsonText(req, "DeletePin"), JsonText(req, "DeleteFilename"), &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdWriteFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"UserPin", "WriteFilename", "Writedate"}, __func__)) return 0;
  const char* data = JsonText(req, "Writedate");
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_WriteFile(nullptr, JsonText(req, "UserPin"), JsonText(req, "WriteFilename"),
                                                reinterpret_cast<const unsigned char*>(data), TextLength(data),
                                                &retries));
  return fileReply(name, retries, rv, reply);
}

int CmdGetFileInfo(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"FileName_get"}, __func__)) return 0;
  FILEATTRIBUTE attr{};
  uint32_t rv = log.done(mw::ZVCtrl_GetFileInfo(nullptr, JsonText(req, "FileName_get"), &attr));
  return Reply(name).code("FileSize", rv ? rv : attr.FileSize).boolean("Ret", rv == 0).send(reply);
}

// The file is read in a buffer of the size the key reports, which must be
// read first; its bytes go out as text up to the first NUL. A file larger than
// a reply can carry is not read.
int CmdReadFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  if (FirstAbsent(req, {"FileName_read"}, __func__)) return 0;
  std::string data;
  bool infoFailed = false;
  uint32_t rv = log.done(ReadKeyFile(nullptr, JsonText(req, "FileName_read"), reply.capacity, false, data, &infoFailed));
  if (rv != 0) return Reply(name).code("FileSize", rv).boolean("Ret", false).send(reply);
  return Reply(name).text("OutDate", data.c_str()).code("Datasize", static_cast<uint32_t>(data.size())).send(reply);
}

}  // namespace cmd

}  // namespace sockvane
