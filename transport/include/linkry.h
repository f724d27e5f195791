/* Linkry: transport library of the key's device stack (C interface). */
#ifndef LINKRY_H
#define LINKRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration values, kept enciphered in the INI data files. dataFile may be
 * null (the transport's own data file for the key) or a path of at most 260
 * characters. Results: 0, or a Windows error number (87 bad argument, 13 a
 * stored value that does not decipher, 2 a missing data file on write). */
uint32_t KXGetConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile);
/* Writes at most 191 bytes to value (no terminating zero added to a stored
 * value; the default is copied with its zero). */
uint32_t KXGetConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                                const char* dataFile);
uint32_t KXSetConfigValueInt(const char* key, int value, const char* dataFile);
/* length 1 to 191 bytes; a longer value is refused with 87 and the stored one kept. */
uint32_t KXSetConfigValueString(const char* key, const char* value, int length, const char* dataFile);

#ifdef __cplusplus
}
#endif

#endif
