// Files the log module appends to, kept open between entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvplat/files.h"  // pathExists

namespace zvplat {

// One append-only file, opened on first use (created 0600, never through a
// symbolic link) and kept open while the same file stays at the same path.
// Each append first checks that the path still names the open file (one
// lstat): a file removed, renamed or replaced by another process, or a new
// path, is opened afresh, so no entry goes to a file that left its path.
//
// Appends from several threads need no lock: the open file keeps one
// descriptor number for the object's life, and a reopen swaps the file
// behind that number in one step (dup3), so a thread that is writing while
// another reopens writes whole to the old file or the new one, never to a
// descriptor that was closed and given to something else.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes data with one write call. Returns the file's size after it (the
  // size seen before the write plus the bytes written), or -1 when the entry
  // was dropped (the file cannot be opened or written).
  long long append(const std::string& path, const char* data, size_t size);

  // When the open file is still at path and has reached maxSize bytes,
  // renames it to path + ".1" (replacing an older one); the next append
  // starts a new file. Only one thread renames a given file.
  void rotateIfFull(const std::string& path, long long maxSize);

  // Lets go of the open file (the descriptor then points to /dev/null).
  void release();
  bool holding() const { return target_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Target {
    std::string path;
    unsigned long long dev;
    unsigned long long ino;
  };
  int reopen(const std::string& path, long long* size);
  void publish(std::unique_ptr<Target> t);

  std::atomic<bool> gone_{false};  // destroyed (process exit, library unload): entries are dropped
  std::atomic<int> fd_{-1};
  std::atomic<const Target*> target_{nullptr};
  std::mutex mu_;  // reopen, rotation and release only
  // Targets a concurrent append may still be reading; freed with the object.
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace zvplat
