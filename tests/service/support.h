// Helpers of the service tests: a WebSocket client over a real socket, and the
// real Sockvane program started on a free port with the middleware double (or,
// in the end-to-end suite, the real middleware).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace svtest {

int freePort();
std::string makeTempDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Folder of the test program (the build's bin folder, where Sockvane lies).
std::string binDir();

// Bytes of a client frame; masked with a fixed key unless mask is false.
std::string clientFrame(uint8_t first, const std::string& payload, bool mask = true);

struct Frame {
  uint8_t first = 0;
  size_t headerLen = 0;
  std::string header;  // the header's bytes as received
  std::string payload;
};

class Client {
 public:
  ~Client();
  bool connectTo(int port);
  // Sends the upgrade request; origin "" sends none.
  void sendHandshake(const std::string& key, const std::string& origin = "");
  // Reads up to the blank line of the answer (or until the peer closes).
  std::string readHead(int timeoutMs = 3000);
  // Connects and completes a handshake with the loopback origin.
  bool open(int port);
  void sendRaw(const std::string& bytes);
  bool readFrame(Frame& f, int timeoutMs = 3000);
  // The text of the next frame, "<none>" when none arrives.
  std::string request(const std::string& json);
  // True when the peer closes the connection within the time.
  bool closedByPeer(int timeoutMs = 3000);

 private:
  bool readExact(char* p, size_t n, int timeoutMs);
  int fd_ = -1;
  std::string pending_;
};

// The real service in a private folder: settings file, lock folder, log folder.
class Service {
 public:
  Service();
  // A second program sharing the folder (settings, lock, log) of a running one.
  explicit Service(const Service& running);
  ~Service();
  // Extra "key=value" lines for its settings file (port and middleware are set).
  std::vector<std::string> settings;
  // Extra lines for the shared settings file (ZV_SETTINGS; log_dir is set).
  std::vector<std::string> zvSettings;
  // Mode and owner given to its settings file (0 and -1: as written).
  unsigned settingsMode = 0;
  int settingsOwner = -1;
  std::string middleware = "libzvdouble.so";
  std::string script, recordPath;
  int port;
  std::string dir;

  // Starts the program; returns once it listens (true) or has exited (false).
  bool start();
  // Starts it and waits for it to end; returns the exit status (or -1000).
  int runToExit(int timeoutMs = 10000);
  // SIGTERM and wait; the exit status.
  int stop();
  pid_t pid() const { return pid_; }
  // All lines the service logged.
  std::string log() const;

 private:
  pid_t spawn();
  int waitExit(int timeoutMs);
  pid_t pid_ = -1;
  bool ownsDir_ = true;
};

}  // namespace svtest
