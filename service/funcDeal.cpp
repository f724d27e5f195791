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

const Command kCommands[] = {
    {"WS_getKeySerial", cmd::getAllKeySerial},
    {"WS_formatDevice", cmd::formatDevice},
    {"WS_genSigKeyPairAndExportPubKey", cmd::genSigKeyPairAndExportPubKey},
    {"WS_genPkcs10CertRequest", cmd::genPkcs10CertRequest},
    {"WS_importX509Cert", cmd::importX509Cert},
    {"WS_importSignCert", cmd::importX509Cert},
    {"WS_importEncCert", cmd::importX509Cert},
    {"WS_importEncKey", cmd::importEncKey},
    {"WS_getContainerName", cmd::getContainerName},
    {"WS_getUserId", cmd::getUserId},
    {"WS_SignData", cmd::signData},
    {"WS_SignDataPkcs7", cmd::signDataPkcs7},
    {"WS_getCertDN", cmd::getUserDn},
    {"WS_getCertO", cmd::getSubjectO},
    {"WS_checkUserPin", cmd::checkUserPin},
    {"WS_changeUserPin", cmd::changeUserPin},
    {"WS_getCertificate", cmd::getCertData},
    {"WS_ClearCachePin", cmd::clearCachePin},
    {"WS_ClearSecureState", cmd::clearSecureState},
    {"WS_ImportSessionKey", cmd::importSessionKey},
    {"WS_getKeyAppName", cmd::getKeyAppName},
    {"WS_deleteContainer", cmd::deleteContainer},
    {"WS_getPubkeyByCon", cmd::gePubKebyContainer},
    {"WS_signDataByCon", cmd::signDatabyContainer},
    {"WS_importTKRandom", cmd::writeTKKeyFile},
    {"WS_deleteTKRandom", cmd::deleteTKKeyFile},
    {"WS_signTKRandom", cmd::signTkRandom},
    {"WS_getTKRandomNum", cmd::getTkRemainNum},
    {"WS_enumFiles", cmd::enumFiles},
    {"WS_getFileInfo", cmd::getFileInfo},
    {"WS_createFile", cmd::createFile},
    {"WS_deleteFile", cmd::deleteFile},
    {"WS_readFile", cmd::readFile},
    {"WS_writeFile", cmd::writeFile},
    {"WS_writeSeal", cmd::writeSeal},
    {"WS_deleteSeal", cmd::deleteSeal},
    {"WS_getSeal", cmd::getSeal},
    {"WS_getSealList", cmd::getSealList},
    {"WS_getSealInfo", cmd::getSealInfo},
    {"WS_getPkcs12FileNum", cmd::getPkcs12FileNum},
    {"WS_getPkcs12FileName", cmd::getPkcs12FileName},
    {"WS_getPkcs12FileList", cmd::getPkcs12FileList},
    {"WS_getUserFileNum_Pkcs12", cmd::getPkcs12UserFileNum},
    {"WS_changeUserPin_Pkcs12", cmd::changePKCS12Pin},
    {"WS_getUserId_Pkcs12", cmd::getPKCS12Info},
    {"WS_getCertO_Pkcs12", cmd::getPKCS12Info},
    {"WS_getUserCert_Pkcs12", cmd::getPKCS12Info},
    {"WS_getCertInfo_Pkcs12", cmd::getPKCS12Info_ex},
    {"WS_signData_Pkcs12", cmd::signByPKCS12},
    {"WS_WriteCert_Pkcs12", cmd::writePKCS12File},
    {"WS_initSFLFunc", cmd::initSFLFunc},
    {"WS_createExternalSFL", cmd::createExternalSFL},
    {"WS_writeExternalSFL", cmd::writeExternalSFL},
    {"WS_readExternalSFL", cmd::readExternalSFL},
    {"WS_readLocalFile", cmd::readLocalFile},
    {"WS_getLocalFile", cmd::getLocalFile},
    {"WS_encryptLocalFile", cmd::encryptLocalFile},
    {"WS_decryptLocalFile", cmd::decryptLocalFile},
    {"WS_webPutFile", cmd::webPutFile},
    {"WS_webGetFile", cmd::webGetFile},
    {"GetPubKey", cmd::getUserPubKey},
    {"GetVersionInfo", cmd::CmdGetVersionInfo},
    {"GetLastErrMsg", cmd::CmdGetLastErrMsg},
    {"GetUserKeyNum", cmd::CmdGetUserKeyNum},
    {"EnumDevice", cmd::CmdEnumDevice},
    {"GetKeyType", cmd::CmdGetKeyType},
    {"GetAllKeyType", cmd::CmdGetAllKeyType},
    {"SetKeyType", cmd::CmdSetKeyType},
    {"IsPresent", cmd::CmdIsPresent},
    {"GetDeviceName", cmd::CmdGetDeviceName},
    {"ZVChangeUserPin", cmd::CmdZVChangeUserPin},
    {"FormatDevice", cmd::CmdFormatDevice},
    {"VerificationPin", cmd::CmdVerificationPin},
    {"GetCertDate", cmd::CmdGetCertDate},
    {"GetCNFromCert", cmd::CmdGetCNFromCert},
    {"GetCertData", cmd::CmdGetCertData},
    {"GetCertDataByName", cmd::CmdGetCertDataByName},
    {"GetCertCN", cmd::CmdGetCertCN},
    {"GetCertCNByName", cmd::CmdGetCertCNByName},
    {"HideVerifyUserCert", cmd::CmdHideVerifyUserCert},
    {"GetKeySerialNumber", cmd::CmdGetKeySerialNumber},
    {"SignDataByName_Pin", cmd::CmdSignDataByName_Pin},
    {"ZVChangeUserPinByName", cmd::CmdZVChangeUserPinByName},
    {"VerificationPinByName", cmd::CmdVerificationPinByName},
    {"SignData_Pin", cmd::CmdSignData_Pin},
    {"SignData_WR", cmd::CmdSignData_WR},
    {"VerifySignData", cmd::CmdVerifySignData},
    {"GenSigKeyPairAndExportPubKey", cmd::CmdGenSigKeyPairAndExportPubKey},
    {"ImportX509Cert", cmd::CmdImportX509Cert},
    {"GetContainerName", cmd::CmdGetContainerName},
    {"GetCertDN", cmd::CmdGetCertDN},
    {"CreateFile", cmd::CmdCreateFile},
    {"EnumFiles", cmd::CmdEnumFiles},
    {"DeleteFile", cmd::CmdDeleteFile},
    {"WriteFile", cmd::CmdWriteFile},
    {"GetFileInfo", cmd::CmdGetFileInfo},
    {"ReadFile", cmd::CmdReadFile},
    {"ECCSignData", cmd::CmdECCSignData},
    {"ECCEncrypt", cmd::CmdECCEncrypt},
    {"ECCDncrypt", cmd::CmdECCDncrypt},
    {"QCOMGenRandom", cmd::CmdQCOMGenRandom},
    {"QCOMRemoteUnblockPin", cmd::CmdQCOMRemoteUnblockPin},
    {"EnumApplication", cmd::CmdEnumApplication},
    {"CreateApplication", cmd::CmdCreateApplication},
    {"DeleteApplication", cmd::CmdDeleteApplication},
    {"DevAuth", cmd::CmdDevAuth},
    {"CreateCon", cmd::CmdCreateCon},
    {"CreateCon", cmd::CmdCreateCon},
    {"DelCon", cmd::CmdDelCon},
    {"GetContainerNameList", cmd::CmdGetContainerNameList},
    {"GetCertDataByConName", cmd::CmdGetCertDataByConName},
    {"GetSignCertDataByConName", cmd::CmdGetSignCertDataByConName},
    {"GetSignPubByConName", cmd::CmdGetSignPubByConName},
    {"GetEncPubByConName", cmd::CmdGetEncPubByConName},
    {"GetGenRandom", cmd::CmdGetGenRandom},
    {"ZV_GenECCKeyPair", cmd::CmdZV_GenECCKeyPair},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 116, "116 command names");

