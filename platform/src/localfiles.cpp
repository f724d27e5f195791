/*
 * Resolves paths, checks them against kept folders and files, reads regular files and replaces
 * files atomically. KeptPlaces stores resolved paths and judges an open descriptor by its /proc
 * name, by identity with kept files, and by a bounded search of kept folders for other hard links.
 * FileReplacer is used as begin, write any number of times, then commit or discard. begin writes
 * to an unnamed O_TMPFILE file, or else to a hidden ".~<hex>.part" file, each holding an flock.
 * commit then links or renames that file onto the target. Sweeps remove hidden files that no
 * writer still locks, and sealedCopy makes a sealed in-memory copy of a descriptor's contents.
 */
#include "zvplat/localfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "zvplat/modules.h"

namespace zvplat {

namespace {

// With this step, write starts writeback after each further 1 MiB written, not after every call.
constexpr uint64_t kWriteOutStep = 1u << 20;

// Falls back to EIO when errno is 0, so a failure is never reported as success.
int lastErrno() { return errno ? errno : EIO; }

// Folder and last name of path ("." for a bare name).
void splitPath(const std::string& path, std::string& dir, std::string& name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    // "/a" gives dir "/" and name "a"; "a/" gives dir "a" and an empty name.
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

bool realPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return false;
  out = buf;
  return true;
}

}  // namespace

// Returns an errno value, or 0 with out set. A path whose last part does not exist yet is still
// resolved: "/tmp/ln/new" becomes the real path of "/tmp/ln" followed by "/new", so files that are
// about to be created can be checked too.
int canonicalPath(const std::string& path, std::string& out) {
  if (path.empty()) return ENOENT;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  if (realPath(path, out)) return 0;
  // Only a missing last part is tolerated; any other realpath failure ends here.
  if (errno != ENOENT) return lastErrno();
  std::string dir, name;
  splitPath(path, dir, name);
  // A trailing slash leaves no name to append.
  if (name.empty()) return ENOENT;
  if (name == "." || name == "..") return EINVAL;
  if (!realPath(dir, out)) return lastErrno();
  if (out != "/") out += '/';
  out += name;
  return 0;
}

bool pathWithin(const std::string& path, const std::string& dir) {
  // The match must end on a path boundary: "/a/bc" is not within "/a/b", but "/a/b" and "/a/b/c"
  // are. The folder "/" holds every path.
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

namespace {

std::string realOrGiven(const std::string& path) {
  std::string real = realPathOf(path);
  // When realPathOf gives an empty string, the path is kept as given.
  return real.empty() ? path : real;
}

}  // namespace

void KeptPlaces::folder(const std::string& dir) {
  if (!dir.empty()) folders_.push_back(realOrGiven(dir));
}

void KeptPlaces::file(const std::string& path) {
  if (!path.empty()) files_.push_back(realOrGiven(path));
}

bool KeptPlaces::holds(const std::string& path) const {
  const std::string real = realPathOf(path);
  // A path that cannot be resolved counts as not held.
  return !real.empty() && holdsReal(real);
}

bool KeptPlaces::holdsReal(const std::string& real) const {
  for (const std::string& f : folders_)
    if (pathWithin(real, f)) return true;
  for (const std::string& f : files_)
    if (real == f) return true;
  return false;
}

namespace {

// Bounds of the search for another name of a file below the kept folders;
// a search that reaches one counts as a find.
constexpr int kSearchDepth = 16;
// One budget for the whole search, shared by every kept folder and every level through the left
// pointer.
constexpr long kSearchEntries = 100000;

// Two names lead to the same file exactly when their device and inode match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when dirFd (closed here) or a folder below it holds the file of st.
bool folderHolds(int dirFd, const struct stat& st, int depth, long* left) {
  // On failure dirFd is closed here. On success closedir closes it.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Each entry spends one unit of the budget. When the budget runs out, the file counts as
    // found, and so it counts as kept.
    if (--*left < 0) {
      found = true;
      break;
    }
    struct stat es;
    // Symlinks are examined, not followed, so a search never leaves the folder tree. Entries that
    // cannot be examined are skipped.
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (sameFile(es, st)) {
      found = true;
    } else if (S_ISDIR(es.st_mode)) {
      if (depth >= kSearchDepth) {
        found = true;
        break;
      }
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The subfolder's descriptor passes to the recursive call, which closes it.
      if (sub >= 0) found = folderHolds(sub, st, depth + 1, left);
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool KeptPlaces::holdsOpen(int fd) const {
  struct stat st;
  // A descriptor that cannot be examined counts as kept.
  if (::fstat(fd, &st) != 0) return true;
  std::string name = pathOfFd(fd);
  const std::string deleted = " (deleted)";
  // /proc appends " (deleted)" to the link text of a file whose name was removed. Stripping it
  // checks the name the file had.
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.resize(name.size() - deleted.size());
  // Names such as "pipe:[…]" or "socket:[…]" are not absolute, and such descriptors count as kept.
  if (name.empty() || name[0] != '/' || holdsReal(name)) return true;
  // A kept file reached through another hard link has a different name but the same device and
  // inode.
  for (const std::string& f : files_) {
    struct stat fs;
    if (::stat(f.c_str(), &fs) == 0 && sameFile(fs, st)) return true;
  }
  // A file of one name is known by the name it was opened under; a folder
  // has one name.
  if (st.st_nlink <= 1 || S_ISDIR(st.st_mode)) return false;
  long left = kSearchEntries;
  for (const std::string& f : folders_) {
    int dirFd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0 && folderHolds(dirFd, st, 0, &left)) return true;
  }
  return false;
}

std::string pathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  // readlink does not add a terminator, and the text is cut at PATH_MAX-1 bytes. Failure gives an
  // empty string.
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// ---- FileReader ---------------------------------------------------------------

FileReader::~FileReader() { close(); }

void FileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // size_ is reset with the descriptor, so a closed reader reports size 0.
  size_ = 0;
}

int FileReader::open(const std::string& path) {
  close();
  // O_NOFOLLOW refuses a symlink as the last part. O_NONBLOCK keeps a FIFO from blocking the open
  // until a writer appears; the FIFO is then refused as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return lastErrno();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = lastErrno();
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking reads are restored once the file is known to be regular.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  // The size as of the open; readAll uses it only to reserve space.
  size_ = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Gives an empty string for a closed descriptor.
std::string procFdPath(int fd) { return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd); }

std::string FileReader::fdPath() const { return procFdPath(fd_); }

int FileReader::read(void* buf, size_t len, size_t* got) {
  *got = 0;
  if (fd_ < 0) return EBADF;
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    // An interrupted read is retried. A result of 0 bytes with return value 0 is end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErrno();
    *got = static_cast<size_t>(n);
    return 0;
  }
}

// Appends to out and counts only the new bytes against limit. Bytes from earlier reads stay
// appended when a later read fails. With limit 100 and a 150-byte file, nothing is reserved; if
// the first read gets 150 bytes, the check 0+150 > 100 returns EFBIG before anything is inserted.
int FileReader::readAll(std::vector<unsigned char>& out, uint64_t limit) {
  size_t start = out.size();
  if (size_ <= limit) out.reserve(start + static_cast<size_t>(size_));
  unsigned char buf[65536];
  for (;;) {
    size_t got = 0;
    if (int e = read(buf, sizeof buf, &got)) return e;
    if (got == 0) return 0;
    if (out.size() - start + got > limit) return EFBIG;
    out.insert(out.end(), buf, buf + got);
  }
}

// ---- FileReplacer -------------------------------------------------------------

FileReplacer::~FileReplacer() { discard(); }

std::string FileReplacer::fdPath() const { return procFdPath(fd_); }

// An unnamed temporary disappears when its descriptor closes. A named one is removed through the
// folder descriptor. After a successful rename tmp_ is empty, so the target is not touched.
void FileReplacer::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0) {
    if (!tmp_.empty()) ::unlinkat(dirFd_, tmp_.c_str(), 0);
    ::close(dirFd_);
  }
  dirFd_ = -1;
  tmp_.clear();
  unnamed_ = false;
}

