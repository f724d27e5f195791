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

// Runs a shell command on the display, ended after 10 s at the latest;
// returns its standard output.
std::string sh(const std::string& cmd);
// xdotool with the given arguments (bounded as sh).
void xdo(const std::string& args);
// Id of the first visible window of our windows' class name (exact), waiting
// up to ms; "" when none came.
std::string waitWindow(const std::string& classname, int ms = 15000);
// True once no visible window of the class name is left, false when one is
// still there after ms.
bool waitGone(const std::string& classname, int ms = 10000);
// Gives the window the input focus and waits until the display reports it as
// the focused window: keys sent before that may reach another window or none.
// False when it has not got the focus after ms.
bool focusWindow(const std::string& win, int ms = 10000);
// Binds every character of the UTF-8 text that no key of the display types
// to a spare key, for good. xdotool would otherwise bind a key for each such
// character and undo it at once, and a window that reads the keymap after
// the undo loses the character. False when there are not enough spare keys.
bool keepKeysFor(const std::string& utf8);
// Saves the screen to <artifacts>/<name>.png.
void screenshot(const std::string& name);
void sleepMs(int ms);

}  // namespace dialex_test
