// A scripted stand-in for the security middleware, for the service's tests.
// It exports every function the service binds; each call is recorded and
// answered from a script.
//
//   ZVDOUBLE_SCRIPT  file of lines "<function> [rv=<n>] [out=<text>] [delay_ms=<n>]
//                    [hold=<path>] [out2=<text>] [u32.<k>=<n>] [filesize=<n>]
//                    [rights=<r>,<w>]": the result, text copied (with a NUL) into
//                    the call's first output buffer, whose length (the next u32*
//                    argument) is set, a pause inside the call, and a wait inside
//                    it while the file path exists (at most 30 s). \xHH, \0, \s and \\ escape bytes
//                    in out. out2 goes to the second output buffer; u32.<k> is
//                    written last to the k-th u32* argument (from 0); filesize
//                    and rights (read, write) fill the file attribute record. Unscripted calls return 0
//                    and write nothing. The file is read at every call.
//   ZVDOUBLE_RECORD  file that gets one line per call: the name and its
//                    arguments ("(null)", texts, numbers, &<value> for u32*,
//                    "out" for output buffers, "bytes" for input bytes), and
//                    "OVERLAP <name>" when a call starts while another runs.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Fun_Init/zvctrl_exports.h"

namespace {

struct Script {
  uint32_t rv = 0;
  bool hasOut = false, hasOut2 = false, hasFileSize = false;
  std::string out, out2;
  int delayMs = 0;
  std::string hold;
  std::map<int, uint32_t> u32;
  uint32_t fileSize = 0;
  bool hasRights = false;
  uint32_t readRights = 0, writeRights = 0;
};

std::string unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      r += s[i];
      continue;
    }
    char c = s[++i];
    if (c == '0') r += '\0';
    else if (c == 's') r += ' ';
    else if (c == 'x' && i + 2 < s.size() + 1) {
      r += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else r += c;
  }
  return r;
}

Script scriptFor(const char* name) {
  Script s;
  const char* path = std::getenv("ZVDOUBLE_SCRIPT");
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string fn, item;
    if (!(words >> fn) || fn != name) continue;
    while (words >> item) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (key == "rv") s.rv = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
      else if (key == "out") s.hasOut = true, s.out = unescape(value);
      else if (key == "delay_ms") s.delayMs = std::atoi(value.c_str());
      else if (key == "hold") s.hold = value;
      else if (key == "out2") s.hasOut2 = true, s.out2 = unescape(value);
      else if (key == "filesize") s.hasFileSize = true, s.fileSize = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
      else if (key == "rights") {
        char* end = nullptr;
        s.hasRights = true;
        s.readRights = static_cast<uint32_t>(std::strtoul(value.c_str(), &end, 0));
        if (*end == ',') s.writeRights = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
      } else if (key.compare(0, 4, "u32.") == 0)
        s.u32[std::atoi(key.c_str() + 4)] = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    }
  }
  return s;
}

void describe(std::string& line, const char* v) { line += v ? v : "(null)"; }
void describe(std::string& line, char*) { line += "out"; }
void describe(std::string& line, void*) { line += "out"; }
void describe(std::string& line, unsigned char*) { line += "out"; }
void describe(std::string& line, const unsigned char*) { line += "bytes"; }
void describe(std::string& line, FILEATTRIBUTE*) { line += "attr"; }
void describe(std::string& line, uint32_t* v) { line += v ? "&" + std::to_string(*v) : "&null"; }
void describe(std::string& line, uint32_t v) { line += std::to_string(v); }
void describe(std::string& line, int v) { line += std::to_string(v); }

void record(const std::string& line) {
  const char* path = std::getenv("ZVDOUBLE_RECORD");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = ::write(fd, l.data(), l.size());
  (void)ignored;
  ::close(fd);
}

// Output handling: the first output buffer gets the scripted text, the next
// u32* its length; the second buffer gets out2; scripted u32* values last.
struct Outputs {
  explicit Outputs(const Script& s) : script(s) {}
  const Script& script;
  bool written = false, lengthSet = false;
  int buffers = 0;
  std::vector<uint32_t*> counters;
  void take(char* p) { write(p); }
  void take(void* p) { write(p); }
  void take(unsigned char* p) { write(p); }
  void take(uint32_t* p) {
    counters.push_back(p);
    if (written && !lengthSet && p) *p = static_cast<uint32_t>(script.out.size()), lengthSet = true;
  }
  void take(FILEATTRIBUTE* p) {
    if (p && script.hasFileSize) p->FileSize = script.fileSize;
    if (p && script.hasRights) p->ReadRights = script.readRights, p->WriteRights = script.writeRights;
  }
  template <class T>
  void take(T) {}
  void write(void* p) {
    int index = buffers++;
    const std::string* text = index == 0 && script.hasOut ? &script.out : index == 1 && script.hasOut2 ? &script.out2 : nullptr;
    if (!text || !p) return;
    std::memcpy(p, text->data(), text->size());
    static_cast<char*>(p)[text->size()] = '\0';
    if (index == 0) written = true;
  }
  void finish() {
    for (const auto& [k, v] : script.u32)
      if (k >= 0 && static_cast<size_t>(k) < counters.size() && counters[k]) *counters[k] = v;
  }
};

std::atomic<int> g_inside{0};

template <class... A>
uint32_t call(const char* name, A... args) {
  if (g_inside.fetch_add(1) > 0) record(std::string("OVERLAP ") + name);
  std::string line = name;
  ((line += ' ', describe(line, args)), ...);
  record(line);
  Script s = scriptFor(name);
  if (s.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !s.hold.empty() && ::access(s.hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Outputs o(s);
  (o.take(args), ...);
  o.finish();
  g_inside.fetch_sub(1);
  return s.rv;
}

template <class... A>
uint32_t callWith(const char* name, std::tuple<A...> args) {
  return std::apply([name](A... a) { return call(name, a...); }, args);
}

}  // namespace

#define ZVD_EXPORT(name, params, args) \
  extern "C" __attribute__((visibility("default"))) uint32_t name params { return callWith(#name, std::make_tuple args); }
ZV_MIDDLEWARE_EXPORTS(ZVD_EXPORT)
