// Electronic seals on the key: the directory file, one file per seal, and
// the description line of a stored seal.
#include "ZVSealFunction.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "MidLog.h"
#include "MidState.h"
#include "Sealdex.h"
#include "ZVCertFunction.h"
#include "ZVFileFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"
#include "zvencode.h"

using namespace mid;

namespace {

constexpr int32_t kSealCodecBlockSize = 0x14000;
constexpr size_t kHolderRoom = 256;
constexpr uint8_t kSm2SignOid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};
constexpr char kSm2SignName[] = "1.2.156.10197.1.501";
// Longest base64 text of a seal of kSealMaxSize bytes, in 64-column lines
// with CR LF and a PEM armour.
constexpr size_t kSealTextMax = (kSealMaxSize + 2) / 3 * 4 + (kSealMaxSize / 48 + 1) * 2 + 128;

// The first 16 bytes of the SM3 of data (false when the digest fails).
bool sm3Head(const void* data, size_t len, unsigned char out[16]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!EVP_Digest(data, len, md, &mdLen, EVP_sm3(), nullptr) || mdLen < 16) return false;
  std::memcpy(out, md, 16);
  return true;
}

// ---- The directory ---------------------------------------------------------

struct SealDir {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSealDirSize, 0);

  uint8_t* record(size_t i) { return bytes.data() + i * kSealRecordSize; }
  std::string id(size_t i) {
    const char* p = reinterpret_cast<const char*>(record(i));
    return std::string(p, strnlen(p, kSealIdField));
  }
  std::string name(size_t i) {
    const char* p = reinterpret_cast<const char*>(record(i) + kSealIdField);
    return std::string(p, strnlen(p, kSealNameField));
  }
  bool inUse(size_t i) { return record(i)[0] != 0; }
  // The record of a seal of this whole name, or kSealRecords.
  size_t find(const std::string& sealName) {
    for (size_t i = 0; i < kSealRecords; ++i)
      if (inUse(i) && name(i) == sealName) return i;
    return kSealRecords;
  }
  // Whether a record names the seal file id.
  bool listsId(const std::string& sealId) {
    for (size_t i = 0; i < kSealRecords; ++i)
      if (inUse(i) && id(i) == sealId) return true;
    return false;
  }
  size_t firstFree() {
    for (size_t i = 0; i < kSealRecords; ++i)
      if (!inUse(i)) return i;
    return kSealRecords;
  }
  void set(size_t i, const std::string& sealId, const std::string& sealName) {
    std::memset(record(i), 0, kSealRecordSize);
    std::memcpy(record(i), sealId.data(), std::min(sealId.size(), kSealIdMax));
    std::memcpy(record(i) + kSealIdField, sealName.data(), std::min(sealName.size(), kSealNameMax));
  }

  // The intent of a write under way (see the header).
  uint8_t* intent() { return bytes.data() + kSealIntentAt; }
  void setIntent(const std::string& sealId, const unsigned char nameDigest[kSealIntentDigest]) {
    clearIntent();
    std::memcpy(intent(), sealId.data(), std::min(sealId.size(), kSealIntentIdField - 1));
    std::memcpy(intent() + kSealIntentIdField, nameDigest, kSealIntentDigest);
  }
  void clearIntent() { std::memset(intent(), 0, kSealIntentIdField + kSealIntentDigest); }
  // The seal file of a write or delete cut short: the intent's id when no
  // record lists it, else "".
  std::string cutShort() {
    const char* p = reinterpret_cast<const char*>(intent());
    std::string sealId(p, strnlen(p, kSealIntentIdField - 1));
    return sealId.empty() || listsId(sealId) ? std::string() : sealId;
  }
  // Whether the intent is that of this seal name.
  bool intentNames(const unsigned char nameDigest[kSealIntentDigest]) {
    return std::memcmp(intent() + kSealIntentIdField, nameDigest, kSealIntentDigest) == 0;
  }
};

// Removes the seal file of a write or delete cut short, if the directory
// names one (one already gone counts as removed), and clears the intent in
// dir; the caller writes dir back. *removed tells whether a file went.
uint32_t dropCutShort(SkfSession& s, SealDir& dir, bool* removed = nullptr) {
  if (removed) *removed = false;
  std::string id = dir.cutShort();
  if (!id.empty()) {
    uint32_t rv = s.skf->SKF_DeleteFile(s.app.get(), id.c_str());
    if (rv != 0 && !IsFileNotFound(rv)) return StepFailed(rv, rv);
    MLOG(zvlog::I, rv, "seal file %s of a write or delete cut short: removed", id.c_str());
    if (removed) *removed = rv == 0;
  }
  dir.clearIntent();
  return 0;
}