namespace {

constexpr char kTempHead[] = ".~";
constexpr char kTempTail[] = ".part";
// ".~" plus 16 hex digits plus ".part" makes 23 characters, which fits the 32-byte buffer in
// freshName.
constexpr size_t kTempHexDigits = 16;

// A fresh hidden name for a temporary file in the folder.
int freshName(std::string& out) {
  unsigned char rnd[8];
  // Eight random bytes become 16 lowercase hex digits.
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return lastErrno();
  char tmp[32];
  std::snprintf(tmp, sizeof tmp, "%s%02x%02x%02x%02x%02x%02x%02x%02x%s", kTempHead, rnd[0], rnd[1], rnd[2], rnd[3],
                rnd[4], rnd[5], rnd[6], rnd[7], kTempTail);
  out = tmp;
  return 0;
}

// Gives the unnamed file at fd a fresh hidden name in the folder.
int nameUnnamed(int fd, int dirFd, std::string& name) {
  for (int tries = 0; tries < 16; ++tries) {
    if (int e = freshName(name)) return e;
    // The /proc path with AT_SYMLINK_FOLLOW links the open file itself. A taken name is retried
    // with a new one up to 16 times.
    if (::linkat(AT_FDCWD, procFdPath(fd).c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return lastErrno();
  }
  return EEXIST;
}

// Locks the writer's temporary file until the rename; where the file system
// has no such locks, sweeps cannot lock it either and leave it alone.
void holdTemp(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

// sweepReplacerLeftovers in the open folder dirFd.
int sweepIn(int dirFd) {
  // A second descriptor is opened for the folder because closedir closes the one handed to
  // fdopendir, and dirFd belongs to the caller. If that open fails, fdopendir fails too and
  // nothing is swept.
  DIR* d = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return 0;
  const uid_t me = ::geteuid();
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!isReplacerTempName(e->d_name)) continue;
    struct stat st;
    // Only regular files owned by this user with a single link are taken. A file already linked to
    // its target has two links and is left alone.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_nlink != 1)
      continue;
    detail::Fd f(::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held;
    // The file opened must be the one examined, or the name changed in between.
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) continue;
    // A writer still holds it (between its hidden name and the rename).
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // No writer has this file any more; the name still leads to it.
    struct stat now;
    // The name is examined again before the unlink, so a name that now leads to another file is
    // kept.
    if (::fstatat(dirFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino && ::unlinkat(dirFd, e->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

bool isReplacerTempName(const char* name) {
  const size_t head = sizeof kTempHead - 1, tail = sizeof kTempTail - 1;
  // Only names of exactly the length freshName produces, with lowercase hex digits, match.
  if (!name || std::strlen(name) != head + kTempHexDigits + tail) return false;
  if (std::strncmp(name, kTempHead, head) != 0 || std::strcmp(name + head + kTempHexDigits, kTempTail) != 0)
    return false;
  for (size_t i = head; i < head + kTempHexDigits; ++i)
    if ((name[i] < '0' || name[i] > '9') && (name[i] < 'a' || name[i] > 'f')) return false;
  return true;
}

int sweepReplacerLeftovers(const std::string& dir) {
  detail::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened gives 0 removed.
  return d.fd < 0 ? 0 : sweepIn(d.fd);
}

void FileReplacer::sweepFolder() {
  // Runs only when this replacer writes an unnamed file.
  if (dirFd_ >= 0 && unnamed_) sweepIn(dirFd_);
}

int FileReplacer::begin(const std::string& target) {
  discard();
  // Resets the byte counts that write uses to start writeback.
  written_ = started_ = 0;
  std::string dir;
  splitPath(target, dir, name_);
  if (name_.empty() || name_ == "." || name_ == "..") return EINVAL;
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return lastErrno();
  // The folder as the kernel opened it, after any symlinks; beginUnkept checks this name.
  folder_ = pathOfFd(dirFd_);
  struct stat st;
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    int refused = 0;
    if (S_ISDIR(st.st_mode)) refused = EISDIR;
    else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) refused = EINVAL;
    // What an open for writing would answer for the file the name leads to.
    else if (::faccessat(dirFd_, name_.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
      refused = errno;
    if (refused) {
      discard();
      return refused;
    }
  }
  // The unnamed file is created with mode 0600; commit copies an existing target's permission
  // bits.
  fd_ = ::openat(dirFd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    unnamed_ = true;
    holdTemp(fd_);
    return 0;
  }
  // File systems without unnamed files: EOPNOTSUPP, or EISDIR from kernels that do not know the flag.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    int e = lastErrno();
    discard();
    return e;
  }
  // A taken name gets up to 16 fresh tries; O_EXCL with O_NOFOLLOW never opens an existing file or
  // link.
  for (int tries = 0; tries < 16; ++tries) {
    std::string tmp;
    if (int e = freshName(tmp)) {
      discard();
      return e;
    }
    fd_ = ::openat(dirFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      tmp_ = tmp;
      holdTemp(fd_);
      return 0;
    }
    if (errno != EEXIST) {
      int e = lastErrno();
      discard();
      return e;
    }
  }
  discard();
  return EEXIST;
}

int FileReplacer::write(const void* data, size_t len) {
  if (fd_ < 0) return EBADF;
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes would loop forever, so it is reported as EIO.
    if (n <= 0) return n < 0 ? lastErrno() : EIO;
    p += n;
    len -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  // For example, once written_ is 1,048,576 bytes past started_, writeback of that range is
  // started and started_ moves to written_.
  if (written_ - started_ >= kWriteOutStep) {
    // Started, not waited for: the disk works while the caller makes the next bytes.
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  return 0;
}

int FileReplacer::commit(bool replace) {
  if (fd_ < 0) return EBADF;
  int rv = 0;
  // Data reaches the disk before any name leads to it.
  if (::fsync(fd_) != 0) rv = lastErrno();
  struct stat st;
  // Only a regular target passes on its permission bits; after a symlink, or with no target, the
  // file keeps 0600.
  if (rv == 0 && ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::fchmod(fd_, st.st_mode & 0777);
  if (rv == 0 && unnamed_ && !replace) {
    // Complete: it takes the target's name, which must be free.
    if (::linkat(AT_FDCWD, fdPath().c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) rv = lastErrno();
  } else if (rv == 0 && unnamed_) {
    // Complete: a hidden name for the moment of the rename over the target.
    rv = nameUnnamed(fd_, dirFd_, tmp_);
  }
  // The lock stays with a second descriptor until the file has the target's
  // name, so that no sweep takes its hidden name meanwhile.
  detail::Fd held(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  // A close error also fails the commit, since delayed write errors can show up here.
  if (::close(fd_) != 0 && rv == 0) rv = lastErrno();
  fd_ = -1;
  // The callback receives the full hidden path before it takes the target's name.
  if (rv == 0 && replace && beforeRename_) beforeRename_(joinPath(folder_, tmp_));
  if (rv == 0 && (replace || !unnamed_)) {
    if (replace) {
      if (::renameat(dirFd_, tmp_.c_str(), dirFd_, name_.c_str()) != 0) rv = lastErrno();
      else tmp_.clear();
    } else if (::linkat(dirFd_, tmp_.c_str(), dirFd_, name_.c_str(), 0) != 0) {
      rv = lastErrno();
    }
  }
  // Syncing the folder makes the new name durable.
  if (rv == 0) ::fsync(dirFd_);
  // Runs on success and on failure alike; a named temporary left by a failure is removed here.
  discard();
  return rv;
}

int openUnkept(const std::string& path, const KeptPlaces& kept, FileReader& file) {
  file.close();
  std::string real;
  if (int e = canonicalPath(path, real)) return e;
  if (int e = file.open(real)) return e;
  // The check is made on the opened descriptor, so it judges the file actually opened.
  if (kept.holdsOpen(file.fd())) {
    file.close();
    return kKeptPlace;
  }
  return 0;
}

int beginUnkept(const std::string& target, const KeptPlaces& kept, FileReplacer& out) {
  std::string real;
  if (int e = canonicalPath(target, real)) return e;
  if (int e = out.begin(real)) return e;
  // The folder as opened, and the name in it.
  std::string dir, name;
  splitPath(real, dir, name);
  // Builds the target's path from the folder as begin opened it, plus the resolved last name.
  const std::string inFolder = out.folder() + (out.folder() == "/" ? "" : "/") + name;
  // A folder whose name cannot be read counts as kept.
  if (out.folder().empty() || kept.holds(out.folder()) || kept.holds(inFolder)) {
    out.discard();
    return kKeptPlace;
  }
  out.sweepFolder();
  return 0;
}

// On success *out owns a memfd at offset 0 that can no longer grow, shrink, be written or get new
// seals; the caller closes it. On failure *out is -1.
int sealedCopy(int fd, uint64_t limit, int* out) {
  *out = -1;
  int copy = ::memfd_create("zv-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return lastErrno();
  unsigned char buf[65536];
  uint64_t total = 0;
  int rv = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rv = lastErrno();
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // A source longer than limit fails with EFBIG; a source of exactly limit bytes is accepted.
    if (total > limit) {
      rv = EFBIG;
      break;
    }
    if ((rv = detail::writeAll(copy, buf, static_cast<size_t>(n)))) break;
  }
  // The stack buffer is wiped so copied bytes do not stay behind in it.
  std::memset(buf, 0, sizeof buf);
  if (rv == 0 && (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
                  ::lseek(copy, 0, SEEK_SET) != 0))
    rv = lastErrno();
  if (rv) {
    ::close(copy);
    return rv;
  }
  *out = copy;
  return 0;
}

}  // namespace zvplat
