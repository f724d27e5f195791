/*
 * Loads the dialog library named in the settings from this module's folder and looks up its entry
 * points. The entries are kept in g_entries once the two required ones are present.
 */
#include "DialexBinding.h"

#include <string>

#include "MidLog.h"
#include "MidSettings.h"
#include "zvplat/modules.h"

namespace {
bool g_bound = false;
DialexEntries g_entries;
}  // namespace

int InitDialex() {
  MLOG(zvlog::I, 0, "InitDialex");
  // Once bound, later calls return 1 without reloading.
  if (g_bound) {
    MLOG(zvlog::D, 0, "AlReady Init the Dialex Success, return");
    return 1;
  }
  // Only a bare file name from the settings, looked up in our own folder.
  std::string refused;
  std::string name = MidSettings().get("dialog_library", &refused);
  if (!refused.empty()) MLOG(zvlog::W, 0, "%s", refused.c_str());
  // Rejects any name that could leave this module's folder, such as "../x.so" (it contains '/'),
  // "." or "..".
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    MLOG(zvlog::E, 0, "dialog_library must be a file name: [%s]", name.c_str());
    return 0;
  }
  std::string path = zvplat::joinPath(zvplat::moduleDir(reinterpret_cast<const void*>(&InitDialex)), name);
  uint32_t err = 0;
  std::string detail;
  void* module = zvplat::loadModule(path, &err, &detail);
  if (!module) {
    MLOG(zvlog::E, err, "LoadLibraryEx LastError = 0x%08x", err);
    MLOG(zvlog::E, err, "%s", detail.c_str());
    return 0;
  }
  DialexEntries e;
  auto sym = [module](const char* n) { return zvplat::moduleSymbol(module, n); };
  // The four other entries may be null, so callers must check them before use.
  e.ZV_PopWindow = reinterpret_cast<PFN_ZV_PopWindow>(sym("ZV_PopWindow"));
  e.ZV_WindowClose = reinterpret_cast<PFN_ZV_WindowClose>(sym("ZV_WindowClose"));
  e.ZV_GetFilePath = reinterpret_cast<PFN_ZV_GetFilePath>(sym("ZV_GetFilePath"));
  e.ZV_Progress_Init = reinterpret_cast<PFN_ZV_Progress_Init>(sym("ZV_Progress_Init"));
  e.ZV_Progress_Update = reinterpret_cast<PFN_ZV_Progress_Update>(sym("ZV_Progress_Update"));
  e.ZV_Progress_Final = reinterpret_cast<PFN_ZV_Progress_Final>(sym("ZV_Progress_Final"));
  if (!e.ZV_PopWindow || !e.ZV_WindowClose) {
    MLOG(zvlog::E, 0, "Dialex lacks ZV_PopWindow or ZV_WindowClose");
    zvplat::unloadModule(module);
    return 0;
  }
  // Entries are published before g_bound is set, and only after both required names were found.
  g_entries = e;
  g_bound = true;  // never unloaded: windows may still run in its threads
  return 1;
}

const DialexEntries& Dialex() { return g_entries; }
