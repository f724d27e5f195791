/*
 * Runs the window tests on a private Xvfb display and drives that display from the shell.
 * XDisplay::start forks Xvfb with -displayfd so that Xvfb writes its own display number into a
 * pipe, reads the number and points DISPLAY at it; stop kills and reaps Xvfb. runOnPrivateDisplay
 * starts the display and re-executes the test binary with DIALEX_ON_PRIVATE_DISPLAY set, so main
 * runs the tests in that child. It stops the display only after the child has exited. The helpers
 * run xdotool and ImageMagick's import through popen, and both waits poll every 50 ms.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace dialex_test {

bool XDisplay::start(std::string* why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe";
    return false;
  }
  pid_ = ::fork();
  // In the child, output goes to /dev/null. A failed exec ends with 127, which closes the last
  // write end so the parent reads end of file.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the suite
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    *why = "fork";
    return false;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Reads until a newline arrives or 15 s pass. A read of 0 means Xvfb has exited, because every
  // write end is then closed. For "99\n" the name becomes ":99".
  while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char c[16];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    num.append(c, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (num.find('\n') == std::string::npos) {
    *why = "Xvfb did not start";
    // Kills and reaps the Xvfb that never reported a number.
    stop();
    return false;
  }
  name_ = ":" + num.substr(0, num.find('\n'));
  ::setenv("DISPLAY", name_.c_str(), 1);
  return true;
}

void XDisplay::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reset so that a second stop does nothing.
  pid_ = -1;
}

int runOnPrivateDisplay(int argc, char** argv) {
  (void)argc;
  XDisplay display;
  std::string why;
  if (!display.start(&why)) {
    std::fprintf(stderr, "no display for the window tests: %s\n", why.c_str());
    return 1;
  }
  ::setenv("DIALEX_ON_PRIVATE_DISPLAY", "1", 1);
  // argv is passed on unchanged, so the child gets the same gtest flags; /proc/self/exe is
  // specific to Linux.
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  display.stop();
  // A child ended by a signal, or one that was never forked, counts as exit code 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The command's exit status is not checked; callers see only its standard output, empty when popen
// fails.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void xdo(const std::string& args) { sh("xdotool " + args + " 2>/dev/null"); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string waitWindow(const std::string& classname, int ms) {
  // With the default 5000 ms this makes 101 searches. Each search starts xdotool, so the real wait
  // exceeds ms. The anchored pattern matches the class name exactly.
  for (int waited = 0; waited <= ms; waited += 50) {
    std::string out = sh("xdotool search --onlyvisible --classname '^" + classname + "$' 2>/dev/null");
    if (!out.empty()) return out.substr(0, out.find('\n'));
    sleepMs(50);
  }
  return "";
}

bool waitGone(const std::string& classname, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (sh("xdotool search --onlyvisible --classname '^" + classname + "$' 2>/dev/null").empty()) return true;
    sleepMs(50);
  }
  return false;
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(DIALEX_ARTIFACTS);
  // DIALEX_ARTIFACTS is a string literal joined to the path at compile time.
  sh("import -window root '" DIALEX_ARTIFACTS "/" + name + ".png' 2>/dev/null");
}

}  // namespace dialex_test
