// Binding of the outside secure-file library: loaded on a page's request from
// the allowed libraries of the settings, bound once per process, given an SKF
// library as its provider once per process.
#pragma once

#include <cstdint>
#include <string>

#include "sff.h"

namespace sockvane {

constexpr int kSffNames = 83;
constexpr int kSffRequiredNames = 6;
// Room for each certificate of a token.
constexpr uint32_t kSffCertRoom = 4096;

class CSFFAPIHandler {
 public:
  // 0, or the system's error code when the library cannot be loaded. A library
  // that lacks a required name stays loaded but unbound (0 is returned; the
  // next binding unloads it).
  uint32_t InitHandler(const std::string& pszProviderName);
  uint32_t FinalizeHander();
  bool initialised() const { return m_initialised != 0; }
  // The entry point of a name, null when absent or not bound.
  void* entry(const char* name) const;

  void* m_SFFHandle = nullptr;
  std::string m_szLibraryPath;
  uint32_t m_initialised = 0;
  void* m_pfn[kSffNames] = {};
};

// The process-wide binding.
CSFFAPIHandler& SffHandler();

// The file the settings map an allowed library name to (list: "name=file"
// pairs separated by blanks or commas; a relative file lies in the program's
// folder); "" when the name is not listed. Names ignore ASCII case.
std::string AllowedLibrary(const std::string& list, const char* name);

// Binds the library at path (absolute) once per process: 0, or the code of the
// failed binding.
uint32_t SFF_InitFunc(const std::string& path);
// Sets the SKF library at path as the provider once per process: 0, -1 when
// the library is not bound, or the library's status.
uint32_t setProvider(const std::string& path);
bool ProviderSet();

// The device's certificates, released with the token.
struct TokenCerts {
  SffToken token{};
  ~TokenCerts();
};
// 0 or the middleware's code.
uint32_t getTokenByKeyName(const char* device, TokenCerts& certs);

}  // namespace sockvane
