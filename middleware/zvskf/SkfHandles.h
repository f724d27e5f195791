// Owners of SKF handles: each closes its handle through the binding that
// opened it, on every path. A session holds device, application and
// container and closes them in the order container, application, device.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DemlonSkf.h"

template <ULONG (CDemlonSkf::*CloseFn)(HANDLE)>
class SkfHandle {
 public:
  SkfHandle() = default;
  ~SkfHandle() { reset(); }
  SkfHandle(SkfHandle&& o) noexcept : skf_(o.skf_), h_(std::exchange(o.h_, nullptr)) {}
  SkfHandle& operator=(SkfHandle&& o) noexcept {
    if (this != &o) {
      reset();
      skf_ = o.skf_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  SkfHandle(const SkfHandle&) = delete;
  SkfHandle& operator=(const SkfHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes any handle held and returns the place for a new one.
  HANDLE* put(CDemlonSkf* skf) {
    reset();
    skf_ = skf;
    return &h_;
  }
  void reset() {
    if (h_ && skf_) (skf_->*CloseFn)(h_);
    h_ = nullptr;
  }

 private:
  CDemlonSkf* skf_ = nullptr;
  HANDLE h_ = nullptr;
};

using SkfDevHandle = SkfHandle<&CDemlonSkf::SKF_DisConnectDev>;
using SkfAppHandle = SkfHandle<&CDemlonSkf::SKF_CloseApplication>;
using SkfConHandle = SkfHandle<&CDemlonSkf::SKF_CloseContainer>;
// Hash, key and other handles released with SKF_CloseHandle.
using SkfObjHandle = SkfHandle<&CDemlonSkf::SKF_CloseHandle>;

struct SkfSession {
  CDemlonSkf* skf = nullptr;
  SkfDevHandle dev;  // declared first: destroyed last
  SkfAppHandle app;
  SkfConHandle con;

  // Closes container, application and device, in that order.
  void close() {
    con.reset();
    app.reset();
    dev.reset();
  }
};

// A name list of the SKF library (NUL-separated names closed by an empty
// name), split into its names. Reads at most size bytes of buf.
std::vector<std::string> SplitNameList(const char* buf, size_t size);
