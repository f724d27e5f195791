// Display family: the text to confirm (80 4E, whole or in pieces of the
// host's choosing), the character records of the display's character memory
// (52 40) and, through the RSA family's INS, the confirmed signature.
#include "simcard/display.h"

#include "simcard/ciphers.h"
#include "simcard/family.h"
#include "simcard/wire.h"

namespace simcard {

namespace {

constexpr const char* kFamily = "display";
constexpr size_t kMaxText = 65536;
constexpr size_t kRecordLen = 34;
constexpr size_t kCharMemory = 2048 * kRecordLen;
constexpr size_t kDigestLen = 20;
constexpr uint8_t kUserLevel = 0x1F;
constexpr uint16_t SW_REFUSED = 0x9002;
// P1 values of DISPLAY TEXT: 01 whole text, 03 first piece, 02 middle piece, 00 last piece.
constexpr uint8_t kWhole = 0x01, kFirst = 0x03, kMiddle = 0x02, kLast = 0x00;

// DER prefix of a SHA-1 DigestInfo.
const uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// A first piece starts a new assembly and drops any earlier pieces. A middle piece with no
// assembly under way is refused, while a last one is taken as a whole text. Going over kMaxText
// drops the assembly and saves that state, so the host must start again with a first piece.
Response showText(CardState& card, const Apdu& a) {
  if (a.p2 != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  DisplayState d = LoadDisplay(card);
  switch (a.p1) {
    case kWhole:
      d.text = a.data;
      d.pieces.clear();
      d.assembling = false;
      break;
    case kFirst:
      d.pieces = a.data;
      d.assembling = true;
      break;
    case kMiddle:
    case kLast:
      if (!d.assembling) {
        if (a.p1 == kMiddle) return Response::Sw(SW_CONDITIONS);
        d.text = a.data;  // a text of one piece sent as the last one
        break;
      }
      if (d.pieces.size() + a.data.size() > kMaxText) {
        d.pieces.clear();
        d.assembling = false;
        SaveDisplay(card, d);
        return Response::Sw(SW_NO_SPACE);
      }
      d.pieces.insert(d.pieces.end(), a.data.begin(), a.data.end());
      if (a.p1 == kLast) {
        d.text = std::move(d.pieces);
        d.pieces.clear();
        d.assembling = false;
      }
      break;
    default:
      return Response::Sw(SW_WRONG_P1P2);
  }
  SaveDisplay(card, d);
  return Response::Sw(SW_OK);
}

Response loadCharacter(CardState& card, const Apdu& a) {
  if (a.data.size() != kRecordLen) return Response::Sw(SW_WRONG_LENGTH);
  const size_t at = a.p1p2();
  // P1P2 is a byte offset into character memory and must fall on a 34-byte record. For 0x0044 (68,
  // record 2), the memory grows with zeros to 102 bytes before the record is copied in.
  if (at % kRecordLen != 0 || at + kRecordLen > kCharMemory) return Response::Sw(SW_WRONG_P1P2);
  DisplayState d = LoadDisplay(card);
  if (d.characters.size() < at + kRecordLen) d.characters.resize(at + kRecordLen, 0);
  std::copy(a.data.begin(), a.data.end(), d.characters.begin() + static_cast<long>(at));
  SaveDisplay(card, d);
  return Response::Sw(SW_OK);
}

}  // namespace

// Fields are read in the order SaveDisplay writes them. An answer byte above 2 becomes None, and
// any short read returns a fresh default state.
DisplayState LoadDisplay(const CardState& card) {
  DisplayState d;
  auto f = card.families.find(kFamily);
  if (f == card.families.end()) return d;
  Reader r{f->second};
  d.text = r.bytes();
  d.pieces = r.bytes();
  d.assembling = r.u8() != 0;
  d.characters = r.bytes();
  const uint8_t answer = r.u8();
  d.answer = answer <= 2 ? static_cast<UserAnswer>(answer) : UserAnswer::None;
  d.pollsFirst = r.u32();
  return r.ok ? d : DisplayState{};
}

void SaveDisplay(CardState& card, const DisplayState& d) {
  Writer w;
  w.bytes(d.text);
  w.bytes(d.pieces);
  w.u8(d.assembling ? 1 : 0);
  w.bytes(d.characters);
  w.u8(static_cast<uint8_t>(d.answer));
  w.u32(d.pollsFirst);
  card.families[kFamily] = std::move(w.out);
}

// pollsFirst is how many signature requests answer with the wait status before the planned answer
// is given.
void PlanUserAnswer(CardState& card, UserAnswer answer, uint32_t pollsFirst) {
  DisplayState d = LoadDisplay(card);
  d.answer = answer;
  d.pollsFirst = pollsFirst;
  SaveDisplay(card, d);
}

bool IsSignatureRequest(const Apdu& a) { return a.cla == 0x80 && a.body.size() == 1 && a.body[0] == 0xFF; }

Response SignatureRequest(CardState& card, const Apdu& a) {
  FileNode* f = FindEF(card, a.p1p2());
  if (!f) return Response::Sw(SW_FILE_NOT_FOUND);
  if (!RsaIsPrivate(*f)) return Response::Sw(SW_WRONG_DATA);
  // The user level is checked only once the MF is activated.
  if (card.mfActive && !Allowed(card, kUserLevel)) return Response::Sw(SW_SECURITY);
  DisplayState d = LoadDisplay(card);
  if (d.text.empty()) return Response::Sw(SW_CONDITIONS);
  if (d.answer == UserAnswer::None) return Response::Sw(SW_WAIT_CONFIRM);
  // Each early poll counts down and is saved, so the host sees the wait status that many times.
  if (d.pollsFirst > 0) {
    --d.pollsFirst;
    SaveDisplay(card, d);
    return Response::Sw(SW_WAIT_CONFIRM);
  }
  // The text is consumed and saved before the answer is checked, so a refusal also uses it up.
  // clear is needed because a moved-from vector's contents are unspecified.
  const Bytes text = std::move(d.text);
  d.text.clear();
  SaveDisplay(card, d);
  // The planned answer is not cleared, so a later text gets it at once.
  if (d.answer == UserAnswer::Refuse) return Response::Sw(SW_REFUSED);
  const size_t m = RsaModulus(*f);
  const size_t infoLen = sizeof kSha1Info + kDigestLen;
  // The digest is the first 20 bytes of the text. For a 128-byte modulus, infoLen is 35: bytes 0
  // and 1 are 00 01, bytes 2 to 91 are FF, byte 92 is 00, the DigestInfo prefix fills 93 to 107,
  // and the digest fills 108 to 127.
  if (text.size() < kDigestLen || m < infoLen + 11) return Response::Sw(SW_WRONG_DATA);
  // PKCS#1 v1.5 type 1: 00 01 FF .. FF 00 DigestInfo.
  Bytes block(m, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[m - infoLen - 1] = 0x00;
  std::copy(kSha1Info, kSha1Info + sizeof kSha1Info, block.end() - static_cast<long>(infoLen));
  std::copy(text.begin(), text.begin() + kDigestLen, block.end() - static_cast<long>(kDigestLen));
  Response r;
  if (!RsaRaw(*f, block, &r.data)) return Response::Sw(SW_WRONG_DATA);
  return r;
}

const Family& DisplayFamily() {
  static const Family f{"display",
                        {
                            {0x80, 0xFF, 0x4E, "DISPLAY TEXT", showText},
                            {0x52, 0xFF, 0x40, "LOAD CHARACTER", loadCharacter},
                        }};
  return f;
}

}  // namespace simcard
