// Change callbacks for tests: each call is recorded as "insert <tag>" or
// "remove <tag>"; waitFor blocks (bounded) until n calls came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace linkry_test {

struct CallbackLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
  void add(const std::string& call) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(call);
    cv.notify_all();
  }
};

// The parameter a registration passes to the callbacks below.
struct Tagged {
  CallbackLog* log;
  std::string tag;
};

inline void onInsert(void* p) {
  auto* t = static_cast<Tagged*>(p);
  t->log->add("insert " + t->tag);
}

inline void onRemove(void* p) {
  auto* t = static_cast<Tagged*>(p);
  t->log->add("remove " + t->tag);
}

}  // namespace linkry_test
