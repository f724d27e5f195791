// Encode failures, list builders and releases of the exported interface.
#include <gtest/gtest.h>

#include <cstring>

#include "Sealdex.h"
#include "seal_fixtures.h"

using namespace sealtest;

namespace {

// Checks the failure contract of encoding. out starts as the non-null value 1 and len as -1, so a
// failing encode is seen to reset them to null and 0 rather than leave them as they were. The
// octets are copied into *der only on success.
int32_t encodeSeal(const SealRecord* r, Bytes* der = nullptr) {
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  int32_t len = -1;
  const int32_t rc = SealdexDerSealEncode(r, &out, &len);
  if (rc != 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);
  } else if (der) {
    *der = bytesOf(out, static_cast<size_t>(len));
  }
  // Called on both paths; on failure out is already null, and SealdexDerFree accepts a pointer to
  // null, as Release.DerBufferPointerIsNulled shows.
  SealdexDerFree(&out);
  return rc;
}

TEST(Encode, FailuresGiveNoOutput) {
  Sample s;
  ASSERT_EQ(encodeSeal(&s.seal), 0);
  EXPECT_EQ(encodeSeal(nullptr), -1);

  // 0x80 lies outside the 7-bit IA5String range, so encoding refuses. Each damaged member is
  // restored straight after its check, so the next failure has its own cause only.
  uint8_t bad[] = {'E', 0x80};
  const SealOctets keep = s.info.esID;
  s.info.esID = {2, bad};
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "IA5String octet 0x80";
  s.info.esID = keep;

  const uint8_t notGb[] = {0x81, 0x30};  // half of a four-octet character
  const SealOctets name = s.property.name;
  s.property.name = {2, const_cast<uint8_t*>(notGb)};
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "name not GB18030";
  s.property.name = name;

  // The picture record is mandatory, so a null pointer makes the encode fail instead of leaving
  // the element out.
  SealPictureRecord* picture = s.info.picture;
  s.info.picture = nullptr;
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "mandatory record missing";
  s.info.picture = picture;

  const SealBits sig = s.signInfo.signData;
  s.signInfo.signData.bitLength = -8;
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "negative bit length";
  // A non-zero bit length with null bytes is refused rather than read; the same holds below for a
  // non-zero octet length with null bytes.
  s.signInfo.signData = {16, nullptr};
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "bits without bytes";
  s.signInfo.signData = sig;

  const SealOctets cert = s.signInfo.cert;
  s.signInfo.cert = {4, nullptr};
  EXPECT_EQ(encodeSeal(&s.seal), -1) << "octets without bytes";
  s.signInfo.cert = cert;

  // After all the restores the sample encodes again, which shows each restore was complete.
  EXPECT_EQ(encodeSeal(&s.seal), 0);
  // Null output pointers are refused even for a record that encodes.
  EXPECT_EQ(SealdexDerSealEncode(&s.seal, nullptr, nullptr), -1);
}

