// The secure-file commands: bind the secure-file library and its provider,
// create a container for a key's certificates, and encrypt or decrypt a local
// file under it. Only pages of the local-file origins may use them, the
// libraries are only those the settings allow, and one command runs at a time.
// The library never opens a path a page named: the service opens each file
// once, checks it as opened and hands on a name of its descriptor.
#define ZVLOG_VARIANT Service
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "SFF_API.h"
#include "commands.h"
#include "handler.h"
#include "localfiles.h"
#include "socketSrv.h"
#include "util/util.h"
#include "wshandshake.h"
#include "zvlog.h"
#include "zvplat/files.h"
#include "zvplat/localfiles.h"

namespace sockvane {

namespace {

std::mutex g_sffLock;

constexpr int kFailed = -1;
const char kNotInit[] = "SFF Function Not Init ERROR";

// "FunName" and "ErrMsg": "ERROR_INVALID_PARAMETER", nothing else.
int invalidParameter(const char* name, ReplyBuffer& reply) {
  return Reply(name).text("ErrMsg", "ERROR_INVALID_PARAMETER").send(reply);
}

int result(const char* name, int value, ReplyBuffer& reply) {
  return Reply(name).number("Result", value).send(reply);
}

uint32_t logged(uint32_t rv) {
  if (rv != 0) ZVLOG(zvlog::E, rv, "CHECK_RETURN_VALUE; rv =%d, 0x%08x", static_cast<int>(rv), rv);
  return rv;
}

template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(SffHandler().entry(name));
}

// A container opened by a command, closed when the command ends whatever the
// outcome; close() reports the status of an explicit close.
class Container {
 public:
  ~Container() {
    if (h_) entry<PFN_SFF_CloseSFL>("SFF_CloseSFL")(h_);
  }
  SFF_HANDLE* out() { return &h_; }
  SFF_HANDLE get() const { return h_; }
  uint32_t close() {
    SFF_HANDLE h = h_;
    h_ = nullptr;
    return h ? entry<PFN_SFF_CloseSFL>("SFF_CloseSFL")(h) : 0;
  }

 private:
  SFF_HANDLE h_ = nullptr;
};

// The local files a container command names.
bool pathsAllowed(const cJSON* req, const char* handler) {
  for (const char* key : {"SFLFile", "SourceFile", "CipherFile"})
    if (!LocalPathAllowed(JsonText(req, key), handler)) return false;
  return true;
}

// The checks the three container commands start with: members, origin and
// binding. True when the command goes on; otherwise the reply is written.
bool admitted(const char* name, const cJSON* req, std::initializer_list<const char*> members, const char* handler,
              ReplyBuffer& reply, int* rc) {
  bool notText = false;
  if (FirstWithoutText(req, members, handler, &notText) || !LocalFilesAllowed(handler) ||
      !pathsAllowed(req, handler)) {
    *rc = invalidParameter(name, reply);
    return false;
  }
  if (!ProviderSet()) {
    *rc = Reply(name).text("ErrMsg", kNotInit).number("Result", kFailed).send(reply);
    return false;
  }
  return true;
}

// The key's certificates; on failure the reply is written.
bool tokenRead(const char* name, const cJSON* req, const char* failText, TokenCerts& certs, ReplyBuffer& reply,
               int* rc) {
  uint32_t rv = getTokenByKeyName(JsonText(req, "DeviceName"), certs);
  if (rv == 0) return true;
  char msg[96];
  std::snprintf(msg, sizeof msg, "%s Failed! ErrorCode: 0x%08x", failText, rv);
  *rc = Reply(name).text("ErrMsg", msg).number("Result", static_cast<int32_t>(rv)).send(reply);
  return false;
}

// The files a command names, each opened once by the service; the library
// gets only names of the descriptors ("/proc/self/fd/N"), which no change of
// the folders on the way can lead elsewhere. A file the library reads is a
// sealed copy in memory of the checked file, at most sff_max_file bytes; a
// file it writes is the service's temporary file, put in place by the service.
class InFile {
 public:
  ~InFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0, zvplat::kKeptPlace, EINVAL or EISDIR (not a regular file), EFBIG (over
  // sff_max_file), or the errno of another failure.
  int open(const char* path, const char* handler) {
    zvplat::FileReader file;
    int e = OpenPageFile(path, file, handler);
    if (e == 0 && file.size() > g_nSffMaxFile) e = EFBIG;
    if (e == 0) e = zvplat::sealedCopy(file.fd(), g_nSffMaxFile, &fd_);
    return e;
  }
  std::string name() const { return zvplat::procFdPath(fd_); }

 private:
  int fd_ = -1;
};

class OutFile {
 public:
  int begin(const char* path, const char* handler) { return BeginPageTarget(path, file_, handler); }
  std::string name() const { return file_.fdPath(); }
  uint32_t commit(bool replace) {
    int e = file_.commit(replace);
    if (e) ZVLOG(zvlog::E, static_cast<uint32_t>(e), "the written file was not put in place");
    return e ? static_cast<uint32_t>(kFailed) : 0;
  }

