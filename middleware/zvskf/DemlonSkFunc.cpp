// Written by gen_skf_wrappers.py from its table; edit the table, not this file.
#include <cinttypes>
#include <cstdint>

#include "DemlonSkf.h"
#include "MidLog.h"

// Keys, PINs, data to be encrypted, file contents and decrypted data are named
// in the log with their length, never shown.
#define SKFLOG(level, rc, ...) LogWrite(__FILE__, __LINE__, (level), (rc), __VA_ARGS__)

namespace {
// D is the level value 1, passed as the level to LogWrite and LogHexDump on every trace line in
// the wrappers below: the method name, each input, the result and each output.
constexpr int D = 1;
// E is the level value 4. It is used only for the lines reporting an empty library entry and, in
// SKF_EnumDev alone, a nonzero result.
constexpr int E = 4;
}  // namespace

// Every wrapper below follows the same order. It logs the method name and inputs at level D. If
// the entry tested is empty it returns 87 with a level-E line. Otherwise it calls the entry, logs
// dwRet, and logs outputs only when dwRet is 0. Here *pulSize is logged before and after the call,
// so the log holds both the size the caller offered and the size the library left.
ULONG CDemlonSkf::SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EnumDev");
  SKFLOG(D, 0, "bPresent = %d[in]", static_cast<int>(bPresent));
  // pulSize is read only when it is non-null. A null pointer still goes to the library unchanged,
  // and the library decides what it means.
  if (pulSize) SKFLOG(D, 0, "*pulSize = %u[in]", *pulSize);
  // The inputs are already in the log when this check runs, so a call that stops here with 87
  // still shows what it was asked to do.
  if (!fn_.SKF_EnumDev) {
    SKFLOG(E, 87, "SKF_EnumDev is not in the library");
    return 87;
  }
  // szNameList and pulSize are handed over as given. The wrapper neither allocates the buffer nor
  // compares it with *pulSize.
  ULONG dwRet = fn_.SKF_EnumDev(bPresent, szNameList, pulSize);
  // dwRet is printed twice, as 8 hex digits and as a signed int, so a result with its top bit set
  // reads as negative in the second field. dwRet is also passed as the rc argument, where the
  // input lines pass 0.
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  // Of the wrappers here, only this one adds a level-E line on failure besides the level-D result
  // line.
  if (dwRet != 0) SKFLOG(E, dwRet, "SKF_EnumDev Error dwRet = 0x%08x", dwRet);
  if (dwRet == 0) {
    // The list is printed with %s, so only text up to the first zero byte appears. If the library
    // separates names with zero bytes, only the first name shows.
    if (szNameList) SKFLOG(D, 0, "szNameList = %s[out]", szNameList);
    // Outputs are read only on success, because after a failure the library may have left these
    // buffers unwritten.
    if (pulSize) SKFLOG(D, 0, "*pulSize= %d[out]", *pulSize);
  }
  return dwRet;
}

// Opens a device by name and returns its handle through phDev. A null szName is logged as such
// rather than passed to %s, but it is still forwarded to the library.
ULONG CDemlonSkf::SKF_ConnectDev(const char* szName, DEVHANDLE* phDev) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ConnectDev");
  if (szName) SKFLOG(D, 0, "szName = %s[in]", szName);
  else SKFLOG(D, 0, "szName == NULL[in]");
  if (!fn_.SKF_ConnectDev) {
    SKFLOG(E, 87, "SKF_ConnectDev is not in the library");
    return 87;
  }
  // The const_cast only matches the library's LPSTR parameter. The const signature promises
  // callers that szName is not changed, so the entry is expected not to write through it.
  ULONG dwRet = fn_.SKF_ConnectDev(const_cast<LPSTR>(szName), phDev);
  // This result line repeats the method name and ends in a newline, unlike the shorter result
  // lines of the other wrappers.
  SKFLOG(D, dwRet, "SKF_ConnectDev dwRet = 0x%08x dwRet = %d [out]\n", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The handle is cast to uintptr_t and printed with PRIxPTR at a minimum of 8 hex digits. For
    // example, 0x1a2b prints as 0x00001a2b, and a wider 64-bit value prints in full.
    if (phDev) SKFLOG(D, 0, "phDev = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phDev));
  }
  return dwRet;
}

// Releases hDev. There is no output, so only the handle and the result code appear in the log.
ULONG CDemlonSkf::SKF_DisConnectDev(DEVHANDLE hDev) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DisConnectDev");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  if (!fn_.SKF_DisConnectDev) {
    SKFLOG(E, 87, "SKF_DisConnectDev is not in the library");
    return 87;
  }
  // hDev is passed even if it was released before, because nothing in these wrappers records which
  // handles are open.
  ULONG dwRet = fn_.SKF_DisConnectDev(hDev);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Fills the caller's DEVINFO and, on success, logs three of its text fields.
ULONG CDemlonSkf::SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GetDevInfo");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  if (!fn_.SKF_GetDevInfo) {
    SKFLOG(E, 87, "SKF_GetDevInfo is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_GetDevInfo(hDev, pDevInfo);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The precision in each %s bounds the read: at most 32 characters from Label and SerialNumber
    // and at most 64 from Manufacturer. Printing therefore stops at that count even when a field
    // has no terminating zero inside it.
    if (pDevInfo) SKFLOG(D, 0, "pDevInfo->Label = %.32s, SerialNumber = %.32s, Manufacturer = %.64s[out]", pDevInfo->Label, pDevInfo->SerialNumber, pDevInfo->Manufacturer);
  }
  return dwRet;
}

