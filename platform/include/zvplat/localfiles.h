// Local files named by callers: canonical paths, reading regular files only,
// and writing through a temporary file in the target's folder that takes the
// target's name only once it is complete. A file a caller names is opened
// once and checked as opened; only that descriptor is used afterwards.
// Results are errno values (0 = done).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zvplat/files.h"  // makeDirs

namespace zvplat {

// The canonical form of path: every link and "." or ".." resolved. A path
// that does not exist yet is its existing folder's canonical form plus its
// last name; a last name of "." or ".." that does not resolve is EINVAL.
int canonicalPath(const std::string& path, std::string& out);
// True when path is dir or lies below it (both canonical).
bool pathWithin(const std::string& path, const std::string& dir);
// The canonical path of an open file ("" when unknown).
std::string pathOfFd(int fd);

// Folders and files of this system that no caller naming a path may reach
// (stores, logs, settings files, our own libraries). Entries and checked
// paths are compared in their real form (zvplat::realPathOf), so a path
// through links or ".." into a kept place is caught as well.
class KeptPlaces {
 public:
  void folder(const std::string& dir);  // "" is ignored
  void file(const std::string& path);   // "" is ignored
  bool holds(const std::string& path) const;
  // True when the open file is one of the kept ones: by the name it was
  // opened under (as it is now), and, for a file that has more than one
  // name, by device and inode against the kept files and everything below
  // the kept folders (a hard link elsewhere leads to the same file). Also
  // true when that cannot be told.
  bool holdsOpen(int fd) const;

 private:
  bool holdsReal(const std::string& real) const;
  std::vector<std::string> folders_, files_;
};

// "/proc/self/fd/N" of an open descriptor ("" for none): a name for the open
// file that no change of the folders on its path can lead elsewhere.
std::string procFdPath(int fd);

// The result of openUnkept and beginUnkept when what was opened is kept.
constexpr int kKeptPlace = -1;

// A regular file open for reading. A link as the last name, a folder or a
// device is refused (a FIFO does not block the open: it is opened without
// waiting and refused by its type, as a device is).
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int open(const std::string& path);
  int fd() const { return fd_; }
  // "/proc/self/fd/N" of the open file: a name for it that no change of the
  // folders on its path can lead elsewhere.
  std::string fdPath() const;
  uint64_t size() const { return size_; }
  // Up to len bytes into buf; *got 0 at the end.
  int read(void* buf, size_t len, size_t* got);
  // The rest of the file appended to out, at most limit bytes (EFBIG beyond).
  int readAll(std::vector<unsigned char>& out, uint64_t limit);
  void close();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A new file for target: written into a fresh temporary file (owner-only)
// in the target's folder, which takes the target's name at commit. The
// temporary file has no name until it is complete (O_TMPFILE), so a writer
// that is not committed, even one killed, leaves no trace and the target as
// it was. To replace a target the complete file takes a hidden name
// (".~<hex>.part") for the moment of the rename; a process killed in that
// moment leaves it behind, complete. On a file system without O_TMPFILE the
// temporary file has that name from the start, removed when the writer fails
// or is discarded; a process killed while writing leaves it behind there.
// The writer holds a lock (flock) on its temporary file until the rename,
// so a sweep of leftovers (sweepReplacerLeftovers) never takes one in use.
class FileReplacer {
 public:
  FileReplacer() = default;
  ~FileReplacer();
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;

  // Opens the target's folder and makes the temporary file in it. An
  // existing target that is a folder is EISDIR, one that is neither a
  // regular file nor a link EINVAL, and one this process may not write
  // EACCES (as opening it for writing would be).
  int begin(const std::string& target);
  // The temporary file while it is being written: its descriptor and a
  // name for it ("/proc/self/fd/N") that another writer may open.
  int fd() const { return fd_; }
  std::string fdPath() const;
  // The canonical path of the target's folder as opened.
  const std::string& folder() const { return folder_; }
  // Appends; every megabyte written the disk is asked to start writing it
  // out, so the sync at commit has little left to wait for.
  int write(const void* data, size_t len);
  // Syncs and closes the file, then gives it the target's name: replace
  // false refuses an existing target with EEXIST (and discards the file).
  // A target that exists keeps its permission bits, never its set-user-ID,
  // set-group-ID or sticky bit.
  int commit(bool replace);
  void discard();
  // Removes the leftovers of killed writers from the target's folder
  // (sweepReplacerLeftovers) where it takes unnamed files; in a folder where
  // temporary files have a name from their start nothing is removed. Call it
  // only once the folder is known to be one this writer may write into.
  void sweepFolder();
  // Called by commit(true) once the complete file has its hidden name, just
  // before the rename over the target (the hidden name's path); tests end
  // the process there to see what a crash leaves.
  void onBeforeRename(void (*hook)(const std::string& hiddenPath)) { beforeRename_ = hook; }

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  std::string folder_;
  std::string name_;
  std::string tmp_;        // the temporary file's name, "" while it has none
  bool unnamed_ = false;   // an O_TMPFILE file
  uint64_t written_ = 0;  // bytes written
  uint64_t started_ = 0;  // bytes whose write-out was started
  void (*beforeRename_)(const std::string&) = nullptr;
};

// True for a name FileReplacer gives its temporary files (".~" and 16
// lower-case hex digits, then ".part").
bool isReplacerTempName(const char* name);
// Removes from dir the temporary files that FileReplacer writers killed
// before their rename left behind: names of that form that are regular files
// of this user with one link, and that no writer holds (each keeps its
// temporary file locked until the rename). Anything else is left alone.
// Returns how many went.
int sweepReplacerLeftovers(const std::string& dir);

// path (links followed) opened as FileReader::open does, then refused with
// kKeptPlace when the file as opened is one kept holds.
int openUnkept(const std::string& path, const KeptPlaces& kept, FileReader& file);
// target's folder (links followed) opened as FileReplacer::begin does, then
// refused with kKeptPlace when that folder, or the target in it, is kept;
// a folder that is not kept is swept of leftovers (FileReplacer::sweepFolder).
int beginUnkept(const std::string& target, const KeptPlaces& kept, FileReplacer& out);

// A sealed copy in memory (memfd) of the rest of the file at fd, read in
// blocks: at most limit bytes, else EFBIG and no copy. *out is the copy's
// descriptor, positioned at its start, closed by the caller.
int sealedCopy(int fd, uint64_t limit, int* out);

}  // namespace zvplat
