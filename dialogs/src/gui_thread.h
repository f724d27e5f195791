// The library's GUI thread: it owns the toolkit and runs its main loop. Other
// threads never touch a window; they post work to this thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "zvsecret.h"

namespace dialex {

// Starts the GUI thread on first use. False when no display can be opened
// (then nothing is kept, and a later call tries again).
bool guiStart();
// Runs fn on the GUI thread, in the order of posting.
void guiPost(std::function<void()> fn);

// One call of the caller's side, finished by the GUI thread.
struct Request {
  explicit Request(int windowType) : type(windowType) {}
  const int type;
  // Outputs of the PIN windows (GBK), of the file chooser (GBK path).
  zvsecret::SecretBuffer pin1{64};
  zvsecret::SecretBuffer pin2{64};
  std::string path;

  // GUI side: publishes the result once; later calls are ignored.
  void finish(int result);
  bool finished();
  // Caller side: waits until finished and returns the result. The wait is
  // made of bounded slices and ends with failure should the GUI thread stop.
  int wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int result_ = 0;
};

using RequestPtr = std::shared_ptr<Request>;

}  // namespace dialex
