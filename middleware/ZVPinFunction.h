// PINs of the key, device authentication, format and the unblock connection.
// PINs and keys never reach the log; working copies are wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zvskf/SkfHandles.h"

// Verifies the user PIN on an open application: the raw SKF result, tries
// left in *retry on failure. Neither maps the code nor touches the cache.
uint32_t ZVSecMiddlewarePubFunc_CheckUserPin(CDemlonSkf* skf, HAPPLICATION app, const char* pin, uint32_t* retry);

// Verifies the user PIN on the first device's first application, on the
// current binding (0x2F000007 when none). Wrong PIN: 0x2F000030 and *retry.
uint32_t ZVSecMiddlewarePubFunc_VerifyPin(const char* pin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_VerifyPinByName(const char* device, const char* pin, uint32_t* retry);
// Changes the user PIN; a refusal gives 0x2F000035 and *retry.
uint32_t ZVSecMiddlewarePubFunc_ChangePin(const char* oldPin, const char* newPin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_ChangePinByName(const char* device, const char* oldPin, const char* newPin,
                                                uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_ClearCachePin();
// The first present device's first application.
uint32_t ZVSecMiddlewarePubFunc_ClearSecureState();
// Every application of every present key, on every SKF library bound so far:
// 0 (also when there is none), or the code of the first that could not be
// reached or cleared, after all the others were cleared.
uint32_t ZVSecMiddlewarePubFunc_ClearAllSecureState();
// Verifies the user PIN of an operation that keeps the PIN cache: a wrong
// PIN clears the cache and gives 0x2F000030 (raw code as last error, tries
// left in *retry), a right one is cached.
uint32_t VerifyAndCachePin(SkfSession& s, const char* pin, uint32_t* retry);
// 0x2F000030 with no tries left becomes 0x2F000034 (the PIN is locked).
uint32_t LockedWhenNoTries(uint32_t rv, uint32_t retry);

// Asks the user for the PIN (window type 2); out holds 32 bytes.
// 0x2F000082 without a dialog library, 0x2F000033 when cancelled.
uint32_t ZVSecMiddlewarePubFunc_DlgGetPin(char* out);
uint32_t ZVSecMiddlewarePubFunc_RemoteUnblockPin(const char* unblockCode, uint32_t* retry);
// Device authentication with a caller's key text (at most 16 characters):
// the SKF library's own result of SKF_DevAuth.
uint32_t ZVSecMiddlewarePubFunc_DevAuth(const char* key);
// Device authentication on a connected device: 0 or a 0x2F0000xx code.
uint32_t ZVSecMiddleware_DevAuth(SkfSession& s, const char* key);
uint32_t ZVSecMiddlewarePubFunc_FormatDevice(const char* device, const char* appName, const char* adminPin,
                                             const char* userPin);

// The unblock connection: kept by random-number generation for the unblock
// that follows (which needs the challenge held by that connection). Keeping
// a new one disconnects the previous one.
void KeepUnblockConnection(SkfDevHandle&& dev, const std::string& device);
