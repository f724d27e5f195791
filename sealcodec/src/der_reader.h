// Reading X.690 DER: tags, lengths and the contents of elements, within a
// bounded view of the input. Every length is checked against what remains of
// the view before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sealdex {

struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class DerReader {
 public:
  DerReader() = default;
  DerReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t remaining() const { return n_; }
  bool atEnd() const { return n_ == 0; }

  // The next tag octet without consuming it; false at the end of the view.
  bool peekTag(uint8_t& tag) const;

  // Reads a definite-length element whose tag is exactly `tag` and returns a
  // view of its contents. The indefinite form is refused.
  bool readElement(uint8_t tag, DerReader& contents);
  bool readPrimitive(uint8_t tag, ByteView& contents);

  // Reads a string member: the primitive form `tag`, or the constructed form
  // (tag | 0x20) whose OCTET STRING segments are joined into `scratch`. The
  // view returned points into the input or into scratch.
  bool readString(uint8_t tag, std::vector<uint8_t>& scratch, ByteView& contents);

  // Deepest nesting of constructed segments accepted inside a string.
  static constexpr size_t kMaxSegmentDepth = 64;

 private:
  // Tag and length octets; `indefinite` when the length octet is 0x80.
  bool readHeader(uint8_t& tag, size_t& len, bool& indefinite);
  void skip(size_t k) {
    p_ += k;
    n_ -= k;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace sealdex
