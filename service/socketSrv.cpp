#define ZVLOG_VARIANT Service
#include "socketSrv.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "Midvale.h"
#include "funcDeal.h"
#include "keysession.h"
#include "util/util.h"
#include "wsframe.h"
#include "zvlog.h"
#include "zvwall.h"
#include "zvplat/heap.h"
#include "zvplat/peer.h"

namespace sockvane {

namespace {

constexpr size_t kReplyBufferSize = kMaxMessage + 1;                  // 153600
constexpr size_t kReceiveBufferSize = kMaxMessage + kMaxFrameHeader;  // one whole frame
// Stack of a connection thread: the deepest path (a request nested as deep as
// the JSON parser allows, then the middleware and the key library) needs far
// less; the default of 8 MiB per thread only reserves address space.
constexpr size_t kConnectionStackSize = 256 * 1024;
// How long a refused peer may take to read its answer before the socket closes.
constexpr int kRefusalLingerMs = 1000;

// The wall of a request: no lines of its own (the command logs them), no
// exception out of the connection thread.
struct RequestWall : zvwall::Defaults {
  static constexpr zvlog::Variant kVariant = zvlog::Variant::Service;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kNone;
  static constexpr uint32_t kNoMemory = ZVCTRL_ERR_MEMORY;
  static constexpr uint32_t kFailure = ZVCTRL_INTERFACE_ERROR;
  using Hold = zvlog::LineRun;
  static void Caught(const char* /*name*/, uint32_t status, const char* /*what*/) {
    ZVLOG(zvlog::E, status, "request not served: %s", status == kNoMemory ? "out of memory" : "unexpected failure");
  }
};

thread_local uint64_t t_connection = 0;
thread_local const HandshakeRequest* t_handshake = nullptr;

// Sends every byte of the pieces, however the kernel splits the writes.
bool sendAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool sendAll(int fd, const void* data, size_t len) {
  struct iovec iov = {const_cast<void*>(data), len};
  return sendAll(fd, &iov, 1);
}

bool sendFrame(int fd, uint8_t first, const char* payload, size_t len) {
  uint8_t header[10];
  size_t h = EncodeFrameHeader(first, len, header);
  struct iovec iov[2] = {{header, h}, {const_cast<char*>(payload), len}};
  return sendAll(fd, iov, len ? 2 : 1);
}

// Answers a peer that is not served with one HTTP reply and ends the
// connection. What the peer still sends is read and dropped for a moment
// (not at all when wait is false), so the answer is not lost to a reset.
void refuse(int fd, const char* reply, bool wait) {
  size_t len = std::strlen(reply);
  if (wait)
    sendAll(fd, reply, len);
  else
    (void)::send(fd, reply, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait ? kRefusalLingerMs : 0);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, std::max(left, 0)) <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

bool makeAddress(const std::string& text, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// One connection's state, owned by its thread.
struct ClientConnection {
  int fd;
  std::unique_ptr<uint8_t[]> in{new (std::nothrow) uint8_t[kReceiveBufferSize]};
  std::unique_ptr<char[]> out{new (std::nothrow) char[kReplyBufferSize]};
  size_t start = 0, end = 0;  // unread bytes of in
  size_t used = 0;            // bytes of in ever written: what is wiped at the close
  bool handshakeDone = false;
};

}  // namespace

int WsServer::start(const ServerOptions& options) {
  zvplat::boundRetainedHeap();
  opt_ = options;
  if (!opt_.handler) opt_.handler = Transform;
  if (opt_.maxConnections < 1) opt_.maxConnections = 1;
  origins_ = OriginPolicy(opt_.allowedOrigins);
  stopping_ = false;
  ZVLOG(zvlog::I, 0, "start server port:%d, 0x%08x", opt_.port, static_cast<unsigned>(opt_.port));

  sockaddr_storage addr;
  socklen_t addrLen = 0;
  if (!makeAddress(opt_.address, opt_.port, addr, addrLen)) {
    ZVLOG(zvlog::E, EINVAL, "bad listen address [%s]", opt_.address.c_str());
    return EINVAL;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int e = errno;
    ZVLOG(zvlog::E, static_cast<uint32_t>(e), "socket error,  rv = 0x%08x", static_cast<unsigned>(e));
    return e;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    int e = errno;
    ZVLOG(zvlog::E, static_cast<uint32_t>(e), "bind error,  rv = 0x%08x", static_cast<unsigned>(e));
    ::close(fd);
    return e;
  }
  // The system's own bound: a burst waits in the queue briefly rather than
  // being refused by the kernel; past max_connections it is answered 503.
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ZVLOG(zvlog::E, static_cast<uint32_t>(e), "listen error,  rv = 0x%08x", static_cast<unsigned>(e));
    ::close(fd);
    return e;
  }
  sockaddr_storage bound;
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listener_ = fd;
  try {
    acceptThread_ = std::thread(&WsServer::acceptLoop, this);
  } catch (...) {
    ::close(fd);
    listener_ = -1;
    return EAGAIN;
  }
  return 0;
}

void WsServer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept thread
  }
  cv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock<std::mutex> lk(mu_);
  ::close(listener_);
  listener_ = -1;
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lk, [&] { return active_ == 0; });
}