bool onlyWhitespace(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// A whole JSON text, or null. A NUL byte never ends the text early: JSON has
// none, so a request holding one is not JSON.
cJSON* parseRequest(const char* text, size_t len) {
  if (!text || len == 0 || std::memchr(text, '\0', len)) return nullptr;
  const char* end = nullptr;
  cJSON* req = cJSON_ParseWithLengthOpts(text, len, &end, 0);
  if (req && !onlyWhitespace(end, text + len)) {
    WipeJsonTexts(req);
    cJSON_Delete(req);
    return nullptr;
  }
  return req;
}

}  // namespace

const Command* CommandTable(size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

int Transform(const char* text, size_t len, ReplyBuffer& reply) {
  ZVLOG(zvlog::I, 0, "%s IN", __func__);
  reply.clear();
  cJSON* req = parseRequest(text, len);
  if (!req) {
    ZVLOG(zvlog::E, 0, "cJSON_Parse inBuffer Failed!");
    return -1;
  }
  int result = -1;
  const cJSON* fun = JsonMember(req, "FunName");
  if (!fun) {
    ZVLOG(zvlog::E, 0, "cJSON_GetObjectItem [FunName] Failed!");
  } else if (!cJSON_IsString(fun) || !fun->valuestring) {
    ZVLOG(zvlog::E, 0, "ObjectItem [FunName] IS NULL!");
  } else {
    for (const Command& c : kCommands) {
      if (std::strcmp(c.name, fun->valuestring) == 0) {
        result = c.routine(fun->valuestring, req, reply);
        break;
      }
    }
  }
  WipeJsonTexts(req);
  cJSON_Delete(req);
  if (!zvplat::isValidUtf8(reply.view())) {
    ZVLOG(zvlog::E, 0, "reply is not UTF-8, not sent");
    reply.clear();
  }
  return result;
}

}  // namespace sockvane
