// Software-certificate commands: PKCS#12 files (".pfx") kept in one folder of
// the machine, shared with the middleware (setting "softcert_dir"). The
// service lists the folder itself; opening, signing with, storing and
// re-protecting the files is the middleware's. Names cross to the middleware
// in its code page; a name that could leave the folder, or that the code page
// cannot hold, is refused here.
#define ZVLOG_VARIANT Service
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Fun_Init/Fun_Init.h"
#include "MidPlaces.h"
#include "commands.h"
#include "handler.h"
#include "localfiles.h"
#include "textutil.h"
#include "zvlog.h"
#include "zvplat/codepage.h"
#include "zvplat/files.h"

namespace sockvane {

namespace {

constexpr uint32_t kMaxListed = 10;
constexpr char kSuffix[] = ".pfx";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;
constexpr size_t kInfoRoom = 3072;
constexpr size_t kNameFieldRoom = 64;
constexpr size_t kSoftSignatureRoom = 4096;

static_assert(kSoftSignatureRoom >= ZVCTRL_SOFT_SIGNATURE_TEXT_SIZE, "room for a signature");

// A folder entry's name in the system's code page. The folder holds UTF-8
// names; names written under their GBK bytes by earlier versions are taken as
// they are. A name that is neither, or that GBK cannot hold, cannot be
// passed to the middleware and is not listed.
bool ansiName(const char* name, std::string& ansi) {
  if (zvplat::isValidUtf8(name)) return Utf8ToAnsi(name, ansi);
  std::string utf8;
  if (!zvplat::convertText(name, zvplat::CodePage::GBK, zvplat::CodePage::UTF8, utf8)) return false;
  ansi = name;
  return true;
}

// The names of the file list, in order (split by characters: a GBK trail
// byte 0x7C is not a bar).
std::vector<std::string_view> listedNames(const std::string& list) { return zvplat::gbkSplit(list, '|'); }

// The request's "FileName" passes the file-name test (no slash, backslash or
// "..", looked for in its UTF-8 form) and converts to GBK whole, into ansi.
// Otherwise the reply keeps the provisional message and gets "Status" 87.
bool nameRefused(Reply& r, const char* file, const char* handler, std::string& ansi) {
  if (std::strpbrk(file, "/\\") || std::strstr(file, "..")) {
    ZVLOG(zvlog::W, kInvalidParameter, "%s: a certificate file name that leaves the folder", handler);
    RefuseArgument(r);
    return true;
  }
  return !NamesToAnsi(r, handler, {{file, &ansi}});
}

// The provisional message, the arguments and the file-name test; true when the
// command goes on, with the name converted in ansi.
bool certArgumentsPass(Reply& r, const cJSON* req, const char* handler, std::string& ansi,
                       std::initializer_list<const char*> texts, std::initializer_list<const char*> others = {}) {
  return ArgumentsPass(r, req, handler, texts, others) && !nameRefused(r, JsonText(req, "FileName"), handler, ansi);
}

struct InfoCommand {
  const char* name;
  uint32_t selector;
  const char* member;
};
constexpr InfoCommand kInfoCommands[] = {
    {"WS_getUserId_Pkcs12", ZVCTRL_CERT_ITEM_COMMON_NAME, "CertCN"},
    {"WS_getCertO_Pkcs12", ZVCTRL_CERT_ITEM_ORG, "CertO"},
    {"WS_getUserCert_Pkcs12", 0, "UserCert"},
};

std::string failedText(const char* what, uint32_t rv) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "%s Failed! ErrorCode: 0x%08x", what, rv);
  return msg;
}

}  // namespace

// The folder scan: the names ending in ".pfx" (case as written; the first
// ".pfx" must end the name), folders left out, at most ten in listing order,
// each followed by "|". Any output may be null.
int enumPkcs12File(uint32_t* count, uint32_t* listLen, std::string* list) {
  ZVTRACE(log, __func__);
  std::string names;
  uint32_t n = 0;
  bool opened = zvplat::listFolder(SoftCertDir(), [&](const char* name, bool isFolder) {
    std::string ansi;
    if (isFolder || !ansiName(name, ansi)) return true;
    size_t hit = zvplat::gbkFind(ansi, kSuffix);
    if (hit == std::string::npos || hit + kSuffixLen != ansi.size()) return true;
    // A file kept under its GBK bytes beside its UTF-8 twin is one name.
    for (std::string_view listed : listedNames(names))
      if (listed == ansi) return true;
    names += ansi;
    names += '|';
    return ++n < kMaxListed;
  });
  if (!opened || n == 0) ZVLOG(zvlog::I, 0, "directory is empty");
  else ZVLOG(zvlog::I, 0, "%u files: %s", n, names.c_str());
  if (count) *count = n;
  if (listLen) *listLen = static_cast<uint32_t>(names.size() + 1);
  if (list) *list = names;
  return 0;
}

namespace cmd {

int getPkcs12FileNum(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  uint32_t n = 0;
  enumPkcs12File(&n, nullptr, nullptr);
  Reply r(name);
  r.code("FileNum", n);
  return Finish(r, reply, 0);
}

int getPkcs12FileName(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {}, {"Index"})) return Finish(r, reply, 0);
  int index = JsonInt(req, "Index");
  uint32_t n = 0;
  std::string list;
  enumPkcs12File(&n, nullptr, &list);
  std::vector<std::string_view> names = listedNames(list);
  std::string_view picked = index >= 1 && static_cast<size_t>(index) <= names.size() ? names[static_cast<size_t>(index) - 1] : "";
  r.text("FileName", AnsiToUtf8(picked));
  return Finish(r, reply, 0);
}

