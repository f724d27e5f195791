// Gives each test its own set of the transport's named objects (a name suffix
// of its own) and removes every object with that suffix afterwards, including
// the per-device mutexes of whatever devices the test reached.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ZVIPC/ShmTable.h"
#include "ZVIPC/ZVIpc.h"
#include "zvplat/ipc.h"
#include "zvtest/child.h"

namespace linkry_test {

class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int run = 0;
    linkry::resetProcessState();
    suffix_ = ".test" + std::to_string(::getpid()) + "." + std::to_string(++run);
    linkry::setObjectNameSuffix(suffix_);
  }
  void TearDown() override {
    linkry::resetProcessState();
    linkry::setObjectNameSuffix("");
    std::error_code ec;
    const std::string folder = zvplat::ipcFolder();
    if (folder.empty()) return;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string n = e.path().filename().string();
      if (n.size() > suffix_.size() && n.compare(n.size() - suffix_.size(), suffix_.size(), suffix_) == 0)
        ::unlink(e.path().c_str());
    }
  }
  // Runs fn in a child process; returns its pid.
  template <typename Fn>
  pid_t spawn(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    return pid;
  }
  // Exit status of a child, -1 when it did not exit normally; a child that
  // has not ended within 30 s is killed and fails the test.
  static int reap(pid_t pid) { return zvtest::reapChild(pid); }

 private:
  std::string suffix_;
};

}  // namespace linkry_test
