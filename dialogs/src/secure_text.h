// Memory for PIN text: locked in RAM (never swapped), kept out of core dumps,
// and wiped when cleared or freed.
#pragma once

#include <cstddef>

namespace dialex {

class SecureText {
 public:
  explicit SecureText(size_t capacity);
  ~SecureText();
  SecureText(const SecureText&) = delete;
  SecureText& operator=(const SecureText&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return cap_; }
  size_t size() const { return size_; }
  // The text is data()[0..n) and a terminating zero; n < capacity().
  void setSize(size_t n);
  // Copies n bytes and a terminating zero; false (and wiped) when they do not fit.
  bool assign(const char* s, size_t n);
  void wipe();

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t mapped_ = 0;
  size_t size_ = 0;
};

}  // namespace dialex