int getPkcs12FileList(const char* name, const cJSON*, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  std::string list;
  enumPkcs12File(nullptr, nullptr, &list);
  if (!list.empty()) list.pop_back();  // the final bar
  Reply r(name);
  r.text("FileList", AnsiToUtf8(list));
  return Finish(r, reply, 0);
}

// Counts the listed files whose stem is the common name, byte for byte.
int getPkcs12UserFileNum(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  if (!ArgumentsPass(r, req, __func__, {"CommonName"})) return Finish(r, reply, 0);
  std::string cn;
  if (!NamesToAnsi(r, __func__, {{JsonText(req, "CommonName"), &cn}})) return Finish(r, reply, 0);
  std::string list;
  enumPkcs12File(nullptr, nullptr, &list);
  uint32_t n = 0;
  if (!cn.empty())
    for (std::string_view file : listedNames(list))
      if (file.size() == cn.size() + kSuffixLen && file.compare(0, cn.size(), cn) == 0) ++n;
  r.code("FileNum", n);
  return Finish(r, reply, 0);
}

// "WS_getUserId_Pkcs12", "WS_getCertO_Pkcs12" and "WS_getUserCert_Pkcs12".
int getPKCS12Info(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  std::string ansi;
  if (!certArgumentsPass(r, req, __func__, ansi, {"FileName", "UserPin"})) return Finish(r, reply, 0);
  const InfoCommand* command = &kInfoCommands[0];
  for (const InfoCommand& c : kInfoCommands)
    if (std::strcmp(c.name, name) == 0) command = &c;
  const char* file = JsonText(req, "FileName");
  OutBuf out(kInfoRoom);
  uint32_t len = out.capacity();
  uint32_t rv = log.done(mw::ZVCtrl_GetInfoFromPkcs12File(ansi.c_str(), JsonText(req, "UserPin"), command->selector,
                                                            out.chars(), &len));
  r.signedCode("Result", rv);
  if (rv == 0) r.text(command->member, out.text()).text("FileName", file);
  else r.text("ResultMsg", failedText("ZVCtrl_GetInfoFromPkcs12File", rv));
  return Finish(r, reply, rv);
}

// The common name and the organisation.
int getPKCS12Info_ex(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  std::string ansi;
  if (!certArgumentsPass(r, req, __func__, ansi, {"FileName", "UserPin"})) return Finish(r, reply, 0);
  const char* file = JsonText(req, "FileName");
  const char* pin = JsonText(req, "UserPin");
  OutBuf cn(kNameFieldRoom), org(kNameFieldRoom);
  uint32_t len = cn.capacity();
  uint32_t rv = log.done(
      mw::ZVCtrl_GetInfoFromPkcs12File(ansi.c_str(), pin, ZVCTRL_CERT_ITEM_COMMON_NAME, cn.chars(), &len));
  if (rv != 0) {
    r.text("ResultMsg", failedText("GetUserCert Subject Name", rv));
    return Finish(r, reply, rv);
  }
  len = org.capacity();
  rv = log.done(mw::ZVCtrl_GetInfoFromPkcs12File(ansi.c_str(), pin, ZVCTRL_CERT_ITEM_ORG, org.chars(), &len));
  if (rv != 0) {
    r.text("ResultMsg", failedText("GetUserCert Subject Organization", rv));
    return Finish(r, reply, rv);
  }
  r.number("Result", 0).text("CertCN", cn.text()).text("CertO", org.text()).text("FileName", file);
  return Finish(r, reply, 0);
}

int signByPKCS12(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  std::string ansi;
  if (!certArgumentsPass(r, req, __func__, ansi, {"FileName", "UserPin", "Data"}, {"bHash", "bPaddingZ"}))
    return Finish(r, reply, 0);
  std::unique_ptr<OutBuf> signature = OutBuf::tryMake(kSoftSignatureRoom);
  if (!signature) return Finish(r, reply, log.done(kNoMemory));
  const char* data = JsonText(req, "Data");
  uint32_t flags = SignFlags(JsonFlag(req, "bHash"), JsonFlag(req, "bPaddingZ"));
  uint32_t rv = log.done(mw::ZVCtrl_Pkcs12Sign(ansi.c_str(), JsonText(req, "UserPin"),
                                                 reinterpret_cast<const unsigned char*>(data), TextLength(data), flags,
                                                 signature->chars()));
  r.code("Status", rv);
  if (rv == 0) r.text("Signature", signature->text()).text("ResultMsg", "");
  else r.text("ResultMsg", "SignData Failed!");
  return Finish(r, reply, rv);
}

int writePKCS12File(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  std::string ansi;
  if (!certArgumentsPass(r, req, __func__, ansi, {"FileName", "PKC12Data"}, {"bReWrite"})) return Finish(r, reply, 0);
  uint32_t rv = log.done(
      mw::ZVCtrl_WritePkcs12(ansi.c_str(), JsonText(req, "PKC12Data"), JsonFlag(req, "bReWrite") ? 1u : 0u, kReserved));
  r.signedCode("Result", rv);
  if (rv != 0) r.text("ResultMsg", failedText("ZVCtrl_WritePkcs12", rv));
  return Finish(r, reply, rv);
}

int changePKCS12Pin(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  Reply r(name);
  std::string ansi;
  if (!certArgumentsPass(r, req, __func__, ansi, {"FileName", "OldPin", "NewPin"})) return Finish(r, reply, 0);
  uint32_t rv = log.done(
      mw::ZVCtrl_ChangePinPkcs12(ansi.c_str(), JsonText(req, "OldPin"), JsonText(req, "NewPin"), kReserved));
  r.signedCode("Result", rv).status(rv);
  return Finish(r, reply, rv);
}

}  // namespace cmd

}  // namespace sockvane
