#define ZVLOG_VARIANT Service
#include "localfiles.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "handler.h"
#include "socketSrv.h"
#include "textutil.h"
#include "util/util.h"
#include "wshandshake.h"
#include "zvlog.h"
#include "zvplat/files.h"

namespace sockvane {

namespace {

// Variables naming the settings files of the modules.
constexpr const char* kSettingsVariables[] = {"ZV_SETTINGS",    "SOCKVANE_SETTINGS", "MIDVALE_SETTINGS",
                                              "SOFTSKF_SETTINGS", "LINKRY_SETTINGS",  "CORVANT_SETTINGS",
                                              "ZVSFF_SETTINGS"};

const zvplat::Settings& softKeySettings() {
  static const std::string store = zvplat::xdgDir("XDG_DATA_HOME", ".local/share") + "/softskf";
  static const zvplat::Settings s("SOFTSKF_SETTINGS", {{"store_dir", store.c_str()}});
  return s;
}

// The real form of a guarded place; the path as given when it does not exist.
std::string realOrGiven(const std::string& path) {
  std::string real = zvplat::realPathOf(path);
  return real.empty() ? path : real;
}

bool within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

struct Guarded {
  std::vector<std::string> folders, files;
};

Guarded guarded() {
  Guarded g;
  const zvplat::Settings& mid = MiddlewareSettings();
  for (const std::string& f : {softKeySettings().get("store_dir"), zvplat::platformSettings().get("log_dir"),
                               ProgramFolder(), mid.get("ini_dir"), SoftCertFolder()})
    if (!f.empty()) g.folders.push_back(realOrGiven(f));
  for (const char* var : kSettingsVariables) {
    const char* file = std::getenv(var);
    if (file && *file) g.files.push_back(realOrGiven(file));
  }
  return g;
}

bool reachesGuarded(const std::string& path, const Guarded& g) {
  std::string real = zvplat::realPathOf(path);
  if (real.empty()) return false;  // no path at all
  for (const std::string& f : g.folders)
    if (within(real, f)) return true;
  for (const std::string& f : g.files)
    if (real == f) return true;
  return false;
}

}  // namespace

bool LocalFilesRefused(Reply& r, const char* handler, std::initializer_list<const char*> paths) {
  bool allowed = LocalFilesAllowed(handler);
  for (const char* p : paths) allowed = allowed && LocalPathAllowed(p, handler);
  if (!allowed) RefuseArgument(r);
  return !allowed;
}

const zvplat::Settings& MiddlewareSettings() {
  static const zvplat::Settings s("MIDVALE_SETTINGS", {{"103", "zvukey60006.ini"},
                                                       {"ini_dir", "/etc/vorsan"},
                                                       {"softcert_dir", ""}});
  return s;
}

std::string SoftCertFolder() {
  std::string dir = MiddlewareSettings().get("softcert_dir");
  if (dir.empty()) dir = zvplat::xdgDir("XDG_DATA_HOME", ".local/share") + "/vorsan/softcert/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool LocalFilesAllowed(const char* handler) {
  const HandshakeRequest* h = CurrentHandshake();
  if (h && OriginPolicy(g_szLocalFileOrigins).allows(*h)) return true;
  ZVLOG(zvlog::W, kInvalidParameter, "%s: origin [%s] may not name local files", handler,
        h ? h->origin.c_str() : "(no connection)");
  return false;
}

bool LocalPathAllowed(const char* path, const char* handler) {
  if (!path || !*path) return true;  // nothing named: the middleware refuses it
  Guarded g = guarded();
  // The middleware receives the path in its code page and opens either those
  // bytes or their UTF-8 reading: each must stay out.
  std::string ansi = Utf8ToAnsi(path);
  for (const std::string& form : {std::string(path), ansi, AnsiToUtf8(ansi)}) {
    if (reachesGuarded(form, g)) {
      ZVLOG(zvlog::W, kInvalidParameter, "%s: a named path leads into a folder or file the service keeps", handler);
      return false;
    }
  }
  return true;
}

}  // namespace sockvane
