// A private X display for the window tests: Xvfb on a display number it
// picks itself, driven with xdotool and photographed with ImageMagick.
#pragma once

#include <sys/types.h>

#include <string>

namespace dialex_test {

// Runs the suite in a child process on a fresh display and stops the display
// by its process id once the child has ended (so the windows' connection is
// never cut under a running process). Returns the exit code for main.
int runOnPrivateDisplay(int argc, char** argv);

class XDisplay {
 public:
  // Starts Xvfb and points DISPLAY at it; false (with why) when it cannot.
  bool start(std::string* why);
  void stop();  // by process id
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a shell command on the display; returns its standard output.
std::string sh(const std::string& cmd);
// xdotool with the given arguments.
void xdo(const std::string& args);
// Id of the first window of our windows' class name (exact), waiting up to ms;
// "" when none came.
std::string waitWindow(const std::string& classname, int ms = 5000);
// True when no window of the class name is left after ms.
bool waitGone(const std::string& classname, int ms = 5000);
// Saves the screen to <artifacts>/<name>.png.
void screenshot(const std::string& name);
void sleepMs(int ms);

}  // namespace dialex_test
