// Device-information family: the chip identity and the algorithm items of
// GET DATA, the clock (80 34) and the glyph
// download (80 40) of keys with a display.
#include <algorithm>
#include <ctime>

#include "simcard/ciphers.h"
#include "simcard/family.h"
#include "simcard/info.h"
#include "simcard/wire.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "info";
// Six clock bytes plus eight input bytes leave two zero bytes to fill the 16-byte block enciphered
// by 80 34 00 07.
constexpr size_t kClockLen = 6, kClockCipherIn = 8;
constexpr size_t kMaxGlyphs = 4096;

// Two decimal digits go in two nibbles: 37 gives 0x37; only 0..99 give valid BCD.
uint8_t bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

Response infoData(CardState& card, const Apdu& a) {
  const InfoState in = LoadInfo(card);
  // 001D and 010E both answer the first algorithm byte; any other item answers SW_DATA_NOT_FOUND.
  switch (a.p1p2()) {
    case 0x0001: return DataItem(a, std::vector<uint8_t>(card.serial.begin(), card.serial.end()));
    case 0x001D:
    case 0x010E: return DataItem(a, {in.symFirst});
    case 0x0006: return DataItem(a, {in.symSecond});
    default: return Response::Sw(SW_DATA_NOT_FOUND);
  }
}

// Each nibble must be 0..9: 0x59 passes, 0x5A fails.
bool isBcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

// 80 34: 00 00 reads the clock (Le 6), 00 01 sets it (six BCD bytes), 00 07
// answers the clock enciphered with the caller's 8 bytes. STAND-IN for the
// last: SM4-ECB, under a key the key derives from its serial, of
// clock || input || 00 00 (16 bytes); only its length and that it follows
// the clock mean anything.
Response clock(CardState& card, const Apdu& a) {
  InfoState in = LoadInfo(card);
  // A clock set through 00 01 is answered unchanged on every later read. Only while no six-byte
  // clock is stored is the host's current UTC time used, with the year as its last two digits and
  // the month counted from 1.
  std::vector<uint8_t> now = in.clock;
  if (now.size() != kClockLen) {
    const std::time_t t0 = std::time(nullptr);
    std::tm t{};
    gmtime_r(&t0, &t);
    now = {bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday), bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)};
  }
  switch (a.p1p2()) {
    case 0x0000:
      if (!a.hasLe || a.le != kClockLen || !a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
      return Response{now, SW_OK};
    case 0x0001:
      if (a.data.size() != kClockLen) return Response::Sw(SW_WRONG_LENGTH);
      if (!std::all_of(a.data.begin(), a.data.end(), isBcd)) return Response::Sw(SW_WRONG_DATA);
      // A valid set replaces the stored clock in the family's saved state.
      in.clock = a.data;
      SaveInfo(card, in);
      return Response::Sw(SW_OK);
    case 0x0007: {
      if (a.data.size() != kClockCipherIn) return Response::Sw(SW_WRONG_LENGTH);
      std::vector<uint8_t> block = now;
      block.insert(block.end(), a.data.begin(), a.data.end());
      // Resize pads the 14 bytes to 16 with zeros; an Sm4Ecb failure answers SW_WRONG_DATA.
      block.resize(16, 0);
      const std::vector<uint8_t> key = StandInKey("clock", {card.serial.begin(), card.serial.end()});
      std::vector<uint8_t> out;
      if (!Sm4Ecb(key.data(), block, true, &out)) return Response::Sw(SW_WRONG_DATA);
      return Response{out, SW_OK};
    }
    default: return Response::Sw(SW_WRONG_P1P2);
  }
}

Response glyphs(CardState& card, const Apdu& a) {
  if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  InfoState in = LoadInfo(card);
  // Each load appends, even for a P1 P2 already loaded; at 4096 entries further loads answer
  // SW_NO_SPACE.
  if (in.glyphs.size() >= kMaxGlyphs) return Response::Sw(SW_NO_SPACE);
  in.glyphs.push_back(Glyph{a.p1, a.p2, a.data});
  SaveInfo(card, in);
  return Response::Sw(SW_OK);
}

}  // namespace

// Reads the family in the order SaveInfo writes it. No stored family gives a default state, any
// short read discards all that was read, and a count above 4096 stops reading at 4096 glyphs.
InfoState LoadInfo(const CardState& card) {
  InfoState in;
  auto f = card.families.find(kFamily);
  if (f == card.families.end()) return in;
  Reader r{f->second};
  in.symFirst = r.u8();
  in.symSecond = r.u8();
  in.clock = r.bytes();
  const uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok && i < kMaxGlyphs; ++i) {
    Glyph g;
    g.mode = r.u8();
    g.id = r.u8();
    g.bits = r.bytes();
    in.glyphs.push_back(std::move(g));
  }
  return r.ok ? in : InfoState{};
}

void SaveInfo(CardState& card, const InfoState& in) {
  Writer w;
  w.u8(in.symFirst);
  w.u8(in.symSecond);
  w.bytes(in.clock);
  w.u32(static_cast<uint32_t>(in.glyphs.size()));
  for (const Glyph& g : in.glyphs) {
    w.u8(g.mode);
    w.u8(g.id);
    w.bytes(g.bits);
  }
  // The rebuilt image replaces the family's previous bytes whole.
  card.families[kFamily] = std::move(w.out);
}

const Family& InfoFamily() {
  static const Family f{"info",
                        {
                            {0x80, 0xFF, 0x34, "READ CLOCK", clock},
                            {0x80, 0xFF, 0x40, "LOAD GLYPH", glyphs},
                        },
                        infoData};
  return f;
}

}  // namespace simcard
