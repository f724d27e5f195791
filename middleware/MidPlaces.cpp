/*
 * Finds the software-certificate folder and collects the middleware's folders and settings files
 * into one zvplat::KeptPlaces value.
 */
#include "MidPlaces.h"

#include <cstdlib>
#include <initializer_list>

#include "MidSettings.h"
#include "zvplat/modules.h"
#include "zvplat/settings.h"

std::string SoftCertDir() {
  std::string dir = MidSettings().get("softcert_dir");
  // An empty setting falls back to the XDG data folder with vorsan/softcert appended. If that also
  // yields nothing, the empty string is returned as it is.
  if (dir.empty()) dir = zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "vorsan/softcert");
  if (dir.empty()) return dir;
  // A trailing slash is added so a file name can be appended directly; for example, /data/certs
  // becomes /data/certs/.
  if (dir.back() != '/') dir += '/';
  return dir;
}

zvplat::KeptPlaces GuardedPlaces() {
  zvplat::KeptPlaces k;
  k.folder(zvplat::softKeySettings().get("store_dir"));
  k.folder(SoftCertDir());
  k.folder(zvplat::platformSettings().get("log_dir"));
  k.folder(MidSettings().get("ini_dir"));
  // The address of this function is passed, which points moduleDir at the loaded module holding
  // this code.
  k.folder(zvplat::moduleDir(reinterpret_cast<const void*>(&GuardedPlaces)));
  k.folder(zvplat::exeDir());
  // The settings file of every module that may share the process or the account.
  for (const char* var : {"ZV_SETTINGS", "MIDVALE_SETTINGS", "SOCKVANE_SETTINGS", "SOFTSKF_SETTINGS",
                          "LINKRY_SETTINGS", "CORVANT_SETTINGS", "ZVSFF_SETTINGS"}) {
    // Unset variables are skipped. A set one is added as a file, whatever its value.
    const char* f = std::getenv(var);
    if (f) k.file(f);
  }
  return k;
}
