// Named objects shared by the processes of one user: mutexes, events and
// shared memory, as files (mode 0600) mapped into every process.
//
// The files live in a folder in which only the user can create names:
// <privateRuntimeDir()>/zv-ipc (mode 0700; see zvplat/files.h), so no other
// account can take a name first. A folder that is a link, belongs to another
// account or is open to others is refused, and so is every object opened.
// Object names are free texts (they may hold '\' and other characters); each
// is mapped to a file name that stays within the system's limits:
//   <kind>.<name>        every byte outside [A-Za-z0-9._-] written as %XX
//   <kind>.+<sha256>     when longer than NAME_MAX (64 hex digits)
//
// Each object is one file: a small header, then the object. The creator
// (O_CREAT|O_EXCL) initialises it and then publishes it; openers wait for that
// (bounded, 2 s) and refuse files not owned by the user or open to group or
// others. Objects live until removed or until the user's session ends (as the
// runtime folder does), not until the last handle closes; a process maps each
// mutex and event once and keeps the mapping for its whole life, so a mutex it
// holds never loses its memory.
//
// All waits take a timeout in milliseconds on the monotonic clock: kInfinite
// (any negative value) waits for ever, 0 only tries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zvplat {

enum class WaitResult { Ok, Abandoned, Timeout, Failed };
constexpr int kInfinite = -1;

// The file name (in the folder) that an object name of the given kind maps to.
std::string ipcObjectName(const std::string& kind, const std::string& name);
// The folder of the user's objects, made when missing; "" with the reason in
// *error when there is no safe one.
std::string ipcFolder(std::string* error = nullptr);
// Why the calling thread's last open of an object failed (for the log).
const std::string& ipcFailure();

// Process-shared, robust and recursive mutex (as a Windows mutex: the owning
// thread may take it again; a mutex whose owner died is handed to the next
// taker with WaitResult::Abandoned, and counts as taken).
class NamedMutex {
 public:
  // Opens or creates. *existed (optional) tells whether it existed already.
  static std::unique_ptr<NamedMutex> open(const std::string& name, bool* existed = nullptr);
  ~NamedMutex();
  WaitResult lock(int timeoutMs = kInfinite);
  bool unlock();  // false when the calling thread does not own it
  const std::string& name() const { return name_; }

 private:
  NamedMutex() = default;
  std::string name_;
  void* shared_ = nullptr;
};

// Event: a signal wakes every waiter present in any process, and is kept
// until a waiter takes it (auto-reset) or until reset (manual reset), so no
// signal is lost. An auto-reset signal is taken by the waiters it woke; a
// second signal that arrives before they return stays kept for the next wait.
// The reset mode is fixed by the creator; openers get the existing one.
class NamedEvent {
 public:
  static std::unique_ptr<NamedEvent> open(const std::string& name, bool manualReset, bool* existed = nullptr);
  ~NamedEvent();
  bool set();
  bool reset();
  WaitResult wait(int timeoutMs = kInfinite);
  const std::string& name() const { return name_; }

 private:
  NamedEvent() = default;
  std::string name_;
  void* shared_ = nullptr;
};

// Named shared memory of a fixed size, zero-filled when created. Opening an
// existing object with a larger size than it was created with fails.
class SharedMemory {
 public:
  static std::unique_ptr<SharedMemory> open(const std::string& name, size_t size, bool* existed = nullptr);
  ~SharedMemory();
  void* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& name() const { return name_; }

 private:
  SharedMemory() = default;
  std::string name_;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Removes the named object of the given kind ("mutex", "event", "shm"); for tests
// and for cleaning up after a crash.
void unlinkNamedObject(const std::string& kind, const std::string& name);

}  // namespace zvplat
