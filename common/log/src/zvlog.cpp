#include "zvlog.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvplat/appendfile.h"
#include "zvplat/changewatch.h"
#include "zvplat/hex.h"
#include "zvplat/modules.h"
#include "zvplat/noticerun.h"
#include "zvplat/settings.h"

namespace zvlog {

namespace {

constexpr size_t kMiddlewareLine = 10240;
constexpr size_t kSplitBuffer = 16384;
constexpr size_t kSplitThreshold = 2048;
constexpr size_t kSplitPiece = 2046;
constexpr size_t kTransportLine = 2048;
constexpr long kDefaultMaxLog = 64L * 1024 * 1024;

const char kMiddlewareLevels[5][10] = {"NOLOG", "DEBUG", "INFO", "WARNING", "ERROR"};
const char kShortLevels[5][10] = {"NOLOG", "D", "I", "W", "E"};

// Read after the line ran ChangeWatch::deliver().
std::string logDir() { return zvplat::platformSettings().getDelivered("log_dir"); }

// Whether a variant's switch file exists, known between lines from the change
// watch of the log folder: the disk is looked at again only after the switch
// was made, removed or renamed, or the folder changed (or, while there is no
// log folder, after a folder on the way to it was made). Without a watch
// each line tests the switch once.
class Switch {
 public:
  Switch() { zvplat::ChangeWatch::get(); }  // made first, so it outlives this
  ~Switch() {
    std::lock_guard<std::mutex> g(mu_);
    gone_.store(true);
    zvplat::ChangeWatch::get().forget(this);
    known_.store(nullptr);
    all_.clear();
  }

  // The line has run ChangeWatch::deliver() before.
  bool on(Variant v, const std::string& dir) {
    const Known* k = known_.load(std::memory_order_acquire);
    if (k && k->dir == dir) {
      if (k->watched && !changed_.load() && !rechecking_.load()) {
        k = known_.load(std::memory_order_acquire);  // a recheck that cleared the flag has published
        if (k && k->dir == dir) return k->exists;
      } else if (!k->watched && coarseMs() - triedAt_.load() < kRetryWatchMs) {
        return zvplat::pathExists(dir + "/" + switchFileName(v));
      }
    }
    return recheck(v, dir);
  }

 private:
  struct Known {
    std::string dir;
    bool exists;
    bool watched;
  };
  static constexpr long long kRetryWatchMs = 1000;

