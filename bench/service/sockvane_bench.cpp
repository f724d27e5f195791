// What pages get from the real service: the Sockvane program in its own
// process with the real middleware and the demo software key (started by
// this program), spoken to over loopback WebSocket connections.
//
// - "GetVersionInfo" at 1, 8 and 64 connections with logging off and on,
//   next to the floor of the same work: a bare loopback echo of the same
//   request frame over the same kind of socket, in the same run.
// - "WS_SignData" (with the PIN) from one connection, and from two
//   connections taking turns (each request on the other connection than the
//   last, so the key's login changes hands every time), logging off and on,
//   next to the software key's bare signature on the same key; with logging
//   off also with 4 keys plugged in, since each change of hands logs out
//   every application of every key.
// - The service's resident memory idle, with 64 connections open and after
//   they closed.
// Prints the ratios at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zvplat/modules.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "rate_reporter.h"
#include "softskf_fixture.h"
#include "softskf_sign_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 20000;  // per measurement, spread over the connections
const char kRequest[] = R"({"FunName":"GetVersionInfo"})";

// The service and its demo key, for the whole run (made in main).
e2e::DemoService* gDemo = nullptr;
e2e::DemoService& demo() { return *gDemo; }


std::string maskedFrame(const std::string& payload) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | payload.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = svtest::loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readN(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one frame (either direction's form) into buf.
bool readFrame(int fd, std::string& buf) {
  unsigned char h[2];
  if (!readN(fd, reinterpret_cast<char*>(h), 2)) return false;
  size_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    if (!readN(fd, reinterpret_cast<char*>(e), 2)) return false;
    len = (e[0] << 8) | e[1];
  } else if (len == 127) {
    return false;  // not used here
  }
  if (h[1] & 0x80) len += 4;
  buf.resize(len);
  return len == 0 || readN(fd, &buf[0], len);
}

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
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = svtest::loopback();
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

struct Result {
  double seconds = 0, rps = 0, p50us = 0, p99us = 0;
  bool ok = true;
};

// Opens conns connections and sends kRequests request frames over them, each
// connection one request at a time.
Result load(int port, int conns, bool websocket) {
  std::vector<int> fds;
  auto fail = [&] {
    for (int fd : fds) ::close(fd);
    return Result{0, 0, 0, 0, false};
  };
  for (int i = 0; i < conns; ++i) {
    int fd = connectTo(port);
    if (fd < 0) return fail();
    fds.push_back(fd);
    if (websocket && !handshake(fd)) return fail();
  }
  const std::string frame = maskedFrame(kRequest);
  const int perConn = kRequests / conns;
  std::vector<std::vector<double>> lat(conns);
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      std::string buf;
      lat[i].reserve(perConn);
      for (int k = 0; k < perConn; ++k) {
        auto s = Clock::now();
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
  r.rps = static_cast<double>(all.size()) / r.seconds;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// "conns:N logging:L" -> service rps / echo rps, each of the best repetition.
std::map<std::string, double> g_versionRatios;

void BM_GetVersionInfo(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  demo().switchLogging(state.range(1) != 0);
  EchoServer echo;
  Result svc, floor;
  for (auto _ : state) {
    svc = load(demo().port(), conns, true);
    floor = load(echo.port(), conns, false);
    state.SetIterationTime(svc.seconds);
  }
  if (!svc.ok || !floor.ok) {
    state.SkipWithError("a request failed");
    return;
  }
  state.counters["rps"] = svc.rps;
  state.counters["p50_us"] = svc.p50us;
  state.counters["p99_us"] = svc.p99us;
  state.counters["echo_rps"] = floor.rps;
  state.counters["echo_p50_us"] = floor.p50us;
  state.counters["rps_vs_echo"] = svc.rps / floor.rps;
  char key[64];
  std::snprintf(key, sizeof key, "%2d connections, logging %s", conns, state.range(1) ? "on " : "off");
  double& best = g_versionRatios[key];
  best = std::max(best, svc.rps / floor.rps);
}
BENCHMARK(BM_GetVersionInfo)
    ->ArgNames({"conns", "logging"})
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Processor seconds the process has used (all its threads).
double cpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[1024];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char* p = std::strrchr(line, ')');  // the name may hold blanks
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The service's processor time per signed request (best repetition), by
// connections (1, 2), logging and keys (1, 4).
double g_serviceCpuPerSign[3][2][2] = {};

// The demo key and keys - 1 more software keys plugged in (the others made
// once, with an application each, and left unplugged); false with why.
bool plugKeys(int keys, std::string* why) {
  static const char* const kMore[] = {"BenchKey2", "BenchKey3", "BenchKey4"};
  static bool made = false;
  const std::string store = demo().keyFolder() + "/store", sys = demo().keyFolder() + "/sys";
  for (int i = 0; i < 3; ++i) {
    if (!made && !softskf::fixture::createAppKey(store, kMore[i], std::string("SN-") + kMore[i], demo().pin(),
                                                 "12345678", "", "bench", why))
      return false;
    if (!softskf::fixture::setPresent(store, kMore[i], i + 1 < keys, sys, why)) return false;
  }
  made = true;
  return true;
}

// Signed requests from 1 connection, or from 2 taking turns, with 1 or 4 keys.
void BM_SignData(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int keys = static_cast<int>(state.range(2));
  demo().switchLogging(state.range(1) != 0);
  std::string why;
  if (!plugKeys(keys, &why)) {
    state.SkipWithError(("keys: " + why).c_str());
    return;
  }
  svtest::Client clients[2];
  for (int i = 0; i < conns; ++i)
    if (!clients[i].open(demo().port())) {
      state.SkipWithError("no WebSocket connection");
      return;
    }
  const std::string listed = clients[0].request(R"({"FunName":"WS_getKeySerial"})");
  size_t seen = 0;
  for (size_t at = listed.find("\"DeviceName\""); at != std::string::npos; at = listed.find("\"DeviceName\"", at + 1))
    ++seen;
  if (seen != static_cast<size_t>(keys)) {
    state.SkipWithError(("the service lists " + std::to_string(seen) + " keys: " + listed).c_str());
    return;
  }
  const std::string request = R"({"FunName":"WS_SignData","DeviceName":"VorsanDemo","UserPin":")" + demo().pin() +
                              R"(","bHash":1,"bPaddingZ":1,"Data":"amount=100.00&payee=Vorsan"})";
  int turn = 0;
  const double cpuBefore = cpuSeconds(demo().pid());
  for (auto _ : state) {
    std::string reply = clients[turn].request(request);
    turn = (turn + 1) % conns;
    if (reply.find("\"Signature\"") == std::string::npos) {
      state.SkipWithError(("no signature: " + reply).c_str());
      break;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const double cpuPerRequest = (cpuSeconds(demo().pid()) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["svc_cpu_us"] = cpuPerRequest * 1e6;
  double& best = g_serviceCpuPerSign[conns][state.range(1) != 0][keys == 4];
  if (state.iterations() >= 200 && cpuPerRequest > 0 && (best == 0 || cpuPerRequest < best))
    best = cpuPerRequest;
}
BENCHMARK(BM_SignData)
    ->ArgNames({"conns", "logging", "keys"})
    ->ArgsProduct({{1, 2}, {0, 1}, {1}})
    ->ArgsProduct({{1, 2}, {0}, {4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The software key itself, loaded as the middleware loads it, on the same store.
void BM_SoftKeyRawSign(benchmark::State& state) { DemoKeyRawSignLoop(state, demo().pin()); }
BENCHMARK(BM_SoftKeyRawSign)->Unit(benchmark::kMicrosecond)->UseRealTime();

double residentMiB(pid_t pid) {
  long pages = 0, resident = 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The service's resident size idle, with 64 connections open (one request
// each) and after they closed; its connection threads are gone once the size
// stops falling.
void memoryAfterConnections() {
  demo().switchLogging(false);
  const pid_t pid = demo().pid();
  if (!load(demo().port(), 1, true).ok) return;
  double idle = residentMiB(pid);
  std::vector<int> fds;
  const std::string frame = maskedFrame(kRequest);
  std::string buf;
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(demo().port());
    if (fd < 0) break;
    fds.push_back(fd);
    if (!handshake(fd) || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0 || !readFrame(fd, buf)) break;
  }
  double open = residentMiB(pid);
  for (int fd : fds) ::close(fd);
  double after = open;
  for (int i = 0; i < 100; ++i) {  // at most 5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = residentMiB(pid);
    if (i > 4 && now >= after - 0.01) break;
    after = std::min(after, now);
  }
  std::printf("Service memory: %.1f MiB idle, %.1f MiB with %zu connections open, %.1f MiB after they closed (%+.1f MiB)\n",
              idle, open, fds.size(), after, after - idle);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  e2e::DemoService service("none http://localhost", {"max_connections=256"});
  std::string why;
  if (!service.start(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  gDemo = &service;
  memoryAfterConnections();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout.flush();  // the reporter's lines before the ratios
  demo().switchLogging(false);
  for (const auto& [what, ratio] : g_versionRatios)
    std::printf("GetVersionInfo over %s: %.3f of the echo floor's requests per second\n", what.c_str(), ratio);
  const double raw = reporter.rateOf("SoftKeyRawSign");
  for (int logging = 0; logging < 2; ++logging) {
    const std::string on = logging ? "1" : "0";
    const double one = reporter.rateOf("SignData/conns:1/logging:" + on + "/keys:1");
    const double two = reporter.rateOf("SignData/conns:2/logging:" + on + "/keys:1");
    if (one > 0 && raw > 0)
      std::printf("WS_SignData, logging %s: %.3f of the key's bare signature (%.0f against %.0f per second)\n",
                  logging ? "on " : "off", one / raw, one, raw);
    const double rawCpu = reporter.cpuRateOf("SoftKeyRawSign");
    const double cpu[2] = {g_serviceCpuPerSign[1][0][0], g_serviceCpuPerSign[1][1][0]};
    if (cpu[logging] > 0 && rawCpu > 0)
      std::printf("WS_SignData, logging %s, in processor time: the service spends %.0f us per request, the bare "
                  "signature %.0f us (%.3f)\n",
                  logging ? "on " : "off", cpu[logging] * 1e6, 1e6 / rawCpu, (1 / rawCpu) / cpu[logging]);
    if (one > 0 && two > 0)
      std::printf("WS_SignData, logging %s: 2 connections taking turns %.3f of 1 connection\n", logging ? "on " : "off",
                  two / one);
    const double turns[2] = {g_serviceCpuPerSign[2][0][0], g_serviceCpuPerSign[2][1][0]};
    if (cpu[logging] > 0 && turns[logging] > 0)
      std::printf("WS_SignData, logging %s, in processor time: 2 connections taking turns %.0f us per request, "
                  "1 connection %.0f us (%.3f)\n",
                  logging ? "on " : "off", turns[logging] * 1e6, cpu[logging] * 1e6, cpu[logging] / turns[logging]);
  }
  // What a change of hands costs with 4 keys, each of whose applications it logs out.
  const double one4 = reporter.rateOf("SignData/conns:1/logging:0/keys:4");
  const double two4 = reporter.rateOf("SignData/conns:2/logging:0/keys:4");
  if (one4 > 0 && two4 > 0)
    std::printf("WS_SignData, logging off, 4 keys: 2 connections taking turns %.3f of 1 connection\n", two4 / one4);
  const double cpu4 = g_serviceCpuPerSign[1][0][1], turns4 = g_serviceCpuPerSign[2][0][1];
  if (cpu4 > 0 && turns4 > 0)
    std::printf("WS_SignData, logging off, 4 keys, in processor time: 2 connections taking turns %.0f us per "
                "request, 1 connection %.0f us (%.3f)\n",
                turns4 * 1e6, cpu4 * 1e6, cpu4 / turns4);
  return 0;
}
