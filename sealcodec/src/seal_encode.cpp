/*
 * Writes records as DER in the same member order the decoder reads. Each SEQUENCE comes from
 * putSequence, which gives its members a fresh writer with the outer block size and then copies
 * that writer in as contents. This means an element's length is known before its header is
 * written. A null record, null bytes with a nonzero length, or text that fails its check marks the
 * writer failed. The failure flows outward because putNested refuses a failed inner writer.
 */
#include <cstdint>
#include <string>

#include "seal_codec.h"
#include "seal_text.h"

namespace sealdex {

namespace {

bool putInteger(DerWriter& w, int32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * (3 - i)));
  // For example, 128 is 00 00 00 80. Two zero octets are dropped, but the third stays because 80
  // has its top bit set, giving 00 80; -1 shrinks to the single octet FF.
  size_t skip = 0;
  // Drop leading octets that only repeat the sign of the next one.
  while (skip < 3 && ((b[skip] == 0x00 && !(b[skip + 1] & 0x80)) || (b[skip] == 0xFF && (b[skip + 1] & 0x80))))
    ++skip;
  return w.putElement(kTagInteger, b + skip, 4 - skip);
}

bool putBoolean(DerWriter& w, const uint8_t* cell) {
  // True is written as FF and false as 00, whatever nonzero value the cell holds.
  const uint8_t v = *cell ? 0xFF : 0x00;
  return w.putElement(kTagBoolean, &v, 1);
}

bool putBytes(DerWriter& w, uint8_t tag, const SealOctets& o) {
  if (o.length && !o.bytes) return w.fail();
  return w.putElement(tag, o.bytes, o.length);
}

bool putIa5(DerWriter& w, const SealOctets& o) {
  if (o.length && (!o.bytes || !isIa5(o.bytes, o.length))) return w.fail();
  return w.putElement(kTagIa5String, o.bytes, o.length);
}

bool putName(DerWriter& w, const SealOctets& o) {
  if (o.length && !o.bytes) return w.fail();
  std::string utf8;
  // The in-memory name is GB18030 and goes out as UTF-8; a failed conversion fails the writer.
  if (!nameToUtf8(o.bytes, o.length, utf8)) return w.fail();
  return w.putElement(kTagUtf8String, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

bool putBits(DerWriter& w, const SealBits& b) {
  if (b.bitLength < 0) return w.fail();
  const size_t octets = (static_cast<size_t>(b.bitLength) + 7) / 8;
  if (octets && !b.bytes) return w.fail();
  // This is the count of unused bits in the last octet: bitLength 13 needs 2 octets and 3 unused
  // bits. The header length also covers this leading count octet.
  const uint8_t unused = static_cast<uint8_t>((8 - b.bitLength % 8) % 8);
  return w.putHeader(kTagBitString, octets + 1) && w.append(&unused, 1) && w.append(b.bytes, octets);
}

// A SEQUENCE written from the members `body` puts into a writer of its own.
template <class Body>
bool putSequence(DerWriter& w, Body body) {
  DerWriter inner(w.blockSize());
  // Marking inner failed makes putNested fail the outer writer, even when body returned false
  // without failing s itself.
  if (!body(inner)) inner.fail();
  return w.putNested(kTagSequence, inner);
}

bool putHeaderRecord(DerWriter& w, const SealHeaderRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    return putIa5(s, r->id) && putInteger(s, r->version) && putIa5(s, r->vid);
  });
}

bool putCertList(DerWriter& w, const ElementList* list) {
  return putSequence(w, [list](DerWriter& s) {
    // A null list encodes as an empty SEQUENCE, and a node without data fails the writer.
    for (const ElementListNode* n = list ? list->first : nullptr; n; n = n->next) {
      if (!n->data) return s.fail();
      if (!putBytes(s, kTagOctetString, *static_cast<const SealOctets*>(n->data))) return false;
    }
    return true;
  });
}

bool putProperty(DerWriter& w, const SealPropertyRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    return putInteger(s, r->type) && putName(s, r->name) && putCertList(s, r->certList) &&
           putBytes(s, kTagUtcTime, r->createDate) && putBytes(s, kTagUtcTime, r->validStart) &&
           putBytes(s, kTagUtcTime, r->validEnd);
  });
}

bool putPicture(DerWriter& w, const SealPictureRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    return putIa5(s, r->type) && putBytes(s, kTagOctetString, r->data) && putInteger(s, r->width) &&
           putInteger(s, r->height);
  });
}

bool putExtData(DerWriter& w, const ExtDataRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    // critical is written only when its cell exists, so a null cell leaves the BOOLEAN out.
    return putBytes(s, kTagOid, r->extnID) && (!r->critical || putBoolean(s, r->critical)) &&
           putBytes(s, kTagOctetString, r->extnValue);
  });
}

bool putExtDatas(DerWriter& w, const ElementList* list) {
  return putSequence(w, [list](DerWriter& s) {
    // list is never null here, because putSealInfo calls this only when extDatas is set.
    for (const ElementListNode* n = list->first; n; n = n->next)
      if (!putExtData(s, static_cast<const ExtDataRecord*>(n->data))) return false;
    return true;
  });
}

bool putSealInfo(DerWriter& w, const SealInfoRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    // The extension list is written only when present, matching the decoder, which reads it only
    // when octets remain.
    return putHeaderRecord(s, r->header) && putIa5(s, r->esID) && putProperty(s, r->property) &&
           putPicture(s, r->picture) && (!r->extDatas || putExtDatas(s, r->extDatas));
  });
}

bool putSignInfo(DerWriter& w, const SealSignInfoRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    return putBytes(s, kTagOctetString, r->cert) && putBytes(s, kTagOid, r->signatureAlgorithm) &&
           putBits(s, r->signData);
  });
}

}  // namespace

bool encodeSeal(DerWriter& w, const SealRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) { return putSealInfo(s, r->esealInfo) && putSignInfo(s, r->signInfo); });
}

bool encodeSealSign(DerWriter& w, const SealSignRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    return putSealInfo(s, r->esealInfo) && putBytes(s, kTagOctetString, r->cert) &&
           putBytes(s, kTagOid, r->signatureAlgorithm);
  });
}

bool encodeSignData(DerWriter& w, const SignDataRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) {
    // encodeSeal writes its own outer SEQUENCE, which is the nested eseal element the decoder
    // reads with sub.
    return putInteger(s, r->version) && encodeSeal(s, r->eseal) && putBits(s, r->timeInfo) &&
           putBits(s, r->dataHash) && putBytes(s, kTagOctetString, r->propertyInfo) &&
           putBytes(s, kTagOctetString, r->cert) && putBytes(s, kTagOid, r->signatureAlgorithm);
  });
}

bool encodeSign(DerWriter& w, const SignRecord* r) {
  if (!r) return w.fail();
  return putSequence(w, [r](DerWriter& s) { return encodeSignData(s, r->toSign) && putBits(s, r->signature); });
}

}  // namespace sealdex
