/*
 * Test fixtures for a seal codec that produce the same sample seal two ways and compare decoded
 * records field by field. sampleConfig turns shared byte constants into an OpenSSL ASN.1 generator
 * config, and generate() runs it to get reference DER for any section. Sample builds the matching
 * in-memory record tree by hand, with every byte buffer kept in its own store. The expectSame*
 * helpers walk two record trees from the outer sign record down to the certificate and extension
 * lists. tlv and SealParts build DER as hex text so that single fields can be swapped out.
 */
#include "seal_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/conf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sealtest {

namespace {

// Fills n bytes with seed + 7*i truncated to 8 bits, so pattern(3, 0x89) gives 89 90 97; inputs
// that are not all one value make a misplaced or shifted byte show up.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// toHex separates bytes with spaces, but FORMAT:HEX values in the generator config must be one
// unbroken digit run, so the spaces are removed: {0x30, 0x03} gives "3003".
std::string plainHex(const Bytes& b) {
  std::string s = toHex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Shared by sampleConfig and Sample so generated DER and hand-built records carry identical bytes;
// kCertA (5 bytes) takes a one-byte DER length, while kCertB (200) and kPicture (300) need the
// long form.
const Bytes kCertA = {0x30, 0x03, 0x02, 0x01, 0x01};
const Bytes kCertB = pattern(200, 3);
const Bytes kPicture = pattern(300, 0x89);
const Bytes kSignerCert = pattern(64, 0x30);
const Bytes kSealSignature = pattern(72, 0x11);
const Bytes kDataHash = pattern(32, 0x42);
const Bytes kSignature = pattern(64, 0x99);
const Bytes kSm2Oid = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};  // 1.2.156.10197.1.501
const Bytes kOtherOid = {0x2A, 0x03, 0x04};                               // 1.2.3.4
// 印章: GB18030 in memory, UTF-8 in DER.
const Bytes kNameGb = {0xD3, 0xA1, 0xD5, 0xC2};

// Each section maps to a SEQUENCE, and "SEQUENCE:name" pulls in another section, so the top string
// given to generate picks which structure is encoded (e.g. "SEQUENCE:seal"). The values mirror
// Sample: the BITLIST 0,1,5 sets bits 0x80, 0x40 and 0x04 of one byte, which is the 0xC4 with 6
// significant bits that Sample keeps, and ext2 has no critical member, as Sample makes it.
std::string sampleConfig(const Bytes& picture) {
  return "[seal]\n"
         "info = SEQUENCE:info\n"
         "sign = SEQUENCE:signinfo\n"
         "[sealsign]\n"
         "info = SEQUENCE:info\n"
         "cert = FORMAT:HEX,OCTETSTRING:" + plainHex(kSignerCert) + "\n"
         "alg = OID:1.2.156.10197.1.501\n"
         "[signdata]\n"
         "version = INTEGER:1\n"
         "seal = SEQUENCE:seal\n"
         "time = FORMAT:BITLIST,BITSTRING:0,1,5\n"
         "hash = FORMAT:HEX,BITSTRING:" + plainHex(kDataHash) + "\n"
         "prop = OCTETSTRING:prop\n"
         "cert = FORMAT:HEX,OCTETSTRING:" + plainHex(kSignerCert) + "\n"
         "alg = OID:1.2.156.10197.1.501\n"
         "[sign]\n"
         "data = SEQUENCE:signdata\n"
         "sig = FORMAT:HEX,BITSTRING:" + plainHex(kSignature) + "\n"
         "[info]\n"
         "header = SEQUENCE:header\n"
         "esID = IA5STRING:ES-2024-0001\n"
         "property = SEQUENCE:property\n"
         "picture = SEQUENCE:picture\n"
         "ext = SEQUENCE:exts\n"
         "[header]\n"
         "id = IA5STRING:ES\n"
         "version = INTEGER:4\n"
         "vid = IA5STRING:VID-0001\n"
         "[property]\n"
         "type = INTEGER:1\n"
         "name = FORMAT:UTF8,UTF8String:\xE5\x8D\xB0\xE7\xAB\xA0\n"
         "certs = SEQUENCE:certs\n"
         "created = UTCTIME:240101080000Z\n"
         "start = UTCTIME:240101080000Z\n"
         "end = UTCTIME:341231235959Z\n"
         "[certs]\n"
         "a = FORMAT:HEX,OCTETSTRING:" + plainHex(kCertA) + "\n"
         "b = FORMAT:HEX,OCTETSTRING:" + plainHex(kCertB) + "\n"
         "[picture]\n"
         "type = IA5STRING:png\n"
         "data = FORMAT:HEX,OCTETSTRING:" + plainHex(picture) + "\n"
         "width = INTEGER:128\n"
         "height = INTEGER:-1\n"
         "[exts]\n"
         "a = SEQUENCE:ext1\n"
         "b = SEQUENCE:ext2\n"
         "[ext1]\n"
         "id = OID:1.2.156.10197.1.501\n"
         "critical = BOOLEAN:FALSE\n"
         "value = FORMAT:HEX,OCTETSTRING:0102\n"
         "[ext2]\n"
         "id = OID:1.2.3.4\n"
         "value = OCTETSTRING:x\n"
         "[signinfo]\n"
         "cert = FORMAT:HEX,OCTETSTRING:" + plainHex(kSignerCert) + "\n"
         "alg = OID:1.2.156.10197.1.501\n"
         "sig = FORMAT:HEX,BITSTRING:" + plainHex(kSealSignature) + "\n";
}

}  // namespace

