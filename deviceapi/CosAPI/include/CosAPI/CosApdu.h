// Bounded byte builders of the card commands.
//
// `Bytes` is a buffer of fixed capacity chosen at construction: every append
// checks the room left, and an append that does not fit copies nothing and
// marks the builder failed, so a command is checked once (`ok()`) before it
// is sent. The contents are wiped when the builder goes away; key images and
// PIN blocks are built with it too.
//
// `Apdu` is a command APDU: the header CLA INS P1 P2, then Lc and Le in the
// short form (one byte) or the extended forms (00 and a 2-byte or a 4-byte
// big-endian length), then the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosapi {

class Bytes {
 public:
  explicit Bytes(size_t capacity);
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  // Appends; false (and nothing copied, the builder failed) when it does not fit.
  bool put(uint8_t b);
  bool put(const uint8_t* p, size_t n);
  bool putWord(uint32_t v);  // low 16 bits, big-endian
  bool putLong(uint32_t v);  // 32 bits, big-endian
  bool zeros(size_t n);

  // False once an append was refused or the storage could not be allocated.
  bool ok() const { return ok_; }
  bool allocated() const { return buf_ != nullptr; }
  const uint8_t* data() const { return buf_; }
  uint8_t* data() { return buf_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  size_t room() const { return cap_ - len_; }

 protected:
  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  bool reserve(size_t n);

  static constexpr size_t kInline = 272;  // a short APDU with 255 data bytes fits here
  uint8_t inline_[kInline];
  uint8_t* heap_ = nullptr;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  bool ok_ = true;
};

class Apdu : public Bytes {
 public:
  // Header with room for dataCapacity data bytes and the longest length fields.
  Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t dataCapacity = 0);

  // Short Lc or Le: one byte, n at most 255 (Le 256 is written as 00).
  bool lc(size_t n);
  bool le(size_t n);
  // Extended: 00 then n as two bytes (at most 65535).
  bool lcExt(size_t n);
  bool leExt(size_t n);
  // Extended with a four-byte length: 00 then n as four bytes.
  bool lcExt4(size_t n);
  // Short Lc and the data.
  bool withData(const uint8_t* p, size_t n) { return lc(n) && put(p, n); }
  // Lc for n data bytes: one byte up to 255, else 00 and two bytes (the
  // extended form the key takes); a length byte is never cut.
  bool lcFit(size_t n) { return n <= 0xFF ? lc(n) : lcExt(n); }
};

}  // namespace cosapi
