// Loads the security middleware, looks up every function in the export list by name, stores each
// address in a table indexed by an enum generated from that list, and fails when any of a fixed
// required subset is absent. The mw:: wrappers are generated from the same list. Each one casts
// its table entry to the function's real signature. It returns kEntryPointMissing when the entry
// is null, and otherwise holds one mutex around the call, except for the three slow calls.
// BindMiddleware must finish before any wrapper runs, and it must run before server threads start,
// because a later binding rewrites the table in place.
#define ZVLOG_VARIANT Service
#include "Fun_Init.h"

#include <cstring>
#include <mutex>

#include "util/util.h"
#include "zvlog.h"
#include "zvplat/modules.h"

namespace sockvane {

namespace {

// Expands to one enumerator per exported function, in list order. That makes k_name the index of
// the function in both kNames and g_entry, and kSlotCount the number of entries.
enum Slot : int {
#define ZV_SLOT(name, params, args) k_##name,
  ZV_MIDDLEWARE_EXPORTS(ZV_SLOT)
#undef ZV_SLOT
  kSlotCount
};
// Adding a function to the list without raising kBoundNames in the header stops the build here.
static_assert(kSlotCount == kBoundNames, "the binding resolves 81 names");

// The names are generated by stringising the same list, so kNames[k_X] is always the text "X".
const char* const kNames[kSlotCount] = {
#define ZV_NAME(name, params, args) #name,
    ZV_MIDDLEWARE_EXPORTS(ZV_NAME)
#undef ZV_NAME
};

// Checked in this order; without any of them the service cannot start.
const Slot kRequired[] = {
    k_ZVCtrl_EnumDevice,           k_ZVCtrl_GetVersionInfo,     k_ZVCtrl_GetErrorMsg,
    k_ZVCtrl_GetCertDataByName,    k_ZVCtrl_DeleteContainer,    k_ZVCtrl_getPubKeyFromContainer,
    k_ZVCtrl_SignDataPinByContainer, k_ZVCtrl_GetSealList,      k_ZVCtrl_GetSeal,
    k_ZVCtrl_WriteSeal,            k_ZVCtrl_DeleteSeal,         k_ZVCtrl_WriteTKFile,
    k_ZVCtrl_DeleteTKFile,         k_ZVCtrl_ReadTKFile,         k_ZVCtrl_GetTKRemainNum,
    k_ZVCtrl_GetInfoFromPkcs12File, k_ZVCtrl_Pkcs12Sign,        k_ZVCtrl_WritePkcs12,
    k_ZVCtrl_ChangePinPkcs12,      k_ZVCtrl_ReadLocalFile,      k_ZVCtrl_GetLocalFilePath,
    k_ZVCtrl_WebPutFile,           k_ZVCtrl_WebGetFile,         k_ZVCtrl_EncFile,
    k_ZVCtrl_DecFile,              k_ZVCtrl_SM2EncDecData,      k_ZVCtrl_SymEncDecData,
};
// Ties the length of this array to the header's kRequiredNames, so the two cannot drift apart
// silently.
static_assert(sizeof kRequired / sizeof kRequired[0] == kRequiredNames, "27 names are required");

// The table is written on the main thread before any server thread exists and
// only read afterwards; the call lock serialises the calls themselves.
void* g_module = nullptr;
void* g_entry[kSlotCount] = {};
std::mutex g_callLock;

// Calls that wait for the network or a person run outside the call lock, so
// that the other connections' calls go on meanwhile; the middleware guards
// its own state around the wait.
constexpr bool waitsOutsideTheLock(Slot s) {
  return s == k_ZVCtrl_WebPutFile || s == k_ZVCtrl_WebGetFile || s == k_ZVCtrl_GetLocalFilePath;
}

}  // namespace

uint32_t BindMiddleware(const std::string& path) {
  ZVLOG(zvlog::I, 0, "%s IN", "Function_Init");
  ZVLOG(zvlog::I, 0, "LoadLibrary g_szSecMidddle = %s", path.c_str());
  // Clearing the table first means that a failed load leaves every wrapper returning
  // kEntryPointMissing instead of jumping to an address from an earlier binding.
  std::memset(g_entry, 0, sizeof g_entry);
  uint32_t err = 0;
  std::string detail;
  void* module = zvplat::loadModule(path, &err, &detail);
  if (!module) {
    ZVLOG(zvlog::E, err, "LoadLibrary Failed, ErrorCode = 0x%08x", err);
    ZVLOG(zvlog::E, err, "%s", detail.c_str());
    return err;
  }
  g_module = module;
  // Optional names are looked up too. Any name the library lacks stays null, and its wrapper
  // reports kEntryPointMissing only when it is called.
  for (int i = 0; i < kSlotCount; ++i) g_entry[i] = zvplat::moduleSymbol(module, kNames[i]);
  bool missing = false;
  // Every required slot is checked before returning, so the log names all missing functions at
  // once. On failure, the entries that were found stay in the table.
  for (Slot s : kRequired) {
    if (!g_entry[s]) {
      ZVLOG(zvlog::E, 0, "CHECK_POINTER; [%s] IS NULL", kNames[s]);
      missing = true;
    }
  }
  if (missing) {
    uint32_t code = zvplat::kErrProcNotFound;
    ZVLOG(zvlog::E, code, "GetProcAddress Failed, At Least One Function Address IS NULL, LastError = 0x%08x", code);
    return code;
  }
  return 0;
}

uint32_t Function_Init() { return BindMiddleware(g_szSecMidddle); }

// Linear strcmp search over all 81 names. An unknown name, or a name looked up before binding,
// yields null.
void* BoundEntryPoint(const char* name) {
  for (int i = 0; i < kSlotCount; ++i)
    if (std::strcmp(kNames[i], name) == 0) return g_entry[i];
  return nullptr;
}

namespace mw {
// The defer_lock leaves the mutex unlocked for the three waiting calls. For all other calls it is
// taken before fn runs and released when the wrapper returns.
#define ZV_DEFINE_CALL(name, params, args)                                              \
  uint32_t name params {                                                                \
    using Fn = uint32_t(*) params;                                                      \
    auto fn = reinterpret_cast<Fn>(g_entry[k_##name]);                                  \
    if (!fn) {                                                                          \
      ZVLOG(zvlog::E, kEntryPointMissing, "%s: middleware function not present", #name); \
      return kEntryPointMissing;                                                        \
    }                                                                                   \
    std::unique_lock<std::mutex> hold(g_callLock, std::defer_lock);                     \
    if (!waitsOutsideTheLock(k_##name)) hold.lock();                                    \
    return fn args;                                                                     \
  }
ZV_MIDDLEWARE_EXPORTS(ZV_DEFINE_CALL)
#undef ZV_DEFINE_CALL
}  // namespace mw

}  // namespace sockvane
