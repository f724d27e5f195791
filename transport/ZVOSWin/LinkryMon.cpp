/*
 * Runs up to three threads over one process-wide Monitor. The device thread feeds each event from
 * a DeviceEventSource into UpdateUdiskHidCcidDev. The PC/SC thread connects to pcscd, blocks in
 * status-change waits and calls UpdatePcscDev. The change thread turns signals of the shared event
 * into a count for waitForChange. Both update paths take the slot names before and after a
 * refresh, then call back the first changed slot. CreateMonitorThread starts whichever threads are
 * not running; stopMonitor sets exit, wakes each thread through its own channel (eventfd,
 * condition variable, SCardCancel, event set), then joins them.
 */
#include "ZVOSWin/LinkryMon.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "LinkryKinds.h"
#include "LinkryRegistry.h"
#include "LinkryStatus.h"
#include "ZVIPC/ShmTable.h"
#include "ZVIPC/ZVIpc.h"
#include "ZVOSWin/LinkryDev.h"
#include "ZVOSWin/LinkryPcscApi.h"
#include "zvlog.h"

namespace linkry {

namespace {

// pcsclite's notification pseudo-reader; its state changes when readers are added or removed,
// which makes pcscCycle list readers again.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
constexpr int kPcscRetryMs = 500;
constexpr int kNoServiceRetries = 3;
constexpr int kNoServiceWaitMs = 50;
// Caps the readers watched in one cycle; with the PnP entry the state array holds at most
// kMaxWatched + 1 entries.
constexpr size_t kMaxWatched = 2 * MAX_DEVICE_NUM;

// Kernel uevents of hidraw and SCSI generic nodes.
class UeventSource : public DeviceEventSource {
 public:
  UeventSource() {
    sock_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Group 1 is the kernel's uevent multicast group; when bind fails the socket is closed and
    // next() then polls only the stop eventfd.
    addr.nl_groups = 1;
    if (sock_ >= 0 && ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(sock_);
      sock_ = -1;
    }
    if (sock_ < 0) ZVLOG(zvlog::E, 0, "uevent socket not opened, errno=%d", errno);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~UeventSource() override {
    if (sock_ >= 0) ::close(sock_);
    if (stop_ >= 0) ::close(stop_);
  }
  bool next(DeviceEvent& ev) override {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{stop_, POLLIN, 0}, {sock_, POLLIN, 0}};
      // Without a socket only the eventfd is polled, so next() blocks until stop().
      if (::poll(p, sock_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The eventfd is never read, so once stop() writes it, it stays readable and every later
      // next() also returns false at once.
      if (p[0].revents) return false;
      // One byte is kept back so the message can be zero-terminated for the string walk in parse.
      ssize_t n = ::recv(sock_, buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      buf[n] = '\0';
      if (parse(buf, size_t(n), ev)) return true;
    }
  }
  void stop() override {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) ZVLOG(zvlog::W, 0, "monitor stop not signalled");
  }

 private:
  static bool parse(const char* buf, size_t n, DeviceEvent& ev) {
    std::string action, subsystem;
    // A uevent is zero-separated strings, a header line then KEY=value pairs; the header matches
    // neither prefix, and the terminator written in next() ends the last strlen.
    for (size_t i = 0; i < n; i += std::strlen(buf + i) + 1) {
      const char* kv = buf + i;
      if (!std::strncmp(kv, "ACTION=", 7)) action = kv + 7;
      if (!std::strncmp(kv, "SUBSYSTEM=", 10)) subsystem = kv + 10;
    }
    if (action != "add" && action != "remove") return false;
    if (subsystem == "hidraw")
      ev.cls = DevClass::Hid;
    else if (subsystem == "scsi_generic")
      ev.cls = DevClass::Disk;
    else
      return false;
    ev.arrival = action == "add";
    // Uevents give no device path, so an empty path makes UpdateUdiskHidCcidDev list the kind
    // again rather than match a record; e.g. ACTION=remove with SUBSYSTEM=hidraw gives Hid and
    // arrival false.
    ev.path.clear();
    return true;
  }
  int sock_ = -1, stop_ = -1;
};

constexpr int kStopWaitMs = 5000;

struct Monitor {
  std::mutex mu;  // guards the fields below and the starts
  std::function<std::unique_ptr<DeviceEventSource>()> factory;
  std::unique_ptr<DeviceEventSource> source;
  std::thread deviceThread, pcscThread, changeThread;
  std::atomic<bool> exit{false};
  // Published under mu so stopMonitor can cancel the wait in progress.
  std::atomic<SCARDCONTEXT> pcscContext{0};
  // Set by the PC/SC thread as its last step; stopMonitor joins it only once this is true.
  std::atomic<bool> pcscDone{false};
  std::condition_variable exitCv;
  // The change count and its waiters.
  std::mutex changeMu;
  std::condition_variable changeCv;
  uint64_t changes = 0;
  int waiters = 0;
  ZVEvent changeEvent;  // this thread's own handle of the shared event
};

Monitor& monitor() {
  // Never deleted, so the atexit handler and a detached PC/SC thread still find the monitor after
  // static objects are destroyed.
  static Monitor* m = new Monitor;  // lives as long as the process
  return *m;
}

using Names = std::vector<std::string>;

// One name per table record, all empty when the table cannot be read.
Names slotNames() {
  Names names(kSlotCount);
  ShmContext copy;
  if (readTable(copy) == kOk)
    for (int i = 0; i < kSlotCount; ++i) names[size_t(i)] = copy.records[i].slotName;
  return names;
}

// Callback of the first slot of kind whose name changed since before.
void dispatch(int kind, const Names& before, const Names& after, bool arrival) {
  // Stops at the first slot whose name differs, even when no callback fits; e.g. HID slot 1 going
  // from "" to "Vorsan Demlon HID 1" with arrival true calls back that name as inserted.
  for (int s = 0; s < MAX_DEVICE_NUM; ++s) {
    size_t i = size_t(recordIndex(kind, s));
    if (before[i] == after[i]) continue;
    if (arrival && !after[i].empty())
      dispatchChange(after[i].c_str(), true);
    else if (!arrival && !before[i].empty())
      dispatchChange(before[i].c_str(), false);
    return;
  }
}

bool sleepUnlessExit(int ms) {
  Monitor& m = monitor();
  std::unique_lock<std::mutex> g(m.mu);
  // wait_for with a predicate returns the predicate, so this is true when the full time passed and
  // false as soon as exit is set.
  return !m.exitCv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m.exit.load(); });
}

void deviceLoop(DeviceEventSource* src) {
  DeviceEvent ev;
  while (!monitor().exit && src->next(ev)) UpdateUdiskHidCcidDev(ev);
}

// One cycle of the PC/SC thread: watches the readers of both PC/SC kinds until
// the reader list changes, pcscd goes away or the thread is told to exit.
uint32_t pcscCycle(SCARDCONTEXT ctx) {
  Monitor& m = monitor();
  std::vector<char> list;
  DWORD len = 0;
  // Size query first, then the fill; the two extra zeros keep the multi-string double-terminated.
  LONG rv = pcsc().listReaders(ctx, nullptr, &len);
  if (rv == SCARD_S_SUCCESS) {
    list.assign(size_t(len) + 2, '\0');
    rv = pcsc().listReaders(ctx, list.data(), &len);
  }
  // Also hit when readers vanish between the two calls; an empty list leaves only the PnP entry
  // watched.
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    list.assign(2, '\0');
  } else if (rv != SCARD_S_SUCCESS) {
    ZVLOG(zvlog::E, ZVC_SCARD_LIST_ERR, "SCardListReaders ERR %08lx", (unsigned long)rv);
    return ZVC_SCARD_LIST_ERR;
  }
  std::vector<SCARD_READERSTATE> states(1);
  states[0].szReader = kPnpReader;
  // Reader pointers point into list, which outlives states for the whole cycle; readers of neither
  // PC/SC prefix are not watched.
  for (const char* r = list.data(); *r && states.size() <= kMaxWatched; r += std::strlen(r) + 1)
    if (!std::strncmp(r, kKindPrefix[DEVICETYPE_PCSC], std::strlen(kKindPrefix[DEVICETYPE_PCSC])) ||
        !std::strncmp(r, kKindPrefix[DEVICETYPE_CCID], std::strlen(kKindPrefix[DEVICETYPE_CCID]))) {
      ZVLOG(zvlog::D, 0, "Vorsan pszCurReader:%s", r);
      SCARD_READERSTATE s{};
      s.szReader = r;
      states.push_back(s);
    }
  for (auto& s : states) s.dwCurrentState = SCARD_STATE_UNAWARE;
  // UNAWARE with a zero timeout makes pcscd fill in the current states without blocking; a timeout
  // result still enters the loop.
  rv = pcsc().getStatusChange(ctx, 0, states.data(), DWORD(states.size()));
  UpdatePcscDev();  // the readers as they are now
  while (!m.exit && (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT)) {
    // Taking the reported state, minus the changed bit, as current makes the next wait block until
    // something differs from it.
    for (auto& s : states) s.dwCurrentState = s.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
    rv = pcsc().getStatusChange(ctx, INFINITE, states.data(), DWORD(states.size()));
    if (rv != SCARD_S_SUCCESS) break;
    ZVLOG(zvlog::D, 0, "SCardGetStatusChange Event Change");
    if (states[0].dwEventState & SCARD_STATE_CHANGED) return kOk;  // readers came or went
    UpdatePcscDev();
  }
  // SCARD_E_CANCELLED comes from stopMonitor's SCardCancel.
  if (rv == SCARD_E_CANCELLED || m.exit) return kOk;
  if (rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_NO_SERVICE) {
    // The release store clears the shared service flag for other processes before the PC/SC slots
    // are refreshed.
    if (ShmContext* t = shmContext()) __atomic_store_n(&t->scardServiceRunning, 0, __ATOMIC_RELEASE);
    UpdatePcscDev();  // its readers are gone
    return kOk;
  }
  ZVLOG(zvlog::E, ZVC_SCARD_STATUS_CHANGE_ERR, "SCardGetStatusChange ERR %08lx", (unsigned long)rv);
  return ZVC_SCARD_STATUS_CHANGE_ERR;
}

