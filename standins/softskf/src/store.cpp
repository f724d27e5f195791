#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pinmemo.h"
#include "settings.h"
#include "zvplat/changewatch.h"
#include "zvplat/localfiles.h"
#include "zvplat/noticerun.h"

namespace softskf {

void (*Store::beforeRename)(const std::string&) = nullptr;
void (*Store::atHiddenName)(const std::string&) = nullptr;

namespace {

const char kSuffix[] = ".dev";
const char kTmpMark[] = ".tmp.";

bool readAll(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

void stampOf(const struct stat& st, long long out[4]) {
  out[0] = static_cast<long long>(st.st_ino);
  out[1] = static_cast<long long>(st.st_size);
  out[2] = static_cast<long long>(st.st_mtim.tv_sec);
  out[3] = static_cast<long long>(st.st_mtim.tv_nsec);
}

}  // namespace

std::string storeDir() { return settings().get("store_dir"); }

Store::Store(std::string dir) : dir_(std::move(dir)) { zvplat::ChangeWatch::get(); }

Store::~Store() { zvplat::ChangeWatch::get().forget(this); }

void Store::noticeChanges() {
  zvplat::ChangeWatch& w = zvplat::ChangeWatch::get();
  if (watched_ && w.usable()) zvplat::deliverChangeNotices();
  if (watched_ && w.usable() && !changed_.exchange(false)) return;
  ++generation_;
  // Armed again when the folder was made, removed or replaced since.
  struct stat st {};
  bool here = !dir_.empty() && ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  unsigned long long id[2] = {here ? static_cast<unsigned long long>(st.st_dev) : 0,
                              here ? static_cast<unsigned long long>(st.st_ino) : 0};
  if (!watched_ || !w.usable() || !here || id[0] != watchedId_[0] || id[1] != watchedId_[1] || !w.watching(this)) {
    changed_.store(false);
    watched_ = here && w.watch(this, &changed_, {{dir_, true, "", true}});
    watchedId_[0] = id[0];
    watchedId_[1] = id[1];
  }
}

std::string Store::pathOf(const std::string& name) const {
  return dir_ + "/" + hex(reinterpret_cast<const uint8_t*>(name.data()), name.size()) + kSuffix;
}

bool Store::ensureDir() {
  if (dir_.empty()) return false;
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // Create missing parents too; the store folder itself is private.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir_.find('/', pos + 1);
    std::string part = dir_.substr(0, pos);
    if (::mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) return false;
  }
  return ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Store::openLockFile() const {
  std::string path = dir_ + "/.lock";
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int Store::lock() {
  if (!ensureDir()) return -1;
  int fd = openLockFile();
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void Store::unlock(int fd) {
  if (fd >= 0) ::close(fd);  // releases the flock
}

void Store::removeLeftovers() {
  // Holding the lock, no other writer is active: a temporary file of the
  // named kind is left over from a writer of an earlier version that died
  // before its rename; a hidden one from a writer killed in its rename.
  if (DIR* dir = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] == '.' && std::strstr(e->d_name, kTmpMark)) ::unlinkat(::dirfd(dir), e->d_name, 0);
    ::closedir(dir);
  }
  zvplat::sweepReplacerLeftovers(dir_);
}

void Store::sweepOnFirstRead() {
  if (swept_) return;
  swept_ = true;
  struct stat st {};
  if (dir_.empty() || ::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  int fd = openLockFile();
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removeLeftovers();
  unlock(fd);
}

uint32_t Store::loadFile(const std::string& path, DevicePtr& out) {
  out.reset();
  noticeChanges();
  auto known = cache_.find(path);
  if (known != cache_.end() && known->second.dev && known->second.seenAt == generation_) {
    out = known->second.dev;
    return SAR_OK;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    cache_.erase(path);
    return errno == ENOENT ? SAR_FILE_NOT_EXIST : SAR_FILEERR;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return SAR_FILEERR;
  }
  long long stamp[4];
  stampOf(st, stamp);
  Cached& c = cache_[path];
  if (c.dev && std::equal(stamp, stamp + 4, c.stamp)) {
    ::close(fd);
    c.seenAt = generation_;
    out = c.dev;
    return SAR_OK;
  }
  pinmemo::forget();  // the device changed, or is new to this process
  std::string text;
  bool ok = readAll(fd, text);
  ::close(fd);
  auto dev = std::make_shared<Device>();
  if (!ok || !parse(text, *dev)) {
    OPENSSL_cleanse(&text[0], text.size());
    cache_.erase(path);
    return SAR_FILEERR;
  }
  OPENSSL_cleanse(&text[0], text.size());
  std::copy(stamp, stamp + 4, c.stamp);
  c.seenAt = generation_;
  c.dev = dev;
  out = dev;
  return SAR_OK;
}

std::vector<DevicePtr> Store::list() {
  sweepOnFirstRead();
  noticeChanges();
  if (listedAt_ == generation_) return listed_;
  unsigned long long at = generation_;
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n[0] != '.' && n.size() > sizeof kSuffix &&
          n.compare(n.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) == 0)
        paths.push_back(dir_ + "/" + n);
    }
    ::closedir(d);
  }
  std::vector<DevicePtr> out;
  for (const auto& p : paths) {
    DevicePtr dev;
    if (loadFile(p, dev) == SAR_OK) out.push_back(dev);
  }
  std::sort(out.begin(), out.end(), [](const DevicePtr& a, const DevicePtr& b) { return a->name < b->name; });
  listed_ = out;
  listedAt_ = at;  // a change noticed while listing leaves it stale
  return out;
}

