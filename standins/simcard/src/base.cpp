// Base family: GET RESPONSE, GET DATA and the reserved sections.
#include <algorithm>

#include "simcard/family.h"

namespace simcard {

namespace {

// Hands out the T=0 answer that Execute parked in card.pending, Le bytes at a time. A Le above
// what is left gets 6Cxx, and the answer stays parked for a retry.
Response getResponse(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  if (card.pending.empty()) return Response::Sw(SW_CONDITIONS);
  if (!a.hasLe || a.data.size()) return Response::Sw(SW_WRONG_LENGTH);
  const size_t avail = card.pending.size();
  if (a.le > avail) {
    // Keep the answer for a new GET RESPONSE with the right length.
    return Response::Sw(static_cast<uint16_t>(0x6C00 | (avail & 0xFF)));
  }
  Response r;
  r.data.assign(card.pending.begin(), card.pending.begin() + a.le);
  card.pending.erase(card.pending.begin(), card.pending.begin() + a.le);
  // 61xx tells how much is still waiting, with 00 standing for 256 or more. For example, 300 bytes
  // pending and Le 0x80 leave 172, answered 61 AC.
  if (!card.pending.empty())
    r.sw = static_cast<uint16_t>(0x6100 | (card.pending.size() >= 256 ? 0 : card.pending.size()));
  return r;
}

// Writes n big-endian bytes of v and drops the higher bytes: be(0x0400, 2) is 04 00.
std::vector<uint8_t> be(uint32_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Items of the families first, then the base items.
Response getData(CardState& card, const Apdu& a) {
  if (!a.hasLe) return Response::Sw(SW_WRONG_LENGTH);
  // Families are asked in Families() order, and the first answer other than 6A88 wins, so a
  // family's item overrides a base item with the same P1 P2.
  for (const Family* f : Families()) {
    if (!f->getData) continue;
    Response r = f->getData(card, a);
    if (r.sw != SW_DATA_NOT_FOUND) return r;
  }
  if (a.p1 != 0) return Response::Sw(SW_WRONG_P1P2);
  std::vector<uint8_t> v;
  switch (a.p2) {
    case 0x0D: v = be(card.totalKB, 2); break;
    case 0x02: {
      uint32_t free = card.freeBytes();
      // Free space comes as four bytes when Le allows it, else as two bytes capped at FFFF.
      v = a.le >= 4 ? be(free, 4) : be(std::min<uint32_t>(free, 0xFFFF), 2);
      break;
    }
    case 0x17: v = {card.category}; break;
    case 0x0B: v = be(card.bufLen, 2); break;
    case 0x03: v = be(card.safeState, 2); break;
    default: return Response::Sw(SW_DATA_NOT_FOUND);
  }
  return DataItem(a, std::move(v));
}

// 80 85 00 id Le reads section id, 80 85 01 id Lc data writes it.
Response section(CardState& card, const Apdu& a) {
  if (!card.sections) return Response::Sw(SW_INS_UNKNOWN);
  if (a.p2 >= card.sectionData.size()) return Response::Sw(SW_WRONG_P1P2);
  std::vector<uint8_t>& s = card.sectionData[a.p2];
  if (a.p1 == 0x00) {
    if (!a.hasLe || !a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
    // A read gives min(Le, section size) bytes with 9000 and never answers 6Cxx.
    return Response{std::vector<uint8_t>(s.data(), s.data() + std::min<size_t>(a.le, s.size())), SW_OK};
  }
  if (a.p1 == 0x01) {
    if (a.data.empty() || a.data.size() > s.size()) return Response::Sw(SW_WRONG_LENGTH);
    // The section is zero-filled before the copy, so a shorter write leaves none of the old bytes
    // behind its data.
    std::fill(s.begin(), s.end(), 0);
    std::copy(a.data.begin(), a.data.end(), s.begin());
    return Response::Sw(SW_OK);
  }
  return Response::Sw(SW_WRONG_P1P2);
}

}  // namespace

const Family& BaseFamily() {
  static const Family f{"base",
                        {
                            {0x00, 0xFF, 0xC0, "GET RESPONSE", getResponse},
                            {0x80, 0xFF, 0xCA, "GET DATA", getData},
                            {0x80, 0xFF, 0x85, "RESERVED SECTION", section},
                        }};
  return f;
}

const std::vector<const Family*>& Families() {
  // This order decides which family answers first, both in FindCommand and in GET DATA.
  static const std::vector<const Family*> all{&BaseFamily(), &FileFamily(), &KeyFamily(), &RsaFamily(),
                                             &InfoFamily(), &DevAuthFamily(), &SymFamily(), &Sm2Family(),
                                             &StandInFamily(), &Sm9Family(), &FingerFamily(), &DisplayFamily()};
  return all;
}

// Returns the first command in family order whose INS matches and whose CLA matches under claMask.
// insKnown lets Execute answer 6E00 rather than 6D00 when only the CLA differs.
const Command* FindCommand(uint8_t cla, uint8_t ins, bool* insKnown) {
  *insKnown = false;
  for (const Family* f : Families())
    for (const Command& c : f->commands) {
      if (c.ins != ins) continue;
      *insKnown = true;
      if ((cla & c.claMask) == c.cla) return &c;
    }
  return nullptr;
}

bool Allowed(const CardState& card, uint8_t right) {
  // Rights above 0x3F are never met. Otherwise any equal or higher level meets a right, so at
  // level 0x1F rights 0x0F and 0x1F pass and 0x3F does not.
  if (right > 0x3F) return false;
  return right <= card.level;
}

}  // namespace simcard
