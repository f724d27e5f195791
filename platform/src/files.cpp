#include "zvplat/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zvplat {

namespace {

std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string r = real;
  std::free(real);
  return r;
}

}  // namespace

bool listFolder(const std::string& dir, const std::function<bool(const char* name, bool isFolder)>& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!each(e->d_name, folder)) break;
  }
  ::closedir(d);
  return true;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

std::string realPathWithin(const std::string& path, int links) {
  if (path.empty() || links > kMaxLinks) return {};
  std::string whole = resolved(path);
  if (!whole.empty()) return whole;
  // Not there (yet): the real path of its folder, then its last name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (trimmed == "/") return {};
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string base = realPathWithin(folder, links);
  if (base.empty() || leaf.empty()) return {};
  if (leaf == ".") return base;
  if (leaf == "..") {
    size_t up = base.rfind('/');
    return up == 0 || up == std::string::npos ? "/" : base.substr(0, up);
  }
  std::string joined = base == "/" ? "/" + leaf : base + "/" + leaf;
  // A link that points nowhere yet: a file made through it lands at its target.
  struct stat st;
  if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(joined.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    std::string next = target[0] == '/' ? std::string(target) : base + "/" + target;
    return realPathWithin(next, links + 1);
  }
  return joined;
}

}  // namespace

std::string realPathOf(const std::string& path) { return realPathWithin(path, 0); }

}  // namespace zvplat