// Any character that is not a hex digit is skipped, so spaced output from toHex or tlv parses
// back: "3 0 0A" gives {0x30, 0x0A}.
Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // hi holds a pending high nibble, with -1 meaning none, so digits pair up across skipped
    // separators.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A leftover nibble means an odd digit count, which is rejected rather than padded.
  if (hi >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

// Uppercase pairs separated by single spaces, so {0x0A, 0xFF} gives "0A FF" and an empty input
// gives "". The spaced form is what failure messages and tlv both use.
std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// A zero length returns an empty vector without forming a range from p, which may be null for
// empty octets.
Bytes bytesOf(const uint8_t* p, size_t n) { return n ? Bytes(p, p + n) : Bytes(); }
Bytes bytesOf(const SealOctets& o) { return bytesOf(o.bytes, o.length); }

// Uses kPicture, the same picture Sample holds, so this output matches a default Sample.
Bytes generate(const std::string& top) { return generate(top, kPicture); }

// The config is parsed from a memory BIO over conf, which must outlive the load; the generated
// ASN1_TYPE is then encoded by i2d_ASN1_TYPE into an OpenSSL-allocated buffer that is copied and
// released.
Bytes generate(const std::string& top, const Bytes& picture) {
  const std::string conf = sampleConfig(picture);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(conf.data(), static_cast<int>(conf.size())),
                                                BIO_free);
  std::unique_ptr<CONF, decltype(&NCONF_free)> cnf(NCONF_new(nullptr), NCONF_free);
  long errLine = 0;
  // errLine is set by NCONF_load_bio on a parse error, so the exception names the config line at
  // fault.
  if (!bio || !cnf || NCONF_load_bio(cnf.get(), bio.get(), &errLine) <= 0)
    throw std::runtime_error("config line " + std::to_string(errLine));
  std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> t(ASN1_generate_nconf(top.c_str(), cnf.get()),
                                                          ASN1_TYPE_free);
  // A section name that does not exist, or a malformed value, leaves ASN1_generate_nconf returning
  // null.
  if (!t) throw std::runtime_error("cannot generate " + top);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_TYPE(t.get(), &der);
  if (n <= 0) throw std::runtime_error("cannot encode " + top);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Moves b into store_ and returns its length plus a pointer into the stored vector, so the octets
// stay valid only as long as this Sample lives. An empty buffer yields a null pointer with length
// 0.
SealOctets Sample::keep(Bytes b) {
  store_.push_back(std::move(b));
  Bytes& s = store_.back();
  return SealOctets{static_cast<uint32_t>(s.size()), s.empty() ? nullptr : s.data()};
}

// The bit length is given separately from the byte count: keepBits({0xC4}, 6) stores one byte with
// only its top 6 bits significant.
SealBits Sample::keepBits(Bytes b, int32_t bitLength) {
  SealOctets o = keep(std::move(b));
  return SealBits{bitLength, o.bytes};
}

static Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Builds by hand the same record tree that sampleConfig describes. Member records point at each
// other (info at header, property and picture), and each field is filled in the order its section
// lists it.
Sample::Sample() {
  store_.reserve(64);  // keep() hands out pointers into the stored vectors
  header = {keep(text("ES")), 4, keep(text("VID-0001"))};
  property.type = 1;
  property.name = keep(kNameGb);
  // Each call appends to property.certList, so kCertA comes before kCertB, the same order as a and
  // b in [certs]; the list is freed in the destructor.
  SealdexDerSetCertList(kCertA.data(), static_cast<int32_t>(kCertA.size()), &property.certList);
  SealdexDerSetCertList(kCertB.data(), static_cast<int32_t>(kCertB.size()), &property.certList);
  property.createDate = keep(text("240101080000Z"));
  property.validStart = keep(text("240101080000Z"));
  property.validEnd = keep(text("341231235959Z"));
  picture = {keep(text("png")), keep(kPicture), 128, -1};

  const uint8_t value1[] = {0x01, 0x02};
  // The third argument is the critical flag: 0 for the first extension (BOOLEAN:FALSE in [ext1])
  // and 1 for the second, whose flag is then dropped below.
  SealdexDerSetExtDataList(kSm2Oid.data(), static_cast<int32_t>(kSm2Oid.size()), 0, value1, 2, &info.extDatas);
  SealdexDerSetExtDataList(kOtherOid.data(), static_cast<int32_t>(kOtherOid.size()), 1,
                           reinterpret_cast<const uint8_t*>("x"), 1, &info.extDatas);
  // The second extension has no critical member.
  auto* ext2 = static_cast<ExtDataRecord*>(info.extDatas->last->data);
  // After the flag is released, the pointer is cleared so the record reads as having no critical
  // member, which matches [ext2].
  std::free(ext2->critical);
  ext2->critical = nullptr;

  info.header = &header;
  info.esID = keep(text("ES-2024-0001"));
  info.property = &property;
  info.picture = &picture;

  // The bit lengths are whole bytes here: 72*8 = 576 for the seal signature, 256 for the 32-byte
  // hash and 512 for the 64-byte signature.
  signInfo = {keep(kSignerCert), keep(kSm2Oid), keepBits(kSealSignature, 72 * 8)};
  seal = {&info, &signInfo};
  sealSign = {&info, keep(kSignerCert), keep(kSm2Oid)};
  // The 6-bit 0xC4 is the time BITSTRING from [signdata], with bits 0, 1 and 5 set.
  signData = {1,
              &seal,
              keepBits({0xC4}, 6),
              keepBits(kDataHash, 256),
              keep(text("prop")),
              keep(kSignerCert),
              keep(kSm2Oid)};
  sign = {&signData, keepBits(kSignature, 512)};
}

// Only the two lists built through the SealdexDer calls are released here; all other bytes belong
// to store_.
Sample::~Sample() {
  SealdexDerFreeCertList(property.certList);
  SealdexDerFreeExtDataList(info.extDatas);
}

// Compares through toHex so that a mismatch prints both values as readable bytes, labelled by
// what.
void expectSameOctets(const SealOctets& a, const SealOctets& b, const char* what) {
  EXPECT_EQ(toHex(bytesOf(a)), toHex(bytesOf(b))) << what;
}

// Lengths must match first, because the byte count is derived from a's length: ceil(bitLength/8),
// so 6 bits compare 1 byte and 576 bits compare 72.
static void expectSameBits(const SealBits& a, const SealBits& b, const char* what) {
  ASSERT_EQ(a.bitLength, b.bitLength) << what;
  const size_t n = (static_cast<size_t>(a.bitLength) + 7) / 8;
  EXPECT_EQ(toHex(bytesOf(a.bytes, n)), toHex(bytesOf(b.bytes, n))) << what;
}

// An ASSERT that fails inside this void helper returns only from the helper, so the calling test
// goes on with its own checks.
void expectSameSealInfo(const SealInfoRecord* a, const SealInfoRecord* b) {
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->header && b->header && a->property && b->property && a->picture && b->picture);
  expectSameOctets(a->header->id, b->header->id, "header id");
  EXPECT_EQ(a->header->version, b->header->version);
  expectSameOctets(a->header->vid, b->header->vid, "vid");
  expectSameOctets(a->esID, b->esID, "esID");
  EXPECT_EQ(a->property->type, b->property->type);
  expectSameOctets(a->property->name, b->property->name, "name");
  ASSERT_TRUE(a->property->certList && b->property->certList);
  ASSERT_EQ(a->property->certList->count, b->property->certList->count);
  // Runs only after the counts are equal, so the two lists are stepped in lockstep, element by
  // element.
  for (auto *x = a->property->certList->first, *y = b->property->certList->first; x && y; x = x->next, y = y->next)
    expectSameOctets(*static_cast<SealOctets*>(x->data), *static_cast<SealOctets*>(y->data), "cert");
  expectSameOctets(a->property->createDate, b->property->createDate, "createDate");
  expectSameOctets(a->property->validStart, b->property->validStart, "validStart");
  expectSameOctets(a->property->validEnd, b->property->validEnd, "validEnd");
  expectSameOctets(a->picture->type, b->picture->type, "picture type");
  expectSameOctets(a->picture->data, b->picture->data, "picture data");
  EXPECT_EQ(a->picture->width, b->picture->width);
  EXPECT_EQ(a->picture->height, b->picture->height);
  // Either both records have extensions or neither does; this also lets a null list on both sides
  // pass.
  ASSERT_EQ(a->extDatas == nullptr, b->extDatas == nullptr);
  if (!a->extDatas) return;
  ASSERT_EQ(a->extDatas->count, b->extDatas->count);
  for (auto *x = a->extDatas->first, *y = b->extDatas->first; x && y; x = x->next, y = y->next) {
    auto* ex = static_cast<ExtDataRecord*>(x->data);
    auto* ey = static_cast<ExtDataRecord*>(y->data);
    expectSameOctets(ex->extnID, ey->extnID, "extnID");
    // A present flag must be present on both sides, and it is compared by truth value, so any
    // nonzero values count as equal.
    ASSERT_EQ(ex->critical == nullptr, ey->critical == nullptr);
    if (ex->critical) {
      EXPECT_EQ(*ex->critical != 0, *ey->critical != 0);
    }
    expectSameOctets(ex->extnValue, ey->extnValue, "extnValue");
  }
}