// Passes device authentication data through to the library. The bytes are masked, and ulLen is
// shown twice: once in the masked line and once on its own.
ULONG CDemlonSkf::SKF_DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DevAuth");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "pbAuthData = ******[in], length %d", static_cast<int>(ulLen));
  SKFLOG(D, 0, "ulLen = %d[in]", static_cast<int>(ulLen));
  if (!fn_.SKF_DevAuth) {
    SKFLOG(E, 87, "SKF_DevAuth is not in the library");
    return 87;
  }
  // The result code is the only output. A failure is logged at level D only, with no retry count
  // or other detail to show.
  ULONG dwRet = fn_.SKF_DevAuth(hDev, const_cast<BYTE*>(pbAuthData), ulLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Asks the library to fill pbRandom with ulRandomLen bytes. Unlike keys and PINs, the random bytes
// are dumped in hex on success.
ULONG CDemlonSkf::SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GenRandom");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "ulRandomLen = %d[in]", static_cast<int>(ulRandomLen));
  if (!fn_.SKF_GenRandom) {
    SKFLOG(E, 87, "SKF_GenRandom is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_GenRandom(hDev, pbRandom, ulRandomLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump length is the requested ulRandomLen, not a count reported back, so pbRandom must
    // hold at least that many bytes for the dump to stay inside it.
    if (pbRandom) LogHexDump(__FILE__, __LINE__, D, pbRandom, static_cast<int>(ulRandomLen), "pbRandom[out]");
  }
  return dwRet;
}

// Loads a symmetric key into the device and returns a key handle through phKey. The encryption and
// decryption wrappers below take a handle of the same HANDLE type as their hKey.
ULONG CDemlonSkf::SKF_SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_SetSymmKey");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  // The length shown is the fixed value 16, not taken from any argument, because no key length is
  // passed to this method.
  SKFLOG(D, 0, "pbKey = ******[in], length %d", static_cast<int>(16));
  // ulAlgID is printed in hex as given. The wrapper does not check it against any list of
  // algorithms.
  SKFLOG(D, 0, "ulAlgID = 0x%08x[in]", static_cast<unsigned>(ulAlgID));
  if (!fn_.SKF_SetSymmKey) {
    SKFLOG(E, 87, "SKF_SetSymmKey is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_SetSymmKey(hDev, const_cast<BYTE*>(pbKey), ulAlgID, phKey);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // Only the handle value is logged; the key bytes behind it never appear.
    if (phKey) SKFLOG(D, 0, "phKey = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phKey));
  }
  return dwRet;
}

// Sets up encryption on hKey with a BLOCKCIPHERPARAM passed by value. In the SKF call order this
// comes before SKF_Encrypt or the SKF_EncryptUpdate and SKF_EncryptFinal pair. The wrapper keeps
// no state that would enforce that order.
ULONG CDemlonSkf::SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EncryptInit");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  // Only IVLen, PaddingType and FeedBitLen are printed, so the IV bytes themselves stay out of the
  // log.
  SKFLOG(D, 0, "EncryptParam.IVLen = %u, PaddingType = %u, FeedBitLen = %u[in]", EncryptParam.IVLen, EncryptParam.PaddingType, EncryptParam.FeedBitLen);
  if (!fn_.SKF_EncryptInit) {
    SKFLOG(E, 87, "SKF_EncryptInit is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_EncryptInit(hKey, EncryptParam);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Encrypts in a single call. The plaintext is shown by length only, and the ciphertext is dumped
// on success.
ULONG CDemlonSkf::SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_Encrypt");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  SKFLOG(D, 0, "pbData[in] length:[%d]", static_cast<int>(ulDataLen));
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  // *pulEncryptedLen is logged on the way in as the output capacity the caller offers, and again
  // on the way out as the count the library reports.
  if (pulEncryptedLen) SKFLOG(D, 0, "*pulEncryptedLen = %u[in]", *pulEncryptedLen);
  if (!fn_.SKF_Encrypt) {
    SKFLOG(E, 87, "SKF_Encrypt is not in the library");
    return 87;
  }
  // pbData loses its const only to fit the library's parameter. The caller's plaintext is not
  // copied or changed here.
  ULONG dwRet = fn_.SKF_Encrypt(hKey, const_cast<BYTE*>(pbData), ulDataLen, pbEncryptedData, pulEncryptedLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump length is *pulEncryptedLen as read after the call, or 0 when pulEncryptedLen is
    // null. For example, if the caller offers 64 and the library sets the count to 32, exactly 32
    // bytes are dumped.
    if (pbEncryptedData) LogHexDump(__FILE__, __LINE__, D, pbEncryptedData, static_cast<int>((pulEncryptedLen ? *pulEncryptedLen : 0)), "pbEncryptedData[out]");
    if (pulEncryptedLen) SKFLOG(D, 0, "*pulEncryptedLen = %u[out]", *pulEncryptedLen);
  }
  return dwRet;
}

// Changes a PIN. Both the old and the new PIN are masked, and their lengths are not logged either.
ULONG CDemlonSkf::SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, const char* szOldPin, const char* szNewPin, ULONG* pulRetryCount) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ChangePIN");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "ulPINType = %d[in]", static_cast<int>(ulPINType));
  SKFLOG(D, 0, "szOldPin = ******[in]");
  SKFLOG(D, 0, "szNewPin = ******[in]");
  if (!fn_.SKF_ChangePIN) {
    SKFLOG(E, 87, "SKF_ChangePIN is not in the library");
    return 87;
  }
  // Both PINs reach the library through const_cast. The wrapper keeps no copy of either one.
  ULONG dwRet = fn_.SKF_ChangePIN(hApplication, ulPINType, const_cast<LPSTR>(szOldPin), const_cast<LPSTR>(szNewPin), pulRetryCount);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  // The retry count is logged only when dwRet is nonzero, the reverse of the success-only rule the
  // other outputs follow. On success it is not shown at all.
  if (dwRet != 0) {
    // This line passes dwRet as rc, so the count is tied to the failed result rather than logged
    // with rc 0.
    if (pulRetryCount) SKFLOG(D, dwRet, "*pulRetryCount = %u", *pulRetryCount);
  }
  return dwRet;
}

// Checks a PIN of type ulPINType on hApplication. The PIN is masked, and no length is logged.
ULONG CDemlonSkf::SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, const char* szPIN, ULONG* pulRetryCount) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_VerifyPIN");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "ulPINType = %d[in]", static_cast<int>(ulPINType));
  SKFLOG(D, 0, "szPIN = ******[in]");
  if (!fn_.SKF_VerifyPIN) {
    SKFLOG(E, 87, "SKF_VerifyPIN is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_VerifyPIN(hApplication, ulPINType, const_cast<LPSTR>(szPIN), pulRetryCount);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  // As in SKF_ChangePIN, *pulRetryCount is read only after a failed check, and only if the pointer
  // is non-null.
  if (dwRet != 0) {
    if (pulRetryCount) SKFLOG(D, dwRet, "*pulRetryCount = %u", *pulRetryCount);
  }
  return dwRet;
}

// Reads the retry limit, the remaining retries and the default-PIN flag. All three are plain
// numbers and are shown on success.
ULONG CDemlonSkf::SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GetPINInfo");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "ulPINType = %d[in]", static_cast<int>(ulPINType));
  if (!fn_.SKF_GetPINInfo) {
    SKFLOG(E, 87, "SKF_GetPINInfo is not in the library");
    return 87;
  }
  // Any of the three output pointers may be null. Each is dereferenced below only after its own
  // check.
  ULONG dwRet = fn_.SKF_GetPINInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (pulMaxRetryCount) SKFLOG(D, 0, "*pulMaxRetryCount = %u[out]", *pulMaxRetryCount);
    if (pulRemainRetryCount) SKFLOG(D, 0, "*pulRemainRetryCount = %u[out]", *pulRemainRetryCount);
    if (pbDefaultPin) SKFLOG(D, 0, "*pbDefaultPin = %u[out]", *pbDefaultPin);
  }
  return dwRet;
}