void pcscLoop() {
  Monitor& m = monitor();
  // Starts true so the first failure to connect clears the PC/SC slots once; later failures skip
  // that until a context succeeds again.
  bool serviceSeen = true;
  while (!m.exit) {
    StartSCardSrv();
    SCARDCONTEXT ctx = 0;
    LONG rv = pcsc().establishContext(SCARD_SCOPE_SYSTEM, &ctx);
    // SCARD_E_NO_SERVICE is retried three times 50 ms apart, cut short by exit.
    for (int i = 0; rv == SCARD_E_NO_SERVICE && i < kNoServiceRetries && !m.exit; ++i) {
      ZVLOG(zvlog::D, 0, "SCardEstablishContext SCARD_E_NO_SERVICE ERR");
      if (!sleepUnlessExit(kNoServiceWaitMs)) break;
      rv = pcsc().establishContext(SCARD_SCOPE_SYSTEM, &ctx);
    }
    if (rv == SCARD_S_SUCCESS) {
      serviceSeen = true;
      {
        std::lock_guard<std::mutex> g(m.mu);
        m.pcscContext = ctx;
      }
      if (!m.exit) pcscCycle(ctx);
      {
        std::lock_guard<std::mutex> g(m.mu);
        // Cleared under mu before the release, so stopMonitor, which cancels under the same mutex,
        // never cancels a released context.
        m.pcscContext = 0;
      }
      pcsc().releaseContext(ctx);
    } else if (serviceSeen) {
      serviceSeen = false;
      UpdatePcscDev();  // no pcscd: no PC/SC keys
    }
    if (m.exit) break;
    // Pause before the next cycle lists readers again; an exit ends it early.
    sleepUnlessExit(kPcscRetryMs);
  }
  ZVLOG(zvlog::I, 0, "THREAD_STATUS_EXIT");
  m.pcscDone = true;
}

