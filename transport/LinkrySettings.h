// Settings of the transport (its customisation table), from built-in defaults
// and the file named by LINKRY_SETTINGS:
//   65532       configuration data file name   (default "PQCFG60006.dat")
//   65533       Chinese language data file     (default "PQCN60006.dat")
//   65534       English language data file     (default "PQEN60006.dat")
//   config_dir  folder of the data files       (default $XDG_CONFIG_HOME/vorsan)
//   config_key  16-byte cipher key of stored values (secret: read only from an
//               owner-only settings file)
// When a data file is missing from config_dir, the machine-wide folder of the
// platform settings (machine_dir) is used instead.
#pragma once

#include "zvplat/settings.h"

namespace linkry {

const zvplat::Settings& settings();

}  // namespace linkry