// Unblocks a PIN with an unblock code. The code is masked like a PIN, and the retry count follows
// the failure-only rule of SKF_ChangePIN.
ULONG CDemlonSkf::SKF_RemoteUnblockPIN(DEVHANDLE hDev, const char* szUnblockCode, ULONG* pulRetryCount) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_RemoteUnblockPIN");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "szUnblockCode = ******[in]");
  if (!fn_.SKF_RemoteUnblockPIN) {
    SKFLOG(E, 87, "SKF_RemoteUnblockPIN is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_RemoteUnblockPIN(hDev, const_cast<LPSTR>(szUnblockCode), pulRetryCount);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet != 0) {
    if (pulRetryCount) SKFLOG(D, dwRet, "*pulRetryCount = %u", *pulRetryCount);
  }
  return dwRet;
}

// Clears the security state of hApplication. Only the handle and the result are logged.
ULONG CDemlonSkf::SKF_ClearSecureState(HAPPLICATION hApplication) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ClearSecureState");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  if (!fn_.SKF_ClearSecureState) {
    SKFLOG(E, 87, "SKF_ClearSecureState is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ClearSecureState(hApplication);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Creates an application with an admin PIN and a user PIN. The name, both retry counts and the
// rights are shown, while both PINs are masked.
ULONG CDemlonSkf::SKF_CreateApplication(DEVHANDLE hDev, const char* szAppName, const char* szAdminPin, DWORD dwAdminPinRetryCount, const char* szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CreateApplication");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  // A null name prints as "(null)" so that %s never receives a null pointer. The null pointer
  // itself still goes to the library.
  SKFLOG(D, 0, "szAppName = %s[in]", szAppName ? szAppName : "(null)");
  SKFLOG(D, 0, "szAdminPin = ******[in]");
  SKFLOG(D, 0, "dwAdminPinRetryCount = %d[in]", static_cast<int>(dwAdminPinRetryCount));
  SKFLOG(D, 0, "szUserPin = ******[in]");
  SKFLOG(D, 0, "dwUserPinRetryCount = %d[in]", static_cast<int>(dwUserPinRetryCount));
  // dwCreateFileRights is printed in hex, padded to 8 digits, and is not checked here.
  SKFLOG(D, 0, "dwCreateFileRights = 0x%08x[in]", static_cast<unsigned>(dwCreateFileRights));
  if (!fn_.SKF_CreateApplication) {
    SKFLOG(E, 87, "SKF_CreateApplication is not in the library");
    return 87;
  }
  // All eight arguments are forwarded in the order received; the three strings pass through
  // const_cast only to match the library's types.
  ULONG dwRet = fn_.SKF_CreateApplication(hDev, const_cast<LPSTR>(szAppName), const_cast<LPSTR>(szAdminPin), dwAdminPinRetryCount, const_cast<LPSTR>(szUserPin), dwUserPinRetryCount, dwCreateFileRights, phApplication);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phApplication) SKFLOG(D, 0, "phApplication = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phApplication));
  }
  return dwRet;
}

// Lists application names into szAppName. *pulSize is logged in and out as in SKF_EnumDev, but a
// failure gets only the level-D result line.
ULONG CDemlonSkf::SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EnumApplication");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  if (pulSize) SKFLOG(D, 0, "*pulSize = %u[in]", *pulSize);
  if (!fn_.SKF_EnumApplication) {
    SKFLOG(E, 87, "SKF_EnumApplication is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_EnumApplication(hDev, szAppName, pulSize);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // Printing with %s needs the library to have written a zero-terminated string. Only text up to
    // the first zero byte appears.
    if (szAppName) SKFLOG(D, 0, "szAppName = %s[out]", szAppName);
    if (pulSize) SKFLOG(D, 0, "*pulSize = %u[out]", *pulSize);
  }
  return dwRet;
}

// Deletes the named application. Only the result code comes back.
ULONG CDemlonSkf::SKF_DeleteApplication(DEVHANDLE hDev, const char* szAppName) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DeleteApplication");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "szAppName = %s[in]", szAppName ? szAppName : "(null)");
  if (!fn_.SKF_DeleteApplication) {
    SKFLOG(E, 87, "SKF_DeleteApplication is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DeleteApplication(hDev, const_cast<LPSTR>(szAppName));
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Opens the named application and returns its handle. SKF_CloseApplication releases that handle,
// and the PIN, container and file wrappers take it as hApplication.
ULONG CDemlonSkf::SKF_OpenApplication(DEVHANDLE hDev, const char* szAppName, HAPPLICATION* phApplication) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_OpenApplication");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "szAppName = %s[in]", szAppName ? szAppName : "(null)");
  if (!fn_.SKF_OpenApplication) {
    SKFLOG(E, 87, "SKF_OpenApplication is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_OpenApplication(hDev, const_cast<LPSTR>(szAppName), phApplication);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phApplication) SKFLOG(D, 0, "phApplication = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phApplication));
  }
  return dwRet;
}

// Closes hApplication. The wrapper keeps no record of the handle, so nothing here stops a later
// call from passing it again.
ULONG CDemlonSkf::SKF_CloseApplication(HAPPLICATION hApplication) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CloseApplication");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  if (!fn_.SKF_CloseApplication) {
    SKFLOG(E, 87, "SKF_CloseApplication is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_CloseApplication(hApplication);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Creates a named container under hApplication and returns its handle through phContainer. The
// key, certificate and decryption wrappers take that handle as HCONTAINER.
ULONG CDemlonSkf::SKF_CreateContainer(HAPPLICATION hApplication, const char* szContainerName, HCONTAINER* phContainer) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CreateContainer");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szContainerName = %s[in]", szContainerName ? szContainerName : "(null)");
  if (!fn_.SKF_CreateContainer) {
    SKFLOG(E, 87, "SKF_CreateContainer is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_CreateContainer(hApplication, const_cast<LPSTR>(szContainerName), phContainer);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phContainer) SKFLOG(D, 0, "phContainer = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phContainer));
  }
  return dwRet;
}

