/*
 * Turns the contents of a top SEQUENCE into records by reading each member in schema order through
 * a recursive Decoder. One scratch buffer serves every constructed string of a decode. Each
 * sub-record and list is allocated zero-filled and attached to its parent before its members are
 * read. A failure part way therefore leaves a partly filled tree whose null pointers the matching
 * release functions skip. Strings are copied out of the input, most with a trailing NUL not
 * counted in length, so records never point into the DER.
 */
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "seal_codec.h"
#include "seal_memory.h"
#include "seal_text.h"

namespace sealdex {

namespace {

// Working state of one decode: the buffer that joins constructed strings.
struct Decoder {
  // The view of a constructed string points here, so each string is copied out before the next one
  // is read.
  std::vector<uint8_t> scratch;

  bool integer(DerReader& in, int32_t& out) {
    ByteView c;
    if (!in.readPrimitive(kTagInteger, c) || c.size < 1 || c.size > 4) return false;
    // Sign-extends one to four content octets. FF 7F starts from all ones and yields 0xFFFFFF7F,
    // that is -129; longer contents are refused.
    uint32_t v = (c.data[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (size_t i = 0; i < c.size; ++i) v = (v << 8) | c.data[i];
    out = static_cast<int32_t>(v);
    return true;
  }

  bool boolean(DerReader& in, uint8_t*& cell) {
    ByteView c;
    if (!in.readPrimitive(kTagBoolean, c) || c.size != 1) return false;
    // The value gets a one-byte allocation of its own, so a null cell can stand for an absent
    // BOOLEAN. Any nonzero octet reads as 1.
    auto* b = static_cast<uint8_t*>(std::malloc(1));
    if (!b) return false;
    *b = c.data[0] ? 1 : 0;
    cell = b;
    return true;
  }

  bool bits(DerReader& in, SealBits& out) {
    ByteView c;
    if (!in.readPrimitive(kTagBitString, c) || c.size < 1) return false;
    const uint8_t unused = c.data[0];
    const size_t octets = c.size - 1;
    // The first octet counts the unused trailing bits, so contents 03 A0 give one octet and
    // bitLength 8 - 3 = 5. The octet limit keeps octets * 8 within int32.
    if (unused > 7 || (unused && octets == 0)) return false;
    if (octets > static_cast<size_t>(INT32_MAX) / 8) return false;
    const auto bitLength = static_cast<int32_t>(octets * 8 - unused);
    return copyBits(c.data + 1, octets, bitLength, out);
  }

  bool bytes(DerReader& in, uint8_t tag, SealOctets& out) {
    ByteView c;
    // Every string except an OID gets a NUL after its bytes.
    return in.readPrimitive(tag, c) && copyBytes(c.data, c.size, tag != kTagOid, out);
  }

  bool ia5(DerReader& in, SealOctets& out) {
    ByteView c;
    return in.readString(kTagIa5String, scratch, c) && isIa5(c.data, c.size) && copyBytes(c.data, c.size, true, out);
  }

  bool utcTime(DerReader& in, SealOctets& out) {
    ByteView c;
    return in.readString(kTagUtcTime, scratch, c) && copyBytes(c.data, c.size, true, out);
  }

  bool name(DerReader& in, SealOctets& out) {
    ByteView c;
    // The name arrives as UTF-8 and is stored converted to GB18030.
    std::string gb;
    return in.readString(kTagUtf8String, scratch, c) && nameFromUtf8(c.data, c.size, gb) &&
           copyBytes(reinterpret_cast<const uint8_t*>(gb.data()), gb.size(), true, out);
  }

  // A member SEQUENCE: its record is allocated zero-filled and attached
  // before its members are read, and its contents must be used up exactly.
  template <class T, class Body>
  bool sub(DerReader& in, T*& field, Body body) {
    DerReader c;
    if (!in.readElement(kTagSequence, c)) return false;
    auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!r) return false;
    // The record is attached before body runs, so on failure the caller's release still reaches it
    // and frees it.
    field = r;
    return body(c, r) && c.atEnd();
  }

  // A SEQUENCE OF: elements are allocated one by one, linked, then read.
  template <class T, class Body>
  bool list(DerReader& in, ElementList*& field, Body element) {
    DerReader c;
    if (!in.readElement(kTagSequence, c)) return false;
    ElementList* l = newList(sizeof(T));
    if (!l) return false;
    field = l;
    while (!c.atEnd()) {
      // Each element is linked before it is read, so one that fails midway is still released with
      // the list.
      auto* e = static_cast<T*>(std::calloc(1, sizeof(T)));
      if (!e) return false;
      // When linking fails, the element is not yet reachable from the list and must be freed here.
      if (!appendNode(l, e)) {
        std::free(e);
        return false;
      }
      if (!element(c, *e)) return false;
    }
    return true;
  }

  bool header(DerReader& c, SealHeaderRecord* r) {
    return ia5(c, r->id) && integer(c, r->version) && ia5(c, r->vid);
  }

  bool property(DerReader& c, SealPropertyRecord* r) {
    return integer(c, r->type) && name(c, r->name) &&
           list<SealOctets>(c, r->certList, [this](DerReader& l, SealOctets& e) {
             return bytes(l, kTagOctetString, e);
           }) &&
           utcTime(c, r->createDate) && utcTime(c, r->validStart) && utcTime(c, r->validEnd);
  }

  bool picture(DerReader& c, SealPictureRecord* r) {
    return ia5(c, r->type) && bytes(c, kTagOctetString, r->data) && integer(c, r->width) && integer(c, r->height);
  }

  bool extData(DerReader& in, ExtDataRecord& e) {
    DerReader c;
    if (!in.readElement(kTagSequence, c) || !bytes(c, kTagOid, e.extnID)) return false;
    uint8_t tag;
    // The BOOLEAN is read only when the next tag is BOOLEAN; otherwise critical stays null.
    if (c.peekTag(tag) && tag == kTagBoolean && !boolean(c, e.critical)) return false;
    return bytes(c, kTagOctetString, e.extnValue) && c.atEnd();
  }

  bool sealInfo(DerReader& c, SealInfoRecord* r) {
    if (!(sub(c, r->header, [this](DerReader& s, SealHeaderRecord* h) { return header(s, h); }) &&
          ia5(c, r->esID) &&
          sub(c, r->property, [this](DerReader& s, SealPropertyRecord* p) { return property(s, p); }) &&
          sub(c, r->picture, [this](DerReader& s, SealPictureRecord* p) { return picture(s, p); })))
      return false;
    // The extension list is optional and is read only when octets remain after the picture.
    if (c.atEnd()) return true;
    return list<ExtDataRecord>(c, r->extDatas, [this](DerReader& l, ExtDataRecord& e) { return extData(l, e); });
  }

  bool signInfo(DerReader& c, SealSignInfoRecord* r) {
    return bytes(c, kTagOctetString, r->cert) && bytes(c, kTagOid, r->signatureAlgorithm) && bits(c, r->signData);
  }

  bool seal(DerReader& c, SealRecord* r) {
    return sub(c, r->esealInfo, [this](DerReader& s, SealInfoRecord* i) { return sealInfo(s, i); }) &&
           sub(c, r->signInfo, [this](DerReader& s, SealSignInfoRecord* i) { return signInfo(s, i); });
  }

  bool sealSign(DerReader& c, SealSignRecord* r) {
    return sub(c, r->esealInfo, [this](DerReader& s, SealInfoRecord* i) { return sealInfo(s, i); }) &&
           bytes(c, kTagOctetString, r->cert) && bytes(c, kTagOid, r->signatureAlgorithm);
  }

  bool signData(DerReader& c, SignDataRecord* r) {
    return integer(c, r->version) &&
           sub(c, r->eseal, [this](DerReader& s, SealRecord* e) { return seal(s, e); }) &&
           bits(c, r->timeInfo) && bits(c, r->dataHash) && bytes(c, kTagOctetString, r->propertyInfo) &&
           bytes(c, kTagOctetString, r->cert) && bytes(c, kTagOid, r->signatureAlgorithm);
  }

  bool sign(DerReader& c, SignRecord* r) {
    return sub(c, r->toSign, [this](DerReader& s, SignDataRecord* d) { return signData(s, d); }) &&
           bits(c, r->signature);
  }
};

}  // namespace

// Each top decode also requires the outer SEQUENCE contents to be used up exactly.
bool decodeSeal(DerReader& in, SealRecord* r) { return Decoder().seal(in, r) && in.atEnd(); }
bool decodeSealSign(DerReader& in, SealSignRecord* r) { return Decoder().sealSign(in, r) && in.atEnd(); }
bool decodeSignData(DerReader& in, SignDataRecord* r) { return Decoder().signData(in, r) && in.atEnd(); }
bool decodeSign(DerReader& in, SignRecord* r) { return Decoder().sign(in, r) && in.atEnd(); }

}  // namespace sealdex
