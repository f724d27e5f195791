/*
 * Keeps two shared hand-off records, each behind its own mutex, that both the callers' threads and
 * the GUI thread use. CloseMailbox counts open windows per type and, while none is open, queues
 * close codes for up to kKeptCloseLife and at most eight per type, to be handed to the next open()
 * of that type. ProgressSlot follows the single progress window by a generation number and
 * remembers a final that arrives before begin(). Callbacks run while the lock is held, so they
 * must not call back into the same object.
 */
#include "handoff.h"

namespace dialex {

void CloseMailbox::open(int type, Clock::time_point now, const std::function<void(const std::vector<int>&)>& post) {
  std::lock_guard<std::mutex> lock(mu_);
  ++inFlight_[type];
  std::vector<int> fresh;
  auto it = kept_.find(type);
  if (it != kept_.end()) {
    for (const Kept& k : it->second)
      if (now - k.at <= kKeptCloseLife) fresh.push_back(k.code);
    kept_.erase(it);
  }
  post(fresh);
}

void CloseMailbox::closed(int type) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inFlight_.find(type);
  // The entry goes at zero, so count() in deliverOrKeep sees only windows still open.
  if (it != inFlight_.end() && --it->second <= 0) inFlight_.erase(it);
}

bool CloseMailbox::deliverOrKeep(int type, int code, Clock::time_point now, const std::function<void()>& deliver) {
  std::lock_guard<std::mutex> lock(mu_);
  if (inFlight_.count(type)) {
    deliver();
    return true;
  }
  auto& q = kept_[type];
  while (!q.empty() && now - q.front().at > kKeptCloseLife) q.pop_front();
  // A ninth fresh code for one type drops the oldest of the eight kept.
  if (q.size() >= 8) q.pop_front();
  q.push_back({code, now});
  return false;
}

ProgressSlot::Begin ProgressSlot::begin(Clock::time_point now, const std::function<void(uint64_t)>& start) {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) return Begin::AlreadyUp;
  if (finalKept_) {
    finalKept_ = false;
    // A final older than kKeptCloseLife is forgotten and a new window starts anyway.
    if (now - finalAt_ <= kKeptCloseLife) return Begin::FinalCameFirst;
  }
  active_ = true;
  start(++gen_);
  return Begin::Started;
}

bool ProgressSlot::update(const std::function<void(uint64_t)>& update) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return false;
  update(gen_);
  return true;
}

void ProgressSlot::final(Clock::time_point now, const std::function<void(uint64_t)>& close) {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) {
    active_ = false;
    close(gen_);
    return;
  }
  finalKept_ = true;
  finalAt_ = now;
}

void ProgressSlot::ended(uint64_t gen) {
  std::lock_guard<std::mutex> lock(mu_);
  // A stale gen is ignored, so an old window's end cannot clear a newer one.
  if (active_ && gen == gen_) active_ = false;
}

CloseMailbox& closeMailbox() {
  static CloseMailbox* box = new CloseMailbox;  // outlives the GUI thread at exit
  return *box;
}

ProgressSlot& progressSlot() {
  static ProgressSlot* slot = new ProgressSlot;
  return *slot;
}

}  // namespace dialex
