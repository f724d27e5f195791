/*
 * Builds the transport's settings once, on the first call, from LINKRY_SETTINGS and built-in
 * defaults.
 */
#include "LinkrySettings.h"

#include <string>

namespace linkry {

const zvplat::Settings& settings() {
  // Static, so the pointer given for config_dir stays valid as long as s; it is initialised first
  // because it is declared first.
  static const std::string dir = zvplat::xdgDir("XDG_CONFIG_HOME", ".config", "vorsan");
  static const zvplat::Settings s("LINKRY_SETTINGS", {
                                                         {"65532", "PQCFG60006.dat"},
                                                         {"65533", "PQCN60006.dat"},
                                                         {"65534", "PQEN60006.dat"},
                                                         {"config_dir", dir.c_str()},
                                                         {"config_key", "Qm7rTz2kWp9xLb4N", true},
                                                     });
  return s;
}

}  // namespace linkry
