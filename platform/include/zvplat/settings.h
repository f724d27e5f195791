// Settings: the Linux replacement of a module's string table.
//
// Each module declares its built-in defaults, keyed by the original string ids
// ("104") or by a name ("log_dir"). A settings file, whose path comes from an
// environment variable chosen by the module, overrides them with lines of the
// form  key=value  (blank lines and lines starting with '#' are ignored).
// The file is re-read when it changes: a change watch (inotify on the file
// and its folder) tells a read that the file moved, so reads of an unchanged
// file take no lock and look at no file; without a watch (no folder, or no
// inotify) every read checks the file. Files the watch cannot see change
// (another machine's, behind a swapped symbolic link) are checked at least
// once a second. Secret values (keys, passwords) are taken
// from the file only while it is owned by the current user and not readable or
// writable by group or others; otherwise the default is used. Values that
// name code to load (a library, the folder or file it is loaded from) are
// taken from the file only while it is owned by the current user or root and
// not writable by group or others (mayNameCode); otherwise the default is
// used and get() with a refusal text says why.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zvplat {

struct SettingDefault {
  const char* key;
  const char* value;
  bool secret = false;
  bool namesCode = false;  // the value chooses code to load
};

class Settings {
 public:
  Settings(const char* envVar, std::initializer_list<SettingDefault> defaults);

  // The value of key: the file's when present (and allowed), else the default,
  // else "" for an unknown key.
  std::string get(const std::string& key) const;
  std::string get(unsigned id) const { return get(std::to_string(id)); }
  // As get(); when the file holds the key but its value was not taken (a
  // secret or a value naming code in a file not fit for it), *refused says
  // why, else it is cleared. Callers log it.
  std::string get(const std::string& key, std::string* refused) const;
  // As get(), for a caller that has just run ChangeWatch::get().deliver()
  // itself (it keeps a watch of its own beside the settings).
  std::string getDelivered(const std::string& key) const;
  // Decimal value of get(key); fallback when empty or not a number.
  long getInt(const std::string& key, long fallback) const;
  bool has(const std::string& key) const;

  const char* envVar() const { return env_; }

  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  struct Entry {
    std::string value;
    bool secret;
    bool namesCode;
  };
  // What the file said when it was last read. Never changed once published;
  // readers take the current one without a lock.
  struct Snapshot {
    std::string path;
    bool watched;  // a change of the file is announced by the change watch
    static constexpr int kStampSize = 6;  // inode, size, modification and change times
    long long stamp[kStampSize];
    bool ownerOnly;
    bool mayNameCode;
    unsigned owner;
    unsigned mode;
    std::map<std::string, std::string> file;
  };
  const Snapshot& current(bool deliver = true) const;
  std::string valueIn(const Snapshot& s, const std::string& key, std::string* refused = nullptr) const;
  const Snapshot& reread(const char* envPath) const;

  const char* env_;
  std::map<std::string, Entry> defaults_;
  mutable std::mutex mu_;  // taken only to re-read the file
  mutable std::atomic<const Snapshot*> snap_{nullptr};
  mutable std::vector<std::unique_ptr<const Snapshot>> snapshots_;  // all published; a reader may hold any
  mutable std::atomic<bool> dirty_{true};        // the watch saw the file change
  mutable std::atomic<bool> rereading_{false};
  mutable std::atomic<long long> checkedAt_{0};  // coarse monotonic milliseconds of the last look at the file
};

// Settings shared by every module of the build (env ZV_SETTINGS):
//   log_dir     folder of log files and log switch files
//               (default $XDG_STATE_HOME/zvlog, else ~/.local/state/zvlog;
//               none, so no log, without a home folder)
//   sysfs_root  root of the device walk (default /sys)
//   dev_root    root of device nodes (default /dev)
//   machine_dir machine-wide folder of shared configuration (default /etc/vorsan)
//   log_max_size bytes a log file may reach before it is renamed to NAME.1
//               and started afresh (default 67108864, 64 MB)
const Settings& platformSettings();

// Settings of the software key, libsoftskf.so (env SOFTSKF_SETTINGS), kept
// here because the places every module guards include its store:
//   store_dir          folder of the store (default $XDG_DATA_HOME/softskf)
//   fail               fault injection, "<SKF name>:<n>:<code>[,...]": the n-th
//                      call (counted from when the text last changed) of that
//                      function returns the code without doing anything (the
//                      code "kill" kills the process there instead); the
//                      steps of a running operation (SKF_EncryptUpdate,
//                      SKF_DecryptUpdate, SKF_DigestUpdate) take the text as
//                      the call before them read it
//   app_needs_dev_auth 1 (default): creating and deleting applications needs
//                      device authentication on the connection; 0: not
const Settings& softKeySettings();

// Whether a file of this owner and mode may choose code to load (settings
// naming a library or its folder, a list of libraries, a library itself):
// owned by the current user or root, and not writable by group or others.
bool mayNameCode(unsigned owner, unsigned mode);

// The current user's home folder: $HOME when it is an absolute path, else the
// home of the password database's entry for the effective uid; "" when there
// is neither.
std::string homeDir();

// A per-user folder: $var when it is an absolute path, else
// homeDir()/fallbackUnderHome, with "/" and sub appended when sub is given.
// "" when there is no home (said once on standard error): per-user files
// never fall back to a folder others share, such as /tmp.
std::string xdgDir(const char* var, const char* fallbackUnderHome, const std::string& sub = "");

}  // namespace zvplat
