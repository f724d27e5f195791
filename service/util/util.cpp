// Reads the service's settings once into the globals and guards against a second instance on the
// same port. serviceSettings builds the defaults on its first call. LoadStringTableSetting copies,
// trims and clamps each value into the g_ variables. isAlReadyRun calls it first, then uses
// g_nPort to name a lock file in the private runtime folder. Settings that choose code to load go
// through codeSetting, so a refused file value is logged.
#define ZVLOG_VARIANT Service
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvlog.h"
#include "zvplat/files.h"
#include "zvplat/modules.h"

namespace sockvane {

// LoadStringTableSetting fills these; until it runs they hold these initial values, and g_nPort
// stays 0.
std::string g_szTitle;
std::string g_szPort;
int g_nPort = 0;
std::string g_szSecMidddle;
std::string g_szRootCert;
std::string g_szClientCert;
std::string g_szClientKey;
std::string g_szClassName;
std::string g_szSeverPath;
bool g_bFlag111 = false;
std::string g_szListenAddress;
std::string g_szAllowedOrigins;
std::string g_szLocalFileOrigins;
std::string g_szSffLibraries;
std::string g_szSffProviders;
uint64_t g_nSffMaxFile = 0;
int g_nMaxConnections = 0;
int g_nHandshakeTimeoutMs = 5000;
std::string g_szAllowedUids;

namespace {
constexpr const char* kMutexGuid = "4382F203-F605-46d7-9FAC-CEB0ED2B5B95";
constexpr const char* kDefaultOrigins =
    "none http://localhost https://localhost http://127.0.0.1 https://127.0.0.1 http://[::1] https://[::1]";
// Pages that may have the service read or write local files they name.
constexpr const char* kDefaultLocalFileOrigins =
    "http://localhost https://localhost http://127.0.0.1 https://127.0.0.1 http://[::1] https://[::1]";
// Secure-file and SKF libraries a page may name, each to the file loaded for it.
constexpr const char* kDefaultSffLibraries =
    "ZVSecureFile.dll=libZVSecureFile.so libZVSecureFile.so=libZVSecureFile.so";
constexpr const char* kDefaultSffProviders = "Skfora.dll=libsoftskf.so libsoftskf.so=libsoftskf.so";
// Largest file the secure-file commands read for a page (the library holds it whole).
constexpr long kDefaultSffMaxFile = 64L << 20;

// Keeps at most max bytes: a 120-byte title becomes its first 99.
std::string cut(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

// A setting that chooses code to load; its refusal (a settings file others
// may change) is logged.
std::string codeSetting(const zvplat::Settings& s, const char* key) {
  // A non-empty refused text is logged as an error; the value returned is used either way.
  std::string refused;
  std::string v = s.get(key, &refused);
  if (!refused.empty()) ZVLOG(zvlog::E, 0, "%s", refused.c_str());
  return v;
}
}  // namespace

const zvplat::Settings& serviceSettings() {
  // Built on the first call and shared afterwards. The three entries with two extra fields are the
  // ones read through codeSetting.
  static const zvplat::Settings s("SOCKVANE_SETTINGS", {
                                                           {"103", "Sockvane"},
                                                           {"104", "60006"},
                                                           {"105", "libMidvale.so", false, true},
                                                           {"106", "root.pem"},
                                                           {"107", "sig.cer"},
                                                           {"108", "sig.key"},
                                                           {"109", "Sockvane"},
                                                           {"110", "wss60006"},
                                                           {"111", "0"},
                                                           {"listen_address", "127.0.0.1"},
                                                           {"allowed_origins", kDefaultOrigins},
                                                           {"max_connections", "128"},
                                                           {"handshake_timeout", "5"},
                                                           {"allowed_uids", ""},
                                                           {"local_file_origins", kDefaultLocalFileOrigins},
                                                           {"sff_libraries", kDefaultSffLibraries, false, true},
                                                           {"sff_providers", kDefaultSffProviders, false, true},
                                                           {"sff_max_file", "67108864"},
                                                       });
  return s;
}

std::string ProgramFolder() { return zvplat::exeDir(); }

int ParsePort(const std::string& text) {
  // Rejecting more than five characters first keeps v far from overflow. "080" gives 80; "65536"
  // and "8a" give 0.
  if (text.empty() || text.size() > 5) return 0;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return (v >= 1 && v <= 65535) ? static_cast<int>(v) : 0;
}

int LoadStringTableSetting() {
  ZVLOG(zvlog::I, 0, "%s IN", __func__);
  const zvplat::Settings& s = serviceSettings();
  std::string folder = ProgramFolder();
  g_szTitle = cut(s.get(103), 99);
  g_szPort = cut(s.get(104), 15);
  g_nPort = ParsePort(g_szPort);
  // Only 105 is joined onto the folder with joinPath. The certificate paths below are joined with
  // "/" and are not cut.
  g_szSecMidddle = cut(zvplat::joinPath(folder, codeSetting(s, "105")), 259);
  g_bFlag111 = std::strtol(s.get(111).c_str(), nullptr, 10) != 0;
  g_szSeverPath = cut(s.get(110), 259);
  // Each certificate path is folder/110/id: with the defaults the root certificate is folder +
  // "/wss60006/root.pem".
  g_szRootCert = folder + "/" + g_szSeverPath + "/" + s.get(106);
  g_szClientCert = folder + "/" + g_szSeverPath + "/" + s.get(107);
  g_szClientKey = folder + "/" + g_szSeverPath + "/" + s.get(108);
  g_szClassName = cut(s.get(109), 99);
  g_szListenAddress = s.get("listen_address");
  g_szAllowedOrigins = s.get("allowed_origins");
  long maxConn = s.getInt("max_connections", 128);
  // Clamped to 1 through 4096: 0 becomes 1, 10000 becomes 4096.
  g_nMaxConnections = static_cast<int>(maxConn < 1 ? 1 : maxConn > 4096 ? 4096 : maxConn);
  long timeout = s.getInt("handshake_timeout", 5);
  // Seconds are clamped to 1 through 300, then turned into milliseconds: 400 gives 300000, 0 gives
  // 1000.
  g_nHandshakeTimeoutMs = static_cast<int>(timeout < 1 ? 1 : timeout > 300 ? 300 : timeout) * 1000;
  g_szAllowedUids = s.get("allowed_uids");
  g_szLocalFileOrigins = s.get("local_file_origins");
  g_szSffLibraries = codeSetting(s, "sff_libraries");
  g_szSffProviders = codeSetting(s, "sff_providers");
  long maxFile = s.getInt("sff_max_file", kDefaultSffMaxFile);
  // A negative size becomes 0 before the cast to unsigned.
  g_nSffMaxFile = static_cast<uint64_t>(maxFile < 0 ? 0 : maxFile);

  ZVLOG(zvlog::I, 0, "g_szPort = %s", g_szPort.c_str());
  ZVLOG(zvlog::I, 0, "g_szSecMidddle = %s", g_szSecMidddle.c_str());
  ZVLOG(zvlog::I, 0, "g_szSeverPath = %s", g_szSeverPath.c_str());
  ZVLOG(zvlog::I, 0, "g_szRootCert = %s", g_szRootCert.c_str());
  ZVLOG(zvlog::I, 0, "g_szClientCert = %s", g_szClientCert.c_str());
  ZVLOG(zvlog::I, 0, "g_szClientKey = %s", g_szClientKey.c_str());
  // The port is checked last, so every other global is already filled and logged even when -1 is
  // returned.
  if (g_nPort == 0) {
    ZVLOG(zvlog::E, 0, "invalid port setting [%s]", g_szPort.c_str());
    return -1;
  }
  return 0;
}

std::string MutexName(int port) {
  char name[256];
  // The port is zero-padded to five digits, so port 80 ends the name in "-00080" and each port
  // gets its own name.
  std::snprintf(name, sizeof name, "%s-%05d", kMutexGuid, port);
  return name;
}

int isAlReadyRun() {
  if (LoadStringTableSetting() != 0) return -1;
  std::string name = MutexName(g_nPort);
  ZVLOG(zvlog::I, 0, "szMuteName = %s", name.c_str());
  // With no private folder, or when the lock cannot be taken, 0 is returned and the service runs
  // without the guard.
  std::string folder = zvplat::privateRuntimeDir();
  if (folder.empty()) {
    ZVLOG(zvlog::E, 0, "no private folder for the instance lock");
    return 0;
  }
  std::string path = folder + "/" + name + ".lock";
  int err = 0;
  // Held keeps the lock for the life of the process; Busy means another process holds it for this
  // port.
  switch (zvplat::holdProcessLock(path, &err)) {
    case zvplat::ProcessLock::Held:
      ZVLOG(zvlog::I, 0, "instance lock %s held", path.c_str());
      return 0;
    case zvplat::ProcessLock::Busy:
      ZVLOG(zvlog::I, 0, "ERROR_ALREADY_EXISTS");
      return 1;
    case zvplat::ProcessLock::Failed:
      break;
  }
  ZVLOG(zvlog::E, static_cast<uint32_t>(err), "cannot take the instance lock %s", path.c_str());
  return 0;
}

}  // namespace sockvane
