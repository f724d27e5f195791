#include "zvplat/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace zvplat {

namespace {
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

Settings::Settings(const char* envVar, std::initializer_list<SettingDefault> defaults) : env_(envVar) {
  for (const auto& d : defaults) defaults_[d.key] = Entry{d.value, d.secret};
}

void Settings::refresh() const {
  const char* p = env_ ? std::getenv(env_) : nullptr;
  std::string path = p ? p : "";
  struct stat st {};
  bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The change time moves with chmod and chown too: a file opened to others
  // after it was read loses its secrets at once.
  long long stamp[kStampSize] = {exists ? (long long)st.st_ino : -1,          exists ? (long long)st.st_size : -1,
                                 exists ? (long long)st.st_mtim.tv_sec : -1, exists ? (long long)st.st_mtim.tv_nsec : -1,
                                 exists ? (long long)st.st_ctim.tv_sec : -1, exists ? (long long)st.st_ctim.tv_nsec : -1};
  if (path == path_ && std::equal(stamp, stamp + kStampSize, stamp_)) return;
  path_ = path;
  std::copy(stamp, stamp + kStampSize, stamp_);
  file_.clear();
  ownerOnly_ = exists && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (!exists) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    file_[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
}

std::string Settings::get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  refresh();
  auto d = defaults_.find(key);
  bool secret = d != defaults_.end() && d->second.secret;
  auto f = file_.find(key);
  if (f != file_.end() && (!secret || ownerOnly_)) return f->second;
  return d != defaults_.end() ? d->second.value : std::string();
}

bool Settings::has(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  refresh();
  return defaults_.count(key) || file_.count(key);
}

long Settings::getInt(const std::string& key, long fallback) const {
  std::string v = get(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long r = std::strtol(v.c_str(), &end, 10);
  return (end && *end == '\0') ? r : fallback;
}

std::string xdgDir(const char* var, const char* fallbackUnderHome) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/" + fallbackUnderHome;
}

const Settings& platformSettings() {
  static const std::string logDir = xdgDir("XDG_STATE_HOME", ".local/state") + "/zvlog";
  static const Settings s("ZV_SETTINGS", {
                                             {"log_dir", logDir.c_str()},
                                             {"sysfs_root", "/sys"},
                                             {"dev_root", "/dev"},
                                             {"machine_dir", "/etc/vorsan"},
                                             {"log_max_size", "67108864"},
                                         });
  return s;
}

}  // namespace zvplat