// Reads the directory; with create, a missing one is created (empty).
uint32_t readDir(SkfSession& s, SealDir& dir, bool create) {
  std::vector<uint8_t> got;
  uint32_t rv = SkfReadAt(s, kSealDirFile, 0, kSealDirSize, got);
  if (rv == 0) {
    std::memcpy(dir.bytes.data(), got.data(), got.size());
    return 0;
  }
  if (!create || !IsFileNotFound(rv)) return rv;
  MLOG(zvlog::I, rv, "%s not on the key; creating it", kSealDirFile);
  return SkfCreate(s, kSealDirFile, kSealDirSize, kRightsAnyone, kRightsUser);
}

uint32_t writeDir(SkfSession& s, SealDir& dir) { return SkfWriteAt(s, kSealDirFile, 0, dir.bytes.data(), kSealDirSize); }

// A seal name from a page: non-empty, at most 159 bytes.
uint32_t checkName(const char* name) {
  if (!name || !*name || strnlen(name, kSealNameMax + 1) > kSealNameMax) {
    MLOG_SETCODE(kErrInvalidInput);
    return kErrInvalidInput;
  }
  return 0;
}

// Opens the first application of the device (null: the first device) and,
// with a PIN, verifies it (the SKF code, tries left in *retry).
uint32_t openSealApp(const char* device, const char* pin, bool needPin, uint32_t* retry, SkfSession& s) {
  std::string name;
  uint32_t rv = ResolveDeviceName(device, name);
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_OpenAppByName(name.c_str(), s);
  if (rv != 0 || !needPin) return rv;
  rv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, retry);
  if (rv != 0) SetLastError(rv);
  return rv;
}

// Delivers text by the list rule: the length counts the NUL.
uint32_t deliverCounted(const std::string& text, char* out, uint32_t* outLen) {
  if (!outLen) return kInvalidParameter;
  uint32_t need = static_cast<uint32_t>(text.size() + 1);
  if (!out) {
    *outLen = need;
    return 0;
  }
  if (*outLen < need) {
    *outLen = need;
    return kErrBufferTooSmall;
  }
  std::memcpy(out, text.c_str(), need);
  *outLen = need;
  return 0;
}

// ---- Decoding --------------------------------------------------------------

void initCodec() {
  static std::once_flag once;
  std::call_once(once, [] { SealdexDerInit(kSealCodecBlockSize); });
}

// A decoded seal, released when it goes.
struct DecodedSeal {
  SealRecord rec{};
  bool decoded = false;
  ~DecodedSeal() {
    if (decoded) SealdexDerSealFree(&rec);
  }
  uint32_t decode(const std::vector<uint8_t>& der) {
    initCodec();
    std::memset(&rec, 0, sizeof rec);
    if (der.empty() || der.size() > kSealMaxSize) return ZVCTRL_ERR_SEAL_DECODE;
    int32_t rv = SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &rec);
    decoded = rv == 0;
    if (rv != 0 || !rec.esealInfo || !rec.signInfo || !rec.esealInfo->header || !rec.esealInfo->property ||
        !rec.esealInfo->picture) {
      MLOG(zvlog::E, ZVCTRL_ERR_SEAL_DECODE, "SealdexDerSealDecode rv = %d", rv);
      return ZVCTRL_ERR_SEAL_DECODE;
    }
    return 0;
  }
};

std::string textOf(const SealOctets& o) {
  if (!o.bytes || !o.length) return {};
  const char* p = reinterpret_cast<const char*>(o.bytes);
  return std::string(p, strnlen(p, o.length));
}

// YYMMDDhhmmssZ becomes 20YY-MM-DD; any other text stays as it is.
std::string dateText(const SealOctets& o) {
  std::string t = textOf(o);
  if (t.size() < 7 || (t.back() != 'Z' && t.back() != 'z')) return t;
  return "20" + t.substr(0, 2) + "-" + t.substr(2, 2) + "-" + t.substr(4, 2);
}

