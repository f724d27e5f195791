// The wall of every export: one form for every library. An export hands its
// body to Run (or to its library's one-line Export wrapper); the library's
// policy says what surrounds the body:
//
//   struct Policy : zvwall::Defaults {
//     static constexpr zvlog::Variant kVariant = ...;   // whose log the lines go to
//     static constexpr zvwall::Lines kLines = ...;      // entry and exit lines of an export
//     static constexpr uint32_t kNoMemory = ...;        // status of a failed allocation
//     static constexpr uint32_t kFailure = ...;         // status of any other exception
//     // optional, as in Defaults:
//     using Hold = ...;  // held for the whole export, outside the lock (a log run)
//     using Lock = ...;  // held while the body runs; the entry line is written under it
//     static uint32_t Admit();                    // non-zero: answered at once, no lines
//     static void Caught(const char* name, uint32_t status, const char* what);  // after an exception
//                                 // (what: its text, "" when it is no std::exception)
//   };
//
// No exception leaves Run. The body returns the status, or a struct with
// .status (for the exit lines) and .value (returned).
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "zvlog.h"

namespace zvwall {

enum class Lines {
  kResult,     // entry line; exit lines with the status
  kBanner,     // entry line; the banner exit line
  kEntryOnly,  // entry line only
  kNone,       // no lines
};

// Where the lines of an export are stamped: its name, file and line.
struct Site {
  const char* name;
  const char* file;
  int line;
};

struct Defaults {
  struct Hold {};
  struct Lock {};
  static uint32_t Admit() { return 0; }
  static void Caught(const char* /*name*/, uint32_t /*status*/, const char* /*what*/) {}
};

namespace detail {

inline zvlog::Trace::Exit ExitOf(Lines lines) {
  switch (lines) {
    case Lines::kResult: return zvlog::Trace::Exit::kResult;
    case Lines::kBanner: return zvlog::Trace::Exit::kBanner;
    default: return zvlog::Trace::Exit::kNone;
  }
}

template <class Policy>
uint32_t Failed(std::optional<zvlog::Trace>& trace, const char* name, uint32_t status, const char* what) noexcept {
  if (trace) trace->done(status);
  Policy::Caught(name, status, what);
  return status;
}

}  // namespace detail

template <class Policy, class F>
uint32_t Run(const Site& site, F&& op, Lines lines = Policy::kLines) noexcept {
  if (const uint32_t refused = Policy::Admit()) return refused;
  [[maybe_unused]] const typename Policy::Hold hold{};
  std::optional<zvlog::Trace> trace;  // exit lines after the lock is left
  try {
    [[maybe_unused]] const typename Policy::Lock lock{};
    if (lines != Lines::kNone) trace.emplace(Policy::kVariant, site.name, detail::ExitOf(lines), site.file, site.line);
    uint32_t status, value;
    if constexpr (std::is_class_v<decltype(op())>) {
      const auto outcome = op();
      status = outcome.status;
      value = outcome.value;
    } else {
      status = value = op();
    }
    if (trace) trace->done(status);
    return value;
  } catch (const std::bad_alloc& e) {
    return detail::Failed<Policy>(trace, site.name, Policy::kNoMemory, e.what());
  } catch (const std::exception& e) {
    return detail::Failed<Policy>(trace, site.name, Policy::kFailure, e.what());
  } catch (...) {
    return detail::Failed<Policy>(trace, site.name, Policy::kFailure, "");
  }
}

// The name of the function column of ZVLOG lines written in a body that a
// macro hands to Run (ZVWALL_BODY): the export's own, not "operator()".
struct BodyName {
  const char* name;
  const char* operator()(const char* /*func*/) const { return name; }
};

}  // namespace zvwall

// Opens a body (a lambda, with its brace) whose ZVLOG lines keep the enclosing
// export's name in their function column; for a library whose export bodies
// log. A lambda inside such a body that logs captures by reference.
#define ZVWALL_BODY                                                      \
  [&, zvlogFunction = ::zvwall::BodyName{__func__}]() -> uint32_t {      \
    static_cast<void>(zvlogFunction);
