// The store of software keys: a folder (mode 0700) with one file per device
// (mode 0600). Every change is written to a temporary file and renamed over
// the device's file while the store's lock file is held (flock), so readers
// in any process see the old or the new state, never a torn one. A writer
// killed just before its rename leaves its complete temporary file under a
// hidden name; the store removes such leftovers under its lock when it is
// first read in a process (unless a writer holds the lock then) and before
// each write. Readers
// re-read a file whenever it changed on disk: a watch on the folder tells
// them (changes made by any process); without one they check each file on
// each read.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model.h"

namespace softskf {

using DevicePtr = std::shared_ptr<const Device>;

class Store {
 public:
  explicit Store(std::string dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }

  // Every readable device of the store, fresh from disk, in name order.
  std::vector<DevicePtr> list();
  // One device; null with SAR_FILE_NOT_EXIST / SAR_FILEERR in *rc.
  DevicePtr get(const std::string& name, uint32_t* rc = nullptr);

  // Runs fn on the current state of the device under the store's lock and
  // writes the result back when fn sets `changed` (whatever fn returns:
  // a failed PIN attempt also counts). Returns fn's result, or the store's
  // own error.
  using Mutator = std::function<uint32_t(Device&, bool& changed)>;
  uint32_t update(const std::string& name, const Mutator& fn);
  // Adds a new device (SAR_FAIL when one of that name exists).
  uint32_t create(const Device& d);
  uint32_t remove(const std::string& name);

  // Called after the new file is complete and before it takes the device
  // file's name (tmpPath: a name of its descriptor); tests end the process
  // here to check what a crash leaves behind.
  static void (*beforeRename)(const std::string& tmpPath);
  // Called once that file has its hidden name beside the device file, just
  // before the rename (hiddenPath: that name); tests end the process here.
  static void (*atHiddenName)(const std::string& hiddenPath);

 private:
  struct Cached {
    long long stamp[4] = {-1, -1, -1, -1};
    DevicePtr dev;
    unsigned long long seenAt = 0;  // generation at which the file was last checked
  };
  // The folder's change watch: while it stands and has noticed nothing, a
  // file checked in this generation needs no look at the disk, and the
  // listing of this generation is kept.
  void noticeChanges();
  std::atomic<bool> changed_{true};
  bool watched_ = false;
  unsigned long long watchedId_[2] = {0, 0};  // device and inode of the watched folder
  unsigned long long generation_ = 1;
  unsigned long long listedAt_ = 0;
  std::vector<DevicePtr> listed_;
  std::string pathOf(const std::string& name) const;
  bool ensureDir();
  // Removes what killed writers left in the folder; only under the lock.
  void removeLeftovers();
  // Once per store object, at its first read: removeLeftovers when the lock
  // is free at once (a writer that holds it removes them itself).
  void sweepOnFirstRead();
  bool swept_ = false;
  int openLockFile() const;  // the folder's lock file, opened (created) but not locked
  int lock();  // fd holding the exclusive lock, -1 on failure
  void unlock(int fd);
  uint32_t loadFile(const std::string& path, DevicePtr& out);
  uint32_t write(const Device& d);

  std::string dir_;
  std::map<std::string, Cached> cache_;
};

// Store folder of the stand-in (setting "store_dir").
std::string storeDir();

}  // namespace softskf
