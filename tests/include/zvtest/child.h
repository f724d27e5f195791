// Waiting for a child process of a test, bounded: a hung child fails the test
// that made it with a message instead of holding the whole program until the
// suite's time-out.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zvtest {

// Raw wait status of pid once it ended, at most timeoutMs; a child still
// running then is killed and reaped, the test fails, and false is returned.
inline bool waitChild(pid_t pid, int* status, int timeoutMs = 30000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) {
      ADD_FAILURE() << "child " << pid << " cannot be waited for";
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  ADD_FAILURE() << "child " << pid << " still running after " << timeoutMs << " ms: killed";
  return false;
}

// Exit code of pid; -1 when it was ended by a signal or did not end in time.
inline int reapChild(pid_t pid, int timeoutMs = 30000) {
  int st = 0;
  if (!waitChild(pid, &st, timeoutMs)) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True once fd has something to read, waiting at most timeoutMs.
inline bool awaitReadable(int fd, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Reads the one byte a child writes to fd to say it is ready, waiting at
// most timeoutMs; false when none came (the child ended or hung).
inline bool awaitByte(int fd, int timeoutMs = 10000) {
  char c = 0;
  return awaitReadable(fd, timeoutMs) && ::read(fd, &c, 1) == 1;
}

}  // namespace zvtest
