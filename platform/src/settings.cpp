/*
 * Serves key=value settings from a file named by an environment variable, through snapshots
 * published by an atomic pointer. current() reuses the published snapshot while the variable names
 * the same path, the change watch reports nothing and the last check is under kRecheckMs old.
 * Otherwise reread(), under mu_, builds a new snapshot only when the path, the watch state or the
 * file's stat stamp changed. Replaced snapshots stay in snapshots_, so references already returned
 * remain valid for the object's life. A file value is used only when the file's owner and mode
 * meet its key's secret and namesCode rules, and the default is used otherwise.
 */
#include "zvplat/settings.h"

#include "zvplat/changewatch.h"
#include "zvplat/modules.h"
#include "zvplat/noticerun.h"

#include "fdio.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

namespace zvplat {

namespace {
// Strips spaces, tabs, CR and LF from both ends, and an all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

namespace {

// Even with a working watch, the file is stat'ed again at least this often, in milliseconds.
constexpr long long kRecheckMs = 1000;

// The coarse monotonic clock is cheap to read, and its resolution is fine enough for a one-second
// recheck.
long long coarseMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// getenv() without a walk of the environment on every read: the thread keeps
// where each variable was (or that it was missing) and trusts it while the
// environment's array, its length and its last entry are the same. setenv()
// replaces an entry or appends one, unsetenv() moves the later entries down,
// so each change shows there; the entry itself is read afresh each time.
struct EnvSeen {
  const char* name = nullptr;
  size_t nameLen = 0;
  char** env = nullptr;
  size_t count = 0;
  const char* last = nullptr;
  size_t at = 0;  // index of the variable, count when missing
};

// Returns the text after "name=" only when entry is exactly that variable. A longer name sharing
// the prefix fails the '=' test.
const char* valueOf(const char* entry, const char* name, size_t nameLen) {
  return entry && std::strncmp(entry, name, nameLen) == 0 && entry[nameLen] == '=' ? entry + nameLen + 1 : nullptr;
}

// Slots are matched by the name pointer, not its text, so each caller must pass the same pointer
// every time. Four names are cached per thread, and a new name takes the next slot in rotation.
const char* envValue(const char* name) {
  constexpr size_t kSlots = 4;
  thread_local EnvSeen seen[kSlots];
  thread_local size_t nextSlot = 0;
  char** env = environ;
  if (!env) return nullptr;
  EnvSeen* slot = nullptr;
  for (EnvSeen& s : seen) {
    if (s.name != name) continue;
    slot = &s;
    // The cached index is trusted only while the array pointer, its terminator position and its
    // last entry are unchanged.
    if (s.env == env && env[s.count] == nullptr && (s.count == 0 || env[s.count - 1] == s.last)) {
      if (s.at == s.count) return nullptr;
      // If the cached entry no longer names the variable, the code falls through to a full scan.
      if (const char* v = valueOf(env[s.at], name, s.nameLen)) return v;
    }
    break;
  }
  if (!slot) {
    slot = &seen[nextSlot];
    nextSlot = (nextSlot + 1) % kSlots;
    slot->name = name;
    slot->nameLen = std::strlen(name);
  }
  // A full scan counts every entry and keeps the first match.
  size_t n = 0, at = SIZE_MAX;
  for (; env[n]; ++n)
    if (at == SIZE_MAX && valueOf(env[n], name, slot->nameLen)) at = n;
  slot->env = env;
  slot->count = n;
  slot->last = n ? env[n - 1] : nullptr;
  slot->at = at == SIZE_MAX ? n : at;
  return at == SIZE_MAX ? nullptr : valueOf(env[at], name, slot->nameLen);
}

// A null envPath matches only a snapshot made with no file, which has an empty path.
bool samePath(const std::string& known, const char* envPath) {
  return envPath ? known == envPath : known.empty();
}

}  // namespace

// Touching ChangeWatch first makes the watch singleton finish construction before this object
// does. It is therefore destroyed after this object, and the destructor's forget() still finds it.
Settings::Settings(const char* envVar, std::initializer_list<SettingDefault> defaults) : env_(envVar) {
  ChangeWatch::get();
  for (const auto& d : defaults) defaults_[d.key] = Entry{d.value, d.secret, d.namesCode};
}

Settings::~Settings() { ChangeWatch::get().forget(this); }

// When deliver is false, pending change notices are not delivered before the flags are read.
const Settings::Snapshot& Settings::current(bool deliver) const {
  const char* p = env_ ? envValue(env_) : nullptr;
  // An empty variable is treated as unset.
  if (p && !*p) p = nullptr;
  const Snapshot* s = snap_.load(std::memory_order_acquire);
  if (s && samePath(s->path, p)) {
    if (s->path.empty()) return *s;  // no file: only the variable can change
    if (s->watched && ChangeWatch::get().usable()) {
      // Events first, then the flags, then the snapshot: a re-read that
      // cleared the flag has published its snapshot before it lets go.
      if (deliver) deliverChangeNotices();
      // A set dirty flag, a re-read in progress or a check older than kRecheckMs sends the call to
      // reread().
      if (!dirty_.load() && !rereading_.load() && coarseMs() - checkedAt_.load() < kRecheckMs) {
        // Loaded again because a re-read may have published a newer snapshot between the first
        // load and the flag checks.
        s = snap_.load(std::memory_order_acquire);
        if (samePath(s->path, p)) return *s;
      }
    }
  }
  return reread(p);
}

const Settings::Snapshot& Settings::reread(const char* envPath) const {
  // rereading_ stays true while the published snapshot may be replaced, which stops current() from
  // trusting the one it loaded.
  std::lock_guard<std::mutex> g(mu_);
  rereading_.store(true);
  // The flag is taken before the file is stat'ed and read, so an event arriving during the read
  // sets it again and forces the next re-read.
  bool changed = dirty_.exchange(false);
  std::string path = envPath ? envPath : "";
  const Snapshot* old = snap_.load(std::memory_order_acquire);
  // An existing watch is kept only for the same path and only when no event came in. Otherwise it
  // is set up again.
  bool watched = old && old->watched && old->path == path && !changed;
  if (!path.empty() && !watched) {  // watched before the file is looked at
    size_t slash = path.find_last_of('/');
    // "a.ini" splits into "." and "a.ini", "/a.ini" into "/" and "a.ini", and "/etc/x/a.ini" into
    // "/etc/x" and "a.ini".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder sees the file made, removed or renamed over; the file's own
    // watch sees changes made through another name.
    watched = ChangeWatch::get().watch(this, &dirty_, {{dir, true, name, true}, {path, false, "", false}});
  }
  struct stat st {};
  // Only a regular file counts. A missing file, a folder or a failed stat gives the all -1 stamp.
  bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The change time moves with chmod and chown too: a file opened to others
  // after it was read loses its secrets at once.
  long long stamp[Snapshot::kStampSize] = {
      exists ? (long long)st.st_ino : -1,          exists ? (long long)st.st_size : -1,
      exists ? (long long)st.st_mtim.tv_sec : -1, exists ? (long long)st.st_mtim.tv_nsec : -1,
      exists ? (long long)st.st_ctim.tv_sec : -1, exists ? (long long)st.st_ctim.tv_nsec : -1};
  // When nothing differs, the old snapshot stays published and only checkedAt_ moves.
  if (!old || old->path != path || changed || old->watched != watched ||
      !std::equal(stamp, stamp + Snapshot::kStampSize, old->stamp)) {
    auto s = std::make_unique<Snapshot>();
    s->path = path;
    s->watched = watched;
    std::copy(stamp, stamp + Snapshot::kStampSize, s->stamp);
    // What is read and what is judged are the same file: both come from one
    // descriptor (a regular file only: a pipe put there since would block).
    int fd = exists ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
    struct stat opened {};
    // If the path is no longer a regular file by the time it is opened, nothing is read, and the
    // rules are judged on the earlier stat.
    const bool readable = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    const struct stat& judged = readable ? opened : st;
    // Secrets need the file to be owned by the effective user with no group or other bits at all.
    // For example, mode 0600 passes and 0640 fails.
    s->ownerOnly = exists && judged.st_uid == ::geteuid() && (judged.st_mode & 077) == 0;
    s->mayNameCode = exists && mayNameCode(judged.st_uid, judged.st_mode);
    s->owner = exists ? judged.st_uid : 0;
    s->mode = exists ? judged.st_mode & 07777 : 0;
    if (readable) {
      std::string text;
      detail::readAllInto(fd, text);  // a failed read keeps what came before it
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Keys and values are trimmed, and a later line with the same key replaces an earlier one.
        // "=x" stores x under the empty key.
        s->file[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
      }
    }
    if (fd >= 0) ::close(fd);
    // This release store pairs with the acquire loads in current(), so a reader sees the snapshot
    // fully built.
    snap_.store(s.get(), std::memory_order_release);
    // The snapshot is kept rather than freed, because earlier callers may still hold references to
    // older snapshots.
    snapshots_.push_back(std::move(s));
  }
  checkedAt_.store(coarseMs());
  rereading_.store(false);
  return *snap_.load(std::memory_order_acquire);
}

std::string Settings::get(const std::string& key) const { return valueIn(current(), key); }

std::string Settings::getDelivered(const std::string& key) const { return valueIn(current(false), key); }

std::string Settings::get(const std::string& key, std::string* refused) const {
  return valueIn(current(), key, refused);
}

// Keys without a default are never secret or code, so their file value is always taken. A refused
// value falls back to the default, or "" when there is none, and *refused explains why.
std::string Settings::valueIn(const Snapshot& s, const std::string& key, std::string* refused) const {
  if (refused) refused->clear();
  auto d = defaults_.find(key);
  bool secret = d != defaults_.end() && d->second.secret;
  bool code = d != defaults_.end() && d->second.namesCode;
  auto f = s.file.find(key);
  if (f != s.file.end()) {
    if ((!secret || s.ownerOnly) && (!code || s.mayNameCode)) return f->second;
    if (refused) {
      char owner[64];
      // Prints as, for example, "uid 1000, mode 0644".
      std::snprintf(owner, sizeof owner, "uid %u, mode %04o", s.owner, s.mode);
      *refused = "setting " + key + " of " + s.path + " (" + owner + ") not taken, its default is used: " +
                 (secret ? "secrets come only from a file that only its owner may read or write"
                         : "code is named only by a file of this user or root that group and others may not write");
    }
  }
  return d != defaults_.end() ? d->second.value : std::string();
}

bool Settings::has(const std::string& key) const {
  const Snapshot& s = current();
  // True for a key that has a default, even when the default is empty.
  return defaults_.count(key) || s.file.count(key);
}

long Settings::getInt(const std::string& key, long fallback) const {
  std::string v = get(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long r = std::strtol(v.c_str(), &end, 10);
  // Trailing text such as "10k" gives fallback. Out-of-range digits give strtol's clamped value.
  return (end && *end == '\0') ? r : fallback;
}

bool mayNameCode(unsigned owner, unsigned mode) {
  // Root-owned 0755 passes, while 0775 or 0757 fails because group or others may write.
  return (owner == ::geteuid() || owner == 0) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  // HOME is used only when it is an absolute path. Otherwise the password entry of the effective
  // uid is used.
  if (home && *home == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The buffer doubles on ERANGE up to 1 MiB. Any other failure leaves found null and returns "".
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return found && found->pw_dir && found->pw_dir[0] == '/' ? found->pw_dir : "";
}

// An absolute XDG variable wins, and otherwise fallbackUnderHome is joined to the home folder.
// With no home folder the result is "", and the warning is printed only once per process.
std::string xdgDir(const char* var, const char* fallbackUnderHome, const std::string& sub) {
  std::string dir;
  const char* v = std::getenv(var);
  if (v && *v == '/') {
    dir = v;
  } else {
    const std::string home = homeDir();
    if (home.empty()) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        std::fprintf(stderr,
                     "vorsan: no home folder for uid %u (HOME is not set and the password database has no entry): "
                     "logs, stores and settings folders of this user are not used\n",
                     static_cast<unsigned>(::geteuid()));
      return "";
    }
    dir = joinPath(home, fallbackUnderHome);
  }
  return sub.empty() ? dir : joinPath(dir, sub);
}

const Settings& platformSettings() {
  // Computed on the first call only, so later changes to XDG_STATE_HOME or HOME do not move the
  // default.
  static const std::string logDir = xdgDir("XDG_STATE_HOME", ".local/state", "zvlog");
  static const Settings s("ZV_SETTINGS", {
                                             {"log_dir", logDir.c_str()},
                                             {"sysfs_root", "/sys"},
                                             {"dev_root", "/dev"},
                                             {"machine_dir", "/etc/vorsan"},
                                             {"log_max_size", "67108864"},
                                         });
  return s;
}

const Settings& softKeySettings() {
  // As with the log folder, the store default is fixed at the first call.
  static const std::string storeDir = xdgDir("XDG_DATA_HOME", ".local/share", "softskf");
  static const Settings s("SOFTSKF_SETTINGS", {
                                                  {"store_dir", storeDir.c_str()},
                                                  {"fail", ""},
                                                  {"app_needs_dev_auth", "1"},
                                              });
  return s;
}

}  // namespace zvplat
