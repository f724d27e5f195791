// Gives each test its own set of the transport's named objects and removes
// them afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ZVIPC/ShmTable.h"
#include "ZVIPC/ZVIpc.h"
#include "zvtest/child.h"

namespace linkry_test {

class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int run = 0;
    linkry::resetProcessState();
    linkry::setObjectNameSuffix(".test" + std::to_string(::getpid()) + "." + std::to_string(++run));
  }
  void TearDown() override {
    for (const char* n : {"DMCOMMAND_SHARE_MEM_V2_x64", "DMCOMMAND_SHARE_MEM_V2_x64_SYNC"})
      zvplat::unlinkNamedObject("shm", linkry::objectName(n));
    for (const char* n : {"DMCOMMAND_SHARE_MEM_MUTEX_V2", "DMCOMMAND_INIT_MEM"})
      zvplat::unlinkNamedObject("mutex", linkry::objectName(n));
    zvplat::unlinkNamedObject("event", linkry::objectName("DMCOMMAND_SHARE_EVENT60006"));
    for (const auto& n : extraMutexes) zvplat::unlinkNamedObject("mutex", linkry::objectName(n));
    linkry::resetProcessState();
    linkry::setObjectNameSuffix("");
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
  std::vector<std::string> extraMutexes;
};

}  // namespace linkry_test
