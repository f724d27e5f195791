// Keys with a display and a confirmation button: the text to confirm sent to
// the display in pieces, the signature the key gives once the user has
// confirmed, the account-and-amount record shown and signed, and the glyphs
// of the characters the display needs, taken from a glyph data file.
#include "CorvantDisplay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "CorvantContainer.h"
#include "CorvantGlyph.h"
#include "CorvantSettings.h"
#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CorvantCore.h"
#include "zvplat/codepage.h"
#include "zvplat/modules.h"

namespace {

constexpr uint32_t kPiece = 224;
constexpr uint32_t kAskedLen = 128;     // the signature room a caller is told first
constexpr uint32_t kDigestLen = 20;
constexpr uint32_t kMaxShownLen = 255;  // one display command
constexpr uint32_t kRecordExtra = 20;   // record bytes besides account and amount
constexpr uint32_t kRecordLen = 34, kWideGlyph = kx::kWideGlyphLen, kNarrowGlyph = kx::kNarrowGlyphLen;
constexpr uint32_t kMaxSlots = 0xFFFF / kRecordLen + 1;  // records whose offset fits P1 P2
constexpr uint32_t kNoGlyphFile = 2;                     // ERROR_FILE_NOT_FOUND
constexpr uint32_t kShortGlyphFile = 13;                 // ERROR_INVALID_DATA
constexpr auto kPollPause = std::chrono::milliseconds(100);

// "账号" and "金额" in GBK.
constexpr uint8_t kAccountLabel[4] = {0xD5, 0xCB, 0xBA, 0xC5};
constexpr uint8_t kAmountLabel[4] = {0xBD, 0xF0, 0xB6, 0xEE};

// glyph_file, the glyph data file (an absolute path; default "KGF.dll" in
// system_dir).
std::string glyphPath() {
  const std::string path = corvant::GlyphFileSetting();
  if (!path.empty()) return path;
  const std::string sys = corvant::SystemDir();
  return sys.empty() ? "" : zvplat::joinPath(sys, "KGF.dll");
}

// The glyph file, opened read-only and read as data at the offsets of
// CorvantGlyph.h; never loaded as code.
class GlyphFile {
 public:
  ~GlyphFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A regular file only (a pipe or device named there would block or never end).
  uint32_t open() {
    const std::string path = glyphPath();
    if (path.empty() || path[0] != '/') return kNoGlyphFile;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ZVLOG(zvlog::E, kNoGlyphFile, "glyph file %s cannot be read", path.c_str());
      return kNoGlyphFile;
    }
    return 0;
  }
  // The 32 glyph bytes of a character of the double-byte part.
  uint32_t wide(uint16_t u, uint8_t out[kWideGlyph]) const {
    std::memset(out, 0, kWideGlyph);
    if (u == 0xFF1A) {
      // The full-width colon is drawn from the narrow ':' split into two halves.
      uint8_t colon[kNarrowGlyph];
      KX_TRY(read(kx::NarrowGlyphAt(':'), colon, kNarrowGlyph));
      std::memcpy(out, colon, 8);
      std::memcpy(out + 16, colon + 8, 8);
      return 0;
    }
    return read(kx::WideGlyphAt(u), out, kWideGlyph);
  }
  // The 16 glyph bytes of a single-byte character (the rest of out zero).
  uint32_t narrow(uint8_t c, uint8_t out[kWideGlyph]) const {
    std::memset(out, 0, kWideGlyph);
    return read(kx::NarrowGlyphAt(c), out, kNarrowGlyph);
  }

 private:
  uint32_t read(uint64_t at, uint8_t* out, size_t len) const {
    size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ZVLOG(zvlog::E, kShortGlyphFile, "glyph file ends before offset 0x%llX",
              static_cast<unsigned long long>(at + len));
        return kShortGlyphFile;
      }
      got += static_cast<size_t>(n);
    }
    return 0;
  }
  int fd_ = -1;
};

// A double-byte character's UTF-16 value; 0 (drawn with the glyph at offset
// 0) for two bytes that are not one GBK character.
uint16_t wideValue(const uint8_t* gbk) {
  std::string u16;
  if (!zvplat::convertText(std::string_view(reinterpret_cast<const char*>(gbk), 2), zvplat::CodePage::GBK,
                           zvplat::CodePage::UTF16LE, u16) ||
      u16.size() != 2)
    return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(u16[0]) | static_cast<uint8_t>(u16[1]) << 8);
}

