// What the hash, cipher and RSA suites share: byte strings, patterned data,
// exports resolved by name, and a connection to a new simulated key.
#pragma once

#include <cstdint>
#include <vector>

#include "kx_fixture.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

// The export of that name, with the type of its declaration.
#define KX_FN(name) ::kxtest::api().sym<decltype(&::name)>(#name)

inline Bytes Pattern(size_t n, uint8_t seed = 7) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

struct Connected {
  SimKey key = NewKey();
  KXCardContext* h = nullptr;
  Connected() { EXPECT_EQ(0u, api().KXConnectDev(key.name.c_str(), &h)); }
  ~Connected() { api().KXDisconnectDev(h); }
};

}  // namespace kxtest
