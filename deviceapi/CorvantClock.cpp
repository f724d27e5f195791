// The key's clock: set (also kept at the start of reserved section 2), read,
// and the key's enciphered clock value.
#include <cstring>

#include "CorvantCore.h"
#include "CosAPI/CosApdu.h"
#include "CosAPI/CosBaseFun.h"

namespace {

constexpr size_t kClockLen = 6;      // BCD: year (last two digits), month, day, hour, minute, second
constexpr uint32_t kSectionLen = 192;  // reserved section 2
constexpr size_t kCipherInLen = 8;

uint8_t toBcd(uint16_t v) { return static_cast<uint8_t>((((v / 10) % 10) << 4) | (v % 10)); }
uint16_t fromBcd(uint8_t b) { return static_cast<uint16_t>((b >> 4) * 10 + (b & 0x0F)); }

// A command whose answer must be exactly `want` bytes; 69 82 is told apart
// (refused) where mapRefused, any other status word than 90 00 is a failure.
uint32_t askExactly(void* dev, const cosapi::Apdu& cmd, bool mapRefused, uint8_t* ans, uint32_t want) {
  uint32_t n = want;
  KX_TRY(mapRefused ? cosapi::AnswerInto(dev, cmd, want, ans, &n, {cosapi::Sw(0x6982, kx::kApduRefused)},
                                         kx::kApduFailed)
                    : cosapi::AnswerInto(dev, cmd, want, ans, &n, {}, kx::kApduFailed));
  return n == want ? 0 : kx::kApduFailed;
}

}  // namespace

extern "C" {

uint32_t KXSetTimepiece(KXCardContext* hCard, const SYSTEMTIME* pTime) {
  KX_BEGIN;
  if (!hCard || !pTime) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  const uint8_t clock[kClockLen] = {toBcd(pTime->wYear), toBcd(pTime->wMonth),  toBcd(pTime->wDay),
                                    toBcd(pTime->wHour), toBcd(pTime->wMinute), toBcd(pTime->wSecond)};
  cosapi::Apdu set(0x80, 0x34, 0x00, 0x01, kClockLen);
  set.withData(clock, kClockLen);
  KX_TRY(kx::Command(dev, set, true));
  // Section 2 keeps the clock in its first bytes; the rest goes back as it
  // was, so it is written only once all of it was read.
  cosapi::Apdu read(0x80, 0x85, 0x00, 0x02);
  read.le(kSectionLen);
  cosapi::Bytes section(kSectionLen);
  section.zeros(kSectionLen);
  uint32_t rc = askExactly(dev, read, true, section.data(), kSectionLen);
  if (rc == 0) {
    std::memcpy(section.data(), clock, kClockLen);
    cosapi::Apdu update(0x80, 0x85, 0x01, 0x02, kSectionLen);
    update.withData(section.data(), kSectionLen);
    rc = kx::Command(dev, update, true);
  }
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXGetTimepiece(KXCardContext* hCard, SYSTEMTIME* pTime) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  cosapi::Apdu read(0x80, 0x34, 0x00, 0x00);
  read.le(kClockLen);
  uint8_t b[kClockLen];
  KX_TRY(askExactly(hCard->hDev, read, false, b, kClockLen));
  SYSTEMTIME t{};
  t.wYear = static_cast<uint16_t>(2000 + fromBcd(b[0]));
  t.wMonth = fromBcd(b[1]);
  t.wDay = fromBcd(b[2]);
  t.wHour = fromBcd(b[3]);
  t.wMinute = fromBcd(b[4]);
  t.wSecond = fromBcd(b[5]);
  if (pTime) *pTime = t;
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetTimepieceOfCipher(KXCardContext* hCard, const uint8_t* pbIn, uint8_t* pbOut) {
  KX_BEGIN;
  if (!pbIn) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  cosapi::Apdu cmd(0x80, 0x34, 0x00, 0x07, kCipherInLen);
  cmd.withData(pbIn, kCipherInLen);
  uint8_t ans[KX_TIMEPIECE_CIPHER_LEN];
  uint32_t n = sizeof ans;
  const uint32_t rc = cosapi::AnswerInto(hCard->hDev, cmd, sizeof ans, ans, &n, {}, kx::kApduFailed);
  if (rc != 0) KX_RETURN(rc);
  if (pbOut) std::memcpy(pbOut, ans, n);
  KX_RETURN(0);
  KX_END;
}

}  // extern "C"
