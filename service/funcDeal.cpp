// Turns one request text into at most one command call. The text must parse as a single JSON value
// followed by nothing but whitespace; its "FunName" string is then compared, in table order, with
// the names in kCommands, and the first equal entry's routine runs, either directly or through the
// caller's gate, which gets the whole table entry and so can act on its Uses column. Once a
// request has parsed, its strings are wiped and the tree is freed on every path. A reply that is
// not valid UTF-8 is emptied before Transform returns, so the caller is left with nothing to send.
#define ZVLOG_VARIANT Service
#include "funcDeal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "commands.h"
#include "request.h"
#include "zvlog.h"
#include "zvplat/codepage.h"

namespace sockvane {

namespace {

// The third column: what the command touches (commands.h).
constexpr Uses kKey = Uses::kKey;
constexpr Uses kNothing = Uses::kNothing;

// Lookup is a linear scan where the first equal name wins. Several names share one routine, for
// example the three import names that all call importX509Cert, and the three Pkcs12 info names
// that call getPKCS12Info, which picks its field by the name it is given.
const Command kCommands[] = {
    {"WS_getKeySerial", cmd::getAllKeySerial, kKey},
    {"WS_formatDevice", cmd::formatDevice, kKey},
    {"WS_genSigKeyPairAndExportPubKey", cmd::genSigKeyPairAndExportPubKey, kKey},
    {"WS_genPkcs10CertRequest", cmd::genPkcs10CertRequest, kKey},
    {"WS_importX509Cert", cmd::importX509Cert, kKey},
    {"WS_importSignCert", cmd::importX509Cert, kKey},
    {"WS_importEncCert", cmd::importX509Cert, kKey},
    {"WS_importEncKey", cmd::importEncKey, kKey},
    {"WS_getContainerName", cmd::getContainerName, kKey},
    {"WS_getUserId", cmd::getUserId, kKey},
    {"WS_SignData", cmd::signData, kKey},
    {"WS_SignDataPkcs7", cmd::signDataPkcs7, kKey},
    {"WS_getCertDN", cmd::getUserDn, kKey},
    {"WS_getCertO", cmd::getSubjectO, kKey},
    {"WS_checkUserPin", cmd::checkUserPin, kKey},
    {"WS_changeUserPin", cmd::changeUserPin, kKey},
    {"WS_getCertificate", cmd::getCertData, kKey},
    {"WS_ClearCachePin", cmd::clearCachePin, kKey},
    {"WS_ClearSecureState", cmd::clearSecureState, kKey},
    {"WS_ImportSessionKey", cmd::importSessionKey, kKey},
    {"WS_getKeyAppName", cmd::getKeyAppName, kKey},
    {"WS_deleteContainer", cmd::deleteContainer, kKey},
    {"WS_getPubkeyByCon", cmd::gePubKebyContainer, kKey},
    {"WS_signDataByCon", cmd::signDatabyContainer, kKey},
    {"WS_importTKRandom", cmd::writeTKKeyFile, kKey},
    {"WS_deleteTKRandom", cmd::deleteTKKeyFile, kKey},
    {"WS_signTKRandom", cmd::signTkRandom, kKey},
    {"WS_getTKRandomNum", cmd::getTkRemainNum, kKey},
    {"WS_enumFiles", cmd::enumFiles, kKey},
    {"WS_getFileInfo", cmd::getFileInfo, kKey},
    {"WS_createFile", cmd::createFile, kKey},
    {"WS_deleteFile", cmd::deleteFile, kKey},
    {"WS_readFile", cmd::readFile, kKey},
    {"WS_writeFile", cmd::writeFile, kKey},
    {"WS_writeSeal", cmd::writeSeal, kKey},
    {"WS_deleteSeal", cmd::deleteSeal, kKey},
    {"WS_getSeal", cmd::getSeal, kKey},
    {"WS_getSealList", cmd::getSealList, kKey},
    {"WS_getSealInfo", cmd::getSealInfo, kKey},
    {"WS_getPkcs12FileNum", cmd::getPkcs12FileNum, kNothing},
    {"WS_getPkcs12FileName", cmd::getPkcs12FileName, kNothing},
    {"WS_getPkcs12FileList", cmd::getPkcs12FileList, kNothing},
    {"WS_getUserFileNum_Pkcs12", cmd::getPkcs12UserFileNum, kNothing},
    {"WS_changeUserPin_Pkcs12", cmd::changePKCS12Pin, kNothing},
    {"WS_getUserId_Pkcs12", cmd::getPKCS12Info, kNothing},
    {"WS_getCertO_Pkcs12", cmd::getPKCS12Info, kNothing},
    {"WS_getUserCert_Pkcs12", cmd::getPKCS12Info, kNothing},
    {"WS_getCertInfo_Pkcs12", cmd::getPKCS12Info_ex, kNothing},
    {"WS_signData_Pkcs12", cmd::signByPKCS12, kNothing},
    {"WS_WriteCert_Pkcs12", cmd::writePKCS12File, kNothing},
    {"WS_initSFLFunc", cmd::initSFLFunc, kKey},
    {"WS_createExternalSFL", cmd::createExternalSFL, kKey},
    {"WS_writeExternalSFL", cmd::writeExternalSFL, kKey},
    {"WS_readExternalSFL", cmd::readExternalSFL, kKey},
    {"WS_readLocalFile", cmd::readLocalFile, kNothing},
    {"WS_getLocalFile", cmd::getLocalFile, kNothing},
    {"WS_encryptLocalFile", cmd::encryptLocalFile, kKey},
    {"WS_decryptLocalFile", cmd::decryptLocalFile, kKey},
    {"WS_webPutFile", cmd::webPutFile, kNothing},
    {"WS_webGetFile", cmd::webGetFile, kNothing},
    {"GetPubKey", cmd::getUserPubKey, kKey},
    {"GetVersionInfo", cmd::CmdGetVersionInfo, kNothing},
    {"GetLastErrMsg", cmd::CmdGetLastErrMsg, kNothing},
    {"GetUserKeyNum", cmd::CmdGetUserKeyNum, kKey},
    {"EnumDevice", cmd::CmdEnumDevice, kKey},
    {"GetKeyType", cmd::CmdGetKeyType, kKey},
    {"GetAllKeyType", cmd::CmdGetAllKeyType, kKey},
    {"SetKeyType", cmd::CmdSetKeyType, kKey},
    {"IsPresent", cmd::CmdIsPresent, kKey},
    {"GetDeviceName", cmd::CmdGetDeviceName, kKey},
    {"ZVChangeUserPin", cmd::CmdZVChangeUserPin, kKey},
    {"FormatDevice", cmd::CmdFormatDevice, kKey},
    {"VerificationPin", cmd::CmdVerificationPin, kKey},
    {"GetCertDate", cmd::CmdGetCertDate, kKey},
    {"GetCNFromCert", cmd::CmdGetCNFromCert, kNothing},
    {"GetCertData", cmd::CmdGetCertData, kKey},
    {"GetCertDataByName", cmd::CmdGetCertDataByName, kKey},
    {"GetCertCN", cmd::CmdGetCertCN, kKey},
    {"GetCertCNByName", cmd::CmdGetCertCNByName, kKey},
    {"HideVerifyUserCert", cmd::CmdHideVerifyUserCert, kKey},
    {"GetKeySerialNumber", cmd::CmdGetKeySerialNumber, kKey},
    {"SignDataByName_Pin", cmd::CmdSignDataByName_Pin, kKey},
    {"ZVChangeUserPinByName", cmd::CmdZVChangeUserPinByName, kKey},
    {"VerificationPinByName", cmd::CmdVerificationPinByName, kKey},
    {"SignData_Pin", cmd::CmdSignData_Pin, kKey},
    {"SignData_WR", cmd::CmdSignData_WR, kKey},
    {"VerifySignData", cmd::CmdVerifySignData, kKey},
    {"GenSigKeyPairAndExportPubKey", cmd::CmdGenSigKeyPairAndExportPubKey, kKey},
    {"ImportX509Cert", cmd::CmdImportX509Cert, kKey},
    {"GetContainerName", cmd::CmdGetContainerName, kKey},
    {"GetCertDN", cmd::CmdGetCertDN, kKey},
    {"CreateFile", cmd::CmdCreateFile, kKey},
    {"EnumFiles", cmd::CmdEnumFiles, kKey},
    {"DeleteFile", cmd::CmdDeleteFile, kKey},
    {"WriteFile", cmd::CmdWriteFile, kKey},
    {"GetFileInfo", cmd::CmdGetFileInfo, kKey},
    {"ReadFile", cmd::CmdReadFile, kKey},
    {"ECCSignData", cmd::CmdECCSignData, kKey},
    {"ECCEncrypt", cmd::CmdECCEncrypt, kKey},
    {"ECCDncrypt", cmd::CmdECCDncrypt, kKey},
    {"QCOMGenRandom", cmd::CmdQCOMGenRandom, kKey},
    {"QCOMRemoteUnblockPin", cmd::CmdQCOMRemoteUnblockPin, kKey},
    {"EnumApplication", cmd::CmdEnumApplication, kKey},
    {"CreateApplication", cmd::CmdCreateApplication, kKey},
    {"DeleteApplication", cmd::CmdDeleteApplication, kKey},
    {"DevAuth", cmd::CmdDevAuth, kKey},
    {"CreateCon", cmd::CmdCreateCon, kKey},
    {"CreateCon", cmd::CmdCreateCon, kKey},
    {"DelCon", cmd::CmdDelCon, kKey},
    {"GetContainerNameList", cmd::CmdGetContainerNameList, kKey},
    {"GetCertDataByConName", cmd::CmdGetCertDataByConName, kKey},
    {"GetSignCertDataByConName", cmd::CmdGetSignCertDataByConName, kKey},
    {"GetSignPubByConName", cmd::CmdGetSignPubByConName, kKey},
    {"GetEncPubByConName", cmd::CmdGetEncPubByConName, kKey},
    {"GetGenRandom", cmd::CmdGetGenRandom, kKey},
    {"ZV_GenECCKeyPair", cmd::CmdZV_GenECCKeyPair, kKey},
};
// Adding or removing an entry must also change this count, so that a row gained or lost by
// accident stops the build.
static_assert(sizeof kCommands / sizeof kCommands[0] == 116, "116 command names");

// True when [p, end) holds only space, tab, CR or LF. An empty range, where p equals end, counts
// as whitespace, so a text that ends exactly at its JSON value passes.
bool onlyWhitespace(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// A whole JSON text, or null. A NUL byte never ends the text early: JSON has
// none, so a request holding one is not JSON.
cJSON* parseRequest(const char* text, size_t len) {
  // The memchr covers all len bytes, so a NUL anywhere is caught. For example "{}\0x" with len 4
  // is refused, even though its first three bytes alone would parse.
  if (!text || len == 0 || std::memchr(text, '\0', len)) return nullptr;
  const char* end = nullptr;
  // The final 0 lets the parser stop after the first value instead of demanding a terminator, and
  // end is set just past that value so the rest can be checked here.
  cJSON* req = cJSON_ParseWithLengthOpts(text, len, &end, 0);
  // For `{"a":1} {"b":2}`, end points at the space before the second object, which is not
  // whitespace-only, so the whole request is refused, and its texts are wiped before deletion just
  // as on the main path.
  if (req && !onlyWhitespace(end, text + len)) {
    WipeJsonTexts(req);
    cJSON_Delete(req);
    return nullptr;
  }
  return req;
}

}  // namespace

// count must not be null, since it is written without a check. The returned pointer is to the
// static table itself.
const Command* CommandTable(size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

// With no gate, every matched routine runs at once, with no wait for the key's turn.
int Transform(const char* text, size_t len, ReplyBuffer& reply) { return Transform(text, len, reply, nullptr); }

int Transform(const char* text, size_t len, ReplyBuffer& reply, CommandGate gate) {
  ZVLOG(zvlog::I, 0, "%s IN", __func__);
  // Clearing first means a refused request, a missing or non-string "FunName", or an unknown name
  // all leave the reply empty.
  reply.clear();
  cJSON* req = parseRequest(text, len);
  if (!req) {
    ZVLOG(zvlog::E, 0, "cJSON_Parse inBuffer Failed!");
    return -1;
  }
  // Stays -1 unless a table name matches, in which case it holds whatever the routine or the gate
  // returns.
  int result = -1;
  const cJSON* fun = JsonMember(req, "FunName");
  if (!fun) {
    ZVLOG(zvlog::E, 0, "cJSON_GetObjectItem [FunName] Failed!");
  } else if (!cJSON_IsString(fun) || !fun->valuestring) {
    ZVLOG(zvlog::E, 0, "ObjectItem [FunName] IS NULL!");
  } else {
    for (const Command& c : kCommands) {
      if (std::strcmp(c.name, fun->valuestring) == 0) {
        // The routine receives the request's own string, which equals c.name. The gate decides
        // whether and when to call c.routine, and its return value becomes the result.
        result = gate ? gate(c, fun->valuestring, req, reply) : c.routine(fun->valuestring, req, reply);
        break;
      }
    }
  }
  // This runs after the routine has returned, so no routine may keep pointers into req, such as
  // JsonText results, beyond its own call.
  WipeJsonTexts(req);
  cJSON_Delete(req);
  // If a routine wrote bytes in another code page into the reply, the reply is dropped here while
  // result is still returned unchanged.
  if (!zvplat::isValidUtf8(reply.view())) {
    ZVLOG(zvlog::E, 0, "reply is not UTF-8, not sent");
    reply.clear();
  }
  return result;
}

}  // namespace sockvane