// Deletes a container by name. As with the other name inputs, a null name is logged as "(null)"
// and still forwarded.
ULONG CDemlonSkf::SKF_DeleteContainer(HAPPLICATION hApplication, const char* szContainerName) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DeleteContainer");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szContainerName = %s[in]", szContainerName ? szContainerName : "(null)");
  if (!fn_.SKF_DeleteContainer) {
    SKFLOG(E, 87, "SKF_DeleteContainer is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DeleteContainer(hApplication, const_cast<LPSTR>(szContainerName));
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Opens an existing container and returns its handle. The handle is logged only on success and
// only when phContainer is non-null.
ULONG CDemlonSkf::SKF_OpenContainer(HAPPLICATION hApplication, const char* szContainerName, HCONTAINER* phContainer) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_OpenContainer");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szContainerName = %s[in]", szContainerName ? szContainerName : "(null)");
  if (!fn_.SKF_OpenContainer) {
    SKFLOG(E, 87, "SKF_OpenContainer is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_OpenContainer(hApplication, const_cast<LPSTR>(szContainerName), phContainer);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phContainer) SKFLOG(D, 0, "phContainer = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phContainer));
  }
  return dwRet;
}

// Closes hContainer; the result code is the only output.
ULONG CDemlonSkf::SKF_CloseContainer(HCONTAINER hContainer) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CloseContainer");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  if (!fn_.SKF_CloseContainer) {
    SKFLOG(E, 87, "SKF_CloseContainer is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_CloseContainer(hContainer);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Lists container names, with the same in-and-out size logging as SKF_EnumApplication.
ULONG CDemlonSkf::SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EnumContainer");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  if (pulSize) SKFLOG(D, 0, "*pulSize = %u[in]", *pulSize);
  if (!fn_.SKF_EnumContainer) {
    SKFLOG(E, 87, "SKF_EnumContainer is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_EnumContainer(hApplication, szContainerName, pulSize);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (szContainerName) SKFLOG(D, 0, "szContainerName = %s[out]", szContainerName);
    if (pulSize) SKFLOG(D, 0, "*pulSize = %u[out]", *pulSize);
  }
  return dwRet;
}

// Reads the container's type into *pulContainerType. The value is printed as a bare number and not
// interpreted here.
ULONG CDemlonSkf::SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GetContainerType");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  if (!fn_.SKF_GetContainerType) {
    SKFLOG(E, 87, "SKF_GetContainerType is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_GetContainerType(hContainer, pulContainerType);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (pulContainerType) SKFLOG(D, 0, "*pulContainerType = %u[out]", *pulContainerType);
  }
  return dwRet;
}