uint32_t commonName(const SealOctets& cert, std::string& cn) {
  char buf[kHolderRoom] = {};
  uint32_t rv = ZVSecMiddlewarePubFunc_GetInfoFromCert(cert.bytes, cert.length, kItemCommonName,
                                                       ItemOut{buf, sizeof buf, nullptr});
  if (rv != 0) {
    MLOG_CHECK(rv);
    return rv;
  }
  cn.assign(buf, strnlen(buf, sizeof buf));
  return 0;
}

void appendPair(std::string& line, const std::string& text) {
  line += text;
  line += ',';
  line += std::to_string(text.size());
  line += ',';
}

}  // namespace

// ---- Seal ids and descriptions -----------------------------------------------

uint32_t GetSealId(int version, const std::vector<uint8_t>& der, std::string& id) {
  if (version == 4) {
    unsigned char md[16];
    if (!sm3Head(der.data(), der.size(), md)) return kErrDigest;
    id = zvencode::hex(md, sizeof md).substr(0, kSealIdMax);
    return 0;
  }
  if (version != 2) {
    MLOG(zvlog::E, kInvalidParameter, "seal version %d", version);
    return kInvalidParameter;
  }
  DecodedSeal seal;
  if (uint32_t rv = seal.decode(der)) return rv;
  id = textOf(seal.rec.esealInfo->esID).substr(0, kSealIdMax);
  return 0;
}

uint32_t GetSealInfo(const std::vector<uint8_t>& der, std::string& line) {
  OP_TRACE(trace, "GetSealInfo");
  DecodedSeal seal;
  if (uint32_t rv = seal.decode(der)) return trace.done(rv);
  const SealInfoRecord& info = *seal.rec.esealInfo;
  const SealPropertyRecord& prop = *info.property;
  const SealSignInfoRecord& sign = *seal.rec.signInfo;
  const ElementListNode* firstCert = prop.certList ? prop.certList->first : nullptr;
  if (!firstCert || !firstCert->data) {
    MLOG(zvlog::E, ZVCTRL_ERR_GET_SEAL, "the seal lists no certificate");
    return trace.done(ZVCTRL_ERR_GET_SEAL);
  }
  std::string holder, signer;
  uint32_t rv = commonName(*static_cast<const SealOctets*>(firstCert->data), holder);
  if (rv == 0) rv = commonName(sign.cert, signer);
  if (rv != 0) return trace.done(rv);
  bool sm2 = sign.signatureAlgorithm.length == sizeof kSm2SignOid && sign.signatureAlgorithm.bytes &&
             std::memcmp(sign.signatureAlgorithm.bytes, kSm2SignOid, sizeof kSm2SignOid) == 0;

  line.clear();
  appendPair(line, std::to_string(info.header->version));
  appendPair(line, textOf(info.header->vid));
  appendPair(line, std::to_string(prop.type));
  appendPair(line, textOf(prop.name));
  appendPair(line, holder);
  appendPair(line, dateText(prop.validStart));
  appendPair(line, dateText(prop.validEnd));
  appendPair(line, dateText(prop.createDate));
  appendPair(line, signer);
  appendPair(line, sm2 ? kSm2SignName : "Not sm2");
  const SealPictureRecord& pic = *info.picture;
  line += std::to_string(pic.width) + "," + std::to_string(pic.height) + ",";
  line += pic.data.bytes ? zvencode::base64(pic.data.bytes, pic.data.length) : std::string();
  line += ",.png";
  return trace.done(0);
}

// ---- Inner operations ------------------------------------------------------

