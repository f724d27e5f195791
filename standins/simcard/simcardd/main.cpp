// simcardd: the simulated key in the vsmartcard virtual reader (vpcd) of
// pcscd. vpcd listens on a TCP port; simcardd connects to it and answers its
// messages, each a 2-byte big-endian length and that many bytes: one control
// byte (0 power off, 1 power on, 2 reset, 4 send the ATR) or a command APDU.
//
//   simcardd --state FILE [--host 127.0.0.1] [--port 35963] [--t0 | --t1] [--t1-frame]
//
// --t1-frame: the framing of the transport's PC/SC channel under T=1: each
// command comes behind one byte 00 (dropped) and each answer goes out behind
// two bytes 00 00.
//
// The key's state lives in FILE, shared with other processes (tests). The
// protocol is the command line's: T=0 with --t0, else T=1, whatever an
// earlier run left in the state.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simcard/card.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR && !g_stop) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendMessage(int fd, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size() & 0xFF)};
  out.insert(out.end(), msg.begin(), msg.end());
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR && !g_stop) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Serves one vpcd connection until it closes or we are told to stop.
void serve(int fd, simcard::SimCard& card, bool t1Frame) {
  for (;;) {
    uint8_t head[2];
    if (g_stop || !readAll(fd, head, 2)) return;
    const size_t n = (static_cast<size_t>(head[0]) << 8) | head[1];
    std::vector<uint8_t> msg(n);
    if (n && !readAll(fd, msg.data(), n)) return;
    if (n == 1) {
      switch (msg[0]) {
        case 0: card.powerOff(); break;
        case 1: card.powerOn(); break;
        case 2: card.reset(); break;
        case 4:
          if (!sendMessage(fd, card.atr())) return;
          break;
        default: std::fprintf(stderr, "simcardd: unknown control byte %u\n", msg[0]); break;
      }
      continue;
    }
    if (t1Frame) {
      std::vector<uint8_t> answer{0x00, 0x00};
      std::vector<uint8_t> inner = msg.size() > 1 ? card.transmit(msg.data() + 1, msg.size() - 1)
                                                  : std::vector<uint8_t>{0x67, 0x00};
      answer.insert(answer.end(), inner.begin(), inner.end());
      if (!sendMessage(fd, answer)) return;
      continue;
    }
    if (!sendMessage(fd, card.transmit(msg))) return;
  }
}

void usage() {
  std::fprintf(stderr, "usage: simcardd --state FILE [--host HOST] [--port PORT] [--t0 | --t1] [--t1-frame]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, host = "127.0.0.1", port = "35963";
  bool t0 = false, t1Frame = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--state" && i + 1 < argc) state = argv[++i];
    else if (a == "--host" && i + 1 < argc) host = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = argv[++i];
    else if (a == "--t0") t0 = true;
    else if (a == "--t1") t0 = false;
    else if (a == "--t1-frame") t1Frame = true;
    else {
      usage();
      return 2;
    }
  }
  if (state.empty()) {
    usage();
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  try {
    simcard::SimCard card(state);
    card.update([t0](simcard::CardState& s) { s.t0 = t0; });
    while (!g_stop) {
      int fd = connectTo(host, port);
      if (fd < 0) {
        ::usleep(100 * 1000);  // vpcd not listening yet
        continue;
      }
      std::fprintf(stderr, "simcardd: connected to %s:%s\n", host.c_str(), port.c_str());
      serve(fd, card, t1Frame);
      ::close(fd);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simcardd: %s\n", e.what());
    return 1;
  }
  return 0;
}
