// Settings of the software key (environment variable SOFTSKF_SETTINGS): the
// platform reads them (zvplat::softKeySettings, where the keys are listed),
// since the places every module guards include the store.
#pragma once

#include <zvplat/settings.h>

namespace softskf {

inline const zvplat::Settings& settings() { return zvplat::softKeySettings(); }

}  // namespace softskf
