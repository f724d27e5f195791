// Local files named by callers: canonical paths, reading regular files only,
// and writing through a temporary file in the target's folder that takes the
// target's name only once it is complete. Results are errno values (0 = done).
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
  // The settings files that the environment names for every module of this
  // system that may share the process or the account.
  void settingsFiles();
  // The software key's store folder, as the software key reads it.
  void softKeyStore();
  bool holds(const std::string& path) const;

 private:
  std::vector<std::string> folders_, files_;
};

// A regular file open for reading. A link as the last name, a folder or a
// device is refused (a FIFO does not block the open).
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int open(const std::string& path);
  int fd() const { return fd_; }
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
// in the target's folder, which takes the target's name at commit. A writer
// that is not committed leaves no trace and the target as it was.
class FileReplacer {
 public:
  FileReplacer() = default;
  ~FileReplacer();
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;

  // Opens the target's folder and makes the temporary file in it; a
  // target that is a folder is EISDIR.
  int begin(const std::string& target);
  // The canonical path of the target's folder as opened.
  const std::string& folder() const { return folder_; }
  int write(const void* data, size_t len);
  // Syncs and closes the file, then gives it the target's name: replace
  // false refuses an existing target with EEXIST (and discards the file).
  // A target that exists keeps its permission bits.
  int commit(bool replace);
  void discard();

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  std::string folder_;
  std::string name_;
  std::string tmp_;
};

}  // namespace zvplat
