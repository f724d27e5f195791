// The hot-plug monitor: a thread that follows device arrivals and removals
// from an event source (kernel uevents of hidraw and SCSI generic nodes unless
// a test gives its own), a thread that follows the PC/SC readers through
// pcscd's status-change wait (with "\\?PnP?\Notification" for readers that
// come and go; ended with SCardCancel), and a thread that turns the shared
// change event into a per-process change count for DMWaitForDevEvent.
// After each update the first slot of the kind whose name changed gets its
// change callback, on a new thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace linkry {

enum class DevClass { Volume, Disk, Hid, Reader };

struct DeviceEvent {
  DevClass cls = DevClass::Hid;
  bool arrival = true;
  std::string path;  // device path when the source knows it (else the kind is refreshed)
};

class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // Blocks for the next event; false once stop() was called or the source failed.
  virtual bool next(DeviceEvent& ev) = 0;
  // Makes next() return false (from any thread).
  virtual void stop() = 0;
};

// Replaces the event source of monitors started later (null: the kernel's).
void setDeviceEventSourceFactory(std::function<std::unique_ptr<DeviceEventSource>()> factory);

// Starts the three threads once per process; 0.
uint32_t CreateMonitorThread();
// Ends and joins them (tests only; a process keeps them otherwise).
void stopMonitor();

// The update after a notification: the kind's record changes, then callbacks.
void UpdateUdiskHidCcidDev(const DeviceEvent& ev);
// The update after a PC/SC state change: both PC/SC kinds, then callbacks.
void UpdatePcscDev();

// Changes of the slot table seen by this process: a count that grows with each
// signal of the shared change event. waitForChange blocks until the count
// differs from seen or cancelled() is true (checked on every wake-up).
uint64_t changeCount();
void waitForChange(uint64_t seen, const std::function<bool()>& cancelled);
// Wakes this process's waiters (DMCancelWaitForDevEvent).
void wakeChangeWaiters();
// Threads blocked in waitForChange now (tests).
int changeWaiters();

}  // namespace linkry
