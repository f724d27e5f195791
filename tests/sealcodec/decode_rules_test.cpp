// What the decoder accepts and refuses, one member of a small seal replaced
// at a time.
#include <gtest/gtest.h>

#include <climits>

#include "Sealdex.h"
#include "seal_fixtures.h"

using namespace sealtest;

namespace {

using Check = void (*)(const SealRecord&);

// One case of the table: the SealParts member named by `member` is set to the hex text
// `replacement`, the whole seal is decoded, and the return code must be 0 when `accepted` is true
// and -1 otherwise.
struct Vector {
  const char* what;
  // A pointer to a std::string member of SealParts, so one table can aim each case at a different
  // member; the test assigns through it with `.*`.
  std::string SealParts::*member;
  const char* replacement;
  bool accepted;
  // May be null when acceptance alone is the point. It runs only when the decode returned 0, so it
  // may dereference records that a successful decode fills in.
  Check check;
};

// These accessors dereference esealInfo and its sub-records without null tests, so they are valid
// only after a decode returned 0, which is the only time a check runs.
const SealInfoRecord& info(const SealRecord& r) { return *r.esealInfo; }
// The octets are compared as space-separated hex through toHex, so a check reads in the same
// notation as the replacements, e.g. "41 42".
std::string esID(const SealRecord& r) { return toHex(bytesOf(info(r).esID)); }
std::string name(const SealRecord& r) { return toHex(bytesOf(info(r).property->name)); }
// Returns the first extension: the list node holds a void pointer that is cast back to
// ExtDataRecord. The list must have at least one element, which every case using ext supplies.
const ExtDataRecord& ext(const SealRecord& r) {
  return *static_cast<const ExtDataRecord*>(info(r).extDatas->first->data);
}

using P = SealParts;
// Each case changes one member only; the rest keep their SealParts defaults, so a refusal comes
// from the replacement. Worked example for the first case: 16 is the IA5String tag and 81 says one
// length octet follows. That octet, 02, gives two contents octets, 41 42. The check expects
// exactly these in esID, although 02 would have fit in short form.
const Vector kVectors[] = {
    // Lengths: long form with 1 to 4 octets, minimal or not; never 5; never
    // indefinite on primitives and sequences.
    {"long form, not minimal", &P::esID, "16 81 02 41 42", true, [](const SealRecord& r) { EXPECT_EQ(esID(r), "41 42"); }},
    {"long form, 4 octets", &P::esID, "16 84 00 00 00 02 41 42", true, nullptr},
    {"long form, 5 octets", &P::esID, "16 85 00 00 00 00 02 41 42", false, nullptr},
    {"indefinite primitive", &P::esID, "16 80 41 42 00 00", false, nullptr},
    {"sequence in long form", &P::picData, "04 82 00 03 89 50 4E", true, nullptr},
    {"indefinite SEQUENCE OF", &P::certList, "30 80 04 02 C1 C2 00 00", false, nullptr},
    {"length beyond the input", &P::picData, "04 84 7F FF FF FF", false, nullptr},
    {"length beyond its sequence", &P::vid, "16 05 56", false, nullptr},
    // Constructed strings: OCTET STRING segments, definite or indefinite, nested.
    {"constructed, indefinite", &P::esID, "36 80 04 02 41 42 00 00", true,
     [](const SealRecord& r) { EXPECT_EQ(esID(r), "41 42"); }},
    {"constructed, definite, two segments", &P::esID, "36 06 04 01 41 04 01 42", true,
     [](const SealRecord& r) { EXPECT_EQ(esID(r), "41 42"); }},
    {"constructed, nested segments", &P::esID, "36 80 24 80 04 01 41 24 03 04 01 42 00 00 04 01 43 00 00", true,
     [](const SealRecord& r) { EXPECT_EQ(esID(r), "41 42 43"); }},
    {"constructed, empty", &P::esID, "36 00", true, [](const SealRecord& r) { EXPECT_EQ(info(r).esID.length, 0u); }},
    {"end-of-contents with a non-zero octet", &P::esID, "36 80 04 01 41 00 01", false, nullptr},
    {"end-of-contents missing", &P::esID, "36 80 04 01 41", false, nullptr},
    {"segment of another tag", &P::esID, "36 04 16 02 41 42", false, nullptr},
    {"primitive segment, indefinite", &P::esID, "36 80 04 80 41 00 00 00 00", false, nullptr},
    {"segment overruns its parent", &P::esID, "36 06 24 02 04 02 41 42", false, nullptr},
    {"constructed UTCTime", &P::createDate, "37 0F 04 06 32 34 30 31 30 31 04 05 30 30 30 30 5A", true,
     [](const SealRecord& r) { EXPECT_STREQ((const char*)info(r).property->createDate.bytes, "2401010000Z"); }},
    {"constructed OCTET STRING", &P::picData, "24 03 04 01 41", false, nullptr},
    {"constructed BIT STRING", &P::signData, "23 03 03 01 00", false, nullptr},
    {"constructed OBJECT IDENTIFIER", &P::signAlg, "26 03 06 01 2A", false, nullptr},
    {"constructed INTEGER", &P::version, "22 03 02 01 04", false, nullptr},
    // Tags.
    {"another string type", &P::esID, "0C 02 41 42", false, nullptr},
    {"high tag number form", &P::esID, "1F 16 02 41 42", false, nullptr},
    // INTEGER: 1 to 4 octets, sign-extended.
    {"INTEGER -1", &P::version, "02 01 FF", true, [](const SealRecord& r) { EXPECT_EQ(info(r).header->version, -1); }},
    {"INTEGER 128", &P::version, "02 02 00 80", true, [](const SealRecord& r) { EXPECT_EQ(info(r).header->version, 128); }},
    {"INTEGER not minimal", &P::version, "02 02 00 01", true, [](const SealRecord& r) { EXPECT_EQ(info(r).header->version, 1); }},
    {"INTEGER of 4 octets", &P::width, "02 04 80 00 00 00", true,
     [](const SealRecord& r) { EXPECT_EQ(info(r).picture->width, INT32_MIN); }},
    {"INTEGER of 5 octets", &P::width, "02 05 00 80 00 00 00", false, nullptr},
    {"INTEGER without octets", &P::width, "02 00", false, nullptr},
    // BOOLEAN and the optional members.
    {"critical false", &P::extDatas, "30 0A 30 08 06 01 2A 01 01 00 04 00", true,
     [](const SealRecord& r) { ASSERT_NE(ext(r).critical, nullptr); EXPECT_EQ(*ext(r).critical, 0); }},
    {"critical any non-zero", &P::extDatas, "30 0A 30 08 06 01 2A 01 01 05 04 00", true,
     [](const SealRecord& r) { EXPECT_EQ(*ext(r).critical, 1); }},
    {"critical absent", &P::extDatas, "30 07 30 05 06 01 2A 04 00", true,
     [](const SealRecord& r) { EXPECT_EQ(ext(r).critical, nullptr); }},
    {"BOOLEAN of 2 octets", &P::extDatas, "30 0B 30 09 06 01 2A 01 02 00 00 04 00", false, nullptr},
    {"extension list empty", &P::extDatas, "30 00", true,
     [](const SealRecord& r) { ASSERT_NE(info(r).extDatas, nullptr); EXPECT_EQ(info(r).extDatas->count, 0); }},
    {"extension list of another tag", &P::extDatas, "31 00", false, nullptr},
    {"extension list with a stray element", &P::extDatas, "30 02 04 00", false, nullptr},
    {"certificate list empty", &P::certList, "30 00", true,
     [](const SealRecord& r) { EXPECT_EQ(info(r).property->certList->count, 0); }},
    {"certificate of another tag", &P::certList, "30 03 16 01 41", false, nullptr},
    // Contents used up exactly.
    {"extra member in a sequence", &P::vid, "16 01 56 02 01 00", false, nullptr},
    // BIT STRING.
    {"BIT STRING of no bits", &P::signData, "03 01 00", true,
     [](const SealRecord& r) { EXPECT_EQ(r.signInfo->signData.bitLength, 0); }},
    {"BIT STRING of 5 bits", &P::signData, "03 02 03 F8", true,
     [](const SealRecord& r) {
       // Five bits come from two contents octets, where the first octet gives 3 unused bits: (2 -
       // 1) * 8 - 3 = 5. The data octet F8 is kept as it stands.
       EXPECT_EQ(r.signInfo->signData.bitLength, 5);
       EXPECT_EQ(r.signInfo->signData.bytes[0], 0xF8);
     }},
    {"BIT STRING unused bits above 7", &P::signData, "03 02 08 00", false, nullptr},
    {"BIT STRING unused bits without data", &P::signData, "03 01 03", false, nullptr},
    {"BIT STRING without octets", &P::signData, "03 00", false, nullptr},
    // OBJECT IDENTIFIER contents are kept as they are.
    {"OID contents unchecked", &P::signAlg, "06 02 FF FF", true,
     [](const SealRecord& r) { EXPECT_EQ(toHex(bytesOf(r.signInfo->signatureAlgorithm)), "FF FF"); }},
    {"OID empty", &P::signAlg, "06 00", true,
     [](const SealRecord& r) { EXPECT_EQ(r.signInfo->signatureAlgorithm.length, 0u); }},
    // IA5String.
    {"IA5String 0x7F", &P::esID, "16 01 7F", true, nullptr},
    {"IA5String 0x80", &P::esID, "16 01 80", false, nullptr},
    {"constructed IA5String 0x80", &P::esID, "36 03 04 01 80", false, nullptr},
    // The name: UTF-8 in DER, GB18030 in memory.
    {"name of two characters", &P::name, "0C 06 E5 8D B0 E7 AB A0", true,
     [](const SealRecord& r) { EXPECT_EQ(name(r), "D3 A1 D5 C2"); }},
    {"name growing to four octets", &P::name, "0C 02 C3 9F", true,
     [](const SealRecord& r) { EXPECT_EQ(name(r), "81 30 89 38"); }},
    {"name of a supplementary character", &P::name, "0C 04 F0 9F 98 80", true,
     [](const SealRecord& r) { EXPECT_EQ(name(r), "94 39 FC 36"); }},
    {"name constructed", &P::name, "2C 80 04 01 C3 04 01 9F 00 00", true,
     [](const SealRecord& r) { EXPECT_EQ(name(r), "81 30 89 38"); }},
    {"name empty", &P::name, "0C 00", true, [](const SealRecord& r) { EXPECT_EQ(info(r).property->name.length, 0u); }},
    {"name with a stray continuation octet", &P::name, "0C 01 80", false, nullptr},
    {"name with a bad continuation octet", &P::name, "0C 02 C3 41", false, nullptr},
    {"name cut off", &P::name, "0C 01 C3", false, nullptr},
    {"name with lead octet FE", &P::name, "0C 01 FE", false, nullptr},
    {"name in a five-octet form", &P::name, "0C 05 F8 88 80 80 80", false, nullptr},
    {"name overlong", &P::name, "0C 02 C0 80", false, nullptr},
    {"name with a surrogate", &P::name, "0C 03 ED A0 80", false, nullptr},
};

// gtest finds this overload by argument-dependent lookup and uses it when printing a parameter, so
// failure output shows the description and the replacement hex instead of raw struct bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.what << ": " << v.replacement; }

// A parameterised fixture with no state of its own; each instance of the Seal test receives one
// Vector from kVectors.
class DecodeRules : public testing::TestWithParam<Vector> {};

TEST_P(DecodeRules, Seal) {
  const Vector& v = GetParam();
  // A fresh SealParts for every case, so replacements never carry over from one vector to the
  // next.
  SealParts parts;
  parts.*(v.member) = v.replacement;
  const Bytes der = parts.der();
  // Value-initialised, so every pointer in the record starts null. The record is released after
  // failures as well as successes.
  SealRecord r{};
  const int32_t rc = SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &r);
  // The hex of the whole DER is streamed into the failure message, which shows the replacement in
  // its surroundings.
  EXPECT_EQ(rc, v.accepted ? 0 : -1) << toHex(der);
  // check runs only on success, because its accessors dereference members without null tests.
  if (rc == 0 && v.check) v.check(r);
  // Released whatever the outcome, because a failed decode may already have attached sub-records.
  SealdexDerSealFree(&r);
}

