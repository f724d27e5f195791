// Pieces of the end-to-end tests: the demo software key in a private folder,
// the real service on it, a loopback web server for the test pages, and a
// headless Chromium. Everything runs on free ports and is stopped by process id.
#pragma once

#include <sys/types.h>

#include <cjson/cJSON.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"  // svtest: free ports, temporary folders, the service program

namespace e2e {

// The source tree (for scripts/demo-key and the pages).
std::string sourceDir();

// Environment variables set for the life of the object, then restored.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope();
  void set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// The demo software key of scripts/demo-key, made in a folder with the
// programs of this build: device "VorsanDemo", container "SM2".
class DemoKey {
 public:
  explicit DemoKey(std::string folder) : folder_(std::move(folder)) {}
  bool make(std::string* why);
  const std::string& folder() const { return folder_; }
  std::string pin() const;
  // Points this process's settings (platform, software key, middleware) at it.
  void use(EnvScope& env) const;

 private:
  std::string folder_;
};

// The demo key in the service's folder and the real service (libMidvale.so)
// on a free port pointed at it; its log goes to the service's own folder.
class DemoService {
 public:
  // allowedOrigins: the service's allowed_origins setting; settings: more
  // lines of its settings file.
  explicit DemoService(const std::string& allowedOrigins, const std::vector<std::string>& settings = {});
  ~DemoService();
  // Makes the key and starts the service; false with why.
  bool start(std::string* why);
  int port() const { return svc_.port; }
  pid_t pid() const { return svc_.pid(); }
  std::string pin() const { return key_.pin(); }
  std::string log() const { return svc_.log(); }
  // The folder of its logs and their switch files.
  std::string logDir() const { return svc_.dir + "/log"; }
  // Logging of the service and the middleware on or off: their switch file.
  void switchLogging(bool on) const;
  // The demo key's folder (its store in "store", its USB tree in "sys").
  const std::string& keyFolder() const { return key_.folder(); }

 private:
  svtest::Service svc_;
  DemoKey key_;
  EnvScope env_;
};

// True when sigBase64 (the 128-byte signature blob r || s, base64 in lines)
// is a valid SM2 signature of data with the default user id, by the public
// key of the DER certificate; OpenSSL judges.
bool sm2SignatureVerifies(const std::vector<uint8_t>& certDer, const std::string& data,
                          const std::string& sigBase64);
std::vector<uint8_t> fromBase64(const std::string& text);

// A tiny HTTP/1.1 server on 127.0.0.1 and a free port. GET /<name> serves a
// file of tests/e2e/pages; POST /result keeps the body for result().
class PageServer {
 public:
  PageServer();
  ~PageServer();
  bool start();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first posted body, or "" when none came within the time.
  std::string result(int timeoutMs);

 private:
  void acceptLoop();
  void serve(int fd);
  std::string pages_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<std::string> results_;
};

// Headless Chromium in a process group of its own, with a fresh profile.
class Browser {
 public:
  Browser();
  ~Browser();
  bool open(const std::string& url, std::string* why);
  void stop();                  // the whole process group, by its id
  std::string output() const;   // what Chromium printed

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// Loads a page of the pages folder in Chromium and returns what it posted
// back (parsed), or null with *why.
struct JsonDel {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDel>;
Json runPage(PageServer& server, const std::string& pathAndQuery, int timeoutMs, std::string* why);

// Member lookups over a parsed reply ("" / -1 when absent).
std::string text(const cJSON* obj, const char* key);
double number(const cJSON* obj, const char* key);
const cJSON* member(const cJSON* obj, const char* key);
std::string dump(const cJSON* obj);  // formatted JSON text, for messages

}  // namespace e2e
