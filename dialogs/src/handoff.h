// Hand-off of closes between the callers' threads and the GUI thread.
//
// A close may come before its window is up (the caller's thread that shows the
// window may not even have run yet). Such a close is kept for a short time and
// handed to the next window of its type; an older one is dropped, so that a
// stray close never ends a later, unrelated window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace dialex {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kKeptCloseLife{5000};

// Windows of types 3, 4, 6, 7 and the close codes meant for them.
class CloseMailbox {
 public:
  // A window of the type is being shown: post runs under the lock (so no close
  // can slip between) with the kept codes that are still fresh, in order.
  void open(int type, Clock::time_point now, const std::function<void(const std::vector<int>&)>& post);
  // The window of the type has ended.
  void closed(int type);
  // A close for the type: deliver runs under the lock when a window of the
  // type is in flight; otherwise the code is kept. Returns true when delivered.
  bool deliverOrKeep(int type, int code, Clock::time_point now, const std::function<void()>& deliver);

 private:
  struct Kept {
    int code;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::map<int, int> inFlight_;
  std::map<int, std::deque<Kept>> kept_;
};

// The one progress window of the process. Each window gets a generation
// number, so that a late message for an ended window is told apart.
class ProgressSlot {
 public:
  enum class Begin { AlreadyUp, FinalCameFirst, Started };
  // start(gen) runs under the lock when a new window is to be shown.
  Begin begin(Clock::time_point now, const std::function<void(uint64_t gen)>& start);
  // update(gen) runs under the lock; false when no window exists.
  bool update(const std::function<void(uint64_t gen)>& update);
  // close(gen) runs under the lock when a window exists; otherwise the final
  // is kept for a window that is about to begin.
  void final(Clock::time_point now, const std::function<void(uint64_t gen)>& close);
  // The window of gen has ended without a final (it could not be shown).
  void ended(uint64_t gen);

 private:
  std::mutex mu_;
  bool active_ = false;
  uint64_t gen_ = 0;
  bool finalKept_ = false;
  Clock::time_point finalAt_{};
};

CloseMailbox& closeMailbox();
ProgressSlot& progressSlot();

}  // namespace dialex
