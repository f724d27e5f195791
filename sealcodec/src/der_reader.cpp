/*
 * Reads DER and BER elements from a view held as pointer p_ and remaining count n_. readHeader
 * decodes the tag and a short, long (up to four octets) or indefinite length. readPrimitive and
 * readElement take one definite element of a given tag and advance only on success. readString
 * also accepts the constructed form of a string and joins its OCTET STRING segments into a
 * caller's scratch buffer.
 */
#include "der_reader.h"

namespace sealdex {

namespace {
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kSegmentTag = 0x04;
constexpr uint8_t kMaxLengthOctets = 4;
}  // namespace

bool DerReader::peekTag(uint8_t& tag) const {
  if (n_ == 0) return false;
  tag = p_[0];
  return true;
}

// Only single-octet tags are read, and len is not checked against what remains. For example, 30 82
// 01 00 gives k=2 and len 256, after a 4-octet header.
bool DerReader::readHeader(uint8_t& tag, size_t& len, bool& indefinite) {
  if (n_ < 2) return false;
  tag = p_[0];
  const uint8_t first = p_[1];
  size_t used = 2;
  indefinite = false;
  len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0x80) {
    indefinite = true;
  } else {
    const size_t k = first & 0x7F;
    // More than four length octets, or fewer octets left than announced, fails the read.
    if (k > kMaxLengthOctets || n_ - used < k) return false;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p_[used + i];
    used += k;
  }
  skip(used);
  return true;
}

bool DerReader::readPrimitive(uint8_t tag, ByteView& contents) {
  uint8_t t;
  size_t len;
  bool indefinite;
  // Works on a copy, so on any failure the reader stays where it was.
  DerReader probe = *this;
  if (!probe.readHeader(t, len, indefinite) || t != tag || indefinite || len > probe.n_) return false;
  contents = {probe.p_, len};
  probe.skip(len);
  *this = probe;
  return true;
}

bool DerReader::readElement(uint8_t tag, DerReader& contents) {
  ByteView v;
  if (!readPrimitive(tag, v)) return false;
  contents = DerReader(v.data, v.size);
  return true;
}

// For the primitive form, contents points into the input. For the constructed form it points into
// scratch and stays valid only while scratch is left untouched.
bool DerReader::readString(uint8_t tag, std::vector<uint8_t>& scratch, ByteView& contents) {
  uint8_t t;
  if (!peekTag(t)) return false;
  if (t == tag) return readPrimitive(tag, contents);
  if (t != (tag | kConstructed)) return false;

  // Constructed form: walk the segments with an explicit stack of open
  // constructed levels, so nesting costs heap, never call depth. Offsets are
  // relative to the start of the header.
  struct Level {
    bool indefinite;
    size_t end;  // end of a definite level; the bound of an indefinite one
  };
  std::vector<Level> open;
  DerReader cur = *this;
  size_t len;
  bool indefinite;
  if (!cur.readHeader(t, len, indefinite)) return false;
  const size_t total = n_;
  auto pos = [&] { return total - cur.n_; };
  if (!indefinite && len > cur.n_) return false;
  // An indefinite outer level is bounded by the end of the whole input.
  open.push_back({indefinite, indefinite ? total : pos() + len});
  scratch.clear();

  while (!open.empty()) {
    const Level level = open.back();
    const size_t left = level.end - pos();
    if (!level.indefinite && left == 0) {
      open.pop_back();
      continue;
    }
    // In an indefinite level, a zero tag octet can only begin end-of-contents.
    if (level.indefinite && left >= 2 && cur.p_[0] == 0) {
      if (cur.p_[1] != 0) return false;  // end-of-contents is two zero octets
      cur.skip(2);
      open.pop_back();
      continue;
    }
    // The next segment must lie inside the innermost level.
    DerReader seg(cur.p_, left);
    if (!seg.readHeader(t, len, indefinite)) return false;
    // The number of octets the segment's header took.
    const size_t headerLen = left - seg.n_;
    if (t == kSegmentTag) {
      if (indefinite || len > seg.n_) return false;
      scratch.insert(scratch.end(), seg.p_, seg.p_ + len);
      cur.skip(headerLen + len);
    } else if (t == (kSegmentTag | kConstructed)) {
      // Caps nesting at kMaxSegmentDepth, so deeply nested input cannot grow the stack without
      // bound.
      if (open.size() >= kMaxSegmentDepth) return false;
      if (!indefinite && len > seg.n_) return false;
      cur.skip(headerLen);
      // A nested indefinite level takes its parent's end as its bound.
      open.push_back({indefinite, indefinite ? level.end : pos() + len});
    } else {
      return false;
    }
  }
  *this = cur;
  contents = {scratch.data(), scratch.size()};
  return true;
}

}  // namespace sealdex
