/*
 * Builds the library's settings once, named by the SOFTSKF_SETTINGS variable, with defaults for
 * the store folder, the fault plan and whether applications need device authentication.
 */
#include "settings.h"

namespace softskf {

const zvplat::Settings& settings() {
  // Static, so the pointer from dir.c_str() below stays valid for the whole process.
  static const std::string dir = zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "softskf");
  static const zvplat::Settings s("SOFTSKF_SETTINGS", {
                                                          {"store_dir", dir.c_str()},
                                                          {"fail", ""},
                                                          {"app_needs_dev_auth", "1"},
                                                      });
  return s;
}

}  // namespace softskf