TEST(Encode, MinimalIntegersBitsAndBoolean) {
  Sample s;
  struct {
    int32_t value;
    const char* der;
  } ints[] = {{0, "02 01 00"}, {127, "02 01 7F"}, {128, "02 02 00 80"}, {-1, "02 01 FF"}, {-128, "02 01 80"},
              {-129, "02 02 FF 7F"}, {65535, "02 03 00 FF FF"}, {INT32_MIN, "02 04 80 00 00 00"},
              {INT32_MAX, "02 04 7F FF FF FF"}};
  // The version is found by its neighbours in the DER: the sample supplies the octets before and
  // after it, so the search fails unless the INTEGER has exactly the minimal form. For example,
  // 128 needs a leading 00 to stay positive, and -129 needs FF 7F.
  for (const auto& c : ints) {
    s.header.version = c.value;
    Bytes der;
    ASSERT_EQ(encodeSeal(&s.seal, &der), 0);
    EXPECT_NE(toHex(der).find("16 02 45 53 " + std::string(c.der) + " 16 08"), std::string::npos) << c.value;
  }

  // 11 bits in two octets leave 16 - 11 = 5 unused bits, giving 03 03 05 FF E0. Finding it in the
  // last five octets shows signData is the final element encoded.
  const uint8_t bits[] = {0xFF, 0xE0};
  s.signInfo.signData = {11, const_cast<uint8_t*>(bits)};
  Bytes der;
  ASSERT_EQ(encodeSeal(&s.seal, &der), 0);
  EXPECT_EQ(toHex(Bytes(der.end() - 5, der.end())), "03 03 05 FF E0");
  // No bits encode as the single unused-bits octet, 03 01 00.
  s.signInfo.signData = {0, nullptr};
  ASSERT_EQ(encodeSeal(&s.seal, &der), 0);
  EXPECT_EQ(toHex(Bytes(der.end() - 3, der.end())), "03 01 00");

  // Any non-zero critical value, here 0x02, must encode as the DER TRUE octet FF; the searched
  // octets hold the BOOLEAN 01 01 FF between the extension's identifier and value.
  auto* ext = static_cast<ExtDataRecord*>(s.info.extDatas->first->data);
  *ext->critical = 0x02;
  ASSERT_EQ(encodeSeal(&s.seal, &der), 0);
  EXPECT_NE(toHex(der).find("83 75 01 01 FF 04 02 01 02"), std::string::npos);
}

