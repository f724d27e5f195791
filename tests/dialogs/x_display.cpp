/*
 * Runs a private Xvfb server and drives windows on it with shell commands. XDisplay::start forks
 * Xvfb, reads the display number Xvfb writes to a pipe and exports DISPLAY; stop ends the server
 * by its process id. runOnPrivateDisplay wraps a whole test run: it starts the display, gives the
 * run its own XDG folders and runs the program again as a child, so the display outlives every
 * window the tests open. The window, focus, key and screenshot helpers run xdotool, xmodmap or
 * import through sh, which ends each command after 10 s, and poll with short sleeps.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace dialex_test {

bool XDisplay::start(std::string* why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe";
    return false;
  }
  // The pipe is made before the fork so that both processes share it: the child hands its write
  // end to Xvfb through -displayfd.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the suite
    ::close(fds[0]);
    // Xvfb's own output is discarded; only the display number on the pipe is read.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The write end is already closed in the parent at this point, so if Xvfb dies without writing,
  // read returns 0 and the wait below ends early instead of running the full 15 s.
  if (pid_ < 0) {
    *why = "fork";
    return false;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Collects bytes until a newline arrives or 15 s pass; a poll timeout of 200 ms only lets the
  // deadline be checked again.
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
    stop();
    return false;
  }
  // Only the text before the first newline is used; for example, "1\n" gives the name ":1".
  name_ = ":" + num.substr(0, num.find('\n'));
  ::setenv("DISPLAY", name_.c_str(), 1);
  return true;
}

void XDisplay::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Xvfb ends at once on SIGTERM; one that does not is killed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checks every 20 ms whether Xvfb has exited. After 5 s it is sent SIGKILL and reaped with a
    // blocking wait. A waitpid result other than 0 also ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr, "Xvfb did not end on SIGTERM: killed\n");
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      sleepMs(20);
    }
  }
  // Resetting pid_ makes a second stop() do nothing.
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
  // GTK keeps recent files, settings and caches in the user's folders: the
  // suite gets folders of its own, so no run sees what an earlier one left.
  char home[] = "/tmp/dialex_home_XXXXXX";
  if (!::mkdtemp(home)) {
    std::fprintf(stderr, "no private home folder for the window tests\n");
    display.stop();
    return 1;
  }
  // The three XDG variables point into the temporary folder, for example
  // "/tmp/dialex_home_ab12cd/XDG_CONFIG_HOME".
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    ::setenv(var, (std::string(home) + "/" + var).c_str(), 1);
  // The child runs this same program with the same arguments. Because DIALEX_ON_PRIVATE_DISPLAY is
  // now set, main runs the tests in the child instead of starting another display.
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  // If fork fails, status stays 1 and the run reports failure. A child killed by a signal also
  // gives 1, because only a normal exit passes its code through.
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  // The display is stopped only after the child has been reaped, so no window loses its connection
  // while the tests are still running.
  display.stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string sh(const std::string& cmd) {
  // Run in a process group of its own, so that a command still running at
  // the limit is ended with everything it started.
  std::string out;
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the spawned shell; the dup2 file action gives the shell a copy
  // of the write end on fd 1, and that copy does not keep the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd p{fds[0], POLLIN, 0};
  // Reads until every writer of the pipe has closed it (read returns 0) or 10 s pass. A command
  // that leaves a background child holding stdout keeps the loop running until the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "still running after 10 s, ended: %s\n", cmd.c_str());
      ::kill(-pid, SIGKILL);
      break;
    }
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout returns to the top, where the remaining time is computed again and the
    // deadline is enforced.
    if (n <= 0) continue;
    char buf[256];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // Reaps the shell with the same deadline, so a command that closed stdout but keeps running is
  // still killed at 10 s.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    sleepMs(5);
  }
  return out;
}

void xdo(const std::string& args) { sh("xdotool " + args + " 2>/dev/null"); }

bool focusWindow(const std::string& win, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The do-while tries at least once even when ms is 0. Focus is requested again on every try,
  // because the request may not take effect the first time.
  do {
    xdo("windowfocus " + win);
    std::string now = sh("xdotool getwindowfocus 2>/dev/null");
    // xdotool prints the focused id followed by a newline, so only the first line is compared with
    // win.
    if (now.substr(0, now.find('\n')) == win) return true;
    sleepMs(50);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
std::string visibleWindows(const std::string& classname) {
  // The class name is placed between ^ and $, so xdotool matches it exactly and not as a
  // substring.
  return sh("xdotool search --onlyvisible --classname '^" + classname + "$' 2>/dev/null");
}
}  // namespace

std::string waitWindow(const std::string& classname, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    std::string out = visibleWindows(classname);
    // When several windows match, only the first id listed is returned.
    if (!out.empty()) return out.substr(0, out.find('\n'));
    sleepMs(50);
  } while (std::chrono::steady_clock::now() < until);
  return "";
}

bool waitGone(const std::string& classname, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (visibleWindows(classname).empty()) return true;
    sleepMs(50);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool keepKeysFor(const std::string& utf8) {
  // The keymap is read once. Each line that matches "keycode N =" with nothing after it gives a
  // spare keycode; those are used in the order xmodmap lists them.
  std::string map = sh("xmodmap -pke");
  std::vector<int> spare;
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    int code = 0;
    char rest[8] = {};
    // "keycode  N =" with nothing after it: a key without symbols.
    if (std::sscanf(line.c_str(), "keycode %d =%7s", &code, rest) == 1) spare.push_back(code);
  }
  std::string args;
  size_t used = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The number of continuation bytes comes from the lead byte, and 0x3F >> extra masks its
    // payload. For example, "é" is 0xC3 0xA9: extra is 1, cp starts as 0xC3 & 0x1F = 0x03, and
    // then (0x03 << 6) | 0x29 = 0xE9.
    int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    unsigned cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += 1 + extra;
    // ASCII characters are skipped, as the keymap already types them.
    if (cp < 0x80) continue;
    char sym[16];
    // The keysym name has at least four hex digits, so 0xE9 becomes U00E9. It is searched with
    // spaces on both sides so that it does not match inside a longer name.
    std::snprintf(sym, sizeof sym, "U%04X", cp);
    if (map.find(std::string(" ") + sym + " ") != std::string::npos) continue;  // a key types it already
    // Running out of spare keys returns before xmodmap runs, so either nothing is bound or every
    // missing character is.
    if (used == spare.size()) return false;
    args += " -e 'keycode " + std::to_string(spare[used++]) + " = " + sym + " " + sym + "'";
    // Adding the new binding to map means a repeated character in the text uses only one spare
    // key.
    map += std::string(" ") + sym + " ";
  }
  if (!args.empty()) sh("xmodmap" + args);
  return true;
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(DIALEX_ARTIFACTS);
  // DIALEX_ARTIFACTS is pasted in as a string literal next to the quoted parts. import captures
  // the whole root window, which is the entire virtual screen.
  sh("import -window root '" DIALEX_ARTIFACTS "/" + name + ".png' 2>/dev/null");
}

}  // namespace dialex_test
