// Where the middleware keeps its files, and the places no caller naming a
// path may reach. The service links this piece beside the middleware's
// exports, so that both name the same folders and guard the same places
// from one reading of the settings (MIDVALE_SETTINGS through MidSettings).
#pragma once

#include <string>

#include "zvplat/localfiles.h"

// The folder of the software certificates, with its trailing slash: the
// setting "softcert_dir", else $XDG_DATA_HOME (or the home folder's
// .local/share) + "/vorsan/softcert/"; "" when there is neither a setting
// nor a home folder (then there is no store).
std::string SoftCertDir();

// Folders and files of this system that no caller may read or write through
// a path it names: the software key's store, the software certificates, the
// log folder, the middleware's ini_dir, the folder of the code holding this
// piece (the middleware's own libraries, or the service's), the running
// program's folder (its libraries and the key-type ini beside it) and the
// settings files the environment names for every module.
zvplat::KeptPlaces GuardedPlaces();
