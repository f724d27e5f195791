/*
 * Provides the test-side tools that drive a Sockvane program over loopback TCP. There are
 * free-port and file helpers, a Client that writes WebSocket frames and reads the service's frames
 * with poll-bounded reads, and a Service that writes per-run settings into a private temporary
 * folder, forks and execs the binary with a filtered environment, and watches it. Service::start
 * loops over startOnce, which calls spawn and then polls waitpid and listensOn until the child
 * listens, exits or times out. spawn sets pid_ and errFile_; waitExit and startOnce reset pid_ to
 * -1 once the child is reaped, and takeErrors consumes errFile_. As a result, stop and the
 * destructor act only on a child that has not yet been reaped.
 */
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "zvplat/modules.h"

extern char** environ;

namespace svtest {

// Zero-initialised so sin_zero stays cleared; port and address are stored in network byte order,
// e.g. port 8080 becomes the bytes 0x1F 0x90.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed; the number is only known free at that moment, hence the retries in start().
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string makeTempDir() {
  char tmpl[] = "/tmp/sockvane-test-XXXXXX";
  // mkdtemp replaces the six X's in tmpl in place; on failure the path /tmp is returned instead.
  char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

std::string readFile(const std::string& path) {
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream truncates the file and is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

std::string binDir() { return zvplat::exeDir(); }

// Encodes one client frame: the first byte as given (e.g. 0x81, a final text frame), the length in
// 7-bit, 16-bit or 64-bit big-endian form, then, when masked, the 4-byte key and each payload byte
// XORed with key[i % 4].
std::string clientFrame(uint8_t first, const std::string& payload, bool mask) {
  std::string f(1, static_cast<char>(first));
  size_t n = payload.size();
  uint8_t m = mask ? 0x80 : 0;
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 65535) {
    // E.g. a masked 300-byte payload gives 0xFE, then 0x01 0x2C.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    // Lengths above 65535 use the 127 marker and eight length bytes, most significant first.
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::connectTo(int port) {
  // pending_ is cleared on every reconnect.
  if (fd_ >= 0) ::close(fd_);  // a client may connect again
  pending_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  // The socket is blocking, so true means the connection is established.
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void Client::sendHandshake(const std::string& key, const std::string& origin) {
  std::string req = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: " + key + "\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  // The version header is followed by the blank line that ends the HTTP head.
  req += "Sec-WebSocket-Version: 13\r\n\r\n";
  sendRaw(req);
}

std::string Client::readHead(int timeoutMs) {
  std::string head;
  char c;
  // Reading one byte at a time consumes nothing past the blank line, so a frame sent right after
  // the head stays for readFrame; the loop also stops at 8192 bytes, on timeout or on close,
  // returning what it has.
  while (head.size() < 8192 && readExact(&c, 1, timeoutMs)) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

bool Client::open(int port) {
  if (!connectTo(port)) return false;
  sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "http://localhost:8080");
  // rfind at position 0 is a prefix test: only a "101" status line counts as a completed upgrade.
  return readHead().rfind("HTTP/1.1 101 ", 0) == 0;
}

void Client::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may write only part of the data, hence the loop; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE, and on error only a prefix has been sent.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool Client::readExact(char* p, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd pfd{fd_, POLLIN, 0};
    // timeoutMs bounds each wait for more data, not the whole read; a timeout, an error or an
    // orderly close all give false.
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The mask bit of the second byte is dropped and no masking key is read; header keeps the raw
// bytes so tests can check which length encoding the service chose.
bool Client::readFrame(Frame& f, int timeoutMs) {
  uint8_t h[2];
  if (!readExact(reinterpret_cast<char*>(h), 2, timeoutMs)) return false;
  f.first = h[0];
  f.header.assign(reinterpret_cast<const char*>(h), 2);
  uint64_t len = h[1] & 0x7F;
  f.headerLen = 2;
  if (len == 126) {
    uint8_t e[2];
    if (!readExact(reinterpret_cast<char*>(e), 2, timeoutMs)) return false;
    // E.g. bytes 0x01 0x2C give a length of 300.
    len = (e[0] << 8) | e[1];
    f.header.append(reinterpret_cast<const char*>(e), 2);
    f.headerLen = 4;
  } else if (len == 127) {
    uint8_t e[8];
    if (!readExact(reinterpret_cast<char*>(e), 8, timeoutMs)) return false;
    len = 0;
    for (uint8_t b : e) len = (len << 8) | b;
    f.header.append(reinterpret_cast<const char*>(e), 8);
    f.headerLen = 10;
  }
  // The 16 MiB cap is checked before the payload buffer is allocated.
  if (len > (uint64_t{1} << 24)) return false;  // no reply of the service is that long
  f.payload.assign(static_cast<size_t>(len), '\0');
  // A zero-length payload needs no read.
  return len == 0 || readExact(&f.payload[0], static_cast<size_t>(len), timeoutMs);
}

std::string Client::request(const std::string& json) {
  // Sends json as one masked final text frame and returns the payload of the next frame, whatever
  // its opcode.
  sendRaw(clientFrame(0x81, json));
  Frame f;
  return readFrame(f) ? f.payload : "<none>";
}

bool Client::closedByPeer(int timeoutMs) {
  char c;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{fd_, POLLIN, 0};
    // Polls in 100 ms slices until the deadline; data bytes are read and discarded, so frames sent
    // before the close do not count, and only recv returning 0 or an error means closed.
    if (::poll(&pfd, 1, 100) > 0) {
      ssize_t r = ::recv(fd_, &c, 1, 0);
      if (r <= 0) return true;
    }
  }
  return false;
}

namespace {

// True when process pid itself listens on TCP port: one of its descriptors is
// the listening socket of that port in the kernel's tables. A connect alone
// could reach another program that took the port.
bool listensOn(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      // A socket descriptor's link reads "socket:[N]"; N is its inode, matched against the inode
      // column of the tables.
      if (t.rfind("socket:[", 0) == 0 && t.back() == ']') inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  if (inodes.empty()) return false;
  // The tables are read through the pid's own /proc entry, so they are those of its network
  // namespace; IPv4 and IPv6 listeners both count.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Rows that do not yield all ten fields are skipped.
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      // The local address is hex "address:port", e.g. port 1F90 is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inodes.count(inode)) return true;
    }
  }
  return false;
}

}  // namespace

int holdPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  // A bind or listen failure, e.g. on a port in use, closes the socket and gives -1.
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

namespace {

bool takeFirstPort() {
  const char* v = std::getenv("SVTEST_TAKE_FIRST_PORT");
  // Only the exact value "1" enables holding.
  return v && std::strcmp(v, "1") == 0;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  // E.g. "exit status 3", or "signal " followed by strsignal's text.
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The last non-empty line of a text.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // E.g. "a\nb\n\n" gives "b".
  size_t nl = text.find_last_of('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// Picks the first port and the private folder, then creates the run and log subfolders and an
// empty configuration file in log.
Service::Service() : port(freePort()), dir(makeTempDir()) {
  script = dir + "/script";
  recordPath = dir + "/calls";
  ::mkdir((dir + "/run").c_str(), 0700);
  ::mkdir((dir + "/log").c_str(), 0700);
  writeFile(dir + "/log/ZVCorvantLog.cfg", "");
}

// Gets pid_ -1, empty settings lists and the default middleware; with ownsDir_ false its
// destructor leaves the folder for the owning instance to remove.
Service::Service(const Service& running)
    : script(running.script), recordPath(running.recordPath), port(running.port), dir(running.dir), ownsDir_(false) {}

Service::~Service() {
  // A child still running is stopped first; then only the owning instance removes the folder,
  // through the shell, ignoring the result.
  if (pid_ > 0) stop();
  if (!ownsDir_) return;
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

pid_t Service::spawn() {
  // Port and middleware lines come first, then each extra line as given.
  std::string conf = "104=" + std::to_string(port) + "\n105=" + middleware + "\n";
  for (const auto& s : settings) conf += s + "\n";
  ::unlink((dir + "/sockvane.conf").c_str());  // written afresh: ours, of the umask's mode
  writeFile(dir + "/sockvane.conf", conf);
  // A chmod or chown failure returns -1 before any fork, leaving that call's errno for startOnce
  // to report.
  if (settingsMode && ::chmod((dir + "/sockvane.conf").c_str(), settingsMode) != 0) return -1;
  if (settingsOwner >= 0 && ::chown((dir + "/sockvane.conf").c_str(), static_cast<uid_t>(settingsOwner), gid_t(-1)) != 0)
    return -1;
  std::string zv = "log_dir=" + dir + "/log\n";
  for (const auto& s : zvSettings) zv += s + "\n";
  writeFile(dir + "/zv.conf", zv);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // rfind at position 0 returns 0 only for a prefix match, so a variable is kept only when it
    // starts with none of the four prefixes; the child cannot inherit settings, runtime folder or
    // double paths from the outer environment.
    if (v.rfind("SOCKVANE_SETTINGS=", 0) && v.rfind("ZV_SETTINGS=", 0) && v.rfind("XDG_RUNTIME_DIR=", 0) &&
        v.rfind("ZVDOUBLE_", 0))
      env.push_back(v);
  }
  env.push_back("SOCKVANE_SETTINGS=" + dir + "/sockvane.conf");
  env.push_back("ZV_SETTINGS=" + dir + "/zv.conf");
  env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
  env.push_back("ZVDOUBLE_SCRIPT=" + script);
  env.push_back("ZVDOUBLE_RECORD=" + recordPath);
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive through the execve since both are locals of
  // this call.
  for (auto& v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::string prog = binDir() + "/Sockvane";
  char* argv[] = {&prog[0], nullptr};
  // Its standard error goes to a file, read when it has ended: the reason of
  // a failed start, and passed on to ours.
  errFile_ = dir + "/stderr.XXXXXX";
  // mkostemp fills in the X's of errFile_ in place; on failure the child keeps this process's
  // standard error and takeErrors returns nothing.
  int errFd = ::mkostemp(&errFile_[0], O_CLOEXEC);
  if (errFd < 0) errFile_.clear();
  // Closed by the exec; before it, the child is a copy of this process with
  // all its descriptors (a port held here among them).
  int execFds[2];
  // A successful exec closes the write end, so the parent reads end of file; a failed exec writes
  // its errno first.
  if (::pipe2(execFds, O_CLOEXEC) != 0) {
    if (errFd >= 0) ::close(errFd);
    return -1;
  }
  // Taken before the fork so the child can tell that the parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe after a fork of a threaded program, up to the exec.
    // The service gets SIGKILL when the thread that started it ends, however.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended already
    if (errFd >= 0) ::dup2(errFd, 2);
    ::execve(prog.c_str(), argv, envp.data());
    // Saved at once, before anything else can change errno.
    int e = errno;
    (void)!::write(execFds[1], &e, sizeof e);
    ::_exit(127);
  }
  // Captured straight after the fork, before the close calls below can overwrite it, for the pid <
  // 0 case.
  const int forkErr = errno;
  ::close(execFds[1]);
  if (errFd >= 0) ::close(errFd);
  int execErr = pid < 0 ? forkErr : 0;
  if (pid > 0) {
    pollfd p{execFds[0], POLLIN, 0};
    // Either the errno bytes or end of file make the pipe readable; waiting longer than 30 s
    // counts as failure.
    if (::poll(&p, 1, 30000) != 1) {
      execErr = ETIMEDOUT;
    } else if (::read(execFds[0], &execErr, sizeof execErr) != static_cast<ssize_t>(sizeof execErr)) {
      execErr = 0;  // end of file: the program runs
    }
    // On any failure the child is killed and reaped so no zombie remains.
    if (execErr) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ::close(execFds[0]);
  // Gives the caller the reason behind a -1 result; after a successful start errno is 0.
  errno = execErr;
  return pid;
}

std::string Service::takeErrors() {
  if (errFile_.empty()) return "";
  // The file is read once and deleted, so a second call returns "".
  std::string text = readFile(errFile_);
  ::unlink(errFile_.c_str());
  errFile_.clear();
  if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  return text;
}

int Service::waitExit(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      takeErrors();
      // Results: the exit status 0 to 255, 1000 plus the signal number (e.g. 1009 for SIGKILL), or
      // -1000 on timeout with pid_ unchanged so the caller can escalate.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1000;
}

bool Service::start() {
  why_.clear();
  std::string ports;
  for (int attempt = 1; attempt <= kStartTries; ++attempt) {
    // Each retry draws a fresh port and adds it to the list, e.g. "ports 40001, 40002"; only the
    // first attempt may hold its port.
    if (attempt > 1) port = freePort();
    ports += (attempt > 1 ? ", " : "") + std::to_string(port);
    Outcome o = startOnce(attempt == 1 && takeFirstPort());
    if (o == Outcome::Listening) {
      why_.clear();
      return true;
    }
    // Only PortTaken leads to another try; any other failure ends the loop at once.
    if (o == Outcome::Failed) break;
    if (attempt == kStartTries)
      why_ = "the port was taken at each of " + std::to_string(kStartTries) + " starts (ports " + ports + "); last: " +
             why_;
  }
  std::fprintf(stderr, "Sockvane did not start: %s\n", why_.c_str());
  return false;
}

// One start on port; hold: the port is held here meanwhile, as if another
// program had taken it.
Service::Outcome Service::startOnce(bool hold) {
  const int holder = hold ? holdPort(port) : -1;  // -1: someone has it already
  // Closes the held port on every return, after the attempt has already seen it taken.
  struct Release {
    int fd;
    ~Release() {
      if (fd >= 0) ::close(fd);
    }
  } release{holder};
  pid_ = spawn();
  if (pid_ < 0) {
    why_ = std::string("cannot start ") + binDir() + "/Sockvane: " + std::strerror(errno);
    return Outcome::Failed;
  }
  constexpr int kStartSeconds = 30;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      const std::string errors = takeErrors();
      why_ = "it ended (" + describeStatus(status) + ")" + (errors.empty() ? "" : ": " + lastLine(errors));
      // Counts as port-taken only when standard error holds both the "startServer ERR!" marker and
      // "errno" followed by EADDRINUSE's number.
      const bool taken = errors.find("startServer ERR!") != std::string::npos &&
                         errors.find("errno " + std::to_string(EADDRINUSE) + ")") != std::string::npos;
      if (taken) {
        // Each start's log is its own: the try that found its port taken leaves none.
        char name[64];
        // E.g. pid 812 gives Sockvane0812server.log.
        std::snprintf(name, sizeof name, "/log/Sockvane%04dserver.log", static_cast<int>(pid_));
        ::unlink((dir + name).c_str());
      }
      pid_ = -1;
      return taken ? Outcome::PortTaken : Outcome::Failed;
    }
    // Listening is judged from the kernel's tables rather than by connecting, checked every 10 ms
    // until the child exits or the 30 s deadline passes.
    if (listensOn(pid_, port)) return Outcome::Listening;
    if (std::chrono::steady_clock::now() >= until) {
      stop();
      why_ = "it did not listen on port " + std::to_string(port) + " within " + std::to_string(kStartSeconds) + " s";
      return Outcome::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Service::runToExit(int timeoutMs) {
  // Unlike start, there is no retry on a taken port and no listen check.
  pid_ = spawn();
  if (pid_ < 0) return -1000;
  int r = waitExit(timeoutMs);
  // After a timeout the child is stopped, stop's result is discarded and -1000 is returned; -1000
  // also means the spawn failed.
  if (r == -1000) stop();
  return r;
}

int Service::stop() {
  if (pid_ <= 0) return -1000;
  ::kill(pid_, SIGTERM);
  // Waits up to 10 s after SIGTERM, then up to 5 s after SIGKILL; -1000 when there is no child or
  // it was not reaped.
  int r = waitExit(10000);
  if (r == -1000) {
    ::kill(pid_, SIGKILL);
    r = waitExit(5000);
  }
  return r;
}

std::string Service::log() const {
  std::string all;
  DIR* d = ::opendir((dir + "/log").c_str());
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Files are read whole in readdir order, which is unspecified, so lines of different files are
    // not merged by time; names longer than four characters ending in ".log" qualify.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) all += readFile(dir + "/log/" + n);
  }
  ::closedir(d);
  return all;
}

}  // namespace svtest
