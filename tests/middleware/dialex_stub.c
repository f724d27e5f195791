/* A dialog library for tests: the PIN window "enters" the text of the
 * environment variable DIALEX_STUB_PIN, or is cancelled when it is unset;
 * the file chooser and the progress window below. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* The file chooser answers the path in DIALEX_STUB_FILE ("!" fails the
 * chooser); without it the user cancels. While the file DIALEX_STUB_HOLD
 * names exists (at most 20 s) the person has not chosen yet. */
__attribute__((visibility("default"))) int ZV_GetFilePath(char* path, int* length) {
  const char* hold = getenv("DIALEX_STUB_HOLD");
  for (int i = 0; hold && i < 2000 && access(hold, F_OK) == 0; ++i) usleep(10000);
  const char* chosen = getenv("DIALEX_STUB_FILE");
  if (!chosen) return 2;
  if (strcmp(chosen, "!") == 0 || !path || !length) return 0;
  size_t n = strlen(chosen);
  if (*length <= 0 || n + 1 > (size_t)*length) return 0;
  memcpy(path, chosen, n + 1);
  *length = (int)n;
  return 1;
}

/* The progress window: Init blocks until Final (a Final that came first
 * ends the next Init at once); every call is appended as a line to the file
 * named by DIALEX_STUB_PROGRESS ("init K", "update P", "final"). */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static int g_up = 0;
static int g_finals = 0;

static void note(const char* what, int value) {
  const char* file = getenv("DIALEX_STUB_PROGRESS");
  if (!file) return;
  FILE* f = fopen(file, "a");
  if (!f) return;
  if (value >= 0) fprintf(f, "%s %d\n", what, value);
  else fprintf(f, "%s\n", what);
  fclose(f);
}

__attribute__((visibility("default"))) int ZV_Progress_Init(int kind) {
  pthread_mutex_lock(&g_mu);
  note("init", kind);
  if (g_finals > 0) {
    g_finals = 0;
    pthread_mutex_unlock(&g_mu);
    return 1;
  }
  g_up = 1;
  while (g_finals == 0) pthread_cond_wait(&g_cv, &g_mu);
  g_finals = 0;
  g_up = 0;
  pthread_mutex_unlock(&g_mu);
  return 1;
}

__attribute__((visibility("default"))) int ZV_Progress_Update(int percent) {
  pthread_mutex_lock(&g_mu);
  int up = g_up;
  if (up) note("update", percent);
  pthread_mutex_unlock(&g_mu);
  return up ? 1 : -1;
}

__attribute__((visibility("default"))) int ZV_Progress_Final(void) {
  pthread_mutex_lock(&g_mu);
  note("final", -1);
  g_finals = 1;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
  return 1;
}
