// Commands on what the key keeps in files: plain data files, electronic seals
// and the challenge pool (random challenges written in advance, taken one at
// a time and signed on the key). The file and seal commands answer
// "ResultMsg" "ERROR_INVALID_PARAMETER" alone until every argument passed its
// test; the pool commands answer a missing argument as their tables say.
// Texts the middleware returns go into the reply as they come.
#define ZVLOG_VARIANT Service
#include <cstdio>
#include <memory>

#include "Fun_Init/Fun_Init.h"
#include "commands.h"
#include "handler.h"
#include "zvlog.h"

namespace sockvane {

namespace {

constexpr size_t kChallengeRoom = 32;     // one unit of the pool, up to 16 characters
constexpr size_t kSealRoom = 102400;      // the description line of one seal
constexpr size_t kSealListRoom = 256;
constexpr uint32_t kSignChallengeWithZ = 0x20001;
constexpr uint32_t kSignChallengePlain = 0x20002;

// The build stops if one pool unit no longer fits the challenge buffer that ReadTKFile fills in
// signTkRandom.
static_assert(kChallengeRoom >= ZVCTRL_TK_UNIT_SIZE, "room for a unit of the pool");

// The status pair, then "Result" true or false.
int statusAndTruth(Reply& r, ReplyBuffer& reply, uint32_t rv) {
  // Result is true only for status 0, so a page can test it without knowing the middleware's
  // codes.
  r.status(rv).boolean("Result", rv == 0);
  return Finish(r, reply, rv);
}

// A failure of the first of two calls, told in "Status" (signed) and a text of
// its own instead of the status pair.
int firstCallFailed(Reply& r, ReplyBuffer& reply, uint32_t rv, const char* msg) {
  // Used when the lookup or read made before the main call fails: the status goes out as a signed
  // number, and the caller's text takes the place of the status pair's message.
  r.signedCode("Status", rv).text("ResultMsg", msg);
  return Finish(r, reply, rv);
}

}  // namespace

namespace cmd {

// ---- Challenge pool -------------------------------------------------------

int writeTKKeyFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  const char* pool = JsonText(req, "Random");
  // Random must be present and yield text; a present member that JsonText gives no text for is
  // refused as well.
  if (FirstAbsent(req, {"DeviceName", "UserPin", "Random"}, __func__) || !pool) {
    r.paramError();
    return Finish(r, reply, 0);
  }
  uint32_t retries = 0;
  // The whole pool text is written in one call, with its length taken by TextLength.
  uint32_t rv = log.done(mw::ZVCtrl_WriteTKFile(JsonText(req, "DeviceName"), JsonText(req, "UserPin"), pool,
                                                  TextLength(pool), &retries));
  return FinishWithResult(r, reply, rv);
}

int deleteTKKeyFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  // A missing argument gets a reply holding only what Reply(name) put in it, with no
  // parameter-error pair, and 0 is returned.
  if (FirstAbsent(req, {"DeviceName", "UserPin"}, __func__)) return Finish(r, reply, 0);
  uint32_t retries = 0;
  uint32_t rv =
      log.done(mw::ZVCtrl_DeleteTKFile(JsonText(req, "DeviceName"), JsonText(req, "UserPin"), &retries));
  return FinishWithResult(r, reply, rv);
}

int getTkRemainNum(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (FirstAbsent(req, {"DeviceName"}, __func__)) return Finish(r, reply, 0);
  uint32_t count = 0;
  uint32_t rv = log.done(mw::ZVCtrl_GetTKRemainNum(JsonText(req, "DeviceName"), &count));
  r.signedCode("Result", rv).status(rv);
  // On success the count is sent together with an empty Random.
  if (rv == 0) r.code("RemainNum", count).text("Random", "");
  return Finish(r, reply, rv);
}

