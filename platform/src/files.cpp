/*
 * Provides POSIX file helpers that return an errno value, or 0 on success, instead of throwing.
 * They cover whole-file reads, nested folder creation, temporary files written beside a target,
 * private runtime folders, flock locks held by the process or per file, and path resolution that
 * also works for names not yet created. LockedFile combines these: open takes an exclusive flock
 * and keeps the descriptor, readAll reads again from offset 0, and replace writes a temporary file
 * with the old owner and mode and then renames it over the path. replace falls back to rewriting
 * the locked file in place when the temporary file cannot be made or given that owner.
 */
#include "zvplat/files.h"

#include "fdio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zvplat {

using detail::Fd;
using detail::readAllInto;
using detail::writeAll;

namespace {

// The error of the call that just failed; EIO where it left none (a write
// that wrote nothing).
int lastError() { return errno ? errno : EIO; }

template <typename Out>
int readFileInto(const std::string& path, Out& out, bool followLinks) {
  // Without followLinks, a symlink as the last name makes the open fail instead of being followed.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (f.fd < 0) return errno;
  // out is cleared only after the open succeeds, so a failed open leaves its old contents.
  out.clear();
  return readAllInto(f.fd, out);
}

}  // namespace

int detail::writeAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    // errno is cleared so that a write returning 0 without setting errno turns into EIO through
    // lastError.
    errno = 0;
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lastError();
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // Follows links, so a link to a regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pathExists(const std::string& path, bool followLinks) {
  struct stat st {};
  return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

std::string realPath(const std::string& path) {
  std::string out;
  // Gives an empty string when the path cannot be resolved.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

int readFile(const std::string& path, std::vector<unsigned char>& out, bool followLinks) {
  return readFileInto(path, out, followLinks);
}

int readFile(const std::string& path, std::string& out, bool followLinks) {
  return readFileInto(path, out, followLinks);
}

int makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ENOENT;
  // Calls mkdir on each prefix that ends before a slash, and on the whole path. For example,
  // "/a//b/" makes "/a" and then "/a//b"; the doubled and final slashes are skipped, and so is the
  // leading one, since i starts at 1.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;  // doubled or final slash
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  // EEXIST is accepted for an existing file too, so the final stat confirms the result is a
  // folder; otherwise ENOTDIR.
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int writeTempBeside(const std::string& path, const void* data, size_t len, mode_t mode, std::string& tmp) {
  // mkostemp replaces the XXXXXX. On success tmp names the new file for the caller to rename, and
  // on failure the file is removed.
  tmp = path + ".XXXXXX";
  Fd f(::mkostemp(&tmp[0], O_CLOEXEC));
  if (f.fd < 0) return errno;
  int rc = ::fchmod(f.fd, mode) != 0 ? errno : 0;
  if (!rc) rc = writeAll(f.fd, data, len);
  if (!rc && ::fsync(f.fd) != 0) rc = errno;
  // The descriptor is taken back from Fd and closed here, so that a failing close is also
  // reported.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && !rc) rc = errno;
  if (rc) ::unlink(tmp.c_str());
  return rc;
}

int renameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int linkFile(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int makePrivateFolder(const std::string& dir, std::string* error) {
  const uid_t me = ::geteuid();
  auto refuse = [&](int err, const std::string& why) {
    if (error) *error = dir + ": " + why;
    return err;
  };
  // An existing entry is accepted here and checked below; a new folder gets mode 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errno, std::strerror(errno));
  struct stat st {};
  // lstat, not stat, so a link placed where the folder should be is seen and refused instead of
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return refuse(errno, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse(ELOOP, "a symbolic link, refused");
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "not a folder, refused");
  if (st.st_uid != me)
    return refuse(EACCES, "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(me) +
                              ": refused (another account made it)");
  // Any group or other bit is refused; for example, 0750 gives "mode 0750 lets others in:
  // refused".
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return refuse(EACCES, std::string("mode ") + mode + " lets others in: refused");
  }
  return 0;
}

std::string privateRuntimeDir(std::string* error) {
  const uid_t me = ::geteuid();
  std::string why;
  auto pick = [&](const std::string& dir) {
    if (makePrivateFolder(dir, &why) == 0) return dir;
    if (error) *error = why;
    return std::string();
  };
  // The session's own folder; one that is not private is refused, not replaced.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // When XDG_RUNTIME_DIR is set and not empty, it is the only choice: if it is not private, the
  // error is returned with no fallback.
  if (run && *run) {
    if (*run != '/') {
      if (error) *error = std::string("XDG_RUNTIME_DIR is not an absolute path: ") + run;
      return "";
    }
    return pick(run);
  }
  // The session folder the system made for this user, when there is one.
  std::string session = "/run/user/" + std::to_string(me);
  struct stat st {};
  // /run/user/<uid> is used only when it already exists as a real folder owned by this user with
  // no group or other bits; it is never created here.
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me && !(st.st_mode & 077))
    return session;
  // Only root creates names in /run.
  if (me == 0 && makePrivateFolder("/run/zv", &why) == 0) return "/run/zv";
  // A folder of this user in the shared /tmp, refused when another account made it first.
  return pick("/tmp/zv-" + std::to_string(me));
}

