/* An SKF library with one key, "PROBE", that counts the calls inside it at
 * once. Armed, the next call holds the key (stays inside) until the test
 * releases it, so that a call of another thread can be seen arriving
 * meanwhile. The test drives it through the SkfProbe_ functions. */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "skf.h"

#define PROBE_EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static int g_inside, g_most, g_armed, g_holding, g_released;

static void enter(void) {
  pthread_mutex_lock(&g_mu);
  if (++g_inside > g_most) g_most = g_inside;
  if (g_armed) {
    g_armed = 0;
    g_holding = 1;
    pthread_cond_broadcast(&g_cv);
    /* Bounded, so that a broken test cannot hang its suite. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    while (!g_released && pthread_cond_timedwait(&g_cv, &g_mu, &until) != ETIMEDOUT) {
    }
    g_holding = 0;
  }
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
}

static void leave(void) {
  pthread_mutex_lock(&g_mu);
  --g_inside;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
}

/* The next call holds the key; the count starts again. */
PROBE_EXPORT void SkfProbe_Arm(void) {
  pthread_mutex_lock(&g_mu);
  g_most = g_inside;
  g_armed = 1;
  g_released = 0;
  pthread_mutex_unlock(&g_mu);
}

/* Waits at most ms for the held call (what 0) or for more than one call
 * inside at once (what 1); true when it came. */
PROBE_EXPORT int SkfProbe_Await(int what, int ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
  pthread_mutex_lock(&g_mu);
  int r = 0;
  for (;;) {
    r = what == 0 ? g_holding : g_most > 1;
    if (r || pthread_cond_timedwait(&g_cv, &g_mu, &until) == ETIMEDOUT) break;
  }
  r = what == 0 ? g_holding : g_most > 1;
  pthread_mutex_unlock(&g_mu);
  return r;
}

PROBE_EXPORT void SkfProbe_Release(void) {
  pthread_mutex_lock(&g_mu);
  g_released = 1;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
}

/* The most calls that were inside at once since the last arming. */
PROBE_EXPORT int SkfProbe_Most(void) {
  pthread_mutex_lock(&g_mu);
  int n = g_most;
  pthread_mutex_unlock(&g_mu);
  return n;
}

static const char kNames[] = "PROBE\0";
static int g_device;

PROBE_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  (void)bPresent;
  enter();
  ULONG rv = SAR_OK;
  if (!pulSize) rv = SAR_INVALIDPARAMERR;
  else if (szNameList && *pulSize < sizeof kNames) rv = SAR_BUFFER_TOO_SMALL;
  else {
    if (szNameList) memcpy(szNameList, kNames, sizeof kNames);
    *pulSize = sizeof kNames;
  }
  leave();
  return rv;
}

PROBE_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  enter();
  ULONG rv = SAR_OK;
  if (!phDev) rv = SAR_INVALIDPARAMERR;
  else if (!szName || strcmp(szName, "PROBE") != 0) rv = SAR_FAIL;
  else *phDev = &g_device;
  leave();
  return rv;
}

PROBE_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  enter();
  ULONG rv = hDev == &g_device ? SAR_OK : SAR_INVALIDHANDLEERR;
  leave();
  return rv;
}

PROBE_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  enter();
  ULONG rv = SAR_OK;
  if (hDev != &g_device || !pDevInfo) rv = SAR_INVALIDPARAMERR;
  else {
    memset(pDevInfo, 0, sizeof *pDevInfo);
    strcpy(pDevInfo->SerialNumber, "SN-PROBE");
    strcpy(pDevInfo->Label, "PROBE");
  }
  leave();
  return rv;
}

PROBE_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  enter();
  static const char apps[] = "\0";
  ULONG rv = SAR_OK;
  if (hDev != &g_device || !pulSize) rv = SAR_INVALIDPARAMERR;
  else {
    if (szAppName) memcpy(szAppName, apps, sizeof apps);
    *pulSize = sizeof apps;
  }
  leave();
  return rv;
}