// Takes the next challenge of the pool and has the key sign it, hashed with SM3
// (with the Z value of the default user ID when "bPaddingZ" is set).
int signTkRandom(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  bool notText = false;
  // DeviceName and UserPin must hold text and bPaddingZ must be present; a failure of either test
  // answers with the bare reply.
  if (FirstWithoutText(req, {"DeviceName", "UserPin"}, __func__, &notText) ||
      FirstAbsent(req, {"bPaddingZ"}, __func__))
    return Finish(r, reply, 0);
  const char* device = JsonText(req, "DeviceName");
  const char* pin = JsonText(req, "UserPin");
  OutBuf challenge(kChallengeRoom);
  uint32_t index = 0, retries = 0;
  // index receives the position of the challenge taken; the same PIN then authorises the signing
  // below.
  uint32_t rv = log.done(mw::ZVCtrl_ReadTKFile(device, pin, challenge.chars(), &index, &retries));
  if (rv != 0) {
    char msg[64];
    // The code is put into the text in decimal, through a signed cast.
    std::snprintf(msg, sizeof msg, "get TK Random Failed, error code =%d", static_cast<int>(rv));
    return firstCallFailed(r, reply, rv, msg);
  }
  uint32_t flags = JsonFlag(req, "bPaddingZ") ? kSignChallengeWithZ : kSignChallengePlain;
  OutBuf signature(kShortSignatureRoom);
  uint32_t retries2 = 0;
  // The signing has a retry count of its own; from here on only its status decides the reply.
  rv = log.done(mw::ZVCtrl_SignDatByName_Pin(device, flags, pin, challenge.chars(), signature.chars(), &retries2));
  r.status(rv);
  // Signature, Index and the challenge text are sent only on success; when the signing fails, the
  // challenge already taken is not reported.
  if (rv == 0) r.text("Signature", signature.text()).code("Index", index).text("Random", challenge.text());
  return Finish(r, reply, rv);
}

// ---- Data files -----------------------------------------------------------

int enumFiles(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  // ArgumentsPass writes the failure text into r itself, so the handler just finishes with 0.
  if (!ArgumentsPass(r, req, __func__, {"DeviceName"})) return Finish(r, reply, 0);
  OutBuf list(kFileListRoom);
  uint32_t rv = log.done(mw::ZVCtrl_EnumFiles(JsonText(req, "DeviceName"), list.chars()));
  r.status(rv);
  if (rv == 0) r.text("FileList", list.text());
  // Result is added after FileList and is true only for status 0.
  r.boolean("Result", rv == 0);
  return Finish(r, reply, rv);
}

int getFileInfo(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "FileName"})) return Finish(r, reply, 0);
  FILEATTRIBUTE attr{};
  uint32_t rv = log.done(mw::ZVCtrl_GetFileInfo(JsonText(req, "DeviceName"), JsonText(req, "FileName"), &attr));
  r.status(rv);
  // The size and both rights values are sent only on success.
  if (rv == 0) r.code("FileSize", attr.FileSize).code("ReadRigtht", attr.ReadRights).code("WriteRigtht", attr.WriteRights);
  r.boolean("Result", rv == 0);
  return Finish(r, reply, rv);
}

int createFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  // FileSize goes in a list of its own, apart from the three text members.
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "FileName", "UserPin"}, {"FileSize"})) return Finish(r, reply, 0);
  uint32_t size = JsonU32(req, "FileSize");
  // A size of 0 is refused with the same invalid-parameter text, before the middleware is called.
  if (size == 0) {
    r.text("ResultMsg", "ERROR_INVALID_PARAMETER");
    return Finish(r, reply, 0);
  }
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_CreateFile(JsonText(req, "DeviceName"), JsonText(req, "UserPin"),
                                                 JsonText(req, "FileName"), size, &retries));
  return statusAndTruth(r, reply, rv);
}

int deleteFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "FileName", "UserPin"})) return Finish(r, reply, 0);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_DeleteFile(JsonText(req, "DeviceName"), JsonText(req, "UserPin"),
                                                 JsonText(req, "FileName"), &retries));
  return statusAndTruth(r, reply, rv);
}

