// Byte buffers of the software key; Secret wipes its memory when freed.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zvsecret.h"

namespace softskf {

using Bytes = std::vector<uint8_t>;
using Secret = std::vector<uint8_t, zvsecret::WipingAllocator<uint8_t>>;

inline Secret toSecret(const uint8_t* p, size_t n) { return Secret(p, p + n); }

// Base64 without line breaks; "-" stands for empty in the store's text.
std::string b64(const uint8_t* p, size_t n);
template <class V>
std::string b64(const V& v) { return b64(v.data(), v.size()); }
bool unb64(const std::string& text, Secret& out);

std::string hex(const uint8_t* p, size_t n);  // lower case
bool unhex(const std::string& text, Secret& out);

}  // namespace softskf
