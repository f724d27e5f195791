/*
 * Allocates and frees the byte strings and linked lists that records hold, all through malloc,
 * calloc and free. A list node is one allocation with elementSize bytes of storage right after its
 * header. An element either lives there or is a separate block the node points at. releaseList
 * tells the two apart by address and frees only the separate ones.
 */
#include "seal_memory.h"

#include <cstdlib>
#include <cstring>

namespace sealdex {

namespace {
// Storage starts just past the node header, inside the same allocation.
void* nodeStorage(ElementListNode* node) { return node + 1; }
}  // namespace

bool copyBytes(const uint8_t* p, size_t n, bool nul, SealOctets& out) {
  out.length = 0;
  out.bytes = nullptr;
  const size_t size = n + (nul ? 1 : 0);
  // An empty copy without a NUL allocates nothing. With a NUL it gets a one-byte buffer holding
  // only the terminator, with length 0.
  if (size == 0) return true;
  auto* b = static_cast<uint8_t*>(std::malloc(size));
  if (!b) return false;
  if (n) std::memcpy(b, p, n);
  if (nul) b[n] = 0;
  out.bytes = b;
  out.length = static_cast<uint32_t>(n);
  return true;
}

bool copyBits(const uint8_t* p, size_t n, int32_t bitLength, SealBits& out) {
  SealOctets o;
  if (!copyBytes(p, n, false, o)) {
    out.bitLength = 0;
    out.bytes = nullptr;
    return false;
  }
  out.bytes = o.bytes;
  out.bitLength = bitLength;
  return true;
}

void releaseOctets(SealOctets& o) {
  std::free(o.bytes);
  o.bytes = nullptr;
  o.length = 0;
}

void releaseBits(SealBits& b) {
  std::free(b.bytes);
  b.bytes = nullptr;
  b.bitLength = 0;
}

ElementList* newList(int32_t elementSize) {
  auto* list = static_cast<ElementList*>(std::calloc(1, sizeof(ElementList)));
  if (list) list->elementSize = elementSize;
  return list;
}

ElementListNode* appendNode(ElementList* list, void* element) {
  // calloc zero-fills the storage, so an element placed there starts with null pointers and zero
  // lengths.
  const size_t storage = list->elementSize > 0 ? static_cast<size_t>(list->elementSize) : 0;
  auto* node = static_cast<ElementListNode*>(std::calloc(1, sizeof(ElementListNode) + storage));
  if (!node) return nullptr;
  node->data = element ? element : nodeStorage(node);
  node->prev = list->last;
  if (list->last) list->last->next = node;
  else list->first = node;
  list->last = node;
  list->current = node;
  ++list->count;
  return node;
}

void releaseList(ElementList*& list, void (*releaseElement)(void* element)) {
  if (!list) return;
  ElementListNode* node = list->first;
  while (node) {
    ElementListNode* next = node->next;
    if (node->data) {
      if (releaseElement) releaseElement(node->data);
      // Element data inside the node goes away with the node; only a separate element block is
      // freed on its own.
      if (node->data != nodeStorage(node)) std::free(node->data);
    }
    std::free(node);
    node = next;
  }
  std::free(list);
  list = nullptr;
}

void releaseOctetsElement(void* element) { releaseOctets(*static_cast<SealOctets*>(element)); }

void releaseExtDataElement(void* element) {
  auto* e = static_cast<ExtDataRecord*>(element);
  releaseOctets(e->extnID);
  std::free(e->critical);
  e->critical = nullptr;
  releaseOctets(e->extnValue);
}

}  // namespace sealdex