uint32_t ZVSecMiddlewarePubFunc_WriteSealNew(const char* device, const char* name, int version,
                                             const std::vector<uint8_t>& der, const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_WriteSealNew");
  if (uint32_t rv = checkName(name)) return trace.done(rv);
  SkfSession s;
  uint32_t rv = openSealApp(device, pin, true, retry, s);
  SealDir dir;
  if (rv == 0) rv = readDir(s, dir, true);
  std::string id;
  if (rv == 0) rv = GetSealId(version, der, id);
  if (rv == 0 && id.empty()) {
    // An empty id would mark its record free.
    MLOG(zvlog::E, kErrInvalidInput, "the seal has no id");
    rv = kErrInvalidInput;
  }
  if (rv == 0 && dir.find(name) != kSealRecords) rv = SAR_FILE_ALREADY_EXIST;
  size_t slot = rv == 0 ? dir.firstFree() : kSealRecords;
  if (rv == 0 && slot == kSealRecords) rv = ZVCTRL_ERR_SEAL_FULL;
  unsigned char nameDigest[kSealIntentDigest];
  if (rv == 0 && !sm3Head(name, std::strlen(name), nameDigest)) rv = kErrDigest;
  // The intent goes on the key before the seal file; the seal file of a
  // write cut short before goes first, as this intent takes its place.
  if (rv == 0) rv = dropCutShort(s, dir);
  if (rv == 0) {
    dir.setIntent(id, nameDigest);
    rv = writeDir(s, dir);
  }
  if (rv != 0) {
    if (rv == SAR_FILE_ALREADY_EXIST || rv == ZVCTRL_ERR_SEAL_FULL) MLOG_SETCODE(rv);
    ZVSecMiddlewarePubFunc_CloseContainer(s);
    return trace.done(rv);
  }
  uint32_t size = static_cast<uint32_t>(der.size());
  rv = SkfCreate(s, id.c_str(), size, kRightsAnyone, kRightsUser);
  if (rv == SAR_FILE_ALREADY_EXIST && !dir.listsId(id)) {
    // A seal file no record lists is what a write or delete cut short left
    // behind (the file is written before its record and outlives it): it is
    // taken back rather than blocking this seal for good.
    MLOG(zvlog::W, rv, "seal file %s has no record; replacing it", id.c_str());
    rv = s.skf->SKF_DeleteFile(s.app.get(), id.c_str());
    if (rv == 0) rv = SkfCreate(s, id.c_str(), size, kRightsAnyone, kRightsUser);
  }
  const bool made = rv == 0;
  if (rv == 0) rv = SkfWriteAt(s, id.c_str(), 0, der.data(), size);
  if (rv == 0) {
    dir.set(slot, id, name);
    dir.clearIntent();
    rv = writeDir(s, dir);
  }
  if (rv != 0) {
    // The seal file goes again unless its record lists it, then the intent.
    if (made) SkfDeleteQuietly(s, id.c_str());
    std::memset(dir.record(slot), 0, kSealRecordSize);
    dir.clearIntent();
    if (uint32_t wrv = writeDir(s, dir)) MLOG(zvlog::E, wrv, "clearing the seal intent: rv = 0x%08x", wrv);
  }
  ZVSecMiddlewarePubFunc_CloseContainer(s);
  return trace.done(rv);
}

uint32_t ZVSecMiddlewarePubFunc_GetSealListNew(const char* device, std::string& list) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetSealListNew");
  SkfSession s;
  SealDir dir;
  uint32_t rv = openSealApp(device, nullptr, false, nullptr, s);
  if (rv == 0) rv = readDir(s, dir, false);
  ZVSecMiddlewarePubFunc_CloseContainer(s);
  if (rv != 0) return trace.done(rv);
  list.clear();
  for (size_t i = 0; i < kSealRecords; ++i) {
    std::string n = dir.name(i);
    if (n.empty()) continue;
    if (!list.empty()) list += ',';
    list += n;
  }
  return trace.done(0);
}

uint32_t ZVSecMiddlewarePubFunc_GetSealNew(const char* device, const char* name, std::string& line) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GetSealNew");
  if (uint32_t rv = checkName(name)) return trace.done(rv);
  SkfSession s;
  SealDir dir;
  std::vector<uint8_t> der;
  uint32_t rv = openSealApp(device, nullptr, false, nullptr, s);
  if (rv == 0) rv = readDir(s, dir, false);
  size_t i = rv == 0 ? dir.find(name) : kSealRecords;
  if (rv == 0 && i == kSealRecords) rv = SAR_FILE_NOT_EXIST;
  if (rv == 0) rv = SkfReadWhole(s, dir.id(i).c_str(), der);
  ZVSecMiddlewarePubFunc_CloseContainer(s);
  if (rv == 0) rv = GetSealInfo(der, line);
  return trace.done(rv);
}

namespace {

// Delete of a name no record lists: the seal file of a write or delete of
// that name cut short goes, with its intent. 0 when a file went; 0x0A000031 when there
// was none (the same answer as for a seal whose file was already gone).
uint32_t deleteCutShort(SkfSession& s, SealDir& dir, const char* name) {
  unsigned char nameDigest[kSealIntentDigest];
  if (dir.cutShort().empty() || !sm3Head(name, std::strlen(name), nameDigest) || !dir.intentNames(nameDigest))
    return SAR_FILE_NOT_EXIST;
  bool removed = false;
  uint32_t rv = dropCutShort(s, dir, &removed);
  if (rv == 0) rv = writeDir(s, dir);
  if (rv == 0 && !removed) rv = SAR_FILE_NOT_EXIST;
  return rv;
}

}  // namespace