void changeLoop(zvplat::NamedEvent* e) {
  Monitor& m = monitor();
  while (!m.exit) {
    // Any wait result other than Ok ends the thread; stopMonitor sets the event to wake it.
    if (e->wait(zvplat::kInfinite) != zvplat::WaitResult::Ok) break;
    std::lock_guard<std::mutex> g(m.changeMu);
    ++m.changes;
    m.changeCv.notify_all();
  }
}

}  // namespace

// Used only the next time the device thread is started.
void setDeviceEventSourceFactory(std::function<std::unique_ptr<DeviceEventSource>()> factory) {
  std::lock_guard<std::mutex> g(monitor().mu);
  monitor().factory = std::move(factory);
}

uint32_t CreateMonitorThread() {
  Monitor& m = monitor();
  // The threads log and use the slot table: they must be gone before the
  // process (or this library, when it is unloaded) destroys its static
  // objects. Handlers registered now run before those made earlier are
  // destroyed.
  static std::once_flag stopAtExit;
  std::call_once(stopAtExit, [] { std::atexit([] { stopMonitor(); }); });
  // Holding mu while starting makes the new threads' first locked steps wait until all starts are
  // done.
  std::lock_guard<std::mutex> g(m.mu);
  // Cleared because stopMonitor joins every thread, so a later start begins afresh.
  m.exit = false;
  // The change thread is started only when the shared event opens; its name is kShareEventName
  // followed by kShareEventNumber.
  if (!m.changeThread.joinable() &&
      ZV_Event_Create(std::string(kShareEventName) + std::to_string(kShareEventNumber), m.changeEvent) == kOk)
    m.changeThread = std::thread(changeLoop, m.changeEvent.get());
  if (!m.deviceThread.joinable()) {
    // A factory that returns null leaves the monitor without a device thread.
    m.source = m.factory ? m.factory() : std::make_unique<UeventSource>();
    if (m.source) m.deviceThread = std::thread(deviceLoop, m.source.get());
  }
  if (!m.pcscThread.joinable()) {
    m.pcscDone = false;
    m.pcscThread = std::thread(pcscLoop);
  }
  return kOk;
}

