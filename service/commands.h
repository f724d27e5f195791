// Command routines of the dispatcher, one per command (a few serve several names).
// Each lives in a file of its own group (ZVWebUKey*.cpp for the key commands,
// funcDealInline*.cpp for the plain-named set, ZVWebSFF*.cpp for secure files).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "reply.h"

namespace sockvane {

// name: the request's "FunName"; req: the parsed request; reply: the connection's
// reply buffer. The result goes back to Transform; the server does not use it.
using CommandRoutine = int (*)(const char* name, const cJSON* req, ReplyBuffer& reply);

// What a command touches besides its own connection, which decides whether it
// waits for the key's turn (keysession.h).
enum class Uses : unsigned char {
  kKey,      // the key or the middleware's cached PIN
  kNothing,  // neither: no login of any connection can serve it or be misused by it
};

struct Command {
  const char* name;
  CommandRoutine routine;
  Uses uses;
};

// The command table in the order of comparison: the first equal name wins.
const Command* CommandTable(size_t* count);


// The folder scan of the software certificates: how many (at most 10), the
// length of their list with its NUL, and the list ("a.pfx|b.pfx|", names in
// the system's code page). Outputs may be null. Always 0.
int enumPkcs12File(uint32_t* count, uint32_t* listLen, std::string* list);

namespace cmd {
#define ZV_COMMAND_ROUTINES(X) \
  X(getAllKeySerial) \
  X(formatDevice) \
  X(genSigKeyPairAndExportPubKey) \
  X(genPkcs10CertRequest) \
  X(importX509Cert) \
  X(importEncKey) \
  X(getContainerName) \
  X(getUserId) \
  X(signData) \
  X(signDataPkcs7) \
  X(getUserDn) \
  X(getSubjectO) \
  X(checkUserPin) \
  X(changeUserPin) \
  X(getCertData) \
  X(clearCachePin) \
  X(clearSecureState) \
  X(importSessionKey) \
  X(getKeyAppName) \
  X(deleteContainer) \
  X(gePubKebyContainer) \
  X(signDatabyContainer) \
  X(writeTKKeyFile) \
  X(deleteTKKeyFile) \
  X(signTkRandom) \
  X(getTkRemainNum) \
  X(enumFiles) \
  X(getFileInfo) \
  X(createFile) \
  X(deleteFile) \
  X(readFile) \
  X(writeFile) \
  X(writeSeal) \
  X(deleteSeal) \
  X(getSeal) \
  X(getSealList) \
  X(getSealInfo) \
  X(getPkcs12FileNum) \
  X(getPkcs12FileName) \
  X(getPkcs12FileList) \
  X(getPkcs12UserFileNum) \
  X(changePKCS12Pin) \
  X(getPKCS12Info) \
  X(getPKCS12Info_ex) \
  X(signByPKCS12) \
  X(writePKCS12File) \
  X(initSFLFunc) \
  X(createExternalSFL) \
  X(writeExternalSFL) \
  X(readExternalSFL) \
  X(readLocalFile) \
  X(getLocalFile) \
  X(encryptLocalFile) \
  X(decryptLocalFile) \
  X(webPutFile) \
  X(webGetFile) \
  X(getUserPubKey) \
  X(CmdGetVersionInfo) \
  X(CmdGetLastErrMsg) \
  X(CmdGetUserKeyNum) \
  X(CmdEnumDevice) \
  X(CmdGetKeyType) \
  X(CmdGetAllKeyType) \
  X(CmdSetKeyType) \
  X(CmdIsPresent) \
  X(CmdGetDeviceName) \
  X(CmdZVChangeUserPin) \
  X(CmdFormatDevice) \
  X(CmdVerificationPin) \
  X(CmdGetCertDate) \
  X(CmdGetCNFromCert) \
  X(CmdGetCertData) \
  X(CmdGetCertDataByName) \
  X(CmdGetCertCN) \
  X(CmdGetCertCNByName) \
  X(CmdHideVerifyUserCert) \
  X(CmdGetKeySerialNumber) \
  X(CmdSignDataByName_Pin) \
  X(CmdZVChangeUserPinByName) \
  X(CmdVerificationPinByName) \
  X(CmdSignData_Pin) \
  X(CmdSignData_WR) \
  X(CmdVerifySignData) \
  X(CmdGenSigKeyPairAndExportPubKey) \
  X(CmdImportX509Cert) \
  X(CmdGetContainerName) \
  X(CmdGetCertDN) \
  X(CmdCreateFile) \
  X(CmdEnumFiles) \
  X(CmdDeleteFile) \
  X(CmdWriteFile) \
  X(CmdGetFileInfo) \
  X(CmdReadFile) \
  X(CmdECCSignData) \
  X(CmdECCEncrypt) \
  X(CmdECCDncrypt) \
  X(CmdQCOMGenRandom) \
  X(CmdQCOMRemoteUnblockPin) \
  X(CmdEnumApplication) \
  X(CmdCreateApplication) \
  X(CmdDeleteApplication) \
  X(CmdDevAuth) \
  X(CmdCreateCon) \
  X(CmdDelCon) \
  X(CmdGetContainerNameList) \
  X(CmdGetCertDataByConName) \
  X(CmdGetSignCertDataByConName) \
  X(CmdGetSignPubByConName) \
  X(CmdGetEncPubByConName) \
  X(CmdGetGenRandom) \
  X(CmdZV_GenECCKeyPair)

#define ZV_DECLARE_ROUTINE(r) int r(const char* name, const cJSON* req, ReplyBuffer& reply);
ZV_COMMAND_ROUTINES(ZV_DECLARE_ROUTINE)
#undef ZV_DECLARE_ROUTINE
}  // namespace cmd

}  // namespace sockvane
