// A small HTTP/1.1 server on a free loopback port, run by the test itself:
// one request per connection; GET answers what the test put under the path,
// PUT keeps the body and the headers the client sent. Every socket wait is
// bounded; the server stops when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace midtest {

// One thread serves the sockets, one connection at a time. The test thread shares answers_ and
// uploads_ with it under mu_, and shares stop_ and requests_ as atomics.
class LoopbackHttp {
 public:
  // With no answer set for a path, GET gets 404 and PUT gets 201.
  struct Answer {
    int status = 200;
    std::string body;
    bool cutShort = false;  // announce more than is sent, then close
    int trickleMs = 0;      // the body one byte at a time, this far apart (until the client or the server leaves)
  };
  struct Upload {
    std::string body;
    std::string contentType;
    std::string contentLength;
  };

  // The address keeps port 0, so bind picks a free port and getsockname reads it back; any failed
  // step aborts. The thread starts last, once fd_ and port_ are set.
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve sees stop_ within its 100 ms poll, and a trickle checks it before each byte. So join
  // waits at most for the request in hand, whose socket waits are bounded at 5 s each.
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[path] = std::move(a);
  }
  // Only PUTs answered with a 2xx status are kept, and a later PUT to the same path replaces the
  // earlier one.
  bool uploaded(const std::string& path, Upload* out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = uploads_.find(path);
    if (it == uploads_.end()) return false;
    *out = it->second;
    return true;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Receives and sends time out after 5 s, so a silent client cannot hold the only serving
      // thread.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  // Lower-casing a copy keeps the offsets of the original. The leading CRLF means the request line
  // never matches, and neither does a name that only ends another name (content-type inside
  // x-content-type). The last header has no CRLF after it, so find gives npos and substr takes the
  // rest. Leading spaces are dropped; trailing ones are kept.
  static std::string header(const std::string& head, const char* name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string key = std::string("\r\n") + name + ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size();
    size_t end = head.find("\r\n", from);
    std::string v = head.substr(from, end - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
  // and any error ends the send quietly.
  static void sendAll(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads until the blank line after the headers. It gives up without answering when the client
  // closes, times out or sends more than 64 KiB of headers. The path is the text between the first
  // two spaces, e.g. /a.txt from "GET /a.txt HTTP/1.1".
  void handle(int c) {
    std::string in;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || in.size() > 65536) return;
      in.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    std::string head = in.substr(0, headEnd);
    std::string rest = in.substr(headEnd + 4);
    std::string method = head.substr(0, head.find(' '));
    size_t p1 = head.find(' ') + 1;
    std::string path = head.substr(p1, head.find(' ', p1) - p1);
    if (method == "PUT") {
      Upload u;
      u.contentType = header(head, "content-type");
      u.contentLength = header(head, "content-length");
      // A missing or non-numeric Content-Length gives 0, so the body is empty.
      size_t want = static_cast<size_t>(std::strtoull(u.contentLength.c_str(), nullptr, 10));
      // Clients that wait for this interim answer send the body only after it.
      if (header(head, "expect") == "100-continue") sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
      while (rest.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        rest.append(buf, static_cast<size_t>(n));
      }
      u.body = rest.substr(0, want);
      Answer a;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = answers_.find(path);
        if (it != answers_.end()) a = it->second;
        else a.status = 201;
        if (a.status / 100 == 2) uploads_[path] = u;
      }
      reply(c, a);
      return;
    }
    Answer a;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = answers_.find(path);
      if (it != answers_.end()) a = it->second;
      else a = Answer{404, "no such file\n", false};
    }
    reply(c, a);
  }

  void reply(int c, const Answer& a) {
    // cutShort announces 1000 bytes more than it sends. With Connection: close, and the socket
    // closed after reply, the client sees the body end early.
    size_t announced = a.body.size() + (a.cutShort ? 1000 : 0);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " + std::to_string(announced) +
                       "\r\nConnection: close\r\n\r\n";
    if (!a.trickleMs) return sendAll(c, head + a.body);
    sendAll(c, head);
    for (char byte : a.body) {
      pollfd p{c, POLLIN, 0};  // the client leaving (its end closed) ends the trickle
      // poll doubles as the delay: 0 means the interval passed with nothing from the client.
      // Readable data or a hang-up ends the trickle.
      if (stop_ || ::poll(&p, 1, a.trickleMs) != 0 || ::send(c, &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Upload> uploads_;
};

}  // namespace midtest