ProcessLock holdProcessLock(const std::string& path, int* err) {
  // Kept open (and locked) until the process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (err) *err = errno;
    return ProcessLock::Failed;
  }
  // LOCK_NB makes a lock held elsewhere return Busy at once instead of waiting; err is left
  // untouched for Busy.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ProcessLock::Held;
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return ProcessLock::Busy;
  if (err) *err = e;
  return ProcessLock::Failed;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LockedFile::open(const std::string& path, int waitMs) {
  // Opening again first closes, and so unlocks, any file held before.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The single deadline covers all attempts, including reopens, and the lock is polled every 2 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.fd < 0) return errno;
    while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      // EINTR is retried the same way as a busy lock.
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
      if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    struct stat st {};
    struct stat now {};
    if (::fstat(f.fd, &st) != 0) return errno;
    // After locking, the path must still name the locked inode. If replace renamed a new file over
    // it meanwhile, the stale descriptor is closed by Fd and the loop opens the new file.
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      fd_ = f.fd;
      f.fd = -1;
      path_ = path;
      uid_ = st.st_uid;
      gid_ = st.st_gid;
      // Owner, group and permission bits are kept so replace can give them to the temporary file.
      mode_ = st.st_mode & 07777;
      return 0;
    }
  }
}

int LockedFile::readAll(std::string& out) {
  if (fd_ < 0) return EBADF;
  // Reads from offset 0 each time, whatever earlier reads or writes left as the position.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return errno;
  out.clear();
  return readAllInto(fd_, out);
}

int LockedFile::rewriteInPlace(const std::string& text) {
  // errno is cleared so that lastError reports EIO when a failing call sets none.
  errno = 0;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return lastError();
  if (int rc = writeAll(fd_, text.data(), text.size())) return rc;
  // Truncating after the write drops any old tail; for example, 10 bytes written over 25 leave a
  // 10-byte file.
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0 || ::fsync(fd_) != 0) return lastError();
  return 0;
}

int LockedFile::replace(const std::string& text) {
  if (fd_ < 0) return EBADF;
  std::string tmp = path_ + ".XXXXXX";
  Fd t(::mkostemp(&tmp[0], O_CLOEXEC));
  if (t.fd < 0) {
    // When a file cannot be created in the folder, the locked file is overwritten directly
    // instead.
    if (errno == EACCES || errno == EPERM) return rewriteInPlace(text);
    return errno;
  }
  struct stat made {};
  // fchown is tried only when the owner or group differ; if it fails, the temporary file is
  // removed, so the path never changes owner.
  if (::fstat(t.fd, &made) != 0 ||
      ((made.st_uid != uid_ || made.st_gid != gid_) && ::fchown(t.fd, uid_, gid_) != 0)) {
    ::unlink(tmp.c_str());
    return rewriteInPlace(text);
  }
  errno = 0;
  int rc = ::fchmod(t.fd, mode_) != 0 ? lastError() : 0;
  if (!rc) rc = writeAll(t.fd, text.data(), text.size());
  if (!rc && ::fsync(t.fd) != 0) rc = lastError();
  // rename swaps the new file in at the path in one step; other callers waiting in open see the
  // inode change and reopen.
  if (!rc && ::rename(tmp.c_str(), path_.c_str()) != 0) rc = lastError();
  if (rc) ::unlink(tmp.c_str());
  return rc;
}

bool listFolder(const std::string& dir, const std::function<bool(const char* name, bool isFolder)>& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // d_type can be DT_UNKNOWN on some file systems; such entries and links are resolved with
    // stat, so a link to a folder counts as a folder.
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // each can stop the walk by returning false; the result is still true, since it reports only
    // whether the folder opened.
    if (!each(e->d_name, folder)) break;
  }
  ::closedir(d);
  return true;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

// Resolves the longest existing part with realpath and appends the missing names one at a time. A
// dangling link is followed to its target, up to kMaxLinks hops; beyond that the result is empty.
std::string realPathWithin(const std::string& path, int links) {
  if (path.empty() || links > kMaxLinks) return {};
  std::string whole = realPath(path);
  if (!whole.empty()) return whole;
  // Not there (yet): the real path of its folder, then its last name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (trimmed == "/") return {};
  // For example, "/a/b/new.txt" gives folder "/a/b" and leaf "new.txt", and a bare "x" gives "."
  // and "x".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string base = realPathWithin(folder, links);
  if (base.empty() || leaf.empty()) return {};
  if (leaf == ".") return base;
  if (leaf == "..") {
    size_t up = base.rfind('/');
    // ".." drops the last name of the resolved folder; "/a/b" gives "/a", and "/a" gives "/".
    return up == 0 || up == std::string::npos ? "/" : base.substr(0, up);
  }
  std::string joined = base == "/" ? "/" + leaf : base + "/" + leaf;
  // A link that points nowhere yet: a file made through it lands at its target.
  struct stat st;
  if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(joined.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    // A relative link target is taken from the folder that holds the link.
    std::string next = target[0] == '/' ? std::string(target) : base + "/" + target;
    return realPathWithin(next, links + 1);
  }
  return joined;
}

}  // namespace

std::string realPathOf(const std::string& path) { return realPathWithin(path, 0); }

}  // namespace zvplat