 private:
  zvplat::FileReplacer file_;
};

// The reply to a file of member that could not be opened: true when written.
bool fileRefused(const char* name, const char* member, int e, const char* handler, ReplyBuffer& reply, int* rc) {
  if (e == 0) return false;
  if (e == zvplat::kKeptPlace) {
    *rc = invalidParameter(name, reply);
    return true;
  }
  std::string msg = member;
  if (e == EINVAL || e == EISDIR) msg += " Is Not A Regular File";
  else if (e == EFBIG) msg += " Too Large";
  else msg += " Cannot Be Opened";
  ZVLOG(zvlog::E, static_cast<uint32_t>(e), "%s: %s", handler, msg.c_str());
  *rc = Reply(name).text("ErrMsg", msg.c_str()).number("Result", kFailed).send(reply);
  return true;
}

// The files of a write (SFLFile read and saved, SourceFile read, CipherFile
// written) or a read (SFLFile and CipherFile read, SourceFile written).
struct ContainerFiles {
  InFile sfl, data;  // data: SourceFile (write) or CipherFile (read)
  OutFile out, sflOut;
  bool open(const char* name, const cJSON* req, bool write, const char* handler, ReplyBuffer& reply, int* rc) {
    const char* in = write ? "SourceFile" : "CipherFile";
    const char* made = write ? "CipherFile" : "SourceFile";
    return !fileRefused(name, "SFLFile", sfl.open(JsonText(req, "SFLFile"), handler), handler, reply, rc) &&
           !fileRefused(name, in, data.open(JsonText(req, in), handler), handler, reply, rc) &&
           !fileRefused(name, made, out.begin(JsonText(req, made), handler), handler, reply, rc) &&
           !(write && fileRefused(name, "SFLFile", sflOut.begin(JsonText(req, "SFLFile"), handler), handler, reply,
                                  rc));
  }
};

// Opens the container, runs the write or read, saves (write) and closes: 0
// or the first failing status. Each written file is put in place once the
// call that wrote it succeeded.
uint32_t applyContainer(const cJSON* req, TokenCerts& certs, ContainerFiles& f, bool write) {
  Container c;
  uint32_t rv = logged(entry<PFN_SFF_Login>("SFF_Login")(JsonText(req, "UserPin")));
  if (!rv) rv = logged(entry<PFN_SFF_OpenSFL>("SFF_OpenSFL")(&certs.token, f.sfl.name().c_str(), c.out()));
  if (!rv && write)
    rv = logged(entry<PFN_SFF_ExternalWriteSF>("SFF_ExternalWriteSF")(c.get(), f.data.name().c_str(),
                                                                      f.out.name().c_str()));
  if (!rv && !write)
    rv = logged(entry<PFN_SFF_ExternalReadSF>("SFF_ExternalReadSF")(c.get(), f.data.name().c_str(),
                                                                    f.out.name().c_str()));
  if (!rv) rv = f.out.commit(true);
  if (!rv && write) rv = logged(entry<PFN_SFF_SaveSFL>("SFF_SaveSFL")(c.get(), f.sflOut.name().c_str()));
  if (!rv && write) rv = f.sflOut.commit(true);
  uint32_t closed = c.close();
  // A read is complete only when its container closed; a write's close status is not examined.
  return rv || write ? rv : logged(closed);
}

// "WS_writeExternalSFL" and "WS_readExternalSFL" (both report a missing key
// with the write's text).
int containerCommand(const char* name, const cJSON* req, std::initializer_list<const char*> members,
                     const char* handler, bool write, ReplyBuffer& reply) {
  ZVTRACE(log, handler);
  std::lock_guard<std::mutex> hold(g_sffLock);
  TokenCerts certs;
  int rc = 0;
  ContainerFiles files;
  if (!admitted(name, req, members, handler, reply, &rc) ||
      !tokenRead(name, req, "writeExternalSFL", certs, reply, &rc) ||
      !files.open(name, req, write, handler, reply, &rc))
    return rc;
  uint32_t rv = log.done(applyContainer(req, certs, files, write));
  return result(name, rv ? kFailed : 0, reply);
}

}  // namespace

namespace cmd {

int initSFLFunc(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  std::lock_guard<std::mutex> hold(g_sffLock);
  bool notText = false;
  if (FirstWithoutText(req, {"SFFPATH", "SKFPATH"}, __func__, &notText)) return invalidParameter(name, reply);
  // The page names a library; only the files the settings map its name to are loaded.
  std::string sff = AllowedLibrary(g_szSffLibraries, JsonText(req, "SFFPATH"));
  std::string skf = AllowedLibrary(g_szSffProviders, JsonText(req, "SKFPATH"));
  if (sff.empty() || skf.empty()) {
    ZVLOG(zvlog::W, kInvalidParameter, "%s: library name not allowed", __func__);
    return invalidParameter(name, reply);
  }
  uint32_t rv = logged(SFF_InitFunc(sff));
  if (rv == 0) rv = logged(setProvider(skf));
  log.done(rv);
  return result(name, static_cast<int32_t>(rv), reply);
}

int createExternalSFL(const char* name, const cJSON* req, ReplyBuffer& reply) {
  ZVTRACE(log, __func__);
  std::lock_guard<std::mutex> hold(g_sffLock);
  TokenCerts certs;
  int rc = 0;
  if (!admitted(name, req, {"DeviceName", "SFLFile", "UserPin"}, __func__, reply, &rc)) return rc;
  const char* sfl = JsonText(req, "SFLFile");
  if (sfl && zvplat::pathExists(sfl, false)) {  // an existing container is kept as it is
    ZVLOG(zvlog::I, 0, "%s Already Exist", sfl);
    return result(name, 0, reply);
  }
  OutFile made;
  if (!tokenRead(name, req, "createExternalSFL", certs, reply, &rc) ||
      fileRefused(name, "SFLFile", made.begin(sfl, __func__), __func__, reply, &rc))
    return rc;
  Container c;
  SffAlgAttr alg{1, SFF_SM4_OID, 1, 4, SFF_SM2_SM3_OID};
  std::vector<uint8_t> encCopy(certs.token.pbEncCert, certs.token.pbEncCert + certs.token.ulEncCertLen);
  SffBlob cert{encCopy.data(), static_cast<uint32_t>(encCopy.size())};
  SffPrivilegeAttr priv{&cert, 1, 10000, 10, 1, 1, 1, 1000, 100, 0, 0};
  uint32_t rv = logged(entry<PFN_SFF_Login>("SFF_Login")(JsonText(req, "UserPin")));
  if (!rv) rv = logged(entry<PFN_SFF_OpenSFL>("SFF_OpenSFL")(&certs.token, nullptr, c.out()));
  if (!rv) rv = logged(entry<PFN_SFF_SetAlgAttr>("SFF_SetAlgAttr")(c.get(), &alg));
  if (!rv) rv = logged(entry<PFN_SFF_AddPrivilegeAttr>("SFF_AddPrivilegeAttr")(c.get(), &priv));
  if (!rv) rv = logged(entry<PFN_SFF_SaveSFL>("SFF_SaveSFL")(c.get(), made.name().c_str()));
  if (!rv) rv = made.commit(false);  // a file made meanwhile under the name is kept
  c.close();  // its status is not examined
  log.done(rv);
  return result(name, rv ? kFailed : 0, reply);
}

int writeExternalSFL(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return containerCommand(name, req, {"DeviceName", "UserPin", "SFLFile", "SourceFile", "CipherFile"}, __func__,
                          true, reply);
}

int readExternalSFL(const char* name, const cJSON* req, ReplyBuffer& reply) {
  return containerCommand(name, req, {"DeviceName", "UserPin", "SFLFile", "CipherFile", "SourceFile"}, __func__,
                          false, reply);
}

}  // namespace cmd

}  // namespace sockvane
