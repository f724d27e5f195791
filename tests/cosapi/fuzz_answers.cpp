// Feeds arbitrary key answers to the card commands that decode them.
// Input: a series of answers [length 2 bytes][SW 2 bytes][data].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CosAPI/CosRsaFun.h"
#include "CosAPI/CosSM1Fun.h"
#include "CosAPI/CosSM2Fun.h"
#include "CosAPI/CosSM9Fun.h"
#include "CosAPI/CosSymFun.h"
#include "CosAPI/CosTransport.h"

namespace {

// Holds the unread rest of the fuzzer input. The three hooks consume it in the order the commands
// call them.
struct Feed {
  const uint8_t* p;
  size_t n;
};
Feed g_feed;

// Reads a 4-byte header, a big-endian length then the status word, and returns that many bytes as
// the answer. For example, 00 03 90 00 AA BB CC answers AA BB CC with 9000. Fewer than four bytes
// left means the transport call fails.
uint32_t FuzzTransmit(void*, const uint8_t*, int32_t, uint8_t* ret, int32_t* retLen, int32_t* sw) {
  if (g_feed.n < 4) return 0x10000026;
  size_t len = (static_cast<size_t>(g_feed.p[0]) << 8) | g_feed.p[1];
  *sw = (g_feed.p[2] << 8) | g_feed.p[3];
  g_feed.p += 4;
  g_feed.n -= 4;
  // A length past the end of the input is cut to what remains.
  if (len > g_feed.n) len = g_feed.n;
  // Like a transport: never more than the caller's capacity.
  if (len > static_cast<size_t>(*retLen)) return 0x10000007;
  // The answer bytes are consumed even when ret is null.
  if (ret) std::memcpy(ret, g_feed.p, len);
  *retLen = static_cast<int32_t>(len);
  g_feed.p += len;
  g_feed.n -= len;
  return 0;
}

// The ATR and the serial come from the same feed.
uint32_t FuzzAtr(void*, uint8_t* atr, int32_t* len) {
  // The ATR takes up to 33 bytes, or fewer if the input runs short.
  const size_t n = g_feed.n < 33 ? g_feed.n : 33;
  if (n > static_cast<size_t>(*len)) return 0x10000007;
  std::memcpy(atr, g_feed.p, n);
  *len = static_cast<int32_t>(n);
  g_feed.p += n;
  g_feed.n -= n;
  return 0;
}

// The serial needs exactly 8 bytes, otherwise the call fails and consumes nothing.
uint32_t FuzzSerial(void*, uint8_t* serial) {
  if (g_feed.n < 8) return 0x10000026;
  std::memcpy(serial, g_feed.p, 8);
  g_feed.p += 8;
  g_feed.n -= 8;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Installs the hooks and lowers MaxRecvLen to 16 on the first input only. Both stay in force for
  // the rest of the run.
  static bool once = [] {
    CosTransport t;
    t.DMTransmit = &FuzzTransmit;
    t.DMGetATR = &FuzzAtr;
    t.DMGetSerialNum = &FuzzSerial;
    cosapi::SetTransport(t);
    MaxRecvLen = 16;
    return true;
  }();
  (void)once;
  // The hooks ignore the handle, so any value does.
  void* h = reinterpret_cast<void*>(1);
  uint32_t v = 0, n = 0;
  // Parses the raw input directly. The feed is not set yet, so nothing is consumed.
  cosapi::FindFciSize(data, static_cast<uint32_t>(size), &v);

  std::vector<uint8_t> out(100);
  // From here each call eats answers in turn, and later calls see whatever the earlier ones left.
  g_feed = {data, size};
  MRC_GetEFSize(h, 0x0100, &v);
  MRC_ReadEF(h, 0, static_cast<uint32_t>(out.size()), out.data(), &n);
  // A count larger than the 100-byte buffer would mean the decoder reported more than fits.
  if (n > out.size()) __builtin_trap();
  MRC_ReadSealData(h, 1, static_cast<uint32_t>(out.size()), out.data(), &n);
  if (n > out.size()) __builtin_trap();
  uint8_t resp[255];
  // The first input byte doubles as the requested length, or 0 for an empty input.
  GetCosResponse(h, size ? data[0] : 0, resp);
  GetCosBufLen(h, &v);

  // Device information, sections, PINs, RSA and random on the rest of the answers.
  COSDEVINFO info;
  MRC_GetDevInfo(h, &info);
  uint8_t section[192];
  uint32_t len = sizeof section;
  if (MRC_ReadReservedSection(h, 2, section, &len) == 0 && len > sizeof section) __builtin_trap();
  uint8_t dsn[64];
  if (MRC_ReadDSN(h, dsn, &len) == 0 && len > sizeof dsn) __builtin_trap();
  uint32_t code = 0, version = 0, codes[7];
  MRC_ReadPCODE(h, &code, &version);
  MRC_GetSymSupport(h, codes);
  uint8_t random[40];
  MRC_GenRandom(h, sizeof random, random);
  const uint8_t pin[6] = {1, 2, 3, 4, 5, 6};
  MRC_VerifyPin(h, 0x2A, pin, &v);
  uint8_t rsa[256];
  // A zero-length input, with one buffer as both input and output.
  MRC_PriKeyDoRaw(h, 0x7F30, rsa, 0, rsa, &len);
  SYSTEMTIME t;
  MRC_GetTimepiece(h, &t);

  // Ciphers and signatures: outputs sized exactly, so a write past them shows.
  std::vector<uint8_t> in(2100, 0x5A), exact(2100);
  // room is the capacity going in and the length coming out. A result past it traps.
  uint32_t room = 64;
  std::vector<uint8_t> sig(room);
  if (MRC_SM2Singnature(h, 0x7F30, in.data(), 32, sig.data(), &room) == 0 && room > 64) __builtin_trap();
  room = 65;
  std::vector<uint8_t> temp(room);
  MRC_GenSM2TempKey(h, temp.data(), &room);
  room = 97;
  std::vector<uint8_t> sm9(room);
  MRC_SM9Singnature(h, 1, 2, in.data(), 32, sm9.data(), &room);
  room = 16;
  std::vector<uint8_t> mac(room);
  MRC_SM4DivMac(h, 0, in.data(), 16, in.data(), 20, nullptr, 0, mac.data(), &room);
  // The 2100-byte output exactly fits the 2100-byte input, so any reported length beyond it traps.
  MRC_SM4EncCBC(h, 0, 0, nullptr, 0, in.data(), 16, in.data(), 2100, exact.data(), &len);
  if (len > exact.size()) __builtin_trap();
  MRC_SM4OFBEnc(h, 0, 1, 1, in.data(), in.data(), 200, exact.data(), &len);
  MRC_SM4Enc(h, 0, 1, nullptr, in.data(), 500, exact.data(), &len);
  MRC_SSF33Enc(h, 0, 1, nullptr, in.data(), 2100, exact.data(), &len);
  MRC_3DESEnc(h, 1, 2, in.data(), in.data(), 240, exact.data(), &len);
  MRC_SM1Enc(h, 0, 2, in.data(), in.data(), 2048, exact.data(), &len);
  room = 300;
  std::vector<uint8_t> pair(room);
  // A 300-byte buffer for the exported pair. A length above 300 after success traps.
  if (MRC_SM1ExportRSAKey(h, 0, 0x7F40, 0x7F30, pair.data(), &room) == 0 && room > 300) __builtin_trap();
  return 0;
}
