// The service's whole connection loop, from a client's bytes to the bytes the
// client gets back: handshake (also split over several reads), head limit,
// origin check, ping, pong and close frames, and requests answered by the
// dispatcher (the middleware is not bound). The server runs on the loopback
// address; the input goes out in pieces, split at every marker "\xF0\x9F\x94\xAA",
// each piece in a send of its own.
// What comes back must be one HTTP answer head and, after a 101, nothing but
// whole unmasked final frames; the server must end the connection once the
// client has sent everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "socketSrv.h"
#include "wsframe.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kMarker("\xF0\x9F\x94\xAA", 4);
int g_port = 0;

// Reads whatever is there now; false once the server closed its side.
bool drain(int fd, std::string& got, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, waitMs) > 0) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return false;  // closed or reset
  }
  return true;
}

void sendAll(int fd, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close first: then the rest is never read
    piece.remove_prefix(static_cast<size_t>(n));
  }
}

size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); it.increment(ec))
    ++n;
  return n;
}

// After a 101, every byte must belong to a whole unmasked final frame.
void checkAnswer(const std::string& got) {
  if (got.empty()) return;
  check(got.compare(0, 9, "HTTP/1.1 ") == 0);
  size_t head = got.find("\r\n\r\n");
  check(head != std::string::npos);
  if (got.compare(0, 12, "HTTP/1.1 101") != 0) return;
  const auto* p = reinterpret_cast<const uint8_t*>(got.data()) + head + 4;
  size_t left = got.size() - head - 4;
  while (left > 0) {
    sockvane::FrameView f;
    check(sockvane::ScanFrame(p, left, f) == sockvane::FrameScan::Complete);
    check(f.fin() && !f.masked);
    check(f.opcode() == sockvane::kOpText || f.opcode() == sockvane::kOpPong || f.opcode() == sockvane::kOpClose);
    p += f.totalLen;
    left -= f.totalLen;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static auto* server = new sockvane::WsServer;  // serves until the process ends
  sockvane::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.allowedOrigins = "none null http://localhost https://127.0.0.1:8443";
  if (server->start(o) != 0) __builtin_trap();
  g_port = server->port();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t threads = threadCount();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string got;
  bool open = true;
  while (open) {
    size_t cut = in.find(kMarker);
    sendAll(fd, in.substr(0, cut));
    open = drain(fd, got, 0);
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + kMarker.size());
  }
  ::shutdown(fd, SHUT_WR);
  // The server answers what is left and then ends the connection.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open) {
    open = drain(fd, got, 100);
    check(std::chrono::steady_clock::now() < until);
  }
  ::close(fd);
  checkAnswer(got);
  // The connection's thread closes the socket before it frees its buffers:
  // it must be gone before the leak check that follows each input.
  while (threadCount() > threads) {
    check(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