// Creates a file with a size and read and write rights. The size is printed as a signed int, and
// both rights are printed in hex.
ULONG CDemlonSkf::SKF_CreateFile(HAPPLICATION hApplication, const char* szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CreateFile");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szFileName = %s[in]", szFileName ? szFileName : "(null)");
  // The cast to int affects only the log line; the library still receives the unsigned ulFileSize.
  SKFLOG(D, 0, "ulFileSize = %d[in]", static_cast<int>(ulFileSize));
  SKFLOG(D, 0, "ulReadRights = 0x%08x[in]", static_cast<unsigned>(ulReadRights));
  SKFLOG(D, 0, "ulWriteRights = 0x%08x[in]", static_cast<unsigned>(ulWriteRights));
  if (!fn_.SKF_CreateFile) {
    SKFLOG(E, 87, "SKF_CreateFile is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_CreateFile(hApplication, const_cast<LPSTR>(szFileName), ulFileSize, ulReadRights, ulWriteRights);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Deletes a file by name, logging a null name as "(null)".
ULONG CDemlonSkf::SKF_DeleteFile(HAPPLICATION hApplication, const char* szFileName) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DeleteFile");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szFileName = %s[in]", szFileName ? szFileName : "(null)");
  if (!fn_.SKF_DeleteFile) {
    SKFLOG(E, 87, "SKF_DeleteFile is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DeleteFile(hApplication, const_cast<LPSTR>(szFileName));
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Lists file names, with the same size logging as the other listing wrappers.
ULONG CDemlonSkf::SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EnumFiles");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  if (pulSize) SKFLOG(D, 0, "*pulSize = %u[in]", *pulSize);
  if (!fn_.SKF_EnumFiles) {
    SKFLOG(E, 87, "SKF_EnumFiles is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_EnumFiles(hApplication, szFileList, pulSize);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (szFileList) SKFLOG(D, 0, "szFileList = %s[out]", szFileList);
    if (pulSize) SKFLOG(D, 0, "*pulSize = %u[out]", *pulSize);
  }
  return dwRet;
}

// Fills FILEATTRIBUTE for szFileName. On success the stored name is printed with %.32s, so at most
// 32 characters are read from it.
ULONG CDemlonSkf::SKF_GetFileInfo(HAPPLICATION hApplication, const char* szFileName, FILEATTRIBUTE* pFileInfo) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GetFileInfo");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szFileName = %s[in]", szFileName ? szFileName : "(null)");
  if (!fn_.SKF_GetFileInfo) {
    SKFLOG(E, 87, "SKF_GetFileInfo is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_GetFileInfo(hApplication, const_cast<LPSTR>(szFileName), pFileInfo);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (pFileInfo) SKFLOG(D, 0, "pFileInfo->FileName = %.32s, FileSize = %u, ReadRights = 0x%08x, WriteRights = 0x%08x[out]", pFileInfo->FileName, pFileInfo->FileSize, pFileInfo->ReadRights, pFileInfo->WriteRights);
  }
  return dwRet;
}

// Reads ulSize bytes starting at ulOffset of a file into pbOutData. The contents are masked, and
// only the length is logged.
ULONG CDemlonSkf::SKF_ReadFile(HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ReadFile");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szFileName = %s[in]", szFileName ? szFileName : "(null)");
  SKFLOG(D, 0, "ulOffset = %d[in]", static_cast<int>(ulOffset));
  SKFLOG(D, 0, "ulSize = %d[in]", static_cast<int>(ulSize));
  // *pulOutLen is logged both ways: the capacity the caller offers, and after the call the count
  // the library reports.
  if (pulOutLen) SKFLOG(D, 0, "*pulOutLen = %u[in]", *pulOutLen);
  if (!fn_.SKF_ReadFile) {
    SKFLOG(E, 87, "SKF_ReadFile is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ReadFile(hApplication, const_cast<LPSTR>(szFileName), ulOffset, ulSize, pbOutData, pulOutLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // This line never dereferences pbOutData, so it runs even when pbOutData is null. The length
    // falls back to 0 when pulOutLen is null.
    SKFLOG(D, 0, "pbOutData = ******[out], length %d", static_cast<int>((pulOutLen ? *pulOutLen : 0)));
    if (pulOutLen) SKFLOG(D, 0, "*pulOutLen = %u[out]", *pulOutLen);
  }
  return dwRet;
}

// Writes ulSize bytes from pbData at offset ulOffset. The data is shown by length only, twice.
ULONG CDemlonSkf::SKF_WriteFile(HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_WriteFile");
  SKFLOG(D, 0, "hApplication = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hApplication));
  SKFLOG(D, 0, "szFileName = %s[in]", szFileName ? szFileName : "(null)");
  SKFLOG(D, 0, "ulOffset = %d[in]", static_cast<int>(ulOffset));
  SKFLOG(D, 0, "pbData[in] length:[%d]", static_cast<int>(ulSize));
  SKFLOG(D, 0, "ulSize = %d[in]", static_cast<int>(ulSize));
  if (!fn_.SKF_WriteFile) {
    SKFLOG(E, 87, "SKF_WriteFile is not in the library");
    return 87;
  }
  // Both const casts only fit the library's parameter types; the wrapper does not change the name
  // or the data.
  ULONG dwRet = fn_.SKF_WriteFile(hApplication, const_cast<LPSTR>(szFileName), ulOffset, const_cast<BYTE*>(pbData), ulSize);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Generates an RSA key pair of ulBitsLen bits in hContainer and, on success, dumps the returned
// public-key blob.
ULONG CDemlonSkf::SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GenRSAKeyPair");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "ulBitsLen = %d[in]", static_cast<int>(ulBitsLen));
  if (!fn_.SKF_GenRSAKeyPair) {
    SKFLOG(E, 87, "SKF_GenRSAKeyPair is not in the library");
    return 87;
  }
  // pBlob is filled by the library. The wrapper neither sizes nor clears it first.
  ULONG dwRet = fn_.SKF_GenRSAKeyPair(hContainer, ulBitsLen, pBlob);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump always covers sizeof(*pBlob), the whole structure, regardless of ulBitsLen. The
    // same byte count therefore appears for every key size.
    if (pBlob) LogHexDump(__FILE__, __LINE__, D, pBlob, static_cast<int>(sizeof(*pBlob)), "pBlob[out]");
  }
  return dwRet;
}

// Generates an ECC key pair for algorithm ulAlgId and, on success, dumps the whole fixed-size
// public-key blob.
ULONG CDemlonSkf::SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_GenECCKeyPair");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "ulAlgId = 0x%08x[in]", static_cast<unsigned>(ulAlgId));
  if (!fn_.SKF_GenECCKeyPair) {
    SKFLOG(E, 87, "SKF_GenECCKeyPair is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_GenECCKeyPair(hContainer, ulAlgId, pBlob);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (pBlob) LogHexDump(__FILE__, __LINE__, D, pBlob, static_cast<int>(sizeof(*pBlob)), "pBlob[out]");
  }
  return dwRet;
}

// Imports an RSA key pair wrapped under a symmetric algorithm ulSymAlgId. Both the wrapped key and
// the encrypted data are masked, each shown with its length.
ULONG CDemlonSkf::SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ImportRSAKeyPair");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "ulSymAlgId = 0x%08x[in]", static_cast<unsigned>(ulSymAlgId));
  SKFLOG(D, 0, "pbWrappedKey = ******[in], length %d", static_cast<int>(ulWrappedKeyLen));
  SKFLOG(D, 0, "ulWrappedKeyLen = %d[in]", static_cast<int>(ulWrappedKeyLen));
  SKFLOG(D, 0, "pbEncryptedData = ******[in], length %d", static_cast<int>(ulEncryptedDataLen));
  SKFLOG(D, 0, "ulEncryptedDataLen = %d[in]", static_cast<int>(ulEncryptedDataLen));
  if (!fn_.SKF_ImportRSAKeyPair) {
    SKFLOG(E, 87, "SKF_ImportRSAKeyPair is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ImportRSAKeyPair(hContainer, ulSymAlgId, const_cast<BYTE*>(pbWrappedKey), ulWrappedKeyLen, const_cast<BYTE*>(pbEncryptedData), ulEncryptedDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Imports an enveloped ECC key pair. The blob is masked entirely, and no length is logged for it.
ULONG CDemlonSkf::SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ImportECCKeyPair");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "pEnvelopedKeyBlob = ******[in]");
  if (!fn_.SKF_ImportECCKeyPair) {
    SKFLOG(E, 87, "SKF_ImportECCKeyPair is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ImportECCKeyPair(hContainer, pEnvelopedKeyBlob);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Imports a certificate into hContainer for the use chosen by bSignFlag. Unlike key material, the
// certificate bytes are dumped in full before the call.
ULONG CDemlonSkf::SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ImportCertificate");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "bSignFlag = %d[in]", static_cast<int>(bSignFlag));
  // The dump runs before the entry check and uses ulCertLen as given, so ulCertLen bytes are read
  // from pbCert even when the call then ends with 87.
  LogHexDump(__FILE__, __LINE__, D, pbCert, static_cast<int>(ulCertLen), "pbCert[in]");
  SKFLOG(D, 0, "ulCertLen = %d[in]", static_cast<int>(ulCertLen));
  if (!fn_.SKF_ImportCertificate) {
    SKFLOG(E, 87, "SKF_ImportCertificate is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ImportCertificate(hContainer, bSignFlag, const_cast<BYTE*>(pbCert), ulCertLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Exports the certificate chosen by bSignFlag into pbCert. *pulCertLen is logged in and out, and
// the certificate is dumped on success.
ULONG CDemlonSkf::SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ExportCertificate");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "bSignFlag = %d[in]", static_cast<int>(bSignFlag));
  if (pulCertLen) SKFLOG(D, 0, "*pulCertLen = %u[in]", *pulCertLen);
  if (!fn_.SKF_ExportCertificate) {
    SKFLOG(E, 87, "SKF_ExportCertificate is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ExportCertificate(hContainer, bSignFlag, pbCert, pulCertLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump follows the length the library reports. For example, a returned count of 800 dumps
    // 800 bytes, and a null pulCertLen dumps nothing.
    if (pbCert) LogHexDump(__FILE__, __LINE__, D, pbCert, static_cast<int>((pulCertLen ? *pulCertLen : 0)), "pbCert[out]");
    if (pulCertLen) SKFLOG(D, 0, "*pulCertLen = %u[out]", *pulCertLen);
  }
  return dwRet;
}

// Exports the public key chosen by bSignFlag. On success the blob is dumped with the length the
// library reports.
ULONG CDemlonSkf::SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ExportPublicKey");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "bSignFlag = %d[in]", static_cast<int>(bSignFlag));
  if (pulBlobLen) SKFLOG(D, 0, "*pulBlobLen = %u[in]", *pulBlobLen);
  if (!fn_.SKF_ExportPublicKey) {
    SKFLOG(E, 87, "SKF_ExportPublicKey is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ExportPublicKey(hContainer, bSignFlag, pbBlob, pulBlobLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // A size query with a null pbBlob skips the dump but still logs the returned *pulBlobLen on
    // the next line.
    if (pbBlob) LogHexDump(__FILE__, __LINE__, D, pbBlob, static_cast<int>((pulBlobLen ? *pulBlobLen : 0)), "pbBlob[out]");
    if (pulBlobLen) SKFLOG(D, 0, "*pulBlobLen = %u[out]", *pulBlobLen);
  }
  return dwRet;
}

// Signs pbData with the container's ECC key. The input is dumped in hex because it is data to be
// signed, not data to be encrypted.
ULONG CDemlonSkf::SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ECCSignData");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  LogHexDump(__FILE__, __LINE__, D, pbData, static_cast<int>(ulDataLen), "pbData[in]");
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  if (!fn_.SKF_ECCSignData) {
    SKFLOG(E, 87, "SKF_ECCSignData is not in the library");
    return 87;
  }
  // pSignature is written by the library. The wrapper does not clear it beforehand.
  ULONG dwRet = fn_.SKF_ECCSignData(hContainer, const_cast<BYTE*>(pbData), ulDataLen, pSignature);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The object HexOf returns is a temporary that lives until the end of the full expression, so
    // the text from c_str() is still valid while SKFLOG formats it.
    if (pSignature) SKFLOG(D, 0, "pSignature->r = %s[out]", HexOf(pSignature->r, sizeof pSignature->r).c_str());
    // r and s are each dumped over sizeof the member, which is the full array, whatever part of it
    // the curve fills.
    if (pSignature) SKFLOG(D, 0, "pSignature->s = %s[out]", HexOf(pSignature->s, sizeof pSignature->s).c_str());
  }
  return dwRet;
}

// Verifies a signature with a public key supplied by the caller. The key, the data and both
// signature halves are logged before the call, and the result code alone reports the outcome.
ULONG CDemlonSkf::SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ECCVerify");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  // The key blob is dumped over its full struct size, and only if the pointer is non-null.
  if (pECCPubKeyBlob) LogHexDump(__FILE__, __LINE__, D, pECCPubKeyBlob, static_cast<int>(sizeof(*pECCPubKeyBlob)), "pECCPubKeyBlob[in]");
  LogHexDump(__FILE__, __LINE__, D, pbData, static_cast<int>(ulDataLen), "pbData[in]");
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  // pSignature is checked once for each half, so a null signature skips both lines.
  if (pSignature) SKFLOG(D, 0, "pSignature->r = %s[in]", HexOf(pSignature->r, sizeof pSignature->r).c_str());
  if (pSignature) SKFLOG(D, 0, "pSignature->s = %s[in]", HexOf(pSignature->s, sizeof pSignature->s).c_str());
  if (!fn_.SKF_ECCVerify) {
    SKFLOG(E, 87, "SKF_ECCVerify is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ECCVerify(hDev, const_cast<ECCPUBLICKEYBLOB*>(pECCPubKeyBlob), const_cast<BYTE*>(pbData), ulDataLen, pSignature);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Encrypts plaintext under an external ECC public key. The plaintext is shown by length, and the
// resulting cipher blob is dumped.
ULONG CDemlonSkf::SKF_ExtECCEncrypt(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ExtECCEncrypt");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  if (pECCPubKeyBlob) LogHexDump(__FILE__, __LINE__, D, pECCPubKeyBlob, static_cast<int>(sizeof(*pECCPubKeyBlob)), "pECCPubKeyBlob[in]");
  SKFLOG(D, 0, "pbPlainText[in] length:[%d]", static_cast<int>(ulPlainTextLen));
  SKFLOG(D, 0, "ulPlainTextLen = %d[in]", static_cast<int>(ulPlainTextLen));
  if (!fn_.SKF_ExtECCEncrypt) {
    SKFLOG(E, 87, "SKF_ExtECCEncrypt is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ExtECCEncrypt(hDev, const_cast<ECCPUBLICKEYBLOB*>(pECCPubKeyBlob), const_cast<BYTE*>(pbPlainText), ulPlainTextLen, pCipherText);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump length comes from SKF_ECCCIPHERBLOB_SIZE applied to the CipherLen the library
    // wrote. It therefore follows that blob's CipherLen rather than a fixed struct size.
    if (pCipherText) LogHexDump(__FILE__, __LINE__, D, pCipherText, static_cast<int>(SKF_ECCCIPHERBLOB_SIZE(pCipherText->CipherLen)), "pCipherText[out]");
  }
  return dwRet;
}

// Decrypts an ECC cipher blob with the container's key. The cipher blob is dumped on the way in,
// and the plaintext is masked on the way out.
ULONG CDemlonSkf::SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ECCDecrypt");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  // CipherLen is read from the caller's blob before the call to size the dump, so it must already
  // hold the right value when the wrapper is entered.
  if (pCipherText) LogHexDump(__FILE__, __LINE__, D, pCipherText, static_cast<int>(SKF_ECCCIPHERBLOB_SIZE(pCipherText->CipherLen)), "pCipherText[in]");
  if (pulPlainTextLen) SKFLOG(D, 0, "*pulPlainTextLen = %u[in]", *pulPlainTextLen);
  if (!fn_.SKF_ECCDecrypt) {
    SKFLOG(E, 87, "SKF_ECCDecrypt is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ECCDecrypt(hContainer, pCipherText, pbPlainText, pulPlainTextLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    SKFLOG(D, 0, "pbPlainText = ******[out], length %d", static_cast<int>((pulPlainTextLen ? *pulPlainTextLen : 0)));
    if (pulPlainTextLen) SKFLOG(D, 0, "*pulPlainTextLen = %u[out]", *pulPlainTextLen);
  }
  return dwRet;
}

// Decrypts with the container's private key chosen by ulKeySpec. Logging follows SKF_ECCDecrypt,
// with ulKeySpec added as a signed int.
ULONG CDemlonSkf::SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_PrvKeyDecrypt");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "ulKeySpec = %d[in]", static_cast<int>(ulKeySpec));
  if (pCipherText) LogHexDump(__FILE__, __LINE__, D, pCipherText, static_cast<int>(SKF_ECCCIPHERBLOB_SIZE(pCipherText->CipherLen)), "pCipherText[in]");
  if (pulPlainTextLen) SKFLOG(D, 0, "*pulPlainTextLen = %u[in]", *pulPlainTextLen);
  if (!fn_.SKF_PrvKeyDecrypt) {
    SKFLOG(E, 87, "SKF_PrvKeyDecrypt is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_PrvKeyDecrypt(hContainer, ulKeySpec, pCipherText, pbPlainText, pulPlainTextLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    SKFLOG(D, 0, "pbPlainText = ******[out], length %d", static_cast<int>((pulPlainTextLen ? *pulPlainTextLen : 0)));
    if (pulPlainTextLen) SKFLOG(D, 0, "*pulPlainTextLen = %u[out]", *pulPlainTextLen);
  }
  return dwRet;
}

// Starts a digest of algorithm ulAlgID and returns a hash handle through phHash. The public key
// and the ID are logged in hex.
ULONG CDemlonSkf::SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DigestInit");
  SKFLOG(D, 0, "hDev = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hDev));
  SKFLOG(D, 0, "ulAlgID = 0x%08x[in]", static_cast<unsigned>(ulAlgID));
  // pPubKey is dumped only when non-null; a null key is still forwarded and leaves no line in the
  // log.
  if (pPubKey) LogHexDump(__FILE__, __LINE__, D, pPubKey, static_cast<int>(sizeof(*pPubKey)), "pPubKey[in]");
  // pucID is dumped over exactly ulIDLen bytes, so the log shows the ID as the library receives
  // it.
  LogHexDump(__FILE__, __LINE__, D, pucID, static_cast<int>(ulIDLen), "pucID[in]");
  SKFLOG(D, 0, "ulIDLen = %d[in]", static_cast<int>(ulIDLen));
  if (!fn_.SKF_DigestInit) {
    SKFLOG(E, 87, "SKF_DigestInit is not in the library");
    return 87;
  }
  // The key and ID lose their const only to match the library's parameter types.
  ULONG dwRet = fn_.SKF_DigestInit(hDev, ulAlgID, const_cast<ECCPUBLICKEYBLOB*>(pPubKey), const_cast<unsigned char*>(pucID), ulIDLen, phHash);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phHash) SKFLOG(D, 0, "phHash = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phHash));
  }
  return dwRet;
}

// Digests pbData into pbHashData in one call. Input and output are both dumped, because neither is
// key or PIN material.
ULONG CDemlonSkf::SKF_Digest(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_Digest");
  SKFLOG(D, 0, "hHash = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hHash));
  LogHexDump(__FILE__, __LINE__, D, pbData, static_cast<int>(ulDataLen), "pbData[in]");
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  if (pulHashLen) SKFLOG(D, 0, "*pulHashLen = %u[in]", *pulHashLen);
  if (!fn_.SKF_Digest) {
    SKFLOG(E, 87, "SKF_Digest is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_Digest(hHash, const_cast<BYTE*>(pbData), ulDataLen, pbHashData, pulHashLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump uses the reported length; for example, a 32-byte digest reported in *pulHashLen is
    // dumped as 32 bytes.
    if (pbHashData) LogHexDump(__FILE__, __LINE__, D, pbHashData, static_cast<int>((pulHashLen ? *pulHashLen : 0)), "pbHashData[out]");
    if (pulHashLen) SKFLOG(D, 0, "*pulHashLen = %u[out]", *pulHashLen);
  }
  return dwRet;
}

// Closes any HANDLE, the type that SKF_SetSymmKey, SKF_ImportSessionKey and SKF_DigestInit return.
// Only the handle and the result are logged.
ULONG CDemlonSkf::SKF_CloseHandle(HANDLE hHandle) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_CloseHandle");
  SKFLOG(D, 0, "hHandle = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hHandle));
  if (!fn_.SKF_CloseHandle) {
    SKFLOG(E, 87, "SKF_CloseHandle is not in the library");
    return 87;
  }
  // The handle is passed as given; these wrappers keep no record of which handles are still open.
  ULONG dwRet = fn_.SKF_CloseHandle(hHandle);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Decrypts in a single call. The ciphertext is dumped on the way in and the plaintext masked on
// the way out, the reverse of SKF_Encrypt.
ULONG CDemlonSkf::SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_Decrypt");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  LogHexDump(__FILE__, __LINE__, D, pbEncryptedData, static_cast<int>(ulEncryptedLen), "pbEncryptedData[in]");
  SKFLOG(D, 0, "ulEncryptedLen = %d[in]", static_cast<int>(ulEncryptedLen));
  if (pulDataLen) SKFLOG(D, 0, "*pulDataLen = %u[in]", *pulDataLen);
  if (!fn_.SKF_Decrypt) {
    SKFLOG(E, 87, "SKF_Decrypt is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_Decrypt(hKey, const_cast<BYTE*>(pbEncryptedData), ulEncryptedLen, pbData, pulDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // This line does not touch pbData, so a size query with a null pbData still logs the returned
    // length.
    SKFLOG(D, 0, "pbData = ******[out], length %d", static_cast<int>((pulDataLen ? *pulDataLen : 0)));
    if (pulDataLen) SKFLOG(D, 0, "*pulDataLen = %u[out]", *pulDataLen);
  }
  return dwRet;
}

// Sets up decryption on hKey. Like SKF_EncryptInit, it logs only the three numeric fields of the
// parameter and no IV bytes.
ULONG CDemlonSkf::SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DecryptInit");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  SKFLOG(D, 0, "DecryptParam.IVLen = %u, PaddingType = %u, FeedBitLen = %u[in]", DecryptParam.IVLen, DecryptParam.PaddingType, DecryptParam.FeedBitLen);
  if (!fn_.SKF_DecryptInit) {
    SKFLOG(E, 87, "SKF_DecryptInit is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DecryptInit(hKey, DecryptParam);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Imports a session key wrapped under the container's key and returns its handle through phKey.
// The wrapped bytes are masked.
ULONG CDemlonSkf::SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_ImportSessionKey");
  SKFLOG(D, 0, "hContainer = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hContainer));
  SKFLOG(D, 0, "ulAlgId = 0x%08x[in]", static_cast<unsigned>(ulAlgId));
  SKFLOG(D, 0, "pbWrapedData = ******[in], length %d", static_cast<int>(ulWrapedLen));
  SKFLOG(D, 0, "ulWrapedLen = %d[in]", static_cast<int>(ulWrapedLen));
  if (!fn_.SKF_ImportSessionKey) {
    SKFLOG(E, 87, "SKF_ImportSessionKey is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_ImportSessionKey(hContainer, ulAlgId, const_cast<BYTE*>(pbWrapedData), ulWrapedLen, phKey);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (phKey) SKFLOG(D, 0, "phKey = 0x%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*phKey));
  }
  return dwRet;
}

// Feeds one more part of the plaintext into the encryption started by SKF_EncryptInit. The input
// is shown by length, and the ciphertext returned for this part is dumped.
ULONG CDemlonSkf::SKF_EncryptUpdate(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EncryptUpdate");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  SKFLOG(D, 0, "pbData[in] length:[%d]", static_cast<int>(ulDataLen));
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  if (pulEncryptedLen) SKFLOG(D, 0, "*pulEncryptedLen = %u[in]", *pulEncryptedLen);
  if (!fn_.SKF_EncryptUpdate) {
    SKFLOG(E, 87, "SKF_EncryptUpdate is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_EncryptUpdate(hKey, const_cast<BYTE*>(pbData), ulDataLen, pbEncryptedData, pulEncryptedLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // The dump uses the length this part returned, which can be shorter than ulDataLen when the
    // library holds data back for a later block.
    if (pbEncryptedData) LogHexDump(__FILE__, __LINE__, D, pbEncryptedData, static_cast<int>((pulEncryptedLen ? *pulEncryptedLen : 0)), "pbEncryptedData[out]");
    if (pulEncryptedLen) SKFLOG(D, 0, "*pulEncryptedLen = %u[out]", *pulEncryptedLen);
  }
  return dwRet;
}

// Ends the encryption and returns the last ciphertext, with its length in *pulEncryptedDataLen.
// That last ciphertext is dumped on success.
ULONG CDemlonSkf::SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_EncryptFinal");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  if (pulEncryptedDataLen) SKFLOG(D, 0, "*pulEncryptedDataLen = %u[in]", *pulEncryptedDataLen);
  if (!fn_.SKF_EncryptFinal) {
    SKFLOG(E, 87, "SKF_EncryptFinal is not in the library");
    return 87;
  }
  // No plaintext goes in here; only whatever the earlier update calls left with the library comes
  // out.
  ULONG dwRet = fn_.SKF_EncryptFinal(hKey, pbEncryptedData, pulEncryptedDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    if (pbEncryptedData) LogHexDump(__FILE__, __LINE__, D, pbEncryptedData, static_cast<int>((pulEncryptedDataLen ? *pulEncryptedDataLen : 0)), "pbEncryptedData[out]");
    if (pulEncryptedDataLen) SKFLOG(D, 0, "*pulEncryptedDataLen = %u[out]", *pulEncryptedDataLen);
  }
  return dwRet;
}

// Feeds one part of ciphertext into the decryption started by SKF_DecryptInit. The ciphertext is
// dumped, and the plaintext is masked.
ULONG CDemlonSkf::SKF_DecryptUpdate(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DecryptUpdate");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  LogHexDump(__FILE__, __LINE__, D, pbEncryptedData, static_cast<int>(ulEncryptedLen), "pbEncryptedData[in]");
  SKFLOG(D, 0, "ulEncryptedLen = %d[in]", static_cast<int>(ulEncryptedLen));
  if (pulDataLen) SKFLOG(D, 0, "*pulDataLen = %u[in]", *pulDataLen);
  if (!fn_.SKF_DecryptUpdate) {
    SKFLOG(E, 87, "SKF_DecryptUpdate is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DecryptUpdate(hKey, const_cast<BYTE*>(pbEncryptedData), ulEncryptedLen, pbData, pulDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    SKFLOG(D, 0, "pbData = ******[out], length %d", static_cast<int>((pulDataLen ? *pulDataLen : 0)));
    if (pulDataLen) SKFLOG(D, 0, "*pulDataLen = %u[out]", *pulDataLen);
  }
  return dwRet;
}

// Ends the decryption. The final plaintext is masked, and only its length is logged.
ULONG CDemlonSkf::SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DecryptFinal");
  SKFLOG(D, 0, "hKey = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hKey));
  if (pulDecryptedDataLen) SKFLOG(D, 0, "*pulDecryptedDataLen = %u[in]", *pulDecryptedDataLen);
  if (!fn_.SKF_DecryptFinal) {
    SKFLOG(E, 87, "SKF_DecryptFinal is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DecryptFinal(hKey, pbDecryptedData, pulDecryptedDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    SKFLOG(D, 0, "pbDecryptedData = ******[out], length %d", static_cast<int>((pulDecryptedDataLen ? *pulDecryptedDataLen : 0)));
    if (pulDecryptedDataLen) SKFLOG(D, 0, "*pulDecryptedDataLen = %u[out]", *pulDecryptedDataLen);
  }
  return dwRet;
}

// Adds pbData to the digest on hHash. The data is logged by length only, unlike SKF_Digest, which
// dumps its input.
ULONG CDemlonSkf::SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DigestUpdate");
  SKFLOG(D, 0, "hHash = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hHash));
  SKFLOG(D, 0, "pbData[in] length:[%d]", static_cast<int>(ulDataLen));
  SKFLOG(D, 0, "ulDataLen = %d[in]", static_cast<int>(ulDataLen));
  if (!fn_.SKF_DigestUpdate) {
    SKFLOG(E, 87, "SKF_DigestUpdate is not in the library");
    return 87;
  }
  // There is no output to log here; the hash bytes only appear after SKF_DigestFinal.
  ULONG dwRet = fn_.SKF_DigestUpdate(hHash, const_cast<BYTE*>(pbData), ulDataLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  return dwRet;
}

// Ends the digest on hHash and dumps the hash bytes with the length reported in *pulHashLen.
ULONG CDemlonSkf::SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  const zvlog::LineRun logRun;  // the call's lines take the log's news once
  SKFLOG(D, 0, "CDemlonSkf::SKF_DigestFinal");
  SKFLOG(D, 0, "hHash = 0x%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(hHash));
  if (pulHashLen) SKFLOG(D, 0, "*pulHashLen = %u[in]", *pulHashLen);
  if (!fn_.SKF_DigestFinal) {
    SKFLOG(E, 87, "SKF_DigestFinal is not in the library");
    return 87;
  }
  ULONG dwRet = fn_.SKF_DigestFinal(hHash, pHashData, pulHashLen);
  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));
  if (dwRet == 0) {
    // If pHashData is null the dump is skipped, but *pulHashLen is still logged on the next line.
    if (pHashData) LogHexDump(__FILE__, __LINE__, D, pHashData, static_cast<int>((pulHashLen ? *pulHashLen : 0)), "pHashData[out]");
    if (pulHashLen) SKFLOG(D, 0, "*pulHashLen = %u[out]", *pulHashLen);
  }
  return dwRet;
}