// Test names come from the descriptions: each character that is not a letter or digit becomes '_'.
// For example, "long form, 4 octets" becomes long_form__4_octets, since gtest names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, DecodeRules, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& i) {
                           std::string n;
                           // The cast to unsigned char keeps isalnum defined for characters above
                           // 0x7F.
                           for (const char* c = i.param.what; *c; ++c) n += isalnum((unsigned char)*c) ? *c : '_';
                           return n;
                         });

// Decodes into a zeroed record and releases it at once, returning only the code. It serves checks
// on acceptance rather than on content.
int32_t decode(const Bytes& der) {
  SealRecord r{};
  const int32_t rc = SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &r);
  SealdexDerSealFree(&r);
  return rc;
}

TEST(DecodeOuter, FirstTagLengthAndTrailingOctets) {
  // The unchanged seal must decode, so every later refusal comes from the single change made to a
  // copy of it.
  const Bytes good = SealParts().der();
  ASSERT_EQ(decode(good), 0);

  Bytes set = good;
  // 0x31 is the constructed SET tag; the outer element must be a SEQUENCE, 0x30.
  set[0] = 0x31;
  EXPECT_EQ(decode(set), -1);

  Bytes trailing = good;
  // Octets after the outer element are not read: the decode still returns 0.
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0x00});
  EXPECT_EQ(decode(trailing), 0);

  // Every strict prefix, from the empty input to one octet short, must be refused. This covers
  // cuts inside tags, lengths and contents alike.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(decode(Bytes(good.begin(), good.begin() + static_cast<long>(cut))), -1) << cut;

  // The outer SEQUENCE with the indefinite length.
  Bytes indefinite = {0x30, 0x80};
  // Skips the outer tag and length. A short-form length is the single octet good[1]; a long form
  // 0x8N is followed by N length octets, so the contents start at 2 + N. For example, 30 82 01 F4
  // gives N = 2 and contents at offset 4.
  indefinite.insert(indefinite.end(), good.begin() + 2 + (good[1] & 0x80 ? good[1] & 0x7F : 0), good.end());
  // Two zero octets are the end-of-contents that closes an indefinite length. The outer SEQUENCE
  // is refused even so, as indefinite sequences are in the table.
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  EXPECT_EQ(decode(indefinite), -1);

  SealRecord r{};
  // A null input, a zero length and a negative length are each refused with -1.
  EXPECT_EQ(SealdexDerSealDecode(nullptr, 10, &r), -1);
  EXPECT_EQ(SealdexDerSealDecode(good.data(), 0, &r), -1);
  EXPECT_EQ(SealdexDerSealDecode(good.data(), -5, &r), -1);
}