uint32_t DeleteSealNew(const char* device, const char* name, const char* pin, uint32_t* retry) {
  OP_TRACE(trace, "DeleteSealNew");
  if (uint32_t rv = checkName(name)) return trace.done(rv);
  SkfSession s;
  SealDir dir;
  uint32_t rv = openSealApp(device, pin, true, retry, s);
  if (rv == 0) rv = readDir(s, dir, false);
  size_t i = rv == 0 ? dir.find(name) : kSealRecords;
  if (rv == 0 && i == kSealRecords) rv = deleteCutShort(s, dir, name);
  if (rv != 0 || i == kSealRecords) {
    ZVSecMiddlewarePubFunc_CloseContainer(s);
    return trace.done(rv);
  }
  std::vector<uint8_t> kept(dir.record(i), dir.record(i) + kSealRecordSize);
  std::string id = dir.id(i);
  std::memset(dir.record(i), 0, kSealRecordSize);
  // The cleared record and an intent for the file go on the key together,
  // so a delete cut short before the file goes leaves what a write cut
  // short does (the intent's place taken, as by a write).
  unsigned char nameDigest[kSealIntentDigest];
  rv = dropCutShort(s, dir);
  if (rv == 0 && !sm3Head(name, std::strlen(name), nameDigest)) rv = kErrDigest;
  if (rv == 0) {
    dir.setIntent(id, nameDigest);
    rv = writeDir(s, dir);
  }
  if (rv == 0) {
    rv = s.skf->SKF_DeleteFile(s.app.get(), id.c_str());
    if (rv != 0) {
      SetLastError(rv);
      MLOG_CHECK(rv);
    }
    // The file stays, so its record comes back; either way the intent goes.
    if (rv != 0 && !IsFileNotFound(rv)) std::memcpy(dir.record(i), kept.data(), kSealRecordSize);
    dir.clearIntent();
    if (uint32_t wrv = writeDir(s, dir)) MLOG(zvlog::E, wrv, "writing the seal directory back: rv = 0x%08x", wrv);
  }
  ZVSecMiddlewarePubFunc_CloseContainer(s);
  return trace.done(rv);
}

// ---- Export steps ----------------------------------------------------------

namespace op {

uint32_t WriteSeal(const char* device, const char* name, int version, const char* seal, const char* pin,
                   uint32_t* retry) {
  if (!seal) return kErrInvalidInput;
  size_t textLen = strnlen(seal, kSealTextMax + 1);
  std::vector<uint8_t> der;
  if (textLen > kSealTextMax) {
    MLOG(zvlog::E, kErrInvalidInput, "seal text longer than %zu characters", kSealTextMax);
    return kErrInvalidInput;
  }
  if (!zvencode::base64DecodePem(seal, textLen, der) || der.empty()) return kInterfaceError;
  if (der.size() > kSealMaxSize) {
    MLOG(zvlog::E, kErrInvalidInput, "seal of %zu bytes", der.size());
    return kErrInvalidInput;
  }
  return ZVSecMiddlewarePubFunc_WriteSealNew(device, name, version, der, pin, retry);
}

uint32_t GetSealList(const char* device, char* out, uint32_t* outLen) {
  if (!outLen) return kInvalidParameter;
  std::string list;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetSealListNew(device, list);
  return rv != 0 ? rv : deliverCounted(list, out, outLen);
}

uint32_t GetSeal(const char* device, const char* name, char* out, uint32_t* outLen) {
  if (!outLen) return kInvalidParameter;
  std::string line;
  uint32_t rv = ZVSecMiddlewarePubFunc_GetSealNew(device, name, line);
  if (rv != 0) return rv;
  rv = deliverCounted(line, out, outLen);
  if (rv == 0 && out) *outLen = static_cast<uint32_t>(line.size());
  return rv;
}

uint32_t DeleteSeal(const char* device, const char* name, const char* pin, uint32_t* retry) {
  return DeleteSealNew(device, name, pin, retry);
}

}  // namespace op
