/*
 * Frees what a decode or the list builders attached to a record tree, children before parents.
 * Each level frees its byte strings and lists through seal_memory, and frees each sub-record after
 * its members with releaseSub. Every pointer is nulled as it goes, so a partly decoded or already
 * released record yields only nulls and frees nothing twice.
 */
#include <cstdlib>

#include "seal_codec.h"
#include "seal_memory.h"

namespace sealdex {

namespace {

// Releases a sub-record after its members and nulls the field that held it.
template <class T>
void releaseSub(T*& field, void (*members)(T&)) {
  if (!field) return;
  // Members go first because their pointers live inside the sub-record freed next.
  members(*field);
  std::free(field);
  field = nullptr;
}

void releaseHeader(SealHeaderRecord& r) {
  releaseOctets(r.id);
  releaseOctets(r.vid);
}

void releaseProperty(SealPropertyRecord& r) {
  releaseOctets(r.name);
  releaseList(r.certList, releaseOctetsElement);
  releaseOctets(r.createDate);
  releaseOctets(r.validStart);
  releaseOctets(r.validEnd);
}

void releasePicture(SealPictureRecord& r) {
  releaseOctets(r.type);
  releaseOctets(r.data);
}

void releaseSealInfo(SealInfoRecord& r) {
  releaseSub(r.header, releaseHeader);
  releaseOctets(r.esID);
  releaseSub(r.property, releaseProperty);
  releaseSub(r.picture, releasePicture);
  releaseList(r.extDatas, releaseExtDataElement);
}

void releaseSignInfo(SealSignInfoRecord& r) {
  releaseOctets(r.cert);
  releaseOctets(r.signatureAlgorithm);
  releaseBits(r.signData);
}

}  // namespace

void releaseSeal(SealRecord& r) {
  releaseSub(r.esealInfo, releaseSealInfo);
  releaseSub(r.signInfo, releaseSignInfo);
}

void releaseSealSign(SealSignRecord& r) {
  releaseSub(r.esealInfo, releaseSealInfo);
  releaseOctets(r.cert);
  releaseOctets(r.signatureAlgorithm);
}

void releaseSignData(SignDataRecord& r) {
  // releaseSeal, which leaves a top record in place, serves here as the member release of the
  // eseal sub-record that releaseSub then frees.
  releaseSub(r.eseal, releaseSeal);
  releaseBits(r.timeInfo);
  releaseBits(r.dataHash);
  releaseOctets(r.propertyInfo);
  releaseOctets(r.cert);
  releaseOctets(r.signatureAlgorithm);
}

void releaseSign(SignRecord& r) {
  releaseSub(r.toSign, releaseSignData);
  releaseBits(r.signature);
}

}  // namespace sealdex