void WsServer::acceptLoop() {
  for (;;) {
    ZVLOG(zvlog::D, 0, "accept ...");
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) return;
      }
      ZVLOG(zvlog::E, static_cast<uint32_t>(e), "accept failed");
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ::usleep(10000);
      continue;
    }
    ZVLOG(zvlog::D, 0, "accept: sockClient = %d\n", fd);
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (active_ >= opt_.maxConnections) {
      // At the bound a peer is told so at once instead of waiting unanswered.
      ZVLOG(zvlog::W, 0, "%d connections: %d refused with 503", active_, fd);
      refuse(fd, kUnavailableReply, false);
      ::close(fd);
      continue;
    }
    if (startConnectionThread(fd, ++lastId_)) {
      ++active_;
      clients_.insert(fd);
    } else {
      ZVLOG(zvlog::E, 0, "no thread for connection %d", fd);
      refuse(fd, kUnavailableReply, false);
      ::close(fd);
    }
  }
}

// A detached thread with a small stack serves the connection.
bool WsServer::startConnectionThread(int fd, uint64_t id) {
  struct Start {
    WsServer* server;
    int fd;
    uint64_t id;
  };
  auto* start = new (std::nothrow) Start{this, fd, id};
  if (!start) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        s->server->serve(s->fd, s->id);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc == 0;
}

// Programs of other local accounts are not served: a peer on this machine
// must run as the service's own user or one of the allowed ones. Peers of
// other machines (when the service listens beyond loopback) are not in the
// tables and are left to the origin check.
bool WsServer::peerAllowed(int fd) const {
  sockaddr_storage peer, local;
  socklen_t peerLen = sizeof peer, localLen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return false;
  zvplat::TcpPeerOwner owner =
      zvplat::LookupTcpPeer(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&local));
  if (!owner.tablesRead) ZVLOG(zvlog::E, 0, "no socket table in /proc/net: the peer's account is unknown");
  if (!owner.found) return !zvplat::isLoopback(reinterpret_cast<sockaddr*>(&peer));
  if (!owner.owned) return false;
  if (owner.uid == ::geteuid()) return true;
  return std::find(opt_.allowedUids.begin(), opt_.allowedUids.end(), owner.uid) != opt_.allowedUids.end();
}