// The file's size comes first; a file larger than a reply can carry is not read.
int readFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "FileName"})) return Finish(r, reply, 0);
  const char* device = JsonText(req, "DeviceName");
  const char* file = JsonText(req, "FileName");
  std::string data;
  bool infoFailed = false;
  // The capacity of the reply buffer bounds the size of file that may be read; infoFailed marks a
  // failure of the size lookup rather than of the read.
  uint32_t rv = log.done(ReadKeyFile(device, file, reply.capacity, true, data, &infoFailed));
  if (infoFailed) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "GetFileInfo Failed, error code: 0x%08x", rv);
    // The code of the size lookup is reported in hex through firstCallFailed, in place of the
    // status pair.
    return firstCallFailed(r, reply, rv, msg);
  }
  r.status(rv);
  if (rv == 0) r.text("Data", data);
  return Finish(r, reply, rv);
}

int writeFile(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "FileName", "UserPin", "Data"})) return Finish(r, reply, 0);
  const char* data = JsonText(req, "Data");
  uint32_t retries = 0;
  // Data is written as the bytes of its text, with the length from TextLength.
  uint32_t rv = log.done(mw::ZVCtrl_WriteFile(JsonText(req, "DeviceName"), JsonText(req, "UserPin"),
                                                JsonText(req, "FileName"), reinterpret_cast<const unsigned char*>(data),
                                                TextLength(data), &retries));
  return statusAndTruth(r, reply, rv);
}

// ---- Seals ----------------------------------------------------------------

int writeSeal(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  // Version goes in a second list and is read as a signed number.
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "SealName", "UserPin", "SealData"}, {"Version"}))
    return Finish(r, reply, 0);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_WriteSeal(JsonText(req, "DeviceName"), JsonText(req, "SealName"),
                                                JsonInt(req, "Version"), JsonText(req, "SealData"),
                                                JsonText(req, "UserPin"), &retries));
  // The status pair comes first, then Result as a signed code.
  r.status(rv).signedCode("Result", rv);
  return Finish(r, reply, rv);
}

int deleteSeal(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "SealName", "UserPin"})) return Finish(r, reply, 0);
  uint32_t retries = 0;
  uint32_t rv = log.done(mw::ZVCtrl_DeleteSeal(JsonText(req, "DeviceName"), JsonText(req, "SealName"),
                                                 JsonText(req, "UserPin"), &retries));
  return FinishWithResult(r, reply, rv);
}

int getSeal(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "SealName"})) return Finish(r, reply, 0);
  // The 102400-byte seal buffer is made on each call; a null from tryMake means it could not be
  // had.
  std::unique_ptr<OutBuf> seal = OutBuf::tryMake(kSealRoom);
  if (!seal) {
    // Without the buffer, the reply holds the name alone, and the no-memory code is logged and
    // returned.
    Reply(name).send(reply);
    return static_cast<int>(log.done(kNoMemory));
  }
  // len starts as the capacity of the seal buffer.
  uint32_t len = seal->capacity();
  uint32_t rv = log.done(mw::ZVCtrl_GetSeal(JsonText(req, "DeviceName"), JsonText(req, "SealName"), seal->chars(), &len));
  r.signedCode("Result", rv).status(rv);
  if (rv == 0) r.text("SealData", seal->text());
  return Finish(r, reply, rv);
}

int getSealList(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName"})) return Finish(r, reply, 0);
  OutBuf list(kSealListRoom);
  // len starts as the 256-byte capacity of the list buffer.
  uint32_t len = list.capacity();
  uint32_t rv = log.done(mw::ZVCtrl_GetSealList(JsonText(req, "DeviceName"), list.chars(), &len));
  r.signedCode("Result", rv).status(rv);
  if (rv == 0) r.text("SealList", list.text());
  return Finish(r, reply, rv);
}

// Not offered: says so once its arguments are there.
int getSealInfo(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"DeviceName", "SealName", "InfoType"})) return Finish(r, reply, 0);
  // Result -1 and a fixed text report the missing feature; 0 is returned because no middleware
  // call is made.
  r.number("Result", -1).text("ResultMsg", "Not Support yet");
  return Finish(r, reply, 0);
}

}  // namespace cmd

}  // namespace sockvane
