/*
 * Builds DER in one realloc-grown buffer that the writer owns and frees when it is destroyed.
 * Every put goes through append and reserve, and both check the ok_ flag. Once any step fails, the
 * writer stays failed and later puts return false without writing.
 */
#include "der_writer.h"

#include <cstdlib>
#include <cstring>

namespace sealdex {

namespace {
// Blocks beyond this size only waste memory: every nested SEQUENCE starts
// with one block of its own.
constexpr size_t kLargestBlock = 1 << 20;
}  // namespace

DerWriter::DerWriter(size_t blockSize)
    : block_(blockSize == 0 ? 1 : blockSize > kLargestBlock ? kLargestBlock : blockSize) {}

DerWriter::~DerWriter() { std::free(buf_); }

bool DerWriter::reserve(size_t extra) {
  if (!ok_) return false;
  if (extra > kMaxSize - size_) return fail();
  const size_t need = size_ + extra;
  if (need <= cap_) return true;
  // Capacity doubles up to kMaxSize. With cap_ at 0 the first growth is just need, rounded up to
  // whole blocks below: need 1500 with 1024-byte blocks gives 2048.
  size_t want = cap_ > kMaxSize / 2 ? kMaxSize : cap_ * 2;
  if (want < need) want = need;
  const size_t blocks = want / block_ + (want % block_ != 0);
  want = blocks * block_;  // at most kMaxSize + kLargestBlock: no overflow
  auto* grown = static_cast<uint8_t*>(std::realloc(buf_, want));
  if (!grown) return fail();
  buf_ = grown;
  cap_ = want;
  return true;
}

bool DerWriter::append(const uint8_t* p, size_t n) {
  if (!reserve(n)) return false;
  if (n) std::memcpy(buf_ + size_, p, n);
  size_ += n;
  return true;
}

bool DerWriter::putHeader(uint8_t tag, size_t len) {
  if (len > kMaxSize) return fail();
  uint8_t h[6];
  size_t n = 0;
  h[n++] = tag;
  if (len < 0x80) {
    h[n++] = static_cast<uint8_t>(len);
  } else {
    // The long form counts length octets, so len 300 gives 0x82 0x01 0x2C. The kMaxSize check
    // above keeps k at 4 or less.
    size_t k = 1;
    while (k < 4 && (len >> (8 * k)) != 0) ++k;
    h[n++] = static_cast<uint8_t>(0x80 | k);
    for (size_t i = k; i-- > 0;) h[n++] = static_cast<uint8_t>(len >> (8 * i));
  }
  return append(h, n);
}

bool DerWriter::putElement(uint8_t tag, const uint8_t* contents, size_t len) {
  return putHeader(tag, len) && append(contents, len);
}

bool DerWriter::putNested(uint8_t tag, const DerWriter& inner) {
  if (!inner.ok()) return fail();
  return putElement(tag, inner.data(), inner.size());
}

}  // namespace sealdex
