// The memo of the last PIN that matched a stored hash: the same PIN given
// again within a few seconds is known right without another key derivation.
//
// The memo is an HMAC-SHA256, under a key drawn at random for this process,
// over the PIN and the salt and hash it matched; key and memo live in locked
// pages that are left out of core dumps and read as zeros in a child made by
// fork. A PIN that does not match the memo (a wrong one, another PIN's, one
// whose salt or hash changed) takes the full derivation. A PIN set anew, a
// wrong PIN, a device file read afresh or removed forget the memo.
#pragma once

#include <cstdint>
#include <string>

#include "bytes.h"

namespace softskf {
namespace pinmemo {

constexpr long long kLifetimeMs = 10000;

// Monotonic milliseconds (the boot clock, so that a suspend counts).
long long nowMs();

// True when pin matched salt and hash no longer than kLifetimeMs before now.
bool recalls(const Bytes& salt, const Secret& hash, const std::string& pin, long long now = nowMs());
// Keeps pin as the one that matched salt and hash at now.
void keep(const Bytes& salt, const Secret& hash, const std::string& pin, long long now = nowMs());
void forget();

}  // namespace pinmemo
}  // namespace softskf