// Descends from the seal to its info and its signature block; expectSameSignData calls this for
// the nested seal.
void expectSameSeal(const SealRecord* a, const SealRecord* b) {
  ASSERT_TRUE(a && b && a->signInfo && b->signInfo);
  expectSameSealInfo(a->esealInfo, b->esealInfo);
  expectSameOctets(a->signInfo->cert, b->signInfo->cert, "signer cert");
  expectSameOctets(a->signInfo->signatureAlgorithm, b->signInfo->signatureAlgorithm, "seal algorithm");
  expectSameBits(a->signInfo->signData, b->signInfo->signData, "signData");
}

void expectSameSealSign(const SealSignRecord* a, const SealSignRecord* b) {
  ASSERT_TRUE(a && b);
  expectSameSealInfo(a->esealInfo, b->esealInfo);
  expectSameOctets(a->cert, b->cert, "cert");
  expectSameOctets(a->signatureAlgorithm, b->signatureAlgorithm, "algorithm");
}

void expectSameSignData(const SignDataRecord* a, const SignDataRecord* b) {
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->version, b->version);
  expectSameSeal(a->eseal, b->eseal);
  expectSameBits(a->timeInfo, b->timeInfo, "timeInfo");
  expectSameBits(a->dataHash, b->dataHash, "dataHash");
  expectSameOctets(a->propertyInfo, b->propertyInfo, "propertyInfo");
  expectSameOctets(a->cert, b->cert, "cert");
  expectSameOctets(a->signatureAlgorithm, b->signatureAlgorithm, "algorithm");
}