  static long long coarseMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  bool recheck(Variant v, const std::string& dir) {
    std::lock_guard<std::mutex> g(mu_);
    if (gone_.load()) return zvplat::pathExists(dir + "/" + switchFileName(v));
    rechecking_.store(true);
    changed_.store(false);
    // Watched before the switch is looked at: a change after the look is seen.
    zvplat::ChangeWatch& w = zvplat::ChangeWatch::get();
    bool watched = w.watch(this, &changed_, {{dir, true, switchFileName(v), true, false}});
    // No log folder (the usual case while logging was never asked for): the
    // nearest folder above it that exists tells when the next one is made.
    for (std::string missing = dir; !watched;) {
      size_t slash = missing.find_last_of('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == missing.size()) break;
      std::string parent = missing.substr(0, slash);
      if (w.watch(this, &changed_, {{parent, true, missing.substr(slash + 1), true, false}})) {
        watched = !zvplat::pathExists(missing);
        break;
      }
      missing = parent;
    }
    bool exists = zvplat::pathExists(dir + "/" + switchFileName(v));
    triedAt_.store(coarseMs());
    const Known* k = known_.load(std::memory_order_acquire);
    if (!k || k->dir != dir || k->exists != exists || k->watched != watched) {
      all_.push_back(std::unique_ptr<Known>(new Known{dir, exists, watched}));
      known_.store(all_.back().get(), std::memory_order_release);
    }
    rechecking_.store(false);
    return exists;
  }

  std::atomic<bool> gone_{false};
  std::atomic<const Known*> known_{nullptr};
  std::atomic<bool> changed_{true}, rechecking_{false};
  std::atomic<long long> triedAt_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Known>> all_;  // a reader may still hold any of them
};

Switch& switchOf(Variant v) {
  static Switch switches[5];
  return switches[static_cast<int>(v)];
}

bool switchedOn(Variant v, const std::string& dir) { return switchOf(v).on(v, dir); }

// The process and thread ids that file names and line prefixes carry, asked
// of the kernel once rather than on every line. A forked child forgets the
// parent's (the fork handler runs in the child before fork returns there).
std::atomic<int> g_pid{0};
thread_local long t_tid = 0;

void forgetHeldLines();

// In a forked child: its ids are its own, and the lines its thread held for
// a run are the parent's to write.
void forgetIds() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
  forgetHeldLines();
}

int processId() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag handler;
    std::call_once(handler, [] { ::pthread_atfork(nullptr, nullptr, forgetIds); });
    pid = static_cast<int>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

long threadId() {
  if (t_tid == 0) t_tid = static_cast<long>(::gettid());
  return t_tid;
}

// The program's name, taken once: it does not change while the process runs.
const std::string& programName() {
  static const std::string name = zvplat::exeName();
  return name;
}

// The log file of variant v in dir, kept for the thread's next lines (made
// again for another folder, or in a forked child).
const std::string& logFilePath(Variant v, const std::string& dir) {
  struct Kept {
    std::string dir, path;
    int pid = 0;
  };
  thread_local Kept kept[5];
  Kept& k = kept[static_cast<int>(v)];
  int pid = processId();
  if (k.pid == pid && k.dir == dir && !k.path.empty()) return k.path;
  char name[160];
  const std::string& prog = programName();
  switch (v) {
    case Variant::Middleware: std::snprintf(name, sizeof name, "Midvale.log"); break;
    case Variant::Service: std::snprintf(name, sizeof name, "%s%04d%s", prog.c_str(), pid, "server.log"); break;
    case Variant::Dialog: std::snprintf(name, sizeof name, "%s%04d%s", prog.c_str(), pid, "-Dialex.log"); break;
    case Variant::DeviceApi: std::snprintf(name, sizeof name, "%s%04d.log", prog.c_str(), pid); break;
    case Variant::Transport: std::snprintf(name, sizeof name, "%s%04x.log", prog.c_str(), pid); break;
  }
  k.path = dir + "/" + name;
  k.dir = dir;
  k.pid = pid;
  return k.path;
}

// Appends the time column of variant v. The text down to the second is kept
// per thread and variant and made again when the second changes.
void appendTime(std::string& out, Variant v) {
  struct Kept {
    time_t sec = -1;
    char text[64];
    size_t len = 0;
  };
  thread_local Kept kept[5];
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  Kept& k = kept[static_cast<int>(v)];
  bool millis = v == Variant::DeviceApi || v == Variant::Transport;
  if (tv.tv_sec != k.sec) {
    struct tm tmv {};
    ::localtime_r(&tv.tv_sec, &tmv);
    int n = 0;
    switch (v) {
      case Variant::Middleware: n = static_cast<int>(std::strftime(k.text, sizeof k.text, "%Y-%m-%d%H:%M:%S", &tmv)); break;
      case Variant::Service:
      case Variant::Dialog: n = static_cast<int>(std::strftime(k.text, sizeof k.text, "%m%d%H%M%S", &tmv)); break;
      case Variant::DeviceApi:
      case Variant::Transport:
        n = std::snprintf(k.text, sizeof k.text, "%d-%d-%d %d:%d:%d:", tmv.tm_year + 1900, tmv.tm_mon + 1,
                          tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        break;
    }
    k.len = n > 0 && static_cast<size_t>(n) < sizeof k.text ? static_cast<size_t>(n) : 0;
    k.sec = tv.tv_sec;
  }
  out.append(k.text, k.len);
  if (millis) {  // "%-3d" of the milliseconds
    char ms[8];
    int n = std::snprintf(ms, sizeof ms, "%-3d", static_cast<int>(tv.tv_usec / 1000));
    if (n > 0) out.append(ms, static_cast<size_t>(n));
  }
}

const char* baseName(const char* path) {
  if (!path) return "";
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Appends the formatted message, whatever its length.
void appendMessage(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void appendMessage(std::string& out, const char* fmt, va_list ap) {
  constexpr size_t kFirst = 1024;
  size_t at = out.size();
  va_list ap2;
  va_copy(ap2, ap);
  out.resize(at + kFirst);
  int n = std::vsnprintf(&out[at], kFirst, fmt, ap2);
  va_end(ap2);
  if (n < 0) {
    out.resize(at);
    return;
  }
  if (static_cast<size_t>(n) >= kFirst) {
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap);
  }
  out.resize(at + static_cast<size_t>(n));
}

// Everything but the message: the time, level and the variant's columns.
void appendPrefix(std::string& p, Variant v, const char* file, const char* func, int line, int level, uint32_t rc) {
  p += '[';
  appendTime(p, v);
  p += "][";
  p += levelName(v, level);
  p += ']';
  long tid = threadId();
  switch (v) {
    case Variant::Middleware:
      if (rc)
        appendf(p, "[0x%08x][%-20.20s][%04d]", rc, baseName(file), line);
      else
        appendf(p, "[OK][%-20.20s][%04d]", baseName(file), line);
      return;
    case Variant::Service:
    case Variant::Dialog: appendf(p, "[%04lx][%-15.15s][%-15.15s][%04d]", tid, baseName(file), func ? func : "", line); break;
    case Variant::DeviceApi: appendf(p, "[%04lx][%-15.15s][%-20.20s][%04d]", tid, baseName(file), func ? func : "", line); break;
    case Variant::Transport:
      appendf(p, "[%04x|%04lx][%-25.25s][%-20.20s][%04d]", static_cast<unsigned>(processId()), tid, baseName(file),
              func ? func : "", line);
      break;
  }
  if (rc) appendf(p, "[ERR = %08x]", rc);
}

// Makes the line (head bytes of prefix, then the message) the bytes written
// for one entry, after the variant's length rules.
void finishEntry(Variant v, std::string& line, size_t head) {
  switch (v) {
    case Variant::Middleware:
      if (line.size() > kMiddlewareLine - 2) line.resize(kMiddlewareLine - 2);
      line += '\n';
      return;
    case Variant::Transport:
      if (line.size() + 2 > kTransportLine) {
        char note[64];
        std::snprintf(note, sizeof note, "Log Info Not List,Len=%d", static_cast<int>(line.size() - head));
        line.resize(head);
        line += note;
      }
      line += '\n';
      return;
    default: {
      if (line.size() > kSplitBuffer - 1) line.resize(kSplitBuffer - 1);
      if (line.size() <= kSplitThreshold) {
        line += '\n';
        return;
      }
      std::string entry;
      for (size_t off = 0; off < line.size(); off += kSplitPiece) {
        entry.append(line, off, kSplitPiece);
        entry += '\n';
      }
      line.swap(entry);
      return;
    }
  }
}

// The size setting, as the line's look at the change notices left it (a
// value that is not a number counts as the default).
long maxLogSize() {
  std::string text = zvplat::platformSettings().getDelivered("log_max_size");
  if (text.empty()) return kDefaultMaxLog;
  char* end = nullptr;
  long r = std::strtol(text.c_str(), &end, 10);
  return (end && *end == '\0') ? r : kDefaultMaxLog;
}

// Each variant's log file stays open between lines while its switch file
// exists (one per variant and process).
zvplat::AppendFile& logFile(Variant v) {
  static zvplat::AppendFile files[5];
  return files[static_cast<int>(v)];
}

// One write per entry: lines of concurrent threads never interleave. A log
// that has reached the size setting becomes NAME.1 (replacing an older one)
// and the next entry starts a new file, so the logs keep within twice the
// setting.
void emitNow(Variant v, const std::string& path, const char* data, size_t size) {
  zvplat::AppendFile& f = logFile(v);
  long long written = f.append(path, data, size);
  if (written < 0) return;
  long max = maxLogSize();
  if (max > 0 && written >= max) f.rotateIfFull(path, max);
}

// The lines of the thread's open run (LineRun), one entry per variant, held
// until the run ends: a call's lines cost one write and one look at the file
// rather than one of each per line. An error line, or a held entry passing
// kRunHeld bytes, writes what is held at once; so does a line for another
// file (another log folder).
constexpr size_t kRunHeld = 32 * 1024;

struct HeldLines {
  std::string path;
  std::string bytes;
};

thread_local HeldLines t_held[5];

void forgetHeldLines() {
  for (HeldLines& h : t_held) h.bytes.clear();
}

void writeHeld(Variant v) {
  HeldLines& h = t_held[static_cast<int>(v)];
  if (h.bytes.empty()) return;
  emitNow(v, h.path, h.bytes.data(), h.bytes.size());
  h.bytes.clear();
  if (h.bytes.capacity() > 2 * kRunHeld) h.bytes.shrink_to_fit();
}


// The thread's open run of lines (LineRun): how deep, and the variants its
// lines found switched off (one bit each): the rest of the run writes nothing
// for them and looks at nothing. Its look at the change notices is the
// platform's notice run that the LineRun holds.
thread_local int runDepth = 0;
thread_local unsigned runOff = 0;

void emit(Variant v, const std::string& dir, int level, const std::string& bytes) {
  const std::string& path = logFilePath(v, dir);
  if (runDepth == 0) return emitNow(v, path, bytes.data(), bytes.size());
  HeldLines& h = t_held[static_cast<int>(v)];
  if (!h.bytes.empty() && h.path != path) writeHeld(v);
  if (h.bytes.empty()) h.path = path;
  h.bytes += bytes;
  if (level >= E || h.bytes.size() >= kRunHeld) writeHeld(v);
}

unsigned variantBit(Variant v) { return 1u << static_cast<unsigned>(v); }

// Whether variant v writes lines now, and into which folder. Decided before
// anything of the line is formatted: a line that is not written costs no
// formatting. One look at the change notices serves the settings and the switch.
bool lineWanted(Variant v, std::string& dir) {
  if (runDepth > 0 && (runOff & variantBit(v))) return false;
  zvplat::deliverChangeNotices();
  dir = logDir();
  if (!dir.empty() && switchedOn(v, dir)) return true;
  if (logFile(v).holding()) logFile(v).release();  // switched off: the log file is not kept open
  if (runDepth > 0) runOff |= variantBit(v);
  return false;
}

void vemit(Variant v, const std::string& dir, const char* file, const char* func, int line, int level, uint32_t rc,
           const char* fmt, va_list ap) __attribute__((format(printf, 8, 0)));
void vemit(Variant v, const std::string& dir, const char* file, const char* func, int line, int level, uint32_t rc,
           const char* fmt, va_list ap) {
  // The thread's line, whose room serves its next lines.
  thread_local std::string entry;
  entry.clear();
  appendPrefix(entry, v, file, func, line, level, rc);
  size_t head = entry.size();
  appendMessage(entry, fmt, ap);
  finishEntry(v, entry, head);
  emit(v, dir, level, entry);
  if (entry.capacity() > kSplitBuffer * 2) std::string().swap(entry);
}

void emitf(Variant v, const std::string& dir, const char* file, const char* func, int line, int level, uint32_t rc,
           const char* fmt, ...) __attribute__((format(printf, 8, 9)));
void emitf(Variant v, const std::string& dir, const char* file, const char* func, int line, int level, uint32_t rc,
           const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vemit(v, dir, file, func, line, level, rc, fmt, ap);
  va_end(ap);
}

void vwrite(Variant v, const char* file, const char* func, int line, int level, uint32_t rc, const char* fmt,
            va_list ap) __attribute__((format(printf, 7, 0)));
void vwrite(Variant v, const char* file, const char* func, int line, int level, uint32_t rc, const char* fmt,
            va_list ap) {
  if (level <= NOLOG || !fmt) return;
  int savedErrno = errno;
  try {
    std::string dir;
    if (lineWanted(v, dir)) vemit(v, dir, file, func, line, level, rc, fmt, ap);
  } catch (...) {
    // A line that cannot be built (no memory) is dropped; logging never throws.
  }
  errno = savedErrno;
}

}  // namespace

const char* switchFileName(Variant v) {
  switch (v) {
    case Variant::Dialog: return "ZVDialexLog.cfg";
    case Variant::Transport: return "LinkryLog.cfg";
    default: return "ZVCorvantLog.cfg";
  }
}

std::string_view levelName(Variant v, int level) {
  if (level < 0 || level > 4) level = 0;
  return v == Variant::Middleware ? kMiddlewareLevels[level] : kShortLevels[level];
}

void write(Variant v, const char* file, const char* func, int line, int level, uint32_t rc, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(v, file, func, line, level, rc, fmt, ap);
  va_end(ap);
}

void hexDump(Variant v, const char* file, const char* func, int line, int level, const void* data, int length,
             const char* caption) {
  if (level <= NOLOG) return;
  int savedErrno = errno;
  try {
    std::string dir;
    if (lineWanted(v, dir)) {  // the hex text only for a line that is written
      int n = length < 0 ? 0 : (length > 1024 ? 1024 : length);
      if (!data) n = 0;
      std::string hex = zvplat::hex(data, static_cast<size_t>(n));
      emitf(v, dir, file, func, line, level, 0, "%s length:[%d], Buffer: \n%s", caption ? caption : "", n,
            hex.c_str());
    }
  } catch (...) {
    // As for any line: dropped when it cannot be built.
  }
  errno = savedErrno;
}

void writeHeldLines() {
  for (int v = 0; v < 5; ++v) {
    try {
      writeHeld(static_cast<Variant>(v));
    } catch (...) {
      t_held[v].bytes.clear();  // dropped, as a line that cannot be built
    }
  }
}

LineRun::LineRun() { ++runDepth; }

LineRun::~LineRun() {
  if (--runDepth == 0) {
    runOff = 0;
    writeHeldLines();
  }
}

Trace::Trace(Variant v, const char* name, Exit exit, const char* file, int line)
    : v_(v), exit_(exit), name_(name ? name : ""), file_(file), line_(line) {
  if (v_ == Variant::Middleware)
    write(v_, file_, name_, line_, I, 0, "#####################%s IN#####################", name_);
  else
    write(v_, file_, name_, line_, I, 0, "%s IN", name_);
}

Trace::~Trace() {
  switch (exit_) {
    case Exit::kResult:
      if (rv_) write(v_, file_, name_, line_, E, rv_, "%s OT rv = 0x%08x", name_, rv_);
      write(v_, file_, name_, line_, I, 0, "%s OT", name_);
      break;
    case Exit::kBanner: write(v_, file_, name_, line_, I, 0, "#####################%s OT#####################", name_); break;
    case Exit::kNone: break;
  }
}

}  // namespace zvlog

void LogWrite(const char* file, int line, int level, uint32_t resultCode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  zvlog::vwrite(zvlog::Variant::Middleware, file, nullptr, line, level, resultCode, format, ap);
  va_end(ap);
}

void LogHexDump(const char* file, int line, int level, const void* data, int length, const char* caption) {
  zvlog::hexDump(zvlog::Variant::Middleware, file, nullptr, line, level, data, length, caption);
}
