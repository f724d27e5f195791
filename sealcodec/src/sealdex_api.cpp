// The exported C interface. No exception leaves an export: anything thrown
// inside (only std::bad_alloc can be) becomes the failure result.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Sealdex.h"
#include "seal_codec.h"
#include "seal_memory.h"

namespace {

using namespace sealdex;

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;
constexpr int32_t kNoMemory = -2;
constexpr int32_t kDefaultBlock = 1024;

// Block size for the writer of every later encode, shared by all callers and read and written
// atomically.
std::atomic<int32_t> g_blockSize{kDefaultBlock};

template <class Rec>
int32_t encodeTop(bool (*encode)(DerWriter&, const Rec*), const Rec* rec, uint8_t** out, int32_t* outLen) {
  // out and outLen are cleared first, so *out stays null on any failure below.
  if (!out || !outLen) return kFailed;
  *out = nullptr;
  *outLen = 0;
  try {
    DerWriter w(static_cast<size_t>(g_blockSize.load()));
    if (!encode(w, rec) || !w.ok()) return kFailed;
    *outLen = static_cast<int32_t>(w.size());
    // The writer's buffer goes away with the writer, so the result is copied into a malloc block
    // the caller releases with SealdexDerFree. The int32 length cast holds because kMaxSize is
    // 0x7FFFFFFF.
    auto* buf = static_cast<uint8_t*>(std::malloc(w.size()));
    if (!buf) return kNoMemory;
    std::memcpy(buf, w.data(), w.size());
    *out = buf;
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

template <class Rec>
int32_t decodeTop(bool (*decode)(DerReader&, Rec*), const uint8_t* der, int32_t len, Rec* rec) {
  // len must be at least 1. The decode functions see only the contents of the outer SEQUENCE.
  if (!der || len < 1 || !rec) return kFailed;
  try {
    DerReader in(der, static_cast<size_t>(len));
    DerReader contents;
    // Octets after the outer SEQUENCE are ignored.
    if (!in.readElement(kTagSequence, contents)) return kFailed;
    // On failure rec may still hold members attached before the failing one; the matching Free
    // releases them.
    return decode(contents, rec) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

template <class Rec>
int32_t freeTop(void (*release)(Rec&), Rec* rec) {
  // A null record is accepted, and nothing happens.
  if (rec) release(*rec);
  return kOk;
}

// A null pointer is allowed only with length 0.
bool validBytes(const uint8_t* p, int32_t len) { return len >= 0 && (p || len == 0); }

// The list in *io, made when *io is null.
ElementList* listFor(ElementList** io, int32_t elementSize) {
  if (!*io) *io = newList(elementSize);
  return *io;
}

}  // namespace

extern "C" {

int32_t SealdexDerInit(int32_t blockSize) {
  // Only sizes above 1024 are stored, and sizes at or below it leave the current setting in place.
  // DerWriter caps what is stored at 1 MiB.
  if (blockSize > kDefaultBlock) g_blockSize.store(blockSize);
  return kOk;
}

int32_t SealdexDerFinalize(void) { return kOk; }

int32_t SealdexDerSealEncode(const SealRecord* rec, uint8_t** out, int32_t* outLen) {
  return encodeTop(encodeSeal, rec, out, outLen);
}
int32_t SealdexDerSealDecode(const uint8_t* der, int32_t len, SealRecord* rec) {
  return decodeTop(decodeSeal, der, len, rec);
}
int32_t SealdexDerSealFree(SealRecord* rec) { return freeTop(releaseSeal, rec); }

int32_t SealdexDerSealSignEncode(const SealSignRecord* rec, uint8_t** out, int32_t* outLen) {
  return encodeTop(encodeSealSign, rec, out, outLen);
}
int32_t SealdexDerSealSignDecode(const uint8_t* der, int32_t len, SealSignRecord* rec) {
  return decodeTop(decodeSealSign, der, len, rec);
}
int32_t SealdexDerSealSignFree(SealSignRecord* rec) { return freeTop(releaseSealSign, rec); }

int32_t SealdexDerSignDataEncode(const SignDataRecord* rec, uint8_t** out, int32_t* outLen) {
  return encodeTop(encodeSignData, rec, out, outLen);
}
int32_t SealdexDerSignDataDecode(const uint8_t* der, int32_t len, SignDataRecord* rec) {
  return decodeTop(decodeSignData, der, len, rec);
}
int32_t SealdexDerSignDataFree(SignDataRecord* rec) { return freeTop(releaseSignData, rec); }

int32_t SealdexDerSignEncode(const SignRecord* rec, uint8_t** out, int32_t* outLen) {
  return encodeTop(encodeSign, rec, out, outLen);
}
int32_t SealdexDerSignDecode(const uint8_t* der, int32_t len, SignRecord* rec) {
  return decodeTop(decodeSign, der, len, rec);
}
int32_t SealdexDerSignFree(SignRecord* rec) { return freeTop(releaseSign, rec); }

// Nulls the caller's pointer after freeing, so a second call does nothing; p itself is returned
// unchanged.
uint8_t** SealdexDerFree(uint8_t** p) {
  if (p && *p) {
    std::free(*p);
    *p = nullptr;
  }
  return p;
}

int32_t SealdexDerSetCertIDList(const char* multiString, ElementList** out) {
  if (!out) return kFailed;
  *out = nullptr;
  ElementList* list = newList(sizeof(SealOctets));
  if (!list) return kNoMemory;
  // multiString is a run of NUL-terminated strings ended by an empty one, so "a\0bc\0\0" gives two
  // elements of lengths 1 and 2. A null multiString gives an empty list.
  for (const char* s = multiString; s && *s; s += std::strlen(s) + 1) {
    ElementListNode* node = appendNode(list, nullptr);
    if (!node) {
      releaseList(list, nullptr);
      return kNoMemory;
    }
    auto* e = static_cast<SealOctets*>(node->data);
    // The bytes are not copied: each element points into multiString, which must outlive the list.
    // SealdexDerFreeCertIDList frees the nodes without releasing elements.
    e->length = static_cast<uint32_t>(std::strlen(s));
    e->bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(s));
  }
  *out = list;
  return kOk;
}

// Has no effect and reports success.
int32_t SealdexDerGetCertIDList(void) { return kOk; }

int32_t SealdexDerFreeCertIDList(ElementList* list) {
  releaseList(list, nullptr);
  return kOk;
}

int32_t SealdexDerSetCertList(const uint8_t* cert, int32_t len, ElementList** io) {
  if (!io || !validBytes(cert, len)) return kFailed;
  SealOctets copy;
  // The certificate is copied, without a trailing NUL, before the list changes. The copy is
  // released if no node can be added.
  if (!copyBytes(cert, static_cast<size_t>(len), false, copy)) return kNoMemory;
  // The first call creates the list in *io and later calls append to it. The copy then moves by
  // value into the node's storage, and the list owns its bytes from then on.
  ElementList* list = listFor(io, sizeof(SealOctets));
  ElementListNode* node = list ? appendNode(list, nullptr) : nullptr;
  if (!node) {
    releaseOctets(copy);
    return kNoMemory;
  }
  *static_cast<SealOctets*>(node->data) = copy;
  return kOk;
}

int32_t SealdexDerFreeCertList(ElementList* list) {
  releaseList(list, releaseOctetsElement);
  return kOk;
}

int32_t SealdexDerSetExtDataList(const uint8_t* extnID, int32_t idLen, int32_t critical, const uint8_t* value,
                                 int32_t valueLen, ElementList** io) {
  if (!io || !validBytes(extnID, idLen) || !validBytes(value, valueLen)) return kFailed;
  ExtDataRecord e{};
  // critical always gets a cell here, so the encoder always writes the BOOLEAN for these elements.
  // It writes FALSE when the low byte of critical is 0.
  e.critical = static_cast<uint8_t*>(std::malloc(1));
  if (!e.critical || !copyBytes(extnID, static_cast<size_t>(idLen), false, e.extnID) ||
      !copyBytes(value, static_cast<size_t>(valueLen), false, e.extnValue)) {
    // e starts zero-initialised, so releasing it frees only the parts already made.
    releaseExtDataElement(&e);
    return kNoMemory;
  }
  *e.critical = static_cast<uint8_t>(critical & 0xFF);
  // The record is copied by value into the new node's storage. Its pointers then belong to the
  // list and are freed by SealdexDerFreeExtDataList.
  ElementList* list = listFor(io, sizeof(ExtDataRecord));
  ElementListNode* node = list ? appendNode(list, nullptr) : nullptr;
  if (!node) {
    releaseExtDataElement(&e);
    return kNoMemory;
  }
  *static_cast<ExtDataRecord*>(node->data) = e;
  return kOk;
}

int32_t SealdexDerFreeExtDataList(ElementList* list) {
  releaseList(list, releaseExtDataElement);
  return kOk;
}

}  // extern "C"