DevicePtr Store::get(const std::string& name, uint32_t* rc) {
  sweepOnFirstRead();
  DevicePtr dev;
  uint32_t r = loadFile(pathOf(name), dev);
  if (rc) *rc = r;
  return dev;
}

uint32_t Store::write(const Device& d) {
  removeLeftovers();
  // The new file has no name until it is complete and takes the device
  // file's name in one rename (through a hidden name: what a writer killed
  // just then leaves is removed as above), so readers see the old file or
  // the new one.
  zvplat::FileReplacer file;
  file.onBeforeRename(atHiddenName);
  std::string text = serialize(d);
  bool ok = file.begin(pathOf(d.name)) == 0 && ::fchmod(file.fd(), 0600) == 0 &&
            file.write(text.data(), text.size()) == 0;
  OPENSSL_cleanse(&text[0], text.size());
  if (ok && beforeRename) beforeRename(file.fdPath());
  if (!ok || file.commit(true) != 0) return SAR_WRITEFILEERR;
  changed_.store(true);  // read afresh even before the watch's notice is looked at
  return SAR_OK;
}

uint32_t Store::update(const std::string& name, const Mutator& fn) {
  int fd = lock();
  if (fd < 0) return SAR_FILEERR;
  // Under the lock the file is what the last writer left: its notice is
  // taken now, whatever this call's run has looked at before.
  zvplat::ChangeWatch::get().deliver();
  DevicePtr cur;
  uint32_t rc = loadFile(pathOf(name), cur);
  if (rc == SAR_OK) {
    Device work = *cur;
    bool changed = false;
    rc = fn(work, changed);
    if (changed) {
      uint32_t w = write(work);
      if (w != SAR_OK) rc = w;
    }
  }
  unlock(fd);
  return rc;
}

uint32_t Store::create(const Device& d) {
  int fd = lock();
  if (fd < 0) return SAR_FILEERR;
  struct stat st {};
  uint32_t rc = ::stat(pathOf(d.name).c_str(), &st) == 0 ? SAR_FAIL : write(d);
  unlock(fd);
  return rc;
}

uint32_t Store::remove(const std::string& name) {
  int fd = lock();
  if (fd < 0) return SAR_FILEERR;
  std::string path = pathOf(name);
  uint32_t rc = ::unlink(path.c_str()) == 0 ? SAR_OK : (errno == ENOENT ? SAR_FILE_NOT_EXIST : SAR_FILEERR);
  cache_.erase(path);
  changed_.store(true);
  pinmemo::forget();
  unlock(fd);
  return rc;
}

}  // namespace softskf
