// Requests per second and latency of a light command ("GetVersionInfo")
// through the WebSocket server and the dispatcher, over 1, 8 and 64
// connections with the service's logging off and on, next to the floor of
// the same work: a bare loopback echo of the same request frame over the
// same kind of socket, in the same run. Then the memory the process keeps
// after 64 connections opened and closed, next to its idle size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "socketSrv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Divided evenly over the connections by integer division, so 64 connections send 312 each, 19968
// in all, and 8 connections send 2500 each.
constexpr int kRequests = 20000;  // per measurement, spread over the connections
// 28 bytes of JSON, which keeps the frame within the one-byte length form that maskedFrame writes.
const char kRequest[] = R"({"FunName":"GetVersionInfo"})";

// Builds a client-to-server text frame. 0x81 is FIN plus the text opcode, and the next byte is the
// mask bit OR'd with the length, so the payload must be under 126 bytes; for the 28-byte request
// that byte is 0x9C. Each payload byte is XORed with the fixed four-byte key, cycling every four
// bytes.
std::string maskedFrame(const std::string& payload) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | payload.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// Opens a loopback TCP connection and returns -1 when connect fails. Nagle is turned off so each
// small frame goes out at once instead of waiting on the previous reply's acknowledgement.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because recv may return fewer bytes than asked; false on an error or when the peer closes
// (recv returns 0).
bool readN(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one frame (either direction's form) and returns its payload length.
bool readFrame(int fd, std::string& buf) {
  unsigned char h[2];
  if (!readN(fd, reinterpret_cast<char*>(h), 2)) return false;
  // The low seven bits of the second byte: 0 to 125 is the length itself, 126 means a 16-bit
  // big-endian length follows, and 127 means a 64-bit one, which this reader refuses.
  size_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    if (!readN(fd, reinterpret_cast<char*>(e), 2)) return false;
    len = (e[0] << 8) | e[1];
  } else if (len == 127) {
    return false;  // not used here
  }
  // With the mask bit set, the four key bytes follow the header and are read into buf too. buf
  // then holds the key plus the masked payload, which for the echo floor's 28-byte request is 32
  // bytes.
  if (h[1] & 0x80) len += 4;
  buf.resize(len);
  return len == 0 || readN(fd, &buf[0], len);
}

// Sends a fixed upgrade request and reads the reply head one byte at a time up to the blank line,
// so no byte of a following frame is consumed. Succeeds only on a 101 status line; the
// Sec-WebSocket-Accept value is not checked.
bool handshake(int fd) {
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!readN(fd, &c, 1)) return false;
    head += c;
  }
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

// The floor: one thread per connection sending back whatever arrives.
class EchoServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
  // The accept thread starts one detached thread per connection. Each of those echoes until the
  // peer closes or a send falls short, then closes its socket.
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          ::close(fd);
        }).detach();
      }
    });
  }
  // Shutting down the listener makes the blocked accept4 fail, which ends the accept thread so
  // join returns; connection threads are detached and end when their clients close.
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_;
  int port_;
  std::thread thread_;
};

// Outcome of one load run. ok false means a connection, handshake, send or read failed; rps and
// the percentiles are then 0.
struct Result {
  double seconds = 0, rps = 0, p50us = 0, p99us = 0;
  bool ok = true;
};

