/* A dialog library for tests: the PIN window "enters" the text of the
 * environment variable DIALEX_STUB_PIN, or is cancelled when it is unset. */
#include <stdlib.h>
#include <string.h>

#include "Dialex.h"

__attribute__((visibility("default"))) int ZV_PopWindow(int WinType, char* buf1, char* buf2, int unused,
                                                        int HasTime, int seconds, int retryCount, const char* text) {
  (void)buf2, (void)unused, (void)HasTime, (void)seconds, (void)retryCount, (void)text;
  const char* pin = getenv("DIALEX_STUB_PIN");
  if (WinType != ZV_VERIFYPIN_WIN || !pin || !buf1) return ZV_DLG_ERR_NOT_OK;
  strncpy(buf1, pin, 31);
  return ZV_DLG_OK;
}

__attribute__((visibility("default"))) int ZV_WindowClose(int WinType, int code) {
  (void)WinType, (void)code;
  return ZV_DLG_OK;
}
