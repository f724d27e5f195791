// Helpers of the service tests: a WebSocket client over a real socket, and the
// real Sockvane program started on a free port with the middleware double (or,
// in the end-to-end suite, the real middleware).
//
// A port found free can be taken by another program before the service binds
// it: start() then tries again on a fresh port, a few times. With
// SVTEST_TAKE_FIRST_PORT=1 in the environment the fixture itself holds the
// first port of every start(), so each start goes through that path.
// The service dies with the thread that started it (SIGKILL at the parent's
// death): a test that crashes or is killed leaves no service behind. Start it
// from a thread that lives as long as the service should.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace svtest {

int freePort();
// The loopback address 127.0.0.1 with port (0: any free one on bind).
sockaddr_in loopback(int port = 0);
// A listening socket on 127.0.0.1:port, as another program holding the port
// would have it; -1 when the port cannot be had.
int holdPort(int port);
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

  // Starts the program; returns once it listens on port (true), or false
  // with the reason in why(). When the service reports its port taken, it is
  // started again on a fresh one (port changes), at most kStartTries times.
  bool start();
  static constexpr int kStartTries = 5;
  // Why the last start() failed ("" after a success).
  const std::string& why() const { return why_; }
  // Starts it and waits for it to end; returns the exit status (or -1000).
  int runToExit(int timeoutMs = 10000);
  // SIGTERM and wait; the exit status.
  int stop();
  pid_t pid() const { return pid_; }
  // All lines the service logged.
  std::string log() const;

 private:
  enum class Outcome { Listening, PortTaken, Failed };
  Outcome startOnce(bool hold);
  pid_t spawn();
  int waitExit(int timeoutMs);
  // What the program wrote to its standard error since it was spawned (also
  // passed on to this process's own standard error once it has ended).
  std::string takeErrors();
  pid_t pid_ = -1;
  std::string errFile_;
  std::string why_;
  bool ownsDir_ = true;
};

}  // namespace svtest