// Opens conns connections and sends kRequests request frames over them, each
// connection one request at a time.
Result load(int port, int conns, bool websocket) {
  // All connections, and for the service their handshakes, are made before the clock starts, so
  // setup is outside the measurement.
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || (websocket && !handshake(fd))) return Result{0, 0, 0, 0, false};
    fds.push_back(fd);
  }
  const std::string frame = maskedFrame(kRequest);
  const int perConn = kRequests / conns;
  // One latency vector per thread so no two threads write the same vector; they are merged only
  // after every join.
  std::vector<std::vector<double>> lat(conns);
  // Any thread's failure clears it; that thread stops while the others run on.
  std::atomic<bool> ok{true};
  // Timed from before the threads are created to after the last join, so thread start-up is inside
  // the wall time that rps divides by.
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      std::string buf;
      lat[i].reserve(perConn);
      for (int k = 0; k < perConn; ++k) {
        auto s = Clock::now();
        // One request in flight per connection: send, then block until a whole reply frame
        // arrives. An empty payload counts as a failure.
        if (::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
            !readFrame(fds[i], buf) || buf.empty()) {
          ok = false;
          return;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  r.ok = ok && !all.empty();
  if (!r.ok) return r;
  // Completed requests over wall time: 19968 requests in 0.5 s gives 39936 rps.
  r.rps = all.size() / r.seconds;
  r.p50us = all[all.size() / 2];
  // Nearest-rank percentiles on the sorted list: with 19968 samples, p50 is index 9984 and p99 is
  // index 19768.
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// This process's log folder (made in main) and the service's switch file in it.
std::string g_logDir;
// Logging on means the switch file exists, created empty; off removes it. Called before each
// server is started.
void switchLogging(bool on) {
  std::string sw = g_logDir + "/ZVCorvantLog.cfg";
  if (on)
    std::fclose(std::fopen(sw.c_str(), "w"));
  else
    std::remove(sw.c_str());
}

std::map<std::string, double> g_ratios;  // "conns:N logging:L" -> service rps / echo rps

// One case per (conns, logging) pair: a fresh service with the logging switch set, one timed load
// through it, then the echo floor over the same number of connections.
void BM_GetVersionInfo(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  switchLogging(state.range(1) != 0);
  sockvane::WsServer server;
  sockvane::ServerOptions o;
  // Port 0 leaves the choice to the server; the load is sent to whatever server.port() reports.
  o.port = 0;
  o.maxConnections = 256;
  o.allowedOrigins = "none";
  if (server.start(o) != 0) {
    state.SkipWithError("service did not start");
    return;
  }
  EchoServer echo;
  Result svc, floor;
  // Iterations(1) runs this body once, and with UseManualTime the reported time is the load's own
  // wall time rather than the loop's.
  for (auto _ : state) {
    svc = load(server.port(), conns, true);
    state.SetIterationTime(svc.seconds);
  }
  // The floor runs after the timed loop, with the same connection count, while the service is
  // still up.
  floor = load(echo.port(), conns, false);
  server.stop();
  if (!svc.ok || !floor.ok) {
    state.SkipWithError("a request failed");
    return;
  }
  state.counters["rps"] = svc.rps;
  state.counters["p50_us"] = svc.p50us;
  state.counters["p99_us"] = svc.p99us;
  state.counters["echo_rps"] = floor.rps;
  state.counters["echo_p50_us"] = floor.p50us;
  state.counters["echo_p99_us"] = floor.p99us;
  // Below 1 means the service completes fewer requests per second than the bare echo over the same
  // connections.
  state.counters["rps_vs_echo"] = svc.rps / floor.rps;
  state.counters["p50_vs_echo"] = svc.p50us / floor.p50us;
  char key[64];
  // The fixed-width count and "on " padded to three letters keep the printed lines aligned. The
  // map orders keys as strings, and since a space sorts before digits, " 1" and " 8" come before
  // "64".
  std::snprintf(key, sizeof key, "%2d connections, logging %s", conns, state.range(1) ? "on " : "off");
  g_ratios[key] = svc.rps / floor.rps;
}
BENCHMARK(BM_GetVersionInfo)
    ->ArgNames({"conns", "logging"})
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The second field of /proc/self/statm is the resident page count; multiplied by the page size and
// divided by 2^20 it gives MiB, so 5120 pages of 4096 bytes is 20 MiB. Returns 0 when the file
// cannot be read.
double residentMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Resident size idle, with 64 connections open (one request each) and after
// they closed; the server's threads are gone once a new connection is served
// alone and the size stops falling.
void memoryAfterConnections() {
  switchLogging(false);
  sockvane::WsServer server;
  sockvane::ServerOptions o;
  o.maxConnections = 256;
  o.allowedOrigins = "none";
  if (server.start(o) != 0) return;
  // One warm-up connection first, so whatever the first served connection sets up is already in
  // the idle figure.
  if (!load(server.port(), 1, true).ok) return;
  double idle = residentMiB();
  std::vector<int> fds;
  const std::string frame = maskedFrame(kRequest);
  std::string buf;
  // Connections stay open while all 64 are made, and each sends one request and reads its reply
  // before the next is opened. A failure stops the loop; the printed count shows how many were
  // reached.
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(server.port());
    if (fd < 0 || !handshake(fd)) break;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0 || !readFrame(fd, buf)) break;
    fds.push_back(fd);
  }
  double open = residentMiB();
  for (int fd : fds) ::close(fd);
  double after = open;
  // Samples every 50 ms for at most 100 rounds. After the first five samples it stops once a
  // reading is no longer below the lowest seen by more than 0.01 MiB; after keeps that lowest
  // value.
  for (int i = 0; i < 100; ++i) {  // at most 5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = residentMiB();
    if (i > 4 && now >= after - 0.01) break;
    after = std::min(after, now);
  }
  server.stop();
  std::printf("Memory: %.1f MiB idle, %.1f MiB with %zu connections open, %.1f MiB after they closed (%+.1f MiB)\n",
              idle, open, fds.size(), after, after - idle);
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder, so separate runs get
  // separate log folders.
  char tmpl[] = "/tmp/sockvane-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  g_logDir = dir + "/log";
  ::mkdir(g_logDir.c_str(), 0700);
  // The settings file names the log folder and ZV_SETTINGS points at it; both are in place before
  // any server starts, including the one in the memory measurement.
  const std::string settings = dir + "/zv.conf";
  if (FILE* f = std::fopen(settings.c_str(), "w")) {
    std::fprintf(f, "log_dir=%s\n", g_logDir.c_str());
    std::fclose(f);
  }
  ::setenv("ZV_SETTINGS", settings.c_str(), 1);
  // Runs before the benchmarks so their connections and threads are not in the idle size.
  memoryAfterConnections();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [what, ratio] : g_ratios)
    std::printf("GetVersionInfo over %s: %.3f of the echo floor's requests per second\n", what.c_str(), ratio);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
