// The WebSocket server: a listener, an accept thread and one thread per
// connection. Each connection shakes hands once, then every whole frame that
// arrives is one request whose reply text goes back as one text frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "reply.h"
#include "wshandshake.h"

namespace sockvane {

// Turns one request text into one reply text (Transform in the service).
using RequestHandler = int (*)(const char* text, size_t len, ReplyBuffer& reply);

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port chosen by the system
  // Connections served at once; one more gets HTTP 503 and is closed.
  int maxConnections = 128;
  // Time a new connection has to deliver its upgrade request.
  int handshakeTimeoutMs = 5000;
  std::string allowedOrigins;
  // Local accounts besides the service's own whose programs may connect.
  std::vector<uid_t> allowedUids;
  RequestHandler handler = nullptr;
};

class WsServer {
 public:
  WsServer() = default;
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;
  ~WsServer() { stop(); }

  // Opens the listener and starts the accept thread: 0, or the system error
  // number of the step that failed.
  int start(const ServerOptions& options);
  int port() const { return port_; }
  // Closes the listener, ends every connection and waits for their threads.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, uint64_t id);
  bool peerAllowed(int fd) const;

  ServerOptions opt_;
  OriginPolicy origins_{""};
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int active_ = 0;
  uint64_t lastId_ = 0;
  std::set<int> clients_;
};

// Id of the connection the calling thread serves: unique for the life of the
// process, 0 on a thread that serves none.
uint64_t CurrentConnection();

// The upgrade request of the connection the calling thread serves (its Origin
// decides what the commands may do); null on a thread that serves none.
const HandshakeRequest* CurrentHandshake();

// The service's own server, configured from the settings: 0 when it listens.
int startServer();
void stopServer();

}  // namespace sockvane
