// Change notices for files and folders whose contents a module keeps between
// calls (settings files, listings of devices and stores), so that a call can
// trust what it kept without looking at the file system.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zvplat {

// One inotify instance per process (per copy of this library) shared by
// every owner. An owner names what it keeps and a flag; the flag is set when
// one of them changes. Before trusting what it kept, a caller runs deliver(),
// which hands out the notices waiting in the instance, then reads its flag:
// a change finished before deliver() started has then set it.
class ChangeWatch {
 public:
  struct Item {
    std::string path;
    bool folder;        // a folder: changes of its entries count too
    std::string entry;  // for a folder, only changes of this entry count ("" = any)
    bool required;      // watch() fails when this one cannot be watched
    bool contents = true;  // changes of contents and attributes count, not only
                           // entries made, removed and renamed
  };

  // The instance; made at the latest by the first owner's constructor, so
  // that it outlives static owners (one destroyed after it finds it closed).
  static ChangeWatch& get();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // False without inotify, in a child made by fork (which shares the
  // instance with its parent), and after the instance was closed.
  bool usable() const { return fd_.load(std::memory_order_acquire) >= 0; }
  void deliver();
  // Replaces owner's watches by items; false when a required item cannot be
  // watched (the owner then has none).
  bool watch(const void* owner, std::atomic<bool>* changed, const std::vector<Item>& items);
  // Adds one item to owner's watches; false when it cannot be watched.
  bool add(const void* owner, std::atomic<bool>* changed, const Item& item);
  void forget(const void* owner);
  // True while owner has a watch standing (the kernel drops the watch of a
  // file or folder that is removed).
  bool watching(const void* owner);

 private:
  struct Sub {
    int wd;
    const void* owner;
    std::atomic<bool>* changed;
    std::string entry;  // "" = any
  };
  ChangeWatch();
  bool addLocked(const void* owner, std::atomic<bool>* changed, const Item& item);
  void dropLocked(const void* owner);
  void drain();

  std::atomic<bool> gone_{false};
  std::atomic<int> fd_{-1};
  std::mutex mu_;
  std::atomic<bool> draining_{false};
  std::vector<Sub> subs_;
};

}  // namespace zvplat
