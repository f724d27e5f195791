// Memory the codec hands out: byte strings of records, ElementLists and their
// nodes. Everything uses the ordinary allocator; every release nulls the
// pointer it frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sealdex.h"

namespace sealdex {

// Copies n bytes into a new buffer, with one NUL after them when `nul`. A
// copy of nothing without a NUL leaves bytes null. False when out of memory.
bool copyBytes(const uint8_t* p, size_t n, bool nul, SealOctets& out);
bool copyBits(const uint8_t* p, size_t n, int32_t bitLength, SealBits& out);
void releaseOctets(SealOctets& o);
void releaseBits(SealBits& b);

// A new empty list whose nodes carry elementSize bytes of storage.
ElementList* newList(int32_t elementSize);
// Links a new node after `last` and makes it current. Its data points at
// `element`, or at the node's own storage when element is null. Null when out
// of memory.
ElementListNode* appendNode(ElementList* list, void* element);
// Releases every node from `first`, calling releaseElement on each element
// (when given), freeing elements that lie outside their node, then the list.
void releaseList(ElementList*& list, void (*releaseElement)(void* element));

// Element releases for the two kinds of list the records hold.
void releaseOctetsElement(void* element);
void releaseExtDataElement(void* element);

}  // namespace sealdex
