/*
 * Finds the directories of loaded modules and of the executable, checks that a library file and
 * every folder above it pass mayNameCode, and wraps dlopen, dlsym and dlclose. Load and lookup
 * failures are reported as numeric codes, with loader text taken from dlerror, which is cleared
 * after each failure.
 */
#include "zvplat/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvplat/settings.h"

namespace zvplat {

namespace {
std::string dirOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  // A bare name has no folder and gives "".
  if (s == std::string::npos) return "";
  return s == 0 ? "/" : p.substr(0, s);
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// An ELF file for another machine or a non-ELF file is "bad format" (193);
// a missing or unreadable one is "not found" (126).
uint32_t classify(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrModNotFound;
  unsigned char h[20] = {};
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  // Checks the four-byte ELF magic; files shorter than 20 bytes cannot hold the header fields read
  // here.
  if (n < 20 || std::memcmp(h, "\x7f" "ELF", 4) != 0) return kErrBadExeFormat;
  // Bytes 18 and 19 hold the machine number as little-endian.
  unsigned machine = h[18] | (unsigned{h[19]} << 8);
#if defined(__x86_64__)
  // Requires the 64-bit class and the machine number of the architecture this code was built for.
  // Other builds check only the magic.
  if (h[4] != 2 || machine != 62) return kErrBadExeFormat;
#elif defined(__aarch64__)
  if (h[4] != 2 || machine != 183) return kErrBadExeFormat;
#endif
  // A file in the right format that still failed to load is reported as not found.
  return kErrModNotFound;
}
}  // namespace

std::string moduleDir(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || !info.dli_fname) return "";
  std::string f = info.dli_fname;
  // A relative name is replaced by the resolved executable path.
  if (!f.empty() && f[0] != '/') {
    // The main program reports its name as given on the command line.
    f = selfExe();
  }
  return dirOf(f);
}

uintptr_t moduleBase(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || !info.dli_fbase) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

std::string exeDir() { return dirOf(selfExe()); }

std::string exeName() {
  std::string p = selfExe();
  std::string base = p.substr(p.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  // Drops the last extension unless the dot starts the name: "/opt/x/tool.bin" gives "tool", and
  // ".rc" stays ".rc".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  if (base.size() > 64) base.resize(64);
  return base;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An absolute name wins, so joinPath("/a", "/b") is "/b"; ("/a/", "b") gives "/a/b".
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Returns "" when the resolved file and every folder above it, up to "/", pass mayNameCode.
// Otherwise it returns a message naming the first part that fails.
std::string codeFileRefusal(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path + ": not found";
  std::string at = real;
  std::free(real);
  struct stat st {};
  for (bool file = true;; file = false) {
    if (::stat(at.c_str(), &st) != 0) return file ? path + ": not a regular file" : at + ": cannot be examined";
    if (file && !S_ISREG(st.st_mode)) return path + ": not a regular file";
    // In a sticky folder the group and other bits are cleared before the check: mode 01777 is
    // judged as 01700.
    const bool sticky = !file && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!mayNameCode(st.st_uid, sticky ? st.st_mode & ~077u : st.st_mode)) {
      char why[96];
      std::snprintf(why, sizeof why, " (uid %u, mode %04o) is not this user's or root's, or others may write it",
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
      return (file ? path + ": the file " : path + ": its folder ") + at + why;
    }
    if (at == "/") return "";
    at = dirOf(at);
  }
}

void* loadModule(const std::string& absPath, uint32_t* err, std::string* detail) {
  if (absPath.empty() || absPath[0] != '/') {
    if (err) *err = kErrModNotFound;
    if (detail) *detail = "refusing a relative library path: " + absPath;
    return nullptr;
  }
  std::string refused = codeFileRefusal(absPath);
  // The check refuses only files that exist; a missing file goes on to dlopen, which fails and is
  // classified as not found.
  if (!refused.empty() && ::access(absPath.c_str(), F_OK) == 0) {
    if (err) *err = kErrModNotFound;
    if (detail) *detail = "refusing to load " + refused;
    return nullptr;
  }
  // RTLD_NOW resolves every symbol at load, so unresolved symbols fail here rather than at a later
  // call.
  void* h = ::dlopen(absPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::string e = takeLoaderError();
    if (detail) *detail = e.empty() ? "dlopen failed" : e;
    if (err) *err = classify(absPath);
  } else if (err) {
    *err = 0;
  }
  return h;
}

void* moduleSymbol(void* module, const char* name, uint32_t* err) {
  if (!module || !name) {
    if (err) *err = kErrProcNotFound;
    return nullptr;
  }
  void* p = ::dlsym(module, name);
  // Clears the loader's error record so it cannot be reported for a later failure.
  if (!p) takeLoaderError();
  if (err) *err = p ? 0u : static_cast<uint32_t>(kErrProcNotFound);
  return p;
}

std::string takeLoaderError() {
  const char* e = ::dlerror();
  std::string text = e ? e : "";
  // The C library keeps a failure's record per thread until the thread ends;
  // a second dlerror() after the one that reported it releases it now.
  ::dlerror();
  return text;
}

void unloadModule(void* module) {
  if (module) ::dlclose(module);
}

}  // namespace zvplat
