/*
 * Bytes builds a byte string in a fixed capacity chosen at construction, using an inline array for
 * small sizes and a nothrow heap block otherwise, and wipes that capacity when it is destroyed.
 * Once ok_ is false, reserve refuses every write, so callers can append a whole command and check
 * ok() once. Apdu reserves room for the four header bytes, the longest length fields and the data,
 * writes CLA INS P1 P2 first, and then its Lc/Le encoders append short or extended length fields.
 */
#include "CosAPI/CosApdu.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace cosapi {

namespace {
constexpr size_t kHeader = 4;
constexpr size_t kLengthFields = 5 + 3;  // 00 + 4-byte Lc, and a 3-byte Le
}  // namespace

Bytes::Bytes(size_t capacity) {
  if (capacity <= kInline) {
    buf_ = inline_;
  } else {
    // With nothrow new a failed allocation gives null instead of throwing; buf_ is then null, and
    // ok_ false makes every later write fail.
    heap_ = new (std::nothrow) uint8_t[capacity];
    buf_ = heap_;
  }
  if (buf_) {
    cap_ = capacity;
  } else {
    ok_ = false;
  }
}

Bytes::~Bytes() {
  // The whole capacity is wiped, not just the len_ bytes written.
  if (buf_ && cap_) OPENSSL_cleanse(buf_, cap_);
  delete[] heap_;
}

bool Bytes::reserve(size_t n) {
  // Comparing n with cap_ - len_ avoids the len_ + n sum, which could wrap; with cap 12 and len
  // 10, n = 3 fails because 3 > 2.
  if (!ok_ || n > cap_ - len_) return fail();
  return true;
}

bool Bytes::put(uint8_t b) {
  if (!reserve(1)) return false;
  buf_[len_++] = b;
  return true;
}

bool Bytes::put(const uint8_t* p, size_t n) {
  // A zero-length put never reads p, so a null p with n 0 is accepted and only reports the current
  // state.
  if (n == 0) return ok_;
  if (!p || !reserve(n)) return fail();
  std::memcpy(buf_ + len_, p, n);
  len_ += n;
  return true;
}

bool Bytes::putWord(uint32_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return put(b, sizeof b);
}

bool Bytes::putLong(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  return put(b, sizeof b);
}

bool Bytes::zeros(size_t n) {
  if (!reserve(n)) return false;
  std::memset(buf_ + len_, 0, n);
  len_ += n;
  return true;
}

Apdu::Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t dataCapacity)
    : Bytes(dataCapacity > SIZE_MAX - kHeader - kLengthFields ? SIZE_MAX : kHeader + kLengthFields + dataCapacity) {
  const uint8_t h[kHeader] = {cla, ins, p1, p2};
  put(h, sizeof h);
}

bool Apdu::lc(size_t n) {
  if (n == 0 || n > 0xFF) return fail();
  return put(static_cast<uint8_t>(n));
}

bool Apdu::le(size_t n) {
  // Short Le covers 0..256, and 256 is sent as 00 by the & 0xFF.
  if (n > 0x100) return fail();
  return put(static_cast<uint8_t>(n & 0xFF));
}

bool Apdu::lcExt(size_t n) {
  if (n == 0 || n > 0xFFFF) return fail();
  // Extended Lc is 00 followed by two big-endian bytes, so 300 is sent as 00 01 2C.
  return put(0x00) && putWord(static_cast<uint32_t>(n));
}

bool Apdu::leExt(size_t n) {
  if (n > 0xFFFF) return fail();
  return put(0x00) && putWord(static_cast<uint32_t>(n));
}

bool Apdu::lcExt4(size_t n) {
  if (n == 0 || n > 0xFFFFFFFFu) return fail();
  return put(0x00) && putLong(static_cast<uint32_t>(n));
}

}  // namespace cosapi
