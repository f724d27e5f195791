/* Dialex: the dialog library of the key software.
 *
 * Windows the user sees while the middleware works with a key (PIN entry and
 * PIN change, press-the-key and fingerprint prompts, message comparison, the
 * key-pair notice), a file chooser and a progress window. The library runs its
 * windows on a GUI thread of its own; every call may come from any thread.
 *
 * Texts at this interface are GBK (the system's ANSI code page).
 */
#ifndef DIALEX_H
#define DIALEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Window types of ZV_PopWindow. */
#define ZV_CHANGEPIN_WIN 1 /* buf1 out: old PIN, buf2 out: new PIN (32 bytes each) */
#define ZV_VERIFYPIN_WIN 2 /* buf1 out: PIN (32 bytes, zeroed by the caller) */
#define ZV_ENSURE_WIN 3    /* press the key's button: HasTime != 0, seconds, text = picture file */
#define ZV_FINGURE_WIN 4   /* fingerprint: retryCount shown */
#define ZV_VERIFYMSG_WIN 5 /* buf1 in: message to compare with the key's display */
#define ZV_ENSURE_VERIFY 6 /* second press-the-key window, as type 3 */
#define ZV_SHOWUI_INFO 7   /* key-pair notice: buf1 in/out ShowUIInfoBlock */

/* Results. */
#define ZV_DLG_OK 1
#define ZV_DLG_ERR_NO_CLOSE 0x800 /* ZV_WindowClose: the type has no close path */
#define ZV_DLG_ERR_PARAM 0x801    /* unknown window type, or type 3/6 without time limit */
#define ZV_DLG_ERR_NOT_OK 0x802   /* cancelled, timed out, closed, or not shown (no display) */

/* Codes of ZV_WindowClose for type 3 ... */
#define DEMLON_ENSURE_CHECK_SUCCESS 0
#define DEMLON_ENSURE_CHECK_CANCEL 1
#define DEMLON_ENSURE_CHECK_PINLOCK 2
/* ... for type 6 ... */
#define ZV_ENSURE2_CHECK_SUCCESS 3
#define ZV_ENSURE2_CHECK_CANCEL 4
#define ZV_ENSURE2_CHECK_PINLOCK 5
/* ... and for type 4. */
#define ZV_FINGER_SUCCESS 0
#define ZV_FINGER_FAILED 1
#define ZV_FINGER_TIMEOUT 2
#define ZV_FINGER_CANCEL 3

/* Notice block of type 7: caller's memory, valid until ZV_WindowClose(7). */
typedef struct ShowUIInfoBlock {
  uint8_t reserved0[256];
  int32_t keyKind;      /* 2 SM2; 3 or 4 RSA; other: no algorithm named */
  uint32_t reserved1;
  uint32_t module;      /* written: the library's load address (low 32 bits) */
  uint32_t window;      /* written: the notice's window id */
  char text[384];       /* written: the notice text, GBK */
} ShowUIInfoBlock;

/* Shows a window of WinType and returns when it ends (type 7: once shown).
 * unused is not read. */
int ZV_PopWindow(int WinType, char* buf1, char* buf2, int unused, int HasTime, int seconds, int retryCount,
                 const char* text);
/* Ends or updates the window of type 3, 4, 6 or 7 from any thread. A close that
 * comes before its window is up is kept and applied when it appears. */
int ZV_WindowClose(int WinType, int code);

/* File-open chooser. *length: room of path in bytes (260 when not positive).
 * 1 chosen (path and *length written), 2 cancelled, 0 otherwise (also a path
 * that does not fit). */
int ZV_GetFilePath(char* path, int* length);

/* Progress window: Init blocks until Final closes it (1; 1 at once when one is
 * already up or a Final came first; 0x802 without a display). Update: 1, or -1
 * when no progress window exists. Final: 1. */
int ZV_Progress_Init(int kind);
int ZV_Progress_Update(int percent);
int ZV_Progress_Final(void);

typedef int (*PFN_ZV_PopWindow)(int, char*, char*, int, int, int, int, const char*);
typedef int (*PFN_ZV_WindowClose)(int, int);
typedef int (*PFN_ZV_GetFilePath)(char*, int*);
typedef int (*PFN_ZV_Progress_Init)(int);
typedef int (*PFN_ZV_Progress_Update)(int);
typedef int (*PFN_ZV_Progress_Final)(void);

#ifdef __cplusplus
}
#endif

#endif /* DIALEX_H */