// Segments nested `depth` levels deep around one character.
std::string nested(size_t depth) {
  // Built from the inside out: depth openings of an indefinite constructed OCTET STRING (24 80),
  // then the one primitive segment 04 01 41, then depth end-of-contents pairs. All of it is
  // wrapped in an indefinite constructed IA5String. For example, nested(1) is 36 80 24 80 04 01 41
  // 00 00 00 00.
  std::string h;
  for (size_t i = 0; i < depth; ++i) h += "24 80 ";
  h += "04 01 41 ";
  for (size_t i = 0; i < depth; ++i) h += "00 00 ";
  return "36 80 " + h + "00 00";
}

TEST(DecodeOuter, NestingOfConstructedSegmentsIsBounded) {
  SealParts p;
  // The limit on segment levels below the IA5String lies between 63 and 64: 32 and 63 levels
  // decode, 64 are refused.
  p.esID = nested(32);
  EXPECT_EQ(decode(p.der()), 0);
  p.esID = nested(63);
  EXPECT_EQ(decode(p.der()), 0);
  p.esID = nested(64);
  EXPECT_EQ(decode(p.der()), -1);
  // Far deeper than any stack of calls could go.
  p.esID = nested(200000);
  EXPECT_EQ(decode(p.der()), -1);
}

}  // namespace