// Character APDU 52 40, P1 P2 the record's offset, the 34-byte record.
uint32_t sendCharacter(void* dev, uint32_t slot, const uint8_t record[kRecordLen]) {
  const uint32_t at = slot * kRecordLen;
  cosapi::Apdu cmd(0x52, 0x40, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), kRecordLen);
  cmd.withData(record, kRecordLen);
  return kx::Command(dev, cmd, false);
}

// The signature length of the container's signature key, from its private
// file; 0 when the key cannot tell (the fetch then answers for itself).
uint32_t signatureLength(void* dev, int slot) {
  uint32_t size = 0;
  if (MRC_GetEFSize(dev, kx::kSignPriEF + static_cast<uint32_t>(slot), &size) != 0) return 0;
  return size >= 400 ? 256 : 128;
}

void appendBytes(std::vector<uint8_t>* v, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  v->insert(v->end(), b, b + n);
}

}  // namespace

namespace kx {

uint32_t ShowOnKey(void* dev, uint8_t p1, const uint8_t* data, uint32_t len) {
  if (len == 0 || len > kMaxShownLen) return kBadParameter;
  cosapi::Apdu cmd(0x80, 0x4E, p1, 0x00, len);
  cmd.withData(data, len);
  return Command(dev, cmd, false);
}

uint32_t FetchConfirmedSignature(void* dev, uint32_t priFid, std::vector<uint8_t>* sig) {
  cosapi::Apdu cmd(0x80, 0xC6, static_cast<uint8_t>(priFid >> 8), static_cast<uint8_t>(priFid));
  cmd.le(0xFF);
  // The status words besides 90 00 mean something here: the exchange hands
  // them back as they are.
  std::vector<uint8_t> ans(5120);
  uint32_t got = static_cast<uint32_t>(ans.size()), sw = 0;
  KX_TRY(cosapi::Exchange(dev, cmd, ans.data(), &got, &sw));
  if (sw == 0x9000 || sw == 0x6100) {
    ans.resize(got);
    *sig = std::move(ans);
    return 0;
  }
  if (sw == 0x9001) return COS_ERR_WAIT_CONFIRM;
  if (sw == 0x9002) return COS_ERR_SW_9002;
  if (sw == 0x6982) return kApduRefused;
  return kApduFailed;
}

uint32_t AwaitConfirmedSignature(void* dev, uint32_t priFid, std::vector<uint8_t>* sig) {
  uint32_t rc = 0;
  while ((rc = FetchConfirmedSignature(dev, priFid, sig)) == COS_ERR_WAIT_CONFIRM)
    std::this_thread::sleep_for(kPollPause);
  return rc;
}

}  // namespace kx

extern "C" {

uint32_t TQ_ShowData(KXCardContext* hCard, const uint8_t* pbData, uint32_t dwDataLen) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  if (!pbData || dwDataLen == 0) KX_BAD_ARG();
  void* const dev = hCard->hDev;
  if (dwDataLen <= kPiece) KX_RETURN(kx::ShowOnKey(dev, 0x01, pbData, dwDataLen));
  for (uint64_t at = 0; at < dwDataLen; at += kPiece) {
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kPiece, dwDataLen - at));
    const uint8_t p1 = at == 0 ? 0x03 : at + len == dwDataLen ? 0x00 : 0x02;
    KX_TRY(kx::ShowOnKey(dev, p1, pbData + at, len));
  }
  KX_RETURN(0);
  KX_END;
}

uint32_t TQ_GetSignature(KXCardContext* hCard, const char* szContainerName, uint8_t* pbSignature,
                         uint32_t* pdwSignatureLen) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  if (!pdwSignatureLen) KX_BAD_ARG();
  if (!pbSignature || *pdwSignatureLen < kAskedLen) {
    const bool ask = !pbSignature;
    *pdwSignatureLen = kAskedLen;
    KX_RETURN(ask ? 0 : kx::kShortBuffer);
  }
  kx::ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  // A 2,048-bit key's signature does not fit the 128 bytes asked for: the
  // caller learns so before the signature is taken from the key.
  const uint32_t need = signatureLength(dev, i);
  if (*pdwSignatureLen < need) {
    *pdwSignatureLen = need;
    KX_RETURN(kx::kShortBuffer);
  }
  std::vector<uint8_t> sig;
  KX_TRY(kx::AwaitConfirmedSignature(dev, kx::kSignPriEF + static_cast<uint32_t>(i), &sig));
  KX_RETURN(kx::GiveBytes(pbSignature, pdwSignatureLen, sig.data(), static_cast<uint32_t>(sig.size())));
  KX_END;
}

