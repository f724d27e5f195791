// What the fuzz targets share: a private folder for the files they feed to
// the readers under test, removed when the process ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace zvtest {

// A fresh folder under TMPDIR (or /tmp), made once per process and removed
// when it ends (the text is never freed, so that it outlives the removal).
inline const std::string& fuzzDir() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* templ = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/zvfuzz.XXXXXX");
    if (!::mkdtemp(&(*templ)[0])) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzzDir(), ec);
    });
    return templ;
  }();
  return *dir;
}

// Replaces the file with exactly these bytes; false when it cannot be written.
inline bool writeBytes(const std::string& path, const void* data, size_t n, bool ownerOnly = true) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = (n == 0 || std::fwrite(data, 1, n, f) == n);
  ok = std::fclose(f) == 0 && ok;
  if (ownerOnly) std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return ok;
}

inline bool writeText(const std::string& path, const std::string& text) {
  return writeBytes(path, text.data(), text.size());
}

// Points the platform settings (ZV_SETTINGS) at a file of these lines.
inline void usePlatformSettings(const std::string& lines) {
  std::string path = fuzzDir() + "/zv.conf";
  if (!writeText(path, lines)) std::abort();
  ::setenv("ZV_SETTINGS", path.c_str(), 1);
}

// A log folder with the deliverable's switch file in it ("log_dir=" to give
// to usePlatformSettings).
inline std::string logFolderSwitchedOn(const char* switchFile) {
  std::string dir = fuzzDir() + "/log";
  std::filesystem::create_directories(dir);
  if (!writeText(dir + "/" + switchFile, "")) std::abort();
  return dir;
}

}  // namespace zvtest