TEST(Builders, CertIdListPointsIntoTheText) {
  static const char text[] = "ab\0c\0";  // with the literal's own NUL: "ab", "c", ""
  // The list starts as a non-null value, so the assertions show the call overwrites it.
  ElementList* list = reinterpret_cast<ElementList*>(8);
  // The text holds NUL-terminated ids and ends with an empty one, so "ab" and "c" give two
  // elements. Each element points into text without a copy: "c" begins at text + 3.
  ASSERT_EQ(SealdexDerSetCertIDList(text, &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2);
  auto* a = static_cast<SealOctets*>(list->first->data);
  auto* c = static_cast<SealOctets*>(list->last->data);
  EXPECT_EQ(a->length, 2u);
  EXPECT_EQ(a->bytes, reinterpret_cast<const uint8_t*>(text));
  EXPECT_EQ(c->length, 1u);
  EXPECT_EQ(c->bytes, reinterpret_cast<const uint8_t*>(text + 3));
  EXPECT_EQ(list->first->next, list->last);
  EXPECT_EQ(list->last->prev, list->first);
  // current is left on the element appended last.
  EXPECT_EQ(list->current, list->last);
  EXPECT_EQ(SealdexDerFreeCertIDList(list), 0);

  // A null text still yields an allocated empty list, not a null pointer.
  ASSERT_EQ(SealdexDerSetCertIDList(nullptr, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->first, nullptr);
  SealdexDerFreeCertIDList(list);
  EXPECT_EQ(SealdexDerGetCertIDList(), 0);
  // A null destination is refused.
  EXPECT_EQ(SealdexDerSetCertIDList("a\0", nullptr), -1);
}

TEST(Builders, CertAndExtensionListsCopyAndKeepOrder) {
  uint8_t cert[] = {1, 2, 3};
  ElementList* certs = nullptr;
  // The first call creates the list and later calls append to it: the list pointer stays the same,
  // and a zero-length certificate still adds an element.
  ASSERT_EQ(SealdexDerSetCertList(cert, 3, &certs), 0);
  ElementList* const first = certs;
  ASSERT_EQ(SealdexDerSetCertList(cert, 0, &certs), 0);
  EXPECT_EQ(certs, first);
  EXPECT_EQ(certs->count, 2);
  // Changing the caller's array afterwards leaves the stored certificate as 01 02 03, so the
  // builder keeps its own copy.
  cert[0] = 9;
  EXPECT_EQ(toHex(bytesOf(*static_cast<SealOctets*>(certs->first->data))), "01 02 03");
  // A null certificate and a negative length are refused without adding an element, so the count
  // stays 2.
  EXPECT_EQ(SealdexDerSetCertList(nullptr, 3, &certs), -1);
  EXPECT_EQ(SealdexDerSetCertList(cert, -1, &certs), -1);
  EXPECT_EQ(certs->count, 2);

  const uint8_t id1[] = {0x2A, 0x01}, id2[] = {0x2A, 0x02}, v[] = {0xAA};
  ElementList* exts = nullptr;
  ASSERT_EQ(SealdexDerSetExtDataList(id1, 2, 0x100, v, 1, &exts), 0);  // low byte 0: false
  // 7 gives TRUE, so the two extensions differ only in identifier and critical flag.
  ASSERT_EQ(SealdexDerSetExtDataList(id2, 2, 7, v, 1, &exts), 0);
  ASSERT_EQ(exts->count, 2);
  auto* e1 = static_cast<ExtDataRecord*>(exts->first->data);
  ASSERT_NE(e1->critical, nullptr);
  EXPECT_EQ(*e1->critical, 0);

  // The built lists go into the sample for a single encode and the sample's own lists are put back
  // at once, leaving the sample as it was built.
  Sample s;
  ElementList* sampleCerts = s.property.certList;
  s.property.certList = certs;
  ElementList* sampleExts = s.info.extDatas;
  s.info.extDatas = exts;
  Bytes der;
  ASSERT_EQ(encodeSeal(&s.seal, &der), 0);
  s.info.extDatas = sampleExts;
  s.property.certList = sampleCerts;
  // The empty second certificate encodes as 04 00. The SEQUENCE OF is 30 07: five octets for 04 03
  // 01 02 03 plus two for 04 00.
  EXPECT_NE(toHex(der).find("30 07 04 03 01 02 03 04 00"), std::string::npos);
  // Order is kept: 2A 01 with FALSE comes before 2A 02 with TRUE. Each inner SEQUENCE is 30 0A: 4
  // + 3 + 3 = 10 contents octets, and 2 * 12 = 24 = 0x18 for the list.
  EXPECT_NE(toHex(der).find("30 18 30 0A 06 02 2A 01 01 01 00 04 01 AA 30 0A 06 02 2A 02 01 01 FF 04 01 AA"),
            std::string::npos);
  SealdexDerFreeCertList(certs);
  SealdexDerFreeExtDataList(exts);
  // Freeing a null list is accepted by both release calls.
  SealdexDerFreeCertList(nullptr);
  SealdexDerFreeExtDataList(nullptr);
}

TEST(Release, DerBufferPointerIsNulled) {
  uint8_t* p = nullptr;
  // SealdexDerFree returns the pointer it was given, and null when given null.
  EXPECT_EQ(SealdexDerFree(&p), &p);
  EXPECT_EQ(SealdexDerFree(nullptr), nullptr);
  Sample s;
  int32_t len = 0;
  ASSERT_EQ(SealdexDerSealEncode(&s.seal, &p, &len), 0);
  SealdexDerFree(&p);
  // After the free the caller's pointer is null, so the second free below meets a pointer to null.
  EXPECT_EQ(p, nullptr);
  SealdexDerFree(&p);
}

// What a decode attaches to each top record.
std::vector<const void*> attached(const SealRecord& r) { return {r.esealInfo, r.signInfo}; }
// Each overload lists the pointers a decode can attach to its record type. failedHalfWay uses them
// to see whether a failed decode left anything behind and whether release cleared it.
std::vector<const void*> attached(const SealSignRecord& r) {
  return {r.esealInfo, r.cert.bytes, r.signatureAlgorithm.bytes};
}
std::vector<const void*> attached(const SignDataRecord& r) {
  return {r.eseal, r.timeInfo.bytes, r.dataHash.bytes, r.propertyInfo.bytes, r.cert.bytes, r.signatureAlgorithm.bytes};
}
std::vector<const void*> attached(const SignRecord& r) { return {r.toSign, r.signature.bytes}; }

bool anyAttached(const std::vector<const void*>& v) {
  for (const void* p : v)
    if (p) return true;
  return false;
}

// Decodes `der` into a zeroed record, then releases it twice: every pointer
// ends null and the sanitizers stay quiet. True for a decode that failed
// with members attached.
template <class Rec>
bool failedHalfWay(int32_t (*decode)(const uint8_t*, int32_t, Rec*), int32_t (*release)(Rec*), const Bytes& der) {
  Rec r{};
  const int32_t rc = decode(der.data(), static_cast<int32_t>(der.size()), &r);
  // Recorded before release: whether the decode, failed or not, had attached anything.
  const bool some = anyAttached(attached(r));
  release(&r);
  // Every listed pointer must be null after the first release; the second release then runs on an
  // emptied record, which the sanitizers would report if anything had been left dangling.
  EXPECT_FALSE(anyAttached(attached(r)));
  release(&r);
  // Only failures that had attached something are counted; successes and failures before any
  // attachment count for nothing.
  return rc != 0 && some;
}

// failedHalfWay over der with one octet in three altered; counts the decodes
// that failed with members attached.
template <class Rec>
size_t damagedHalfWay(int32_t (*decode)(const uint8_t*, int32_t, Rec*), int32_t (*release)(Rec*), const Bytes& der) {
  size_t n = 0;
  for (size_t i = 0; i < der.size(); i += 3) {
    Bytes d = der;
    // XOR with 0x5A flips four bits of every third octet (offsets 0, 3, 6 and on), damaging tags,
    // lengths and contents in turn.
    d[i] ^= 0x5A;
    n += failedHalfWay(decode, release, d);
  }
  return n;
}

TEST(Release, FailedHalfWayDecodeReleasesCleanly) {
  SealParts p;
  p.extDatas = "30 0A 30 08 06 01 2A 01 01 00 04 00";
  p.signData = "03 02 08 00";  // fails last, after everything else is attached
  Bytes der = p.der();
  SealRecord r{};
  // The decode fails, yet the record keeps esealInfo, its extension list and signInfo with the
  // two-octet certificate, so the release has real work to do.
  ASSERT_EQ(SealdexDerSealDecode(der.data(), static_cast<int32_t>(der.size()), &r), -1);
  ASSERT_NE(r.esealInfo, nullptr);
  ASSERT_NE(r.esealInfo->extDatas, nullptr);
  ASSERT_NE(r.signInfo, nullptr);
  EXPECT_EQ(r.signInfo->cert.length, 2u);
  SealdexDerSealFree(&r);
  // The release nulls the top pointers, which lets the second release run on an empty record; a
  // null record is accepted as well.
  EXPECT_EQ(r.esealInfo, nullptr);
  EXPECT_EQ(r.signInfo, nullptr);
  SealdexDerSealFree(&r);
  SealdexDerSealFree(nullptr);

  // Damage one octet at a time in every top type: many decodes fail deep
  // inside, with sub-records, lists and buffers attached.
  size_t halfWay = 0;
  halfWay += damagedHalfWay(SealdexDerSealDecode, SealdexDerSealFree, generate("SEQUENCE:seal"));
  halfWay += damagedHalfWay(SealdexDerSealSignDecode, SealdexDerSealSignFree, generate("SEQUENCE:sealsign"));
  halfWay += damagedHalfWay(SealdexDerSignDataDecode, SealdexDerSignDataFree, generate("SEQUENCE:signdata"));
  halfWay += damagedHalfWay(SealdexDerSignDecode, SealdexDerSignFree, generate("SEQUENCE:sign"));
  // More than 20 half-way failures across the four types show that the damage reaches the deep
  // paths this test is meant to cover.
  EXPECT_GT(halfWay, 20u);
}

}  // namespace
