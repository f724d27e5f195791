// Every top type against DER that OpenSSL generated: the codec decodes it to
// the hand-built records and encodes both back to the very same octets.
#include <gtest/gtest.h>

#include <algorithm>

#include "Sealdex.h"
#include "seal_fixtures.h"

using namespace sealtest;

namespace {

// Groups the three exports of one top type, so encodeWith and roundTrip work unchanged for each
// record type.
template <class Rec>
struct Api {
  int32_t (*encode)(const Rec*, uint8_t**, int32_t*);
  int32_t (*decode)(const uint8_t*, int32_t, Rec*);
  int32_t (*release)(Rec*);
};

// Expects success. When out comes back null, no octets are read whatever len says; the buffer is
// freed after copying.
template <class Rec>
Bytes encodeWith(const Api<Rec>& api, const Rec* rec) {
  uint8_t* out = nullptr;
  int32_t len = -1;
  EXPECT_EQ(api.encode(rec, &out, &len), 0);
  Bytes b = bytesOf(out, out ? static_cast<size_t>(len) : 0);
  SealdexDerFree(&out);
  return b;
}

// Decodes der, compares with `expected`, and re-encodes the decoded record.
template <class Rec>
void roundTrip(const Api<Rec>& api, const Bytes& der, const Rec* expected, void (*same)(const Rec*, const Rec*)) {
  // Three checks on one decode: same compares the decoded record with the hand-built one, and then
  // both the decoded and the hand-built record must encode to the input octets. Hex strings make a
  // mismatch readable.
  Rec decoded{};
  ASSERT_EQ(api.decode(der.data(), static_cast<int32_t>(der.size()), &decoded), 0);
  same(&decoded, expected);
  EXPECT_EQ(toHex(encodeWith(api, &decoded)), toHex(der));
  EXPECT_EQ(toHex(encodeWith(api, expected)), toHex(der));
  api.release(&decoded);
}

// The four sets of exports, one per top type, passed to roundTrip.
const Api<SealRecord> kSeal{SealdexDerSealEncode, SealdexDerSealDecode, SealdexDerSealFree};
const Api<SealSignRecord> kSealSign{SealdexDerSealSignEncode, SealdexDerSealSignDecode, SealdexDerSealSignFree};
const Api<SignDataRecord> kSignData{SealdexDerSignDataEncode, SealdexDerSignDataDecode, SealdexDerSignDataFree};
const Api<SignRecord> kSign{SealdexDerSignEncode, SealdexDerSignDecode, SealdexDerSignFree};

TEST(RoundTrip, SealMatchesGeneratedDer) {
  Sample s;
  const Bytes der = generate("SEQUENCE:seal");
  // The name travels as UTF-8 and the second extension has no BOOLEAN.
  EXPECT_NE(toHex(der).find("0C 06 E5 8D B0 E7 AB A0"), std::string::npos);
  EXPECT_NE(toHex(der).find("06 03 2A 03 04 04 01 78"), std::string::npos);
  roundTrip(kSeal, der, &s.seal, expectSameSeal);
}

TEST(RoundTrip, SealSignMatchesGeneratedDer) {
  Sample s;
  roundTrip(kSealSign, generate("SEQUENCE:sealsign"), &s.sealSign, expectSameSealSign);
}

TEST(RoundTrip, SignDataMatchesGeneratedDer) {
  Sample s;
  const Bytes der = generate("SEQUENCE:signdata");
  EXPECT_NE(toHex(der).find("03 02 02 C4"), std::string::npos);  // six bits of time information
  roundTrip(kSignData, der, &s.signData, expectSameSignData);
}

TEST(RoundTrip, SignMatchesGeneratedDer) {
  Sample s;
  roundTrip(kSign, generate("SEQUENCE:sign"), &s.sign, expectSameSign);
}

TEST(RoundTrip, DecodedOctetsCarryATerminator) {
  const Bytes der = generate("SEQUENCE:seal");
  SealRecord r{};
  ASSERT_EQ(SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &r), 0);
  // Decoded octets are followed by a zero octet beyond their length, so EXPECT_STREQ can read them
  // as C strings; for the name, that zero is checked at index length directly.
  EXPECT_STREQ(reinterpret_cast<const char*>(r.esealInfo->esID.bytes), "ES-2024-0001");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.esealInfo->property->validEnd.bytes), "341231235959Z");
  EXPECT_EQ(r.esealInfo->property->name.bytes[r.esealInfo->property->name.length], 0);
  SealdexDerSealFree(&r);
}

