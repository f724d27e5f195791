// Device-information family: the chip identity and the algorithm items of
// GET DATA, the clock (80 34) and the glyph
// download (80 40) of keys with a display.
#include <ctime>

#include "simcard/family.h"
#include "simcard/info.h"
#include "simcard/wire.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "info";
constexpr size_t kClockLen = 6;
constexpr size_t kMaxGlyphs = 4096;

uint8_t bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

Response infoData(CardState& card, const Apdu& a) {
  const InfoState in = LoadInfo(card);
  switch (a.p1p2()) {
    case 0x0001: return DataItem(a, std::vector<uint8_t>(card.serial.begin(), card.serial.end()));
    case 0x001D:
    case 0x010E: return DataItem(a, {in.symFirst});
    case 0x0006: return DataItem(a, {in.symSecond});
    default: return Response::Sw(SW_DATA_NOT_FOUND);
  }
}

Response clock(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  if (!a.hasLe || a.le != kClockLen) return Response::Sw(SW_WRONG_LENGTH);
  const InfoState in = LoadInfo(card);
  if (in.clock.size() == kClockLen) return Response{in.clock, SW_OK};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return Response{{bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday), bcd(t.tm_hour), bcd(t.tm_min),
                   bcd(t.tm_sec)},
                  SW_OK};
}

Response glyphs(CardState& card, const Apdu& a) {
  if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  InfoState in = LoadInfo(card);
  if (in.glyphs.size() >= kMaxGlyphs) return Response::Sw(SW_NO_SPACE);
  in.glyphs.push_back(Glyph{a.p1, a.p2, a.data});
  SaveInfo(card, in);
  return Response::Sw(SW_OK);
}

}  // namespace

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
