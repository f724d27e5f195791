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

/* Device interface. A reader name is a kind's prefix and a slot digit
 * ("Vorsan Demlon 0", "Vorsan Demlon HID 1", "Vorsan Demlon UDISK 0",
 * "VorSan CCIDKey 0"); a handle comes from DMConnectDev. Results: 0, 87 for a
 * bad argument, or the transport's codes (0x1000xxxx, 0x2000xxxx,
 * 0x1F000000 + status word). */
typedef void (*DMDevChgCallback)(void* param);

/* Writes the fixed list of eight names (152 bytes; the buffer must hold them). */
uint32_t DMListReaders(char* pszReaderName, int* pdwReaderNameLen, int* count);
/* 32 (present) or 16 (empty). */
uint32_t DMGetDevState(const char* szReaderName, int* state);
uint32_t DMConnectDev(const char* szReaderName, void** phDev);
uint32_t DMDisconnectDev(void* hDev);
/* Answer data without the status word; *pdwRetBufLen in: capacity, out: length. */
uint32_t DMTransmit(void* hDev, const unsigned char* pbCommand, int dwCommandLen, unsigned char* pbRetBuf,
                    int* pdwRetBufLen, int* pdwCosState);
uint32_t DMBeginTransaction(void* hDev);
uint32_t DMEndTransaction(void* hDev);
/* The ATR buffers must hold 48 bytes. */
uint32_t DMReset(void* hDev, unsigned char* pbATR, int* pdwATRLen);
uint32_t DMGetATR(void* hDev, unsigned char* pbATR, int* pdwATRLen);
uint32_t DMGetSerialNum(void* hDev, unsigned char* pbSerial);
uint32_t DMRefreshReaders(void);
/* Blocks until a slot changes (event 1 insert, 2 remove; the name buffer must
 * hold 32 bytes) or DMCancelWaitForDevEvent ends the waits of this process
 * (0 and nothing written). */
uint32_t DMWaitForDevEvent(char* szDevName, int* pdwNameLen, int* pdwEvent);
uint32_t DMCancelWaitForDevEvent(void);
/* For one of the eight listed names; *handle = kind * 100 + registration number. */
uint32_t DMSetDevChgFunc(const char* szReaderName, DMDevChgCallback onInsert, DMDevChgCallback onRemove,
                         void* param, uint64_t* handle);
uint32_t DMSetDevChgFuncParam(void);
/* HID keys only. */
uint32_t DMGetMaxTransmitLen(void* hDev, int* maxCommand, int* maxAnswer);
uint32_t DMTransDeviceName2KeyName(const char* devicePath, char* name, int* nameLen);
uint32_t ZV_GetCapabilities(void);
uint32_t ZV_DaemonToKillUnsafeRemoveDlg(void);

#ifdef __cplusplus
}
#endif

#endif
