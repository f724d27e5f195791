// Writing X.690 DER into a growing buffer. Every append checks the room left
// under the largest encoding the interface can return; the first failure
// sticks, and later appends do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sealdex {

class DerWriter {
 public:
  // Largest encoding: its length must fit the interface's int.
  static constexpr size_t kMaxSize = 0x7FFFFFFF;

  // Working memory grows in whole blocks of blockSize bytes.
  explicit DerWriter(size_t blockSize);
  ~DerWriter();
  DerWriter(const DerWriter&) = delete;
  DerWriter& operator=(const DerWriter&) = delete;

  bool ok() const { return ok_; }
  size_t blockSize() const { return block_; }
  bool fail() { return ok_ = false; }
  const uint8_t* data() const { return buf_; }
  size_t size() const { return size_; }

  bool append(const uint8_t* p, size_t n);
  // Tag and the minimal definite length.
  bool putHeader(uint8_t tag, size_t len);
  bool putElement(uint8_t tag, const uint8_t* contents, size_t len);
  // A constructed element whose contents are everything `inner` wrote.
  bool putNested(uint8_t tag, const DerWriter& inner);

 private:
  bool reserve(size_t extra);

  uint8_t* buf_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t block_;
  bool ok_ = true;
};

}  // namespace sealdex
