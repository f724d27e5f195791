// Keeps one process-wide handler for the secure-file library. InitHandler loads the library and
// resolves a fixed table of names, and it keeps the library only when the six required names are
// present. SFF_InitFunc initialises the handler once. setProvider then passes a provider path to
// the library's SFF_SetProvider, once per process, after checking any file that exists at that
// path. AllowedLibrary maps a configured short name to a file in the program folder.
// getTokenByKeyName fills the signing and then the encryption certificate buffers through the mw::
// middleware wrappers.
#define ZVLOG_VARIANT Service
#include "SFF_API.h"

#include <cstring>
#include <new>

#include "Fun_Init/Fun_Init.h"
#include "handler.h"
#include "util/util.h"
#include "zvlog.h"
#include "zvplat/files.h"
#include "zvplat/listitems.h"
#include "zvplat/modules.h"

namespace sockvane {

namespace {

// The position of a name here is its index in m_pfn, and slotOf and entry both rely on it.
const char* const kNames[kSffNames] = {
    "SFF_SetProvider", "SFF_GetProvider", "SFF_Login", "SFF_OpenSFLB", "SFF_ExternalReadSFB",
    "SFF_InternalReadSFB", "SFF_ExternalWriteSFB", "SFF_InternalWriteSFB", "SFF_AddSignAttr", "SFF_SaveSFLB",
    "SFF_OpenSFL", "SFF_ExternalReadSF", "SFF_InternalReadSF", "SFF_ExternalWriteSF", "SFF_InternalWriteSF",
    "SFF_SaveSFL", "SFF_CloseSFL", "SFF_Stamp", "SFF_VerifyStamp", "SFF_SetWaterMarkInfo", "SFF_GetWaterMarkInfo",
    "SFF_FreetWaterMarkInfo", "SFF_SymEncrypt", "SFF_SymDecrypt", "SFF_SignFileInit", "SFF_SignFileUpdate",
    "SFF_SignFileFinal", "SFF_VerifyFileInit", "SFF_VerifyFileUpdate", "SFF_VerifyFileFinal", "SFF_SetAlgAttr",
    "SFF_GetAlgAttr", "SFF_AddPrivilegeAttr", "SFF_GetPrivilegeAttr", "SFF_GetPrivilegeCount", "SFF_GetPrivilege",
    "SFF_FreePrivilegeAttr", "SFF_SetIdentifyAttr", "SFF_GetIdentifyAttr", "SFF_SetCustomAttr",
    "SFF_GetCustomAttr", "SFF_SetFileType", "SFF_GetFileType", "SFF_SetFileLevel", "SFF_GetFileLevel",
    "SFF_SetFileSize", "SFF_GetFileSize", "SFF_SetFileName", "SFF_GetFileName", "SFF_SetFileTitle",
    "SFF_GetFileTitle", "SFF_SetFileCreator", "SFF_GetFileCreator", "SFF_SetFileModifyTime",
    "SFF_GetFileModifyTime", "SFF_SetExpired", "SFF_GetExpired", "SFF_SetDestroyTime", "SFF_GetDestroyTime",
    "SFF_AbolishSF", "SFF_GetAbolishTime", "SFF_AddExtendAttr", "SFF_GetExtendAttr", "SFF_GetExtendCount",
    "SFF_GetExtend", "SFF_DelExtendAttr", "SFF_FreeExAttr", "SFF_AddLogAttr", "SFF_GetLogCount",
    "SFF_GetLogAttr", "SFF_DelAlLogAttr", "SFF_FreeLogAttr", "SFF_SetStampInfo", "SFF_GetStampInfo",
    "SFF_FreeStampInfo", "SFF_SetFingerPrintInfo", "SFF_GetFingerPrintInfo", "SFF_FreeFingerPrintInfo",
    "SFF_GetAttribute", "SFF_SetAttribute", "SFF_FreeAttribute", "SFF_SetLabelSize", "SFF_GetLabelSize",
};

// Not checked at binding: the file-signing names and the generic attribute ones.
bool checked(const char* name) {
  // These names are still resolved, but a library lacking them raises no warning.
  for (const char* n : {"SFF_SignFileInit", "SFF_SignFileUpdate", "SFF_SignFileFinal", "SFF_VerifyFileInit",
                        "SFF_VerifyFileUpdate", "SFF_VerifyFileFinal", "SFF_GetAttribute", "SFF_SetAttribute",
                        "SFF_FreeAttribute"})
    if (std::strcmp(n, name) == 0) return false;
  return true;
}

const char* const kRequired[kSffRequiredNames] = {"SFF_SetProvider", "SFF_GetProvider", "SFF_Login",
                                                  "SFF_OpenSFL",     "SFF_SaveSFLB",    "SFF_AddSignAttr"};

bool g_providerSet = false;

// Returns -1 for a name not in kNames. Every name in kRequired is also in kNames, so the lookup in
// InitHandler never gets -1.
int slotOf(const char* name) {
  for (int i = 0; i < kSffNames; ++i)
    if (std::strcmp(kNames[i], name) == 0) return i;
  return -1;
}

// Folds only ASCII A–Z, so "Sff" and "SFF" match. Strings of different length never match.
bool sameName(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CSFFAPIHandler& SffHandler() {
  static CSFFAPIHandler* h = new CSFFAPIHandler;  // lives until the process ends
  return *h;
}

void* CSFFAPIHandler::entry(const char* name) const {
  int i = slotOf(name);
  // Returns null both for unknown names and until InitHandler has succeeded, because m_initialised
  // is set only after all required names are found.
  return i < 0 || !m_initialised ? nullptr : m_pfn[i];
}

uint32_t CSFFAPIHandler::InitHandler(const std::string& pszProviderName) {
  ZVLOG(zvlog::I, 0, "pszProviderName = %s", pszProviderName.c_str());
  ZVLOG(zvlog::I, 0, "m_szLibraryPath = %s", m_szLibraryPath.c_str());
  // Asking again for the library that is already loaded costs nothing. A different path unloads
  // the current one first.
  if (m_SFFHandle && pszProviderName == m_szLibraryPath) {
    ZVLOG(zvlog::I, 0, "AlReady Init; m_SFFHandle = %p", m_SFFHandle);
    return 0;
  }
  if (m_SFFHandle) FinalizeHander();
  if (pszProviderName.empty()) {
    ZVLOG(zvlog::E, zvplat::kErrModNotFound, "ERROR INVALID Parameter pszProviderName");
    return zvplat::kErrModNotFound;
  }
  uint32_t err = 0;
  std::string detail;
  m_SFFHandle = zvplat::loadModule(pszProviderName, &err, &detail);
  if (!m_SFFHandle) {
    ZVLOG(zvlog::E, err, "LoadLibraryA Failed, GetLastError() = 0x%08x", err);
    ZVLOG(zvlog::E, err, "%s", detail.c_str());
    return err;
  }
  ZVLOG(zvlog::I, 0, "LoadLibray Success");
  bool anyMissing = false;
  for (int i = 0; i < kSffNames; ++i) {
    m_pfn[i] = zvplat::moduleSymbol(m_SFFHandle, kNames[i]);
    if (!m_pfn[i] && checked(kNames[i])) {
      ZVLOG(zvlog::W, 0, "Function:[%s] Address is NULLL", kNames[i]);
      anyMissing = true;
    }
  }
  if (anyMissing)
    ZVLOG(zvlog::W, zvplat::kErrProcNotFound, "ONE OR MORE FUNCTION ADDRESS IS NULL; LastError = 0x%08x",
          zvplat::kErrProcNotFound);
  for (const char* r : kRequired) {
    // FinalizeHander unloads the library and clears m_pfn, so a rejected library leaves the
    // handler uninitialised.
    if (!m_pfn[slotOf(r)]) {
      // A library without a required name is not kept.
      FinalizeHander();
      return zvplat::kErrProcNotFound;
    }
  }
  // The path is recorded only on success, and it is what the same-path test above compares
  // against.
  m_szLibraryPath = pszProviderName.substr(0, 259);
  ZVLOG(zvlog::I, 0, "LoadLibrary Success[Secured File API]");
  m_initialised = 1;
  return 0;
}

uint32_t CSFFAPIHandler::FinalizeHander() {
  if (m_SFFHandle) zvplat::unloadModule(m_SFFHandle);
  m_SFFHandle = nullptr;
  std::memset(m_pfn, 0, sizeof m_pfn);
  m_initialised = 0;
  return 0;
}

std::string AllowedLibrary(const std::string& list, const char* name) {
  if (!name || !*name) return "";
  for (std::string_view listed : zvplat::listItems(list)) {
    std::string entry(listed);
    size_t eq = entry.find('=');
    // Skips entries with no '=', an empty name ("=x") or an empty file ("x=").
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) continue;
    // For example, "Seal=sff.dll" with the name "seal" yields sff.dll joined to ProgramFolder() by
    // zvplat::joinPath.
    if (sameName(entry.substr(0, eq), name)) return zvplat::joinPath(ProgramFolder(), entry.substr(eq + 1));
  }
  return "";
}

uint32_t SFF_InitFunc(const std::string& path) {
  CSFFAPIHandler& h = SffHandler();
  // Once initialised, later calls return 0 without looking at path.
  if (h.initialised()) return 0;
  uint32_t rv = h.InitHandler(path);
  ZVLOG(rv ? zvlog::E : zvlog::I, rv, "InitHandler rv = 0x%08x", rv);
  return rv;
}

uint32_t setProvider(const std::string& path) {
  CSFFAPIHandler& h = SffHandler();
  // -1 converts to 0xFFFFFFFF.
  if (!h.initialised()) return static_cast<uint32_t>(-1);
  // Only the first successful provider counts, and later paths are ignored.
  if (g_providerSet) return 0;
  // The secure-file library loads the provider itself: a provider that is
  // there is checked here as any library this program loads.
  const std::string refused = zvplat::pathExists(path, true) ? zvplat::codeFileRefusal(path) : std::string();
  if (!refused.empty()) {
    ZVLOG(zvlog::E, zvplat::kErrModNotFound, "refusing the provider %s", refused.c_str());
    return zvplat::kErrModNotFound;
  }
  // SFF_SetProvider is in kRequired, so an initialised handler always has this entry.
  auto fn = reinterpret_cast<PFN_SFF_SetProvider>(h.entry("SFF_SetProvider"));
  uint32_t rv = fn(path.c_str());
  if (rv != 0) {
    ZVLOG(zvlog::E, rv, "CHECK_RETURN_VALUE; rv =%d, 0x%08x", static_cast<int>(rv), rv);
    return rv;
  }
  // The flag is set only on success, so a failed attempt can be retried.
  g_providerSet = true;
  return 0;
}

bool ProviderSet() { return g_providerSet; }

TokenCerts::~TokenCerts() {
  delete[] token.pbSignCert;
  delete[] token.pbEncCert;
}

uint32_t getTokenByKeyName(const char* device, TokenCerts& certs) {
  // The signing certificate (sign = 1) is fetched first, then the encryption certificate (sign =
  // 0). A failure on the first stops before the second.
  for (uint32_t sign : {1u, 0u}) {
    uint8_t* buf = new (std::nothrow) uint8_t[kSffCertRoom]();
    if (!buf) return kNoMemory;
    uint32_t len = kSffCertRoom;
    (sign ? certs.token.pbSignCert : certs.token.pbEncCert) = buf;
    uint32_t rv = mw::ZVCtrl_GetCertDataByName(device, sign, buf, &len);
    if (rv != 0) {
      ZVLOG(zvlog::E, rv, "CHECK_RETURN_VALUE; rv =%d, 0x%08x", static_cast<int>(rv), rv);
      return rv;
    }
    (sign ? certs.token.ulSignCertLen : certs.token.ulEncCertLen) = len < kSffCertRoom ? len : kSffCertRoom;
  }
  return 0;
}

}  // namespace sockvane
