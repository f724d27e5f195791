/* The key's clock as Windows' SYSTEMTIME: eight 16-bit fields, 16 bytes.
 * Shared by the device API and its card commands. */
#ifndef CORVANT_KXTIME_H
#define CORVANT_KXTIME_H

#include <stdint.h>

typedef struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} SYSTEMTIME;

#endif