void expectSameSign(const SignRecord* a, const SignRecord* b) {
  ASSERT_TRUE(a && b);
  expectSameSignData(a->toSign, b->toSign);
  expectSameBits(a->signature, b->signature, "signature");
}

// Wraps hex contents in a DER tag and length. The length counts parsed bytes, so spaces in
// contentsHex do not count. Below 0x80 it is one byte; otherwise it is the big-endian length
// prefixed by 0x80 | byteCount, so 200 gives "81 C8" and 300 gives "82 01 2C".
std::string tlv(const std::string& tag, const std::string& contentsHex) {
  size_t n = hex(contentsHex).size();
  Bytes len;
  if (n < 0x80) {
    len.push_back(static_cast<uint8_t>(n));
  } else {
    // Shifts n down one byte at a time, inserting each low byte at the front, which leaves the
    // bytes in big-endian order.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    len.insert(len.begin(), static_cast<uint8_t>(0x80 | len.size()));
  }
  return tag + " " + toHex(len) + " " + contentsHex;
}

// Each SealParts member is hex TLV text inserted as it stands, so a test can replace a single
// field with malformed or reordered bytes and rebuild the whole seal around it.
std::string SealParts::headerSeq() const { return tlv("30", headerId + " " + version + " " + vid); }

std::string SealParts::infoSeq() const {
  const std::string property =
      tlv("30", propType + " " + name + " " + certList + " " + createDate + " " + validStart + " " + validEnd);
  const std::string pic = tlv("30", picType + " " + picData + " " + width + " " + height);
  // The property and picture sequences are built inline, and extDatas is inserted as given, so it
  // must already be a complete TLV or be empty.
  return tlv("30", headerSeq() + " " + esID + " " + property + " " + pic + " " + extDatas);
}

std::string SealParts::signInfoSeq() const { return tlv("30", signCert + " " + signAlg + " " + signData); }

// The seal is SEQUENCE { info, signInfo }; the hex text is parsed only at the end.
Bytes SealParts::der() const { return hex(tlv("30", infoSeq() + " " + signInfoSeq())); }

}  // namespace sealtest
