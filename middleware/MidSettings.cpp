#include "MidSettings.h"

const zvplat::Settings& MidSettings() {
  static const zvplat::Settings s("MIDVALE_SETTINGS", {
                                                          {"103", "zvukey60006.ini"},
                                                          {"ini_dir", "/etc/vorsan"},
                                                          {"dialog_library", "libDialex.so"},
                                                          {"softcert_dir", ""},
                                                          {"transfer_time_limit", "1800"},
                                                          {"dev_auth_key", "1234567812345678", true},
                                                      });
  return s;
}
