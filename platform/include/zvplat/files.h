// Files and folders: what the libraries and the service do with the file
// system, in one place. Results are errno values (0 when done), so callers
// map them to their own error numbers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zvplat {

// True when path names a regular file (a link to one counts).
bool isRegularFile(const std::string& path);
// True when something exists at path. With followLinks false a link counts
// as existing even when what it points to does not.
bool pathExists(const std::string& path, bool followLinks = true);
// The absolute path with every link resolved, "" when it cannot be resolved.
std::string realPath(const std::string& path);

// Reads the whole file. With followLinks false a link is refused (ELOOP).
int readFile(const std::string& path, std::vector<unsigned char>& out, bool followLinks = true);
int readFile(const std::string& path, std::string& out, bool followLinks = true);

// Creates the folder and its missing parents with mode; existing ones are
// left as they are.
int makeDirs(const std::string& dir, mode_t mode);

// Writes data to a new file beside path (path + ".XXXXXX") with mode, synced
// to disk; its name comes back in tmp. Nothing is left behind on failure.
int writeTempBeside(const std::string& path, const void* data, size_t len, mode_t mode, std::string& tmp);
// rename(2): replaces to.
int renameFile(const std::string& from, const std::string& to);
// A second name for from; EEXIST when to exists (never replaces it).
int linkFile(const std::string& from, const std::string& to);
// Removes the name; a missing file is no error.
int removeFile(const std::string& path);

// Makes dir (mode 0700) when it is missing and checks what is there: 0 when it
// is a folder (not a link) of the effective user that group and others cannot
// enter; otherwise an errno value and the reason in *error. An existing folder
// is never taken over or opened up.
int makePrivateFolder(const std::string& dir, std::string* error = nullptr);

// A folder of this user for runtime files in which nobody else can create
// names: $XDG_RUNTIME_DIR when set (refused unless private as above), else
// /run/user/<uid> when the system made it, else /run/zv for root, else
// /tmp/zv-<uid> (refused when another account made it first). "" with the
// reason in *error when there is none.
std::string privateRuntimeDir(std::string* error = nullptr);

// Takes an exclusive lock that lasts as long as the process: the lock file is
// created owner-only (no link followed) and stays open. Busy when another
// holder has it, Failed (with *err) when it cannot be taken at all.
enum class ProcessLock { Held, Busy, Failed };
ProcessLock holdProcessLock(const std::string& path, int* err);

// An existing file opened for reading and writing under an exclusive lock
// for as long as the object lives. Writers that use it one after the other
// each see the other's result.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Opens path and takes its lock, waiting at most waitMs for another
  // holder (then EWOULDBLOCK). The locked file is the one path names when the
  // lock is taken (a writer before may have replaced it).
  int open(const std::string& path, int waitMs);
  int readAll(std::string& out);
  // Replaces the file's contents by text. A finished temporary file beside it,
  // with the file's owner and mode, is renamed over it, so readers never see
  // half a file. Where the folder takes no new file from this writer, or the
  // temporary cannot be given the file's owner, the locked file is rewritten
  // in place instead (the text first, then the length cut): its owner and mode
  // never change.
  int replace(const std::string& text);

 private:
  int rewriteInPlace(const std::string& text);

  int fd_ = -1;
  std::string path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t mode_ = 0;
};

// Calls each(name, isFolder) for the entries of dir in the order the system
// lists them ("." and ".." left out; a link counts as what it points to) until
// each returns false. False when dir cannot be opened.
bool listFolder(const std::string& dir, const std::function<bool(const char* name, bool isFolder)>& each);

// The absolute path of path with every link, "." and ".." resolved. Parts
// that do not exist yet follow the real path of the deepest folder that does
// (a link among them is followed to where it points). "" for an empty path or
// a loop of links.
std::string realPathOf(const std::string& path);

}  // namespace zvplat
