/*
 * Stores and loads small secrets as "user" keys in the caller's user keyring, found by name, and
 * maps keyring errors to Missing, Denied or Failed.
 */
#include "zvplat/keyring.h"

#include <errno.h>
#include <keyutils.h>
#include <openssl/crypto.h>

#include <vector>

namespace zvplat {

namespace {

// Expired and revoked keys count as missing, like absent ones; any other errno is Failed.
KeyringResult reason(int err) {
  if (err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED) return KeyringResult::Missing;
  if (err == EACCES || err == EPERM) return KeyringResult::Denied;
  return KeyringResult::Failed;
}

}  // namespace

KeyringResult keyringStore(const std::string& name, const void* data, size_t len) {
  const key_serial_t id = add_key("user", name.c_str(), data, len, KEY_SPEC_USER_KEYRING);
  if (id < 0) return reason(errno);
  // Possessor and owner only: other users may not even see it.
  if (keyctl_setperm(id, KEY_POS_ALL | KEY_USR_ALL) != 0) {
    const int err = errno;
    // The new key is removed rather than left with its default permissions.
    keyctl_invalidate(id);
    return reason(err);
  }
  return KeyringResult::Ok;
}

KeyringResult keyringLoad(const std::string& name, void* data, size_t len) {
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0);
  if (id < 0) return reason(errno);
  // One spare byte is needed because keyctl_read reports the key's full length: a 33-byte key read
  // with len 32 gives n of 33 and fails instead of being cut short.
  std::vector<unsigned char> buf(len + 1);
  const long n = keyctl_read(static_cast<key_serial_t>(id), reinterpret_cast<char*>(buf.data()), buf.size());
  const int err = errno;
  const bool ok = n == static_cast<long>(len);
  if (ok) std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len), static_cast<unsigned char*>(data));
  OPENSSL_cleanse(buf.data(), buf.size());
  if (n < 0) return reason(err);
  return ok ? KeyringResult::Ok : KeyringResult::Failed;
}

}  // namespace zvplat
