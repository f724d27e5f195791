// Gates the commands through which a page names local files: the page of the connection this
// thread serves must come from an origin in g_szLocalFileOrigins, and each named path must stay
// out of GuardedPlaces. LocalFilesRefused joins both tests and adds the refusal to the reply.
// OpenPageFile and BeginPageTarget hand the path to zvplat calls that check the file or folder as
// actually opened.
#define ZVLOG_VARIANT Service
#include "localfiles.h"

#include <cerrno>
#include <initializer_list>

#include "MidPlaces.h"
#include "handler.h"
#include "socketSrv.h"
#include "textutil.h"
#include "util/util.h"
#include "wshandshake.h"
#include "zvlog.h"
#include "zvplat/files.h"
#include "zvplat/localfiles.h"

namespace sockvane {

bool LocalFilesRefused(Reply& r, const char* handler, std::initializer_list<const char*> paths) {
  bool allowed = LocalFilesAllowed(handler);
  // The && stops testing once one check fails, so later paths are neither checked nor logged.
  for (const char* p : paths) allowed = allowed && LocalPathAllowed(p, handler);
  if (!allowed) RefuseArgument(r);
  return !allowed;
}

bool LocalFilesAllowed(const char* handler) {
  const HandshakeRequest* h = CurrentHandshake();
  // Without a handshake on this thread (h null) the answer is always a refusal.
  if (h && OriginPolicy(g_szLocalFileOrigins).allows(*h)) return true;
  ZVLOG(zvlog::W, kInvalidParameter, "%s: origin [%s] may not name local files", handler,
        h ? h->origin.c_str() : "(no connection)");
  return false;
}

bool LocalPathAllowed(const char* path, const char* handler) {
  if (!path || !*path) return true;  // nothing named: the middleware refuses it
  const zvplat::KeptPlaces k = GuardedPlaces();
  // The middleware receives the path in its code page and opens either those
  // bytes or their UTF-8 reading: each must stay out.
  // A path the code page cannot hold never reaches it (NamesToAnsi).
  std::string ansi;
  // A failed conversion leaves the UTF-8 bytes as the code-page form, so the three forms tested
  // below may coincide.
  if (!Utf8ToAnsi(path, ansi)) ansi = path;
  for (const std::string& form : {std::string(path), ansi, AnsiToUtf8(ansi)}) {
    if (k.holds(form)) {
      ZVLOG(zvlog::W, kInvalidParameter, "%s: a named path leads into a folder or file the service keeps", handler);
      return false;
    }
  }
  return true;
}

int OpenPageFile(const char* path, zvplat::FileReader& file, const char* handler) {
  // An empty or null path gives ENOENT before any place is consulted.
  if (!path || !*path) return ENOENT;
  int e = zvplat::openUnkept(path, GuardedPlaces(), file);
  if (e == zvplat::kKeptPlace)
    ZVLOG(zvlog::W, kInvalidParameter, "%s: a named file is one the service keeps", handler);
  return e;
}

int BeginPageTarget(const char* path, zvplat::FileReplacer& out, const char* handler) {
  if (!path || !*path) return ENOENT;
  int e = zvplat::beginUnkept(path, GuardedPlaces(), out);
  if (e == zvplat::kKeptPlace)
    ZVLOG(zvlog::W, kInvalidParameter, "%s: a named file would go where the service keeps its own", handler);
  return e;
}

}  // namespace sockvane
