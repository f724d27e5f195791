// Library-wide state of the middleware: the export lock, the last error and
// the PIN cache.
#pragma once

#include <cstdint>
#include <mutex>

#include "MidErrors.h"

namespace mid {

// The answer of an export whose result is not a status (a count, a truth
// value): status goes to the exit line, value to the caller.
struct Outcome {
  uint32_t status;
  uint32_t value;
};

// One recursive lock serialises every exported call of the process: the
// state below and the SKF binding are shared by all calls.
std::recursive_mutex& ExportLock();

// Holds the export lock for its scope (every export takes one).
class ExportGuard {
 public:
  ExportGuard();
  ~ExportGuard();
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;
};

// For a wait on the network or a person inside an export: the export lock the
// calling thread holds is released for the scope, so the other threads'
// exports (the key's commands among them) go on, and taken again at its end.
// Inside the scope the thread uses only what it owns, no shared state.
class ExportUnlocked {
 public:
  ExportUnlocked();
  ~ExportUnlocked();
  ExportUnlocked(const ExportUnlocked&) = delete;
  ExportUnlocked& operator=(const ExportUnlocked&) = delete;

 private:
  int held_;
};

// Raw code of the last failing SKF or system step; written on failures only.
uint32_t LastError();
void SetLastError(uint32_t code);

// The last PIN an operation verified, wiped when cleared. A PIN of 64
// characters or more is not cached (the cache is left empty).
void CachePin(const char* pin);
void ClearCachedPin();
// Copies the cached PIN into out (capacity cap, at least 1); "" when none.
void CopyCachedPin(char* out, size_t cap);

}  // namespace mid
