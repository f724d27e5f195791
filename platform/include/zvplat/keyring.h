// Small secret records shared by the processes of one user, kept in the
// kernel's user keyring ("user" keys), readable and writable by the owner
// only and never written to a file or to shared memory.
#pragma once

#include <cstddef>
#include <string>

namespace zvplat {

enum class KeyringResult { Ok, Missing, Denied, Failed };

// Creates or replaces the record named name.
KeyringResult keyringStore(const std::string& name, const void* data, size_t len);
// Reads the record named name, which must be exactly len bytes long.
KeyringResult keyringLoad(const std::string& name, void* data, size_t len);

}  // namespace zvplat
