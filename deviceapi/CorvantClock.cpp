// The key's clock: set (also kept at the start of reserved section 2), read,
// and the key's enciphered clock value. These build their APDUs themselves.
#include <cstring>
#include <vector>

#include "CorvantCore.h"

namespace {

constexpr size_t kClockLen = 6;      // BCD: year (last two digits), month, day, hour, minute, second
constexpr uint32_t kSectionLen = 192;  // reserved section 2
constexpr size_t kCipherInLen = 8;

uint8_t toBcd(uint16_t v) { return static_cast<uint8_t>((((v / 10) % 10) << 4) | (v % 10)); }
uint16_t fromBcd(uint8_t b) { return static_cast<uint16_t>((b >> 4) * 10 + (b & 0x0F)); }

// An own APDU whose answer must be exactly `want` bytes.
uint32_t askExactly(void* dev, const std::vector<uint8_t>& cmd, bool mapRefused, uint8_t* ans, uint32_t want) {
  uint32_t n = want;
  KX_TRY(kx::OwnApdu(dev, cmd.data(), cmd.size(), mapRefused, ans, &n));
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
  std::vector<uint8_t> set = {0x80, 0x34, 0x00, 0x01, kClockLen};
  set.insert(set.end(), clock, clock + kClockLen);
  KX_TRY(kx::OwnApdu(dev, set.data(), set.size(), true));
  // Section 2 keeps the clock in its first bytes; the rest goes back as it
  // was, so it is written only once all of it was read.
  std::vector<uint8_t> write = {0x80, 0x85, 0x01, 0x02, static_cast<uint8_t>(kSectionLen)};
  write.resize(write.size() + kSectionLen);
  const std::vector<uint8_t> read = {0x80, 0x85, 0x00, 0x02, static_cast<uint8_t>(kSectionLen)};
  uint32_t rc = askExactly(dev, read, true, write.data() + 5, kSectionLen);
  if (rc == 0) {
    std::memcpy(write.data() + 5, clock, kClockLen);
    rc = kx::OwnApdu(dev, write.data(), write.size(), true);
  }
  KX_RETURN(rc);
  KX_END;
}

uint32_t KXGetTimepiece(KXCardContext* hCard, SYSTEMTIME* pTime) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  const std::vector<uint8_t> read = {0x80, 0x34, 0x00, 0x00, kClockLen};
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
  std::vector<uint8_t> cmd = {0x80, 0x34, 0x00, 0x07, kCipherInLen};
  cmd.insert(cmd.end(), pbIn, pbIn + kCipherInLen);
  uint8_t ans[KX_TIMEPIECE_CIPHER_LEN];
  uint32_t n = sizeof ans;
  const uint32_t rc = kx::OwnApdu(hCard->hDev, cmd.data(), cmd.size(), false, ans, &n);
  if (rc != 0) KX_RETURN(rc);
  if (pbOut) std::memcpy(pbOut, ans, n);
  KX_RETURN(0);
  KX_END;
}

}  // extern "C"
