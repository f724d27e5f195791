/* An SKF library that lacks SKF_EnumApplication, one of the three entry
 * points the middleware requires. */
#include <string.h>

#include "skf.h"

__attribute__((visibility("default"))) ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  (void)bPresent;
  static const char names[] = "BROKEN\0";
  if (!pulSize) return SAR_INVALIDPARAMERR;
  if (szNameList) memcpy(szNameList, names, sizeof names);
  *pulSize = sizeof names;
  return SAR_OK;
}

__attribute__((visibility("default"))) ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  (void)szName;
  static int dev;
  *phDev = &dev;
  return SAR_OK;
}
