/*
 * Support code for end-to-end tests. It provides shell helpers, a guard that restores environment
 * variables, the demo key and service, a small HTTP server that serves test pages and collects
 * what they post, and a headless Chromium launcher. EnvScope keeps the first value of each
 * variable it changes and restores it when destroyed; DemoKey builds the key folder with a script
 * and points the settings variables at it; DemoService starts a service on top of that key.
 * runPage connects server and browser: the page loads, POSTs its JSON outcome to /result, and
 * result() hands the body back for cJSON to parse.
 */
#include "e2e_support.h"

#include <skf.h>
#include <zvencode.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oracle.h"

extern char** environ;

namespace e2e {

namespace {

// Reads all of the command's output through popen. rc is the exit code, or -1 when popen fails or
// the command did not exit normally.
std::string sh(const std::string& cmd, int* rc) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    *rc = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so a'b comes out as 'a'\''b'
  // and the shell takes the string literally.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Waits up to ms for the child; true when it has ended (and is reaped).
bool reaped(pid_t pid, int ms) {
  // Checks every 20 ms, so ms = 5000 means at most 251 checks, about 5 s.
  for (int waited = 0; waited <= ms; waited += 20) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::usleep(20 * 1000);
  }
  return false;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a peer that has closed the connection produce an error return instead of
    // SIGPIPE killing the test process. A partial send continues from off.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string sourceDir() { return E2E_SOURCE_DIR; }

// ---- the demo key and the service ----

EnvScope::~EnvScope() {
  for (const auto& [name, old] : saved_) {
    if (old.first) {
      ::setenv(name.c_str(), old.second.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvScope::set(const std::string& name, const std::string& value) {
  // Only the first set of a name records the old value, so after several sets of one variable the
  // destructor still restores the value from before the first.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    // The pair records whether the variable existed at all; the destructor unsets variables that
    // were absent before, rather than setting them to "".
    saved_[name] = {old != nullptr, old ? old : ""};
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool DemoKey::make(std::string* why) {
  int rc = 0;
  // The admin tool of a sanitizer build must not fail on its own exit.
  std::string out = sh("ASAN_OPTIONS=detect_leaks=0 " + quote(sourceDir() + "/scripts/demo-key") + " --bin " +
                           quote(svtest::binDir()) + " " + quote(folder_) + " 2>&1",
                       &rc);
  if (rc != 0) *why = "demo-key failed: " + out;
  return rc == 0;
}

std::string DemoKey::pin() const {
  std::string p = svtest::readFile(folder_ + "/pin");
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

void DemoKey::use(EnvScope& env) const {
  env.set("ZV_SETTINGS", folder_ + "/zv.conf");
  env.set("SOFTSKF_SETTINGS", folder_ + "/softskf.conf");
  env.set("MIDVALE_SETTINGS", folder_ + "/midvale.conf");
}

DemoService::DemoService(const std::string& allowedOrigins, const std::vector<std::string>& settings)
    : key_(svc_.dir + "/demo") {
  svc_.middleware = "libMidvale.so";
  svc_.settings = {"allowed_origins=" + allowedOrigins};
  svc_.settings.insert(svc_.settings.end(), settings.begin(), settings.end());
}

DemoService::~DemoService() { svc_.stop(); }

bool DemoService::start(std::string* why) {
  if (!key_.make(why)) return false;
  // The service takes the platform settings from its own folder (its log
  // folder), with the key's sysfs tree.
  svc_.zvSettings = {"sysfs_root=" + key_.folder() + "/sys"};
  // The settings variables are set before svc_.start(), so the service process sees the key's
  // configuration. env_ restores them when the DemoService is destroyed.
  key_.use(env_);
  if (!svc_.start()) {
    *why = "the service did not start (" + svc_.why() + "); its log:\n" + svc_.log();
    return false;
  }
  return true;
}

void DemoService::switchLogging(bool on) const {
  const std::string sw = logDir() + "/ZVCorvantLog.cfg";
  if (on) {
    // on creates an empty file and off deletes it; only the file's presence changes.
    if (FILE* f = std::fopen(sw.c_str(), "w")) std::fclose(f);
  } else {
    std::remove(sw.c_str());
  }
}

std::vector<uint8_t> fromBase64(const std::string& text) {
  std::vector<uint8_t> out;
  // A decoding failure gives an empty vector instead of partial output.
  if (!zvencode::base64DecodePem(text.c_str(), text.size(), out)) out.clear();
  return out;
}

bool sm2SignatureVerifies(const std::vector<uint8_t>& certDer, const std::string& data,
                          const std::string& sigBase64) {
  std::vector<uint8_t> blob = fromBase64(sigBase64);
  oracle::PKey key = oracle::publicKeyOfCert(certDer);
  // The decoded signature must be exactly the size of ECCSIGNATUREBLOB, and the certificate must
  // yield a public key; otherwise the result is false.
  if (blob.size() != sizeof(ECCSIGNATUREBLOB) || !key) return false;
  ECCSIGNATUREBLOB sig;
  std::memcpy(&sig, blob.data(), sizeof sig);
  return oracle::sm2VerifyData(key.get(), oracle::Bytes(data.begin(), data.end()), oracle::kDefaultId, sig);
}

// ---- the page server ----

PageServer::PageServer() : pages_(sourceDir() + "/tests/e2e/pages") {}

PageServer::~PageServer() {
  // The byte written to the stop pipe is never read, so the pipe stays readable and wakes the
  // acceptor and every worker polling it at once.
  if (stopPipe_[1] >= 0 && ::write(stopPipe_[1], "x", 1) < 0) {
  }
  // The acceptor is joined first, because it is the only code that adds to workers_; after that
  // the list can be walked without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

bool PageServer::start() {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return false;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = svtest::loopback();
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  // The port is read back with getsockname, so port_ is the port actually bound.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void PageServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Stop is checked before accept, so a connection that arrives together with the stop byte is
    // not served.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(m_);
    // Each connection gets its own thread, which closes the socket after serving. m_ protects
    // workers_ against the destructor's join.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// One request per connection, then the connection closes.
void PageServer::serve(int fd) {
  std::string in;
  size_t headEnd = std::string::npos, want = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Reading stops when the header and Content-Length bytes of body have arrived, the peer
    // closes, stop is signalled, or 10 s pass. Without a Content-Length header, want is 0 and the
    // header alone is enough.
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    if (p[1].revents) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, headEnd);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The header is lowercased so the field matches in any case. 17 is the length of
      // "\r\ncontent-length:", so strtoul starts right after the colon and skips the spaces;
      // "Content-Length: 42" gives want = 42.
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (headEnd == std::string::npos) return;
  std::string line = in.substr(0, in.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string path = line.substr(method.size() + 1);
  // From "GET /a.html?x=1 HTTP/1.1" the method is GET and the path is "/a.html": the query and the
  // protocol are cut off.
  path = path.substr(0, path.find_first_of(" ?"));
  std::string status = "404 Not Found", type = "text/plain", body;
  if (method == "POST" && path == "/result") {
    {
      std::lock_guard<std::mutex> lock(m_);
      // The body is exactly want bytes after the blank line. Results are only appended, never
      // removed.
      results_.push_back(in.substr(headEnd + 4, want));
    }
    cv_.notify_all();
    status = "200 OK";
  } else if (method == "GET" && path.size() > 1 && path.find_first_not_of(
                 "/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.", 1) == std::string::npos &&
             path.find("..") == std::string::npos) {
    body = svtest::readFile(pages_ + path);
    // A missing or empty file gives a 404 with an empty body.
    if (!body.empty()) {
      status = "200 OK";
      bool script = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
      type = script ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8";
    }
  }
  sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

std::string PageServer::result(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !results_.empty(); });
  // Returns the earliest posted body without removing it, so later calls return the same one. It
  // returns "" if nothing is posted within timeoutMs.
  return results_.empty() ? "" : results_.front();
}

// ---- the browser ----

Browser::Browser() : dir_(svtest::makeTempDir()) {}

Browser::~Browser() {
  stop();
  std::string cmd = "rm -rf " + quote(dir_);
  if (std::system(cmd.c_str()) != 0) {
  }
}

bool Browser::open(const std::string& url, std::string* why) {
  std::string home = dir_ + "/home", profile = dir_ + "/profile", out = dir_ + "/chromium.log";
  ::mkdir(home.c_str(), 0700);
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--no-proxy-server",
                                   "--user-data-dir=" + profile,
                                   url};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // rfind(prefix, 0) is 0 only when the entry starts with prefix. An entry is kept only when it
    // starts with none of HOME=, DISPLAY=, LD_PRELOAD=, ASAN_ or UBSAN_, so Chromium gets no
    // display and no sanitizer settings.
    if (v.rfind("HOME=", 0) && v.rfind("DISPLAY=", 0) && v.rfind("LD_PRELOAD=", 0) && v.rfind("ASAN_", 0) &&
        v.rfind("UBSAN_", 0))
      env.push_back(v);
  }
  env.push_back("HOME=" + home);
  std::vector<char*> argv, envp;
  // argv and envp point into args and env, which live until execve in the child. They are built
  // before the fork so the child does not allocate.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);

  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || log < 0) {
    if (in >= 0) ::close(in);
    if (log >= 0) ::close(log);
    *why = "cannot open chromium's input or log";
    return false;
  }
  // Its own process group, stopped as a whole; its main process gets SIGKILL
  // when the thread that started it ends, so a test that dies leaves no
  // browser behind (its helpers end with it). Up to the exec only what is
  // safe after a fork of a threaded program.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl ran, the death signal would never come, so the child exits
    // rather than run on its own.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // errno is saved right after fork, because the close calls below could change it.
  const int forkErr = errno;
  ::close(in);
  ::close(log);
  if (pid_ < 0) {
    *why = std::string("cannot start chromium: ") + std::strerror(forkErr);
    return false;
  }
  ::setpgid(pid_, pid_);  // also here, so that stop() reaches the group however soon it comes
  return true;
}

void Browser::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!reaped(pid_, 5000)) {
    ::kill(-pid_, SIGKILL);
    reaped(pid_, 5000);
  }
  ::kill(-pid_, SIGKILL);  // helpers left in the group
  // Setting pid_ to -1 makes stop() safe to call again, as the destructor does after runPage.
  pid_ = -1;
}

std::string Browser::output() const { return svtest::readFile(dir_ + "/chromium.log"); }

Json runPage(PageServer& server, const std::string& pathAndQuery, int timeoutMs, std::string* why) {
  Browser browser;
  // On failure the result is a null Json; why says whether Chromium could not start, posted
  // nothing, or posted text that is not JSON.
  if (!browser.open(server.origin() + pathAndQuery, why)) return nullptr;
  std::string body = server.result(timeoutMs);
  // The browser is stopped before its log is read, so the log is complete when it is quoted in
  // why.
  browser.stop();
  if (body.empty()) {
    *why = "the page posted nothing; chromium said:\n" + browser.output();
    return nullptr;
  }
  Json j(cJSON_Parse(body.c_str()));
  // cJSON_Parse returns null for text that is not JSON, and j is then returned empty.
  if (!j) *why = "the page posted no JSON: " + body;
  return j;
}

const cJSON* member(const cJSON* obj, const char* key) {
  // A null object gives null, so these accessors can be chained on a missing result.
  return obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

std::string text(const cJSON* obj, const char* key) {
  const cJSON* m = member(obj, key);
  // A member that is missing or not a string gives "".
  return cJSON_IsString(m) ? m->valuestring : "";
}

std::string dump(const cJSON* obj) {
  char* p = obj ? cJSON_Print(obj) : nullptr;
  // A null object, or one cJSON could not print, gives "(none)". The printed buffer is freed after
  // it has been copied.
  std::string s = p ? p : "(none)";
  cJSON_free(p);
  return s;
}

double number(const cJSON* obj, const char* key) {
  const cJSON* m = member(obj, key);
  // A member that is missing or not a number gives -1, which is the same as a stored -1.
  return cJSON_IsNumber(m) ? m->valuedouble : -1;
}

}  // namespace e2e
