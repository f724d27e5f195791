/*
 * Holds the middleware's settings as one function-local static, read under MIDVALE_SETTINGS, with
 * one default per key.
 */
#include "MidSettings.h"

const zvplat::Settings& MidSettings() {
  // The static is built on the first call and shared by every later caller. The extra flags on
  // some entries belong to zvplat::Settings and are not read here.
  static const zvplat::Settings s("MIDVALE_SETTINGS", {
                                                          {"103", "zvukey60006.ini", false, true},
                                                          {"ini_dir", "/etc/vorsan", false, true},
                                                          {"dialog_library", "libDialex.so", false, true},
                                                          {"softcert_dir", ""},
                                                          {"transfer_time_limit", "1800"},
                                                          {"dev_auth_key", "1234567812345678", true},
                                                      });
  return s;
}
