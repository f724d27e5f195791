// Settings of the software key (environment variable SOFTSKF_SETTINGS):
//   store_dir          folder of the store (default $XDG_DATA_HOME/softskf)
//   fail               fault injection, "<SKF name>:<n>:<code>[,...]": the n-th
//                      call (counted from when the text last changed) of that
//                      function returns the code without doing anything (the
//                      code "kill" kills the process there instead); the
//                      steps of a running operation (SKF_EncryptUpdate,
//                      SKF_DecryptUpdate, SKF_DigestUpdate) take the text as
//                      the call before them read it
//   app_needs_dev_auth 1 (default): creating and deleting applications needs
//                      device authentication on the connection; 0: not
#pragma once

#include <zvplat/settings.h>

namespace softskf {

const zvplat::Settings& settings();

}  // namespace softskf