uint32_t KXRSASignLCD(KXCardContext* hCard, const char* szContainerName, const char* szAccount,
                      uint32_t dwAccountLen, const uint8_t* pbAmount, uint32_t dwAmountLen, uint8_t* pbSignature,
                      uint32_t* pdwSignatureLen) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  if (!szContainerName || !pdwSignatureLen || (!szAccount && dwAccountLen) || (!pbAmount && dwAmountLen))
    KX_BAD_ARG();
  // Digest and record go to the key in one display command.
  if (uint64_t{dwAccountLen} + dwAmountLen > kMaxShownLen - kDigestLen - kRecordExtra) KX_BAD_ARG();
  kx::ContainerImage img;
  int i = -1;
  KX_TRY(kx::OpenContainer(hCard, szContainerName, false, &img, &i));
  void* const dev = hCard->hDev;
  // The caller's room is settled before anything is shown: asking for the
  // length never makes the user confirm a signature that is thrown away.
  const uint32_t need = signatureLength(dev, i);
  if (!pbSignature || *pdwSignatureLen < need) {
    const bool ask = !pbSignature;
    *pdwSignatureLen = need ? need : kAskedLen;
    KX_RETURN(ask ? 0 : kx::kShortBuffer);
  }
  const uint8_t L = static_cast<uint8_t>(dwAccountLen), A = static_cast<uint8_t>(dwAmountLen);
  // Hashed: "账号:" account, the serial with every bit inverted, "金额:" amount.
  std::vector<uint8_t> hashed;
  appendBytes(&hashed, kAccountLabel, 4);
  hashed.push_back(':');
  appendBytes(&hashed, szAccount, L);
  for (uint8_t b : hCard->bySerial) hashed.push_back(static_cast<uint8_t>(~b));
  appendBytes(&hashed, kAmountLabel, 4);
  hashed.push_back(':');
  appendBytes(&hashed, pbAmount, A);
  std::vector<uint8_t> shown(kDigestLen);
  KX_TRY(KXSHA1(hashed.data(), static_cast<uint32_t>(hashed.size()), shown.data()));
  // Record: 00 04 label 01 L+1 ':' account, 02 00, 00 04 label 01 A+1 ':' amount.
  shown.insert(shown.end(), {0x00, 0x04});
  appendBytes(&shown, kAccountLabel, 4);
  shown.insert(shown.end(), {0x01, static_cast<uint8_t>(L + 1), ':'});
  appendBytes(&shown, szAccount, L);
  shown.insert(shown.end(), {0x02, 0x00, 0x00, 0x04});
  appendBytes(&shown, kAmountLabel, 4);
  shown.insert(shown.end(), {0x01, static_cast<uint8_t>(A + 1), ':'});
  appendBytes(&shown, pbAmount, A);
  // A display the key refused would leave an older text to be signed.
  KX_TRY(MRC_LCDSingDada(dev, shown.data(), static_cast<uint32_t>(shown.size())));
  const uint8_t none = 0;
  uint32_t rc = 0;
  while ((rc = KXRSASign(hCard, szContainerName, 2, 1, &none, 0, pbSignature, pdwSignatureLen)) ==
         COS_ERR_WAIT_CONFIRM)
    std::this_thread::sleep_for(kPollPause);
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXWriteCharacter(KXCardContext* hCard, const uint8_t* pbText, uint32_t dwDoubleByteLen,
                          uint32_t dwSingleByteLen) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  const uint64_t wide = dwDoubleByteLen / 2, count = wide + dwSingleByteLen;
  if ((!pbText && count) || dwDoubleByteLen % 2 || count > kMaxSlots) KX_BAD_ARG();
  if (count == 0) KX_RETURN(0);
  GlyphFile glyphs;
  KX_TRY(glyphs.open());
  uint32_t first = 0;
  for (uint32_t slot = 0; slot < count; ++slot) {
    KX_TRY(kx::CheckHandle(hCard));
    uint8_t record[kRecordLen] = {};
    uint32_t rc = 0;
    if (slot < wide) {
      const uint8_t* c = pbText + 2 * slot;
      record[0] = c[0];
      record[1] = c[1];
      rc = glyphs.wide(wideValue(c), record + 2);
    } else {
      const uint8_t c = pbText[dwDoubleByteLen + (slot - wide)];
      record[0] = c;
      rc = glyphs.narrow(c, record + 2);
    }
    if (rc == 0) rc = sendCharacter(hCard->hDev, slot, record);
    if (first == 0) first = rc;
  }
  KX_RETURN(first);
  KX_END;
}

}  // extern "C"