TEST(RoundTrip, OptionalAndEmptyMembers) {
  Sample s;
  // No extension list at all, then an empty one, then a null certificate list.
  ElementList* exts = s.info.extDatas;
  // The same sample is encoded with no extension list and then with an empty one.
  s.info.extDatas = nullptr;
  const Bytes without = encodeWith(kSeal, &s.seal);
  // A zeroed list with only elementSize set stands for an empty extension list.
  ElementList empty{};
  empty.elementSize = sizeof(ExtDataRecord);
  s.info.extDatas = &empty;
  const Bytes withEmpty = encodeWith(kSeal, &s.seal);
  s.info.extDatas = exts;
  // An empty list encodes as 30 00, exactly 2 octets more than leaving the list out.
  EXPECT_EQ(withEmpty.size(), without.size() + 2);

  SealRecord r{};
  ASSERT_EQ(SealdexDerSealDecode(without.data(), static_cast<int32_t>(without.size()), &r), 0);
  // Absent stays absent: the DER without the list decodes to a null pointer, not to an empty list.
  EXPECT_EQ(r.esealInfo->extDatas, nullptr);
  EXPECT_EQ(toHex(encodeWith(kSeal, &r)), toHex(without));
  SealdexDerSealFree(&r);

  SealRecord e{};
  ASSERT_EQ(SealdexDerSealDecode(withEmpty.data(), static_cast<int32_t>(withEmpty.size()), &e), 0);
  ASSERT_NE(e.esealInfo->extDatas, nullptr);
  EXPECT_EQ(e.esealInfo->extDatas->count, 0);
  EXPECT_EQ(toHex(encodeWith(kSeal, &e)), toHex(withEmpty));
  SealdexDerSealFree(&e);

  ElementList* certs = s.property.certList;
  // A null certificate list is encoded as the empty SEQUENCE 30 00, found right after the name and
  // before the UTCTime (17 0D). Unlike the extension list, it decodes back to an allocated empty
  // list.
  s.property.certList = nullptr;
  const Bytes noCerts = encodeWith(kSeal, &s.seal);
  s.property.certList = certs;
  SealRecord c{};
  ASSERT_EQ(SealdexDerSealDecode(noCerts.data(), static_cast<int32_t>(noCerts.size()), &c), 0);
  ASSERT_NE(c.esealInfo->property->certList, nullptr);
  EXPECT_EQ(c.esealInfo->property->certList->count, 0);
  EXPECT_NE(toHex(noCerts).find("E7 AB A0 30 00 17 0D"), std::string::npos);
  SealdexDerSealFree(&c);
}

// Pictures whose element lengths sit on either side of every length form:
// the codec writes and reads the DER that OpenSSL makes for the same seal.
TEST(RoundTrip, ElementLengthsAtTheFormBoundaries) {
  // Short form ends at 127. 128 and 255 need one length octet (81), 256 and 65535 need two (82),
  // and 65536 needs three (83).
  const struct {
    size_t n;
    const char* header;  // the picture's OCTET STRING tag and length
  } cases[] = {
      {127, "04 7F"},       {128, "04 81 80"},       {255, "04 81 FF"},
      {256, "04 82 01 00"}, {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"},
  };
  for (const auto& c : cases) {
    Bytes pic(c.n);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 13 + 5);
    // generate receives the same picture, so the reference DER and the sample carry the same data.
    const Bytes der = generate("SEQUENCE:seal", pic);
    const Bytes head = hex(c.header);
    // First confirms that the reference DER uses the expected length form, so the case really sits
    // on its boundary.
    ASSERT_NE(std::search(der.begin(), der.end(), head.begin(), head.end()), der.end()) << c.n;

    Sample s;
    // The sample's picture points into pic, which lives through the encode and decode of this
    // iteration.
    s.picture.data = {static_cast<uint32_t>(pic.size()), pic.data()};
    EXPECT_EQ(encodeWith(kSeal, &s.seal), der) << c.n;
    SealRecord r{};
    ASSERT_EQ(SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &r), 0) << c.n;
    EXPECT_EQ(bytesOf(r.esealInfo->picture->data), pic) << c.n;
    expectSameSeal(&r, &s.seal);
    EXPECT_EQ(encodeWith(kSeal, &r), der) << c.n;
    SealdexDerSealFree(&r);
  }
}

TEST(RoundTrip, LargePictureIndependentOfBlockSize) {
  Sample s;
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  s.picture.data = {static_cast<uint32_t>(big.size()), big.data()};
  const Bytes first = encodeWith(kSeal, &s.seal);
  // The encoding holds the whole picture plus tags and lengths, so it must be larger than the
  // picture.
  ASSERT_GT(first.size(), big.size());
  // Block sizes of 512 and 0x14000 (81920) octets are both below the 100000-octet picture, so the
  // picture spans blocks either way, yet the octets must not change.
  EXPECT_EQ(SealdexDerInit(512), 0);
  EXPECT_EQ(SealdexDerInit(0x14000), 0);
  EXPECT_EQ(encodeWith(kSeal, &s.seal), first);
  EXPECT_EQ(SealdexDerFinalize(), 0);

  SealRecord r{};
  ASSERT_EQ(SealdexDerSealDecode(first.data(), static_cast<int32_t>(first.size()), &r), 0);
  EXPECT_EQ(bytesOf(r.esealInfo->picture->data), big);
  SealdexDerSealFree(&r);
}

}  // namespace
