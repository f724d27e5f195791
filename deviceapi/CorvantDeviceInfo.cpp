// Format and erase of a key, its label and its device information.
//
// The format builds, on a key whose MF was deleted, the file system and keys
// the device API relies on: the MF and its key file (SO PIN, device
// authentication, hidden SO-reset key, user PIN, key 3D), the retry limits,
// the label, the diversified device key, the format markers, the container
// DF, the DFs and index of user files and the change-PIN flags.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CorvantContainer.h"
#include "CorvantPinExchange.h"
#include "CorvantSettings.h"
#include "zvplat/hex.h"

namespace {

// The MF access word used unless KXFormatEx2 or KXFormatEx3 set another one; it also chooses the
// right of the container DF 0x6F04.
constexpr uint32_t kDefaultRight = 0x0F0F;
constexpr uint32_t kLockedDFRight = 0x1F0F;
constexpr size_t kMaxLabel = 32;
constexpr size_t kMaxAuthKey = 32;
constexpr size_t kAuthKeyLen = 16;
// The label file holds 2 big-endian length bytes plus kMaxLabel label bytes: 2 + 32 = 34.
constexpr uint32_t kLabelEF = 0x6F03, kLabelFileLen = 34;
// The format creates this 96-byte file zeroed, then reads it back and rewrites its first 8 bytes.
constexpr uint32_t kMarkerEF = 0x6F02, kMarkerLen = 96;
// Holds the 16 hex characters of the 8 random bytes from which the device key is derived.
constexpr uint32_t kRandomEF = 0x1E01;
constexpr uint32_t kBadLabel = 0x88000042;
constexpr uint32_t kShortRead = 0x8800003F;
constexpr uint32_t kKeyFileType = 9, kDataType = 0;

// The process's format settings: access word of the MF, device-authentication
// key given to KXFormatEx3, and the marker EF a KXErase found.
struct FormatSettings {
  std::mutex mu;
  uint32_t right = kDefaultRight;
  bool hasAuthKey = false;
  uint8_t authKey[kMaxAuthKey] = {};
  // Set by KXErase from the EF it found before deleting the MF. The next format that gets that far
  // recreates the EF and clears this field.
  uint32_t marker = 0;  // 0x1FFF, 0x1F01 or 0
};
FormatSettings& settings() {
  static FormatSettings s;
  return s;
}

bool goodText(const char* s, size_t max) {
  const size_t n = kx::BoundedLen(s, max);
  // BoundedLen answers max + 1 for a longer text, so this accepts 1 to max characters.
  return n >= 1 && n <= max;
}

bool goodInfo(const kxFormatInfo* f) {
  return f && goodText(f->szLabel, kMaxLabel) && goodText(f->szSOPin, kx::kMaxPinLen) &&
         goodText(f->szUserPin, kx::kMaxPinLen) && f->dwSOPinRetry >= 1 && f->dwSOPinRetry <= 15 &&
         f->dwUserPinRetry >= 1 && f->dwUserPinRetry <= 15;
}

struct Secret16 {
  uint8_t b[kAuthKeyLen] = {};
  // The key bytes are wiped on every way out of scope, early returns included.
  ~Secret16() { OPENSSL_cleanse(b, sizeof b); }
};

uint32_t derive(const char* text, size_t len, uint8_t out[kx::kPinValueLen]) {
  return kx::DerivePinValue(text, len, out);
}

uint32_t writeFile(void* dev, uint32_t pos, const uint8_t* data, size_t len) {
  uint32_t n = static_cast<uint32_t>(len);
  // MRC_WriteEF takes the length by pointer and writes into the EF that is currently selected.
  return MRC_WriteEF(dev, pos, data, &n);
}

uint32_t createAndWrite(void* dev, uint32_t fid, uint32_t right, const uint8_t* data, size_t len) {
  const uint32_t rc = MRC_CreateEF(dev, fid, kDataType, right, static_cast<uint32_t>(len));
  // A failed create returns its status without attempting the write.
  return rc ? rc : writeFile(dev, 0, data, len);
}

// len / 2 bytes from len hex digits; false when the text is not that.
bool fromHex(const char* hex, size_t len, uint8_t* out) {
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len / 2; ++i) {
    unsigned v = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The device key: 3DES under M (product code as 8 lower-case hex digits and
// the 24-hex-digit constant) of D, then of the complement of D, where D is
// the last 8 characters of R's hex text.
uint32_t diversifiedKey(uint32_t pcode, const std::string& randomHex, uint8_t key[16]) {
  char code[9];
  // For example, product code 1 gives "00000001", which becomes M's first four bytes 00 00 00 01.
  // The constant's 12 bytes fill M[4..15].
  std::snprintf(code, sizeof code, "%08x", pcode);
  const zvsecret::SecretBuffer constant = corvant::Secret("diversify_constant");
  Secret16 m;
  // A constant setting that is not exactly 24 hex digits stops the format with 87.
  if (constant.size() != 24 || !fromHex(code, 8, m.b) || !fromHex(constant.data(), 24, m.b + 4)) {
    ZVLOG(zvlog::E, kx::kBadParameter, "diversification constant setting is not 24 hex digits");
    return kx::kBadParameter;
  }
  uint8_t d[16];
  // randomHex has 16 characters, and D takes the ASCII bytes of the last 8. Each complement byte
  // flips every bit: the character '3' (0x33) gives 0xCC.
  std::memcpy(d, randomHex.data() + randomHex.size() - 8, 8);
  for (size_t i = 0; i < 8; ++i) d[8 + i] = static_cast<uint8_t>(~d[i]);
  const uint32_t rc = DESCryptECB(d, 16, m.b, 16, 1, key);
  OPENSSL_cleanse(d, sizeof d);
  return rc;
}

uint32_t installDeviceKey(void* dev, const uint8_t key[16]) {
  // The 6 head bytes plus the 16 key bytes make the 22 data bytes declared as Lc. Any status word
  // other than 90 00 becomes COS_ERR_STATUS_WORD.
  static const uint8_t kHead[6] = {0x00, 0x03, 0x00, 0x01, 0x0F, 0x0F};
  cosapi::Apdu cmd(0x80, 0xD4, 0x00, 0x00, 22);
  cmd.lc(22);
  cmd.put(kHead, sizeof kHead);
  cmd.put(key, 16);
  uint8_t ans[128];
  uint32_t len = sizeof ans, sw = 0;
  const uint32_t rc = cosapi::Exchange(dev, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  return sw == 0x9000 ? 0u : static_cast<uint32_t>(COS_ERR_STATUS_WORD);
}

uint32_t writeKeys(void* dev, const kxFormatInfo& f, const uint8_t* authKey) {
  const uint8_t s = static_cast<uint8_t>(f.dwSOPinRetry), u = static_cast<uint8_t>(f.dwUserPinRetry);
  uint8_t so[kx::kPinValueLen], user[kx::kPinValueLen], reset[kx::kPinValueLen], k3d[kx::kPinValueLen];
  const zvsecret::SecretBuffer resetText = corvant::Secret("so_reset_text", 15);
  const zvsecret::SecretBuffer text3d = corvant::Secret("key3d_text");
  // All four values are derived before any key is written, so a bad text stops the format before
  // anything reaches the key file. The writes then run in order until the first failure, and the
  // four values are wiped on every path.
  uint32_t rc = derive(f.szSOPin, std::strlen(f.szSOPin), so);
  if (rc == 0) rc = derive(f.szUserPin, std::strlen(f.szUserPin), user);
  if (rc == 0) rc = derive(resetText.data(), resetText.size(), reset);
  if (rc == 0) rc = derive(text3d.data(), text3d.size(), k3d);
  static const uint8_t kAuthHead[6] = {kx::kDevAuthId, 0x11, 0x66, 0xFF, 0x0F, 0x66};
  // u * 0x11 repeats the user retry limit in both nibbles: 10 gives 0xAA. This works because
  // goodInfo keeps the limit at 15 or below.
  const uint8_t head3d[6] = {0x3D, 0x8A, 0x01, static_cast<uint8_t>(u * 0x11), 0x0F, 0xF0};
  if (rc == 0) rc = kx::WritePinKey(dev, kx::kSOPinId, s, so);
  if (rc == 0) rc = kx::WriteKey(dev, kAuthHead, authKey, kAuthKeyLen);
  if (rc == 0) rc = kx::WritePinKey(dev, kx::kResetKeyId, s, reset);
  if (rc == 0) rc = kx::WritePinKey(dev, kx::kUserPinId, u, user);
  if (rc == 0) rc = kx::WriteKey(dev, head3d, k3d, kx::kPinValueLen);
  for (uint8_t* p : {so, user, reset, k3d}) OPENSSL_cleanse(p, kx::kPinValueLen);
  return rc;
}

// Every step runs only while rc is 0, and the first failing status is returned. Steps that already
// succeeded are not undone.
uint32_t format(KXCardContext* hCard, const kxFormatInfo& f) {
  void* const dev = hCard->hDev;
  FormatSettings& fs = settings();
  uint32_t right = 0, marker = 0;
  bool given = false;
  Secret16 authKey;
  {
    // The settings are copied under the lock, so a concurrent KXFormatEx2 or KXFormatEx3 cannot
    // change the right, the marker or the key partway through a format.
    std::lock_guard<std::mutex> g(fs.mu);
    right = fs.right;
    marker = fs.marker;
    given = fs.hasAuthKey;
    if (given) std::memcpy(authKey.b, fs.authKey, kAuthKeyLen);
  }
  if (!given) {
    const zvsecret::SecretBuffer def = corvant::Secret("dev_auth_key");
    // At most 16 bytes of the default key setting are used; a shorter setting leaves the remaining
    // bytes of authKey zero, as Secret16 starts them.
    std::memcpy(authKey.b, def.data(), std::min(def.size(), kAuthKeyLen));
  }

  uint8_t random[8];
  uint32_t rc = MRC_GenRandom(dev, sizeof random, random);
  if (rc != 0) return rc;
  uint32_t pcode = 0, version = 0;
  // A failed read, a code of 0 or a code above 0xFFFFFFF0 all fall back to product code 1.
  if (MRC_ReadPCODE(dev, &pcode, &version) != 0 || pcode == 0 || pcode > 0xFFFFFFF0) pcode = 1;

  uint8_t ctrl[8];
  std::memset(ctrl, 0xFF, sizeof ctrl);
  rc = MRC_CreateMF(dev, ctrl, right);
  if (rc == 0) rc = MRC_CreateEF(dev, 0x6F01, kKeyFileType, 0x1F3F, 2560);
  if (rc == 0) rc = writeKeys(dev, f, authKey.b);
  uint8_t limits[kx::kLimitsLen] = {};
  limits[kx::kUserLimitByte] = static_cast<uint8_t>(f.dwUserPinRetry);
  limits[kx::kSOLimitByte] = static_cast<uint8_t>(f.dwSOPinRetry);
  if (rc == 0) rc = createAndWrite(dev, kx::kLimitsEF, 0x0F1F, limits, sizeof limits);
  // The marker EF is recreated, empty and 2 bytes long, only when KXErase recorded one.
  if (rc == 0 && marker) rc = MRC_CreateEF(dev, marker, kDataType, 0x1F3F, 2);
  // The recorded marker is cleared only when every step so far succeeded, so a format that failed
  // earlier still recreates it on the next attempt.
  if (rc == 0) {
    std::lock_guard<std::mutex> g(fs.mu);
    fs.marker = 0;  // recreated once
  }

  const size_t labelLen = std::strlen(f.szLabel);
  // The length is stored big-endian: "Key1" is written as 00 04 'K' 'e' 'y' '1'.
  std::vector<uint8_t> label{static_cast<uint8_t>(labelLen >> 8), static_cast<uint8_t>(labelLen)};
  label.insert(label.end(), f.szLabel, f.szLabel + labelLen);
  if (rc == 0) rc = MRC_CreateEF(dev, kLabelEF, kDataType, 0x0F1F, kLabelFileLen);
  if (rc == 0) rc = MRC_SelEF(dev, kLabelEF);
  if (rc == 0) rc = writeFile(dev, 0, label.data(), label.size());

  const std::string randomHex = zvplat::hex(random, sizeof random);
  Secret16 deviceKey;
  if (rc == 0)
    rc = createAndWrite(dev, kRandomEF, 0x0F1F, reinterpret_cast<const uint8_t*>(randomHex.data()), randomHex.size());
  if (rc == 0) rc = diversifiedKey(pcode, randomHex, deviceKey.b);
  if (rc == 0) rc = installDeviceKey(dev, deviceKey.b);

  uint8_t markers[kMarkerLen] = {};
  if (rc == 0) rc = createAndWrite(dev, kMarkerEF, 0x0F3F, markers, sizeof markers);
  // A non-default MF right gives the container DF 0x6F04 the locked right.
  if (rc == 0) rc = MRC_CreateDF(dev, 0x6F04, nullptr, 0, right == kDefaultRight ? kDefaultRight : kLockedDFRight);
  uint8_t directory[40] = {};
  // The 40-byte record is zero except bytes 4 to 7, which are set to FF.
  std::memset(directory + 4, 0xFF, 4);
  if (rc == 0) rc = createAndWrite(dev, 0x7F02, kDefaultRight, directory, sizeof directory);

  uint32_t got = 0;
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_SelEF(dev, kMarkerEF);
  if (rc == 0) rc = MRC_ReadEF(dev, 0, kMarkerLen, markers, &got);
  // The marker file is read back in full; fewer than 96 bytes stops the format.
  if (rc == 0 && got < kMarkerLen) rc = kShortRead;
  if (rc == 0) {
    // Only the first 8 bytes change: 4 text bytes, a 1 and three zeros. The other 88 bytes keep
    // what was read.
    std::memcpy(markers, "PSCZ", 4);
    markers[4] = 1;
    markers[5] = markers[6] = markers[7] = 0;
    rc = writeFile(dev, 0, markers, sizeof markers);
  }

  if (rc == 0) rc = MRC_CreateDF(dev, 0x6F00, nullptr, 0, kDefaultRight);
  if (rc == 0) rc = MRC_CreateEF(dev, 0x6F03, kKeyFileType, kDefaultRight, 2560);
  // A key file that already exists in DF 0x6F00 counts as success.
  if (rc == COS_ERR_EF_EXISTS) rc = 0;
  // The MF is selected again before each of the following creations, so each new DF or EF is made
  // from the MF.
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_CreateDF(dev, 0x6F10, nullptr, 0, kDefaultRight);
  if (rc == 0) rc = MRC_CreateEF(dev, 0x6F03, kKeyFileType, kDefaultRight, 8448);
  // The 300-byte user-file index starts filled with FF.
  const std::vector<uint8_t> index(300, 0xFF);
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = createAndWrite(dev, 0x6F13, kDefaultRight, index.data(), index.size());
  if (rc == 0) rc = MRC_CreateDF(dev, 0x6F11, nullptr, 0, kDefaultRight);
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_CreateDF(dev, 0x6F12, nullptr, 0, kDefaultRight);
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_CreateDF(dev, 0x7F00, nullptr, 0, kDefaultRight);
  if (rc == 0) rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_SelDF(dev, 0x6F00, nullptr, 0);
  if (rc == 0) rc = MRC_CreateEF(dev, 0x8F00, kDataType, kDefaultRight, 260);
  if (rc == 0) rc = kx::WriteChangeFlags(dev, 0);
  // The MF is activated only after every earlier step succeeded.
  if (rc == 0) rc = MRC_ActiveMF(dev);
  // The random bytes are wiped on every path past a successful MRC_GenRandom; a failed draw
  // returned earlier.
  OPENSSL_cleanse(random, sizeof random);
  return rc;
}

// One field of the card's device information into a required output.
template <typename Copy>
uint32_t infoField(KXCardContext* hCard, const void* out, Copy copy) {
  // A null output answers 87 before the handle is checked, a bad handle skips the device query,
  // and the output is written only when the query succeeds.
  if (!out) return kx::kBadParameter;
  uint32_t rc = kx::CheckHandle(hCard);
  COSDEVINFO info{};
  if (rc == 0) rc = MRC_GetDevInfo(hCard->hDev, &info);
  if (rc == 0) copy(info);
  return rc;
}

}  // namespace

extern "C" {

uint32_t KXFormat(KXCardContext* hCard, const kxFormatInfo* pInfo) {
  KX_BEGIN;
  // goodInfo also rejects a null pInfo.
  if (!goodInfo(pInfo)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(format(hCard, *pInfo));
  KX_END;
}

uint32_t KXFormatEx2(KXCardContext* hCard, const kxFormatInfo* pInfo, uint32_t dwRight) {
  KX_BEGIN;
  if (!goodInfo(pInfo)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  {
    std::lock_guard<std::mutex> g(settings().mu);
    // The right persists for later KXFormat calls in this process, not only for this one.
    settings().right = dwRight;
  }
  const kxFormatInfo copy = *pInfo;
  KX_RETURN(format(hCard, copy));
  KX_END;
}

uint32_t KXFormatEx3(KXCardContext* hCard, const kxFormatInfo* pInfo, uint32_t dwRight, const uint8_t* pbyAuthKey,
                     uint32_t dwAuthKeyLen) {
  KX_BEGIN;
  // Up to 32 key bytes are accepted, and the format copies the first 16 of them.
  if (!goodInfo(pInfo) || dwAuthKeyLen > kMaxAuthKey || (dwAuthKeyLen && !pbyAuthKey)) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  {
    FormatSettings& fs = settings();
    std::lock_guard<std::mutex> g(fs.mu);
    fs.right = dwRight;
    OPENSSL_cleanse(fs.authKey, sizeof fs.authKey);
    // A length of 0 clears any key given earlier, so the format falls back to the default key
    // setting.
    fs.hasAuthKey = dwAuthKeyLen != 0;
    if (dwAuthKeyLen) std::memcpy(fs.authKey, pbyAuthKey, dwAuthKeyLen);
  }
  const kxFormatInfo copy = *pInfo;
  KX_RETURN(format(hCard, copy));
  KX_END;
}

uint32_t KXErase(KXCardContext* hCard) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  KX_TRY(MRC_SelMF(dev));
  uint32_t marker = 0;
  if (MRC_SelEF(dev, 0x1F01) == 0) marker = 0x1F01;
  // 0x1FFF is tested last, so it wins when both EFs exist. The marker is recorded even if the
  // delete below fails.
  if (MRC_SelEF(dev, 0x1FFF) == 0) marker = 0x1FFF;
  {
    std::lock_guard<std::mutex> g(settings().mu);
    settings().marker = marker;
  }
  const uint32_t rc = MRC_DelMF(dev);
  // The container cache of this key is dropped only when the MF was actually deleted.
  if (rc == 0) kx::ClearContainerCache(kx::SerialText(hCard->bySerial));
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXReadLabel(KXCardContext* hCard, char* pszLabel, uint32_t* pdwLabelLen) {
  KX_BEGIN;
  if (!pdwLabelLen) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  uint8_t file[kLabelFileLen] = {};
  uint32_t got = 0;
  KX_TRY(MRC_SelMF(hCard->hDev));
  KX_TRY(MRC_SelEF(hCard->hDev, kLabelEF));
  KX_TRY(MRC_ReadEF(hCard->hDev, 0, kLabelFileLen, file, &got));
  // The file holds 32 label bytes: a longer stored length is cut there.
  const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>((file[0] << 8) | file[1]), kMaxLabel);
  KX_RETURN(kx::GiveBytes(pszLabel, pdwLabelLen, file + 2, len));
  KX_END;
}

uint32_t KXWriteLabel(KXCardContext* hCard, const char* szLabel) {
  KX_BEGIN;
  if (!szLabel) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const size_t n = kx::BoundedLen(szLabel, kMaxLabel);
  // BoundedLen answers 33 for a longer label, so both an empty label and an over-long one get
  // kBadLabel.
  if (n == 0 || n > kMaxLabel) KX_RETURN(kBadLabel);
  // Since n is at most 32, the high length byte is always 0.
  std::vector<uint8_t> data{0, static_cast<uint8_t>(n)};
  data.insert(data.end(), szLabel, szLabel + n);
  KX_TRY(MRC_SelMF(hCard->hDev));
  KX_TRY(MRC_SelEF(hCard->hDev, kLabelEF));
  KX_RETURN(writeFile(hCard->hDev, 0, data.data(), data.size()));
  KX_END;
}

uint32_t KXGetSerial(KXCardContext* hCard, uint8_t* pbySerial) {
  KX_BEGIN;
  KX_RETURN(infoField(hCard, pbySerial, [&](const COSDEVINFO& i) {
    std::memcpy(pbySerial, i.szChipSerial, sizeof i.szChipSerial);
  }));
  KX_END;
}

uint32_t KXGetTotalSize(KXCardContext* hCard, uint32_t* pdwTotalSize) {
  KX_BEGIN;
  KX_RETURN(infoField(hCard, pdwTotalSize, [&](const COSDEVINFO& i) { *pdwTotalSize = i.dwTotalSize; }));
  KX_END;
}

uint32_t KXGetFreeSize(KXCardContext* hCard, uint32_t* pdwFreeSize) {
  KX_BEGIN;
  KX_RETURN(infoField(hCard, pdwFreeSize, [&](const COSDEVINFO& i) { *pdwFreeSize = i.dwFreeSize; }));
  KX_END;
}

uint32_t KXGetDeviceInfo(KXCardContext* hCard, KXDEVINFO* pInfo) {
  KX_BEGIN;
  static_assert(offsetof(KXDEVINFO, dwSymAlg) == 96, "the algorithm field lies at byte 96");
  static_assert(offsetof(KXDEVINFO, szChipSerial) == offsetof(COSDEVINFO, szChipSerial), "same record start");
  if (!pInfo) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  COSDEVINFO info;
  // The first sizeof(COSDEVINFO) bytes of the caller's record pass through the card query and are
  // copied back. Fields beyond that prefix are written only by the symmetric-algorithm check
  // below.
  std::memcpy(&info, pInfo, sizeof info);
  KX_TRY(MRC_GetDevInfo(hCard->hDev, &info));
  std::memcpy(pInfo, &info, sizeof info);
  uint32_t algs[260] = {};
  KX_TRY(MRC_GetSymSupport(hCard->hDev, algs));
  // dwSymAlg becomes 4 when 48 appears anywhere in the 260 zeroed entries; otherwise it keeps the
  // value already in the record.
  if (std::find(std::begin(algs), std::end(algs), 48u) != std::end(algs)) pInfo->dwSymAlg = 4;
  KX_RETURN(0);
  KX_END;
}

}  // extern "C"