// The connection thread (wMsgHandler).
void WsServer::serve(int fd, uint64_t id) {
  t_connection = id;
  ClientConnection c{fd};
  HandshakeRequest accepted;
  bool ok = c.in && c.out;
  if (!ok) ZVLOG(zvlog::E, 0, "***malloc memory failed, finsish***");
  ReplyBuffer reply{c.out.get(), kReplyBufferSize, 0};
  auto handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.handshakeTimeoutMs);
  if (ok && !peerAllowed(fd)) {
    ZVLOG(zvlog::W, 0, "connection %d of another local account refused", fd);
    refuse(fd, kForbiddenReply, true);
    ok = false;
  }

  while (ok) {
    const uint8_t* data = c.in.get() + c.start;
    size_t avail = c.end - c.start;
    if (!c.handshakeDone) {
      size_t headLen = HandshakeEnd(reinterpret_cast<const char*>(data), avail);
      if (headLen || avail >= kMaxHandshake) {
        HandshakeRequest req;
        if (headLen)
          req = ParseHandshake(std::string_view(reinterpret_cast<const char*>(data), headLen));
        else
          req.refusal = "request head too long";
        c.start += headLen;
        if (req.refusal) {
          ZVLOG(zvlog::W, 0, "bad request (%s), connection %d closed", req.refusal, fd);
          refuse(fd, kBadRequestReply, true);
          break;
        }
        if (!origins_.allows(req)) {
          ZVLOG(zvlog::W, 0, "origin refused: %s", req.origin.c_str());
          refuse(fd, kForbiddenReply, true);
          break;
        }
        std::string answer = BuildHandshakeReply(req.key);
        // The digest leaves per-thread library state behind; it is released
        // now rather than kept for the life of an idle connection.
        OPENSSL_thread_stop();
        ok = sendAll(fd, answer.data(), answer.size());
        c.handshakeDone = true;
        accepted = std::move(req);
        t_handshake = &accepted;
        continue;
      }
      // An unfinished request head holds its connection only for a while.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDeadline -
                                                                        std::chrono::steady_clock::now());
      struct pollfd p = {fd, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ZVLOG(zvlog::W, 0, "no upgrade request in %d ms, connection %d closed", opt_.handshakeTimeoutMs, fd);
        break;
      }
    } else {
      FrameView f;
      FrameScan scan = ScanFrame(data, avail, f);
      if (scan == FrameScan::TooLarge) {
        ZVLOG(zvlog::W, 0, "frame larger than %zu bytes, connection closed", kMaxMessage);
        break;
      }
      if (scan == FrameScan::Malformed) {
        // A control frame no peer may send: protocol error (1002), then the end.
        static const char kProtocolError[] = {0x03, static_cast<char>(0xEA)};
        sendFrame(fd, 0x80 | kOpClose, kProtocolError, sizeof kProtocolError);
        ZVLOG(zvlog::W, 0, "control frame of more than %zu bytes, connection closed", kMaxControlPayload);
        break;
      }
      if (scan == FrameScan::Complete) {
        c.start += f.totalLen;
        if (data[0] == 0x88) break;  // close: ends the connection, no answer
        if (f.opcode() == kOpPong) continue;
        if (f.opcode() == kOpPing) {
          std::string payload(reinterpret_cast<const char*>(data + f.headerLen), f.payloadLen);
          if (f.masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= data[f.headerLen - 4 + (i & 3)];
          ok = sendFrame(fd, 0x80 | kOpPong, payload.data(), payload.size());
          continue;
        }
        std::optional<std::string> text = DecodeFrame(data, f.totalLen);
        reply.clear();
        // The request's log lines and settings reads look at the change notices once; a request
        // that throws is logged and answered with an empty text.
        if (zvwall::Run<RequestWall>({__func__, __FILE__, __LINE__}, [&] {
              opt_.handler(text ? text->data() : nullptr, text ? text->size() : 0, reply);
              return 0u;
            }))
          reply.clear();
        // Requests carry PINs and keys: neither the frame nor its text outlives the request.
        if (text) OPENSSL_cleanse(&(*text)[0], text->size());
        OPENSSL_cleanse(const_cast<uint8_t*>(data), f.totalLen);
        ok = sendFrame(fd, 0x80 | kOpText, reply.data, reply.length);
        continue;
      }
    }
    // Keep the unread start of a frame at the front and receive more.
    if (c.start > 0) {
      std::memmove(c.in.get(), c.in.get() + c.start, c.end - c.start);
      c.end -= c.start;
      c.start = 0;
    }
    ssize_t n = ::recv(fd, c.in.get() + c.end, kReceiveBufferSize - c.end, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.end += static_cast<size_t>(n);
    c.used = std::max(c.used, c.end);
  }

  t_handshake = nullptr;
  // Only what was received: wiping the untouched rest would just make its pages resident.
  if (c.in) OPENSSL_cleanse(c.in.get(), c.used);
  reply.wipe();
  // Release this thread's OpenSSL state now: the thread is detached, and the
  // process may end before its thread-local destructors would run.
  OPENSSL_thread_stop();
  c.in.reset();
  c.out.reset();
  bool last = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    clients_.erase(fd);
    ::close(fd);
    ZVLOG(zvlog::D, 0, "closesocket: sockClient = %d", fd);
    last = --active_ == 0;
    cv_.notify_all();
  }
  // The last connection gone: what the connection threads freed goes back.
  if (last) zvplat::releaseFreeHeap();
}

uint64_t CurrentConnection() { return t_connection; }

const HandshakeRequest* CurrentHandshake() { return t_handshake; }

namespace {
WsServer& serviceServer() {
  static WsServer* server = new WsServer;  // lives until the process ends
  return *server;
}
}  // namespace

int startServer() {
  ServerOptions o;
  o.address = g_szListenAddress;
  o.port = g_nPort;
  o.maxConnections = g_nMaxConnections;
  o.handshakeTimeoutMs = g_nHandshakeTimeoutMs;
  o.allowedOrigins = g_szAllowedOrigins;
  std::string unknown;
  o.allowedUids = zvplat::uidsOf(g_szAllowedUids, &unknown);
  if (!unknown.empty()) ZVLOG(zvlog::W, 0, "allowed_uids: no such account [%s]", unknown.c_str());
  o.handler = ServeRequest;
  return serviceServer().start(o);
}

void stopServer() { serviceServer().stop(); }

}  // namespace sockvane
