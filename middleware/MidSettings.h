// Settings of the middleware (the Linux stand-in of its string table),
// overridable through the file named by the environment variable
// MIDVALE_SETTINGS:
//   103             file name of the key-type ini file ("zvukey60006.ini")
//   ini_dir         machine-wide folder searched for it after the host program's
//                   folder (default /etc/vorsan)
//   dialog_library  file name of the dialog library in the middleware's own
//                   folder ("libDialex.so"); a bare file name, never a path
//   softcert_dir    folder of the software certificates (PKCS#12 files); empty:
//                   $XDG_DATA_HOME/vorsan/softcert/ (~/.local/share when unset)
//   dev_auth_key    device-authentication key of the format, 16 characters
//                   (secret: taken from the file only while it is owner-only)
//   transfer_time_limit  seconds an HTTP transfer (WebPutFile, WebGetFile) may
//                   take in all (default 1800, also for 0, below or no
//                   number; at most 2147483)
// 103, ini_dir and dialog_library choose code to load: they are taken from the
// file only while it is this user's or root's and group and others may not
// write it (zvplat::mayNameCode).
#pragma once

#include "zvplat/settings.h"

const zvplat::Settings& MidSettings();