void stopMonitor() {
  Monitor& m = monitor();
  {
    std::lock_guard<std::mutex> g(m.mu);
    // Setting exit and notifying under mu means a thread entering sleepUnlessExit cannot miss the
    // exit.
    m.exit = true;
    m.exitCv.notify_all();
    if (m.source) m.source->stop();
    if (m.changeEvent) m.changeEvent->set();
  }
  // A cancel only ends a wait already running: repeat it until the thread is
  // out. A PC/SC call that never returns (a hung pcscd) must not hold up the
  // process's exit for ever: after kStopWaitMs that thread is let go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  // Cancels every 10 ms until the PC/SC thread reports done or 5000 ms pass.
  while (m.pcscThread.joinable() && !m.pcscDone && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> g(m.mu);
      if (SCARDCONTEXT c = m.pcscContext.load()) pcsc().cancel(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (m.pcscThread.joinable() && !m.pcscDone) {
    ZVLOG(zvlog::W, 0, "PC/SC monitor did not stop; left running");
    // A detached thread is no longer joinable, so the join loop below skips it.
    m.pcscThread.detach();
  }
  for (std::thread* t : {&m.deviceThread, &m.pcscThread, &m.changeThread})
    if (t->joinable()) t->join();
  std::lock_guard<std::mutex> g(m.mu);
  // Reset only after the joins, since the device and change threads hold raw pointers to these
  // objects.
  m.source.reset();
  m.changeEvent.reset();
}

void UpdateUdiskHidCcidDev(const DeviceEvent& ev) {
  Names before = slotNames();
  // Hid maps to HID, Reader to CCID, and Disk and Volume to UDISK.
  int kind = ev.cls == DevClass::Hid ? DEVICETYPE_HID : ev.cls == DevClass::Reader ? DEVICETYPE_CCID : DEVICETYPE_UDISK;
  uint32_t rc = kOk;
  if (!ev.arrival) {
    ZVLOG(zvlog::I, 0, "Device Remove, nKeyType=%d", kind);
    bool cleared = false;
    updateTable([&](ShmContext& t) {
      for (int s = 0; s < MAX_DEVICE_NUM && !cleared; ++s) {
        DMShareDevRecord& r = t.records[recordIndex(kind, s)];
        // A CCID removal clears the first named CCID record; other kinds clear the record whose
        // device path matches the event's.
        bool hit = kind == DEVICETYPE_CCID ? r.slotName[0] != 0
                                           : !ev.path.empty() && r.devicePath[0] && sameText(r.devicePath, ev.path.c_str());
        if (!hit) continue;
        ZVLOG(zvlog::I, 0, "Remove:%s", r.devicePath);
        // Zeroes the record up to preserved; that field and any after it are kept.
        std::memset(&r, 0, offsetof(DMShareDevRecord, preserved));
        cleared = true;
      }
    });
    // Linux removal events may not carry the old path: list the kind again.
    if (kind == DEVICETYPE_CCID || !cleared)
      rc = kind == DEVICETYPE_CCID ? RefreshDev_CCID_PCSC(DEVICETYPE_CCID)
                                   : kind == DEVICETYPE_HID ? RefreshDev_HID() : RefreshDev_UDISK();
  } else {
    ZVLOG(zvlog::I, 0, "%s Insert", kind == DEVICETYPE_HID ? "HID" : kind == DEVICETYPE_CCID ? "CCID" : "UDISK");
    rc = kind == DEVICETYPE_CCID ? RefreshDev_CCID_PCSC(DEVICETYPE_CCID)
                                 : kind == DEVICETYPE_HID ? RefreshDev_HID() : RefreshDev_UDISK();
  }
  ZVLOG(rc ? zvlog::E : zvlog::I, rc, "%s", rc ? "Refresh Device ERR" : "Refresh Device OK");
  dispatch(kind, before, slotNames(), ev.arrival);
}

void UpdatePcscDev() {
  Names before = slotNames();
  if (uint32_t rc = RefreshDev_CCID_PCSC(kRefreshBothPcsc)) ZVLOG(zvlog::E, rc, "RefreshDev_CCID_PCSC ERR");
  Names after = slotNames();
  // At most one callback per PC/SC kind; an empty name before means an arrival, otherwise a
  // removal.
  for (int kind : {int(DEVICETYPE_CCID), int(DEVICETYPE_PCSC)})
    for (int s = 0; s < MAX_DEVICE_NUM; ++s) {
      size_t i = size_t(recordIndex(kind, s));
      if (before[i] == after[i]) continue;
      dispatch(kind, before, after, before[i].empty());
      break;
    }
}

uint64_t changeCount() {
  std::lock_guard<std::mutex> g(monitor().changeMu);
  return monitor().changes;
}

void waitForChange(uint64_t seen, const std::function<bool()>& cancelled) {
  Monitor& m = monitor();
  std::unique_lock<std::mutex> g(m.changeMu);
  // The count of blocked threads is what changeWaiters reports.
  ++m.waiters;
  m.changeCv.wait(g, [&] { return m.changes != seen || cancelled(); });
  --m.waiters;
}

int changeWaiters() {
  std::lock_guard<std::mutex> g(monitor().changeMu);
  return monitor().waiters;
}

void wakeChangeWaiters() {
  Monitor& m = monitor();
  std::lock_guard<std::mutex> g(m.changeMu);
  // Only wakes the waiters; each returns only if its cancelled() is now true or the count moved.
  m.changeCv.notify_all();
}

}  // namespace linkry
