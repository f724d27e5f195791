/*
 * Shared helpers behind the SKF entry points: handle lookups, store updates, login and rights
 * checks, and conversion between raw key bytes and the fixed-size SKF blobs. The view functions
 * resolve a handle to read-only pointers into a live device. The update functions repeat the same
 * name lookups inside store().update, so a change is applied to the stored device, and the
 * callback reports through its changed flag whether it modified anything. On the update path a
 * handle whose generation no longer matches the device's session fails with SAR_DEVICE_REMOVED.
 * The blob converters put each 32-byte value in the second half of its field and require the first
 * half to be zero.
 */
#include <cstring>

#include "api.h"

namespace softskf {

uint32_t viewApp(HAPPLICATION handle, AppView& v) {
  v.h = handleOf<AppObj>(handle, Kind::App);
  if (!v.h) return SAR_INVALIDHANDLEERR;
  uint32_t rc = SAR_OK;
  v.dev = liveDevice(v.h->dev, v.h->generation, &rc);
  if (!v.dev) return rc;
  // The loop has no break, so if two applications share a name the last one is chosen.
  for (const auto& a : v.dev->apps)
    if (a.name == v.h->app) v.app = &a;
  return v.app ? SAR_OK : SAR_APPLICATION_NOT_EXISTS;
}

uint32_t viewCon(HCONTAINER handle, ConView& v) {
  v.h = handleOf<ConObj>(handle, Kind::Con);
  if (!v.h) return SAR_INVALIDHANDLEERR;
  uint32_t rc = SAR_OK;
  v.dev = liveDevice(v.h->dev, v.h->generation, &rc);
  if (!v.dev) return rc;
  for (const auto& a : v.dev->apps)
    if (a.name == v.h->app) v.app = &a;
  if (!v.app) return SAR_APPLICATION_NOT_EXISTS;
  for (const auto& c : v.app->containers)
    if (c.name == v.h->con) v.con = &c;
  return v.con ? SAR_OK : SAR_KEYNOTFOUNTERR;
}

uint32_t updateApp(HAPPLICATION handle, const AppChange& fn) {
  AppObj* h = handleOf<AppObj>(handle, Kind::App);
  if (!h) return SAR_INVALIDHANDLEERR;
  uint32_t rc = store().update(h->dev, [&](Device& d, bool& changed) -> uint32_t {
    if (!sameSession(d, h->generation)) return SAR_DEVICE_REMOVED;
    Application* a = d.app(h->app);
    return a ? fn(d, *a, changed) : SAR_APPLICATION_NOT_EXISTS;
  });
  // Any SAR_FILE_NOT_EXIST result reaches the caller as SAR_DEVICE_REMOVED, whether it came from
  // the store or from fn.
  return rc == SAR_FILE_NOT_EXIST ? SAR_DEVICE_REMOVED : rc;
}

uint32_t updateCon(HCONTAINER handle, const ConChange& fn) {
  ConObj* h = handleOf<ConObj>(handle, Kind::Con);
  if (!h) return SAR_INVALIDHANDLEERR;
  uint32_t rc = store().update(h->dev, [&](Device& d, bool& changed) -> uint32_t {
    if (!sameSession(d, h->generation)) return SAR_DEVICE_REMOVED;
    Application* a = d.app(h->app);
    if (!a) return SAR_APPLICATION_NOT_EXISTS;
    Container* c = a->container(h->con);
    return c ? fn(d, *a, *c, changed) : SAR_KEYNOTFOUNTERR;
  });
  return rc == SAR_FILE_NOT_EXIST ? SAR_DEVICE_REMOVED : rc;
}

Login& loginOf(const AppObj& h) { return loginOf(h.dev, h.generation, h.app); }
Login& loginOf(const ConObj& h) { return loginOf(h.dev, h.generation, h.app); }

bool rightsMet(uint32_t rights, const Login& l) {
  // SECURE_ANYONE_ACCOUNT has to match exactly. Otherwise each right bit is met by its own login:
  // for example, user|admin rights with only an admin login gives true.
  if (rights == SECURE_ANYONE_ACCOUNT) return true;
  return ((rights & SECURE_USER_ACCOUNT) && l.user) || ((rights & SECURE_ADM_ACCOUNT) && l.admin);
}

void toEccBlob(const Bytes& pub, ECCPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  // A key of any other length leaves a zeroed blob that still carries BitLen 256.
  if (pub.size() != 64) return;
  std::memcpy(blob.XCoordinate + 32, pub.data(), 32);
  std::memcpy(blob.YCoordinate + 32, pub.data() + 32, 32);
}

bool fromEccBlob(const ECCPUBLICKEYBLOB* blob, uint8_t pub[64]) {
  if (!blob || blob->BitLen != 256) return false;
  for (int i = 0; i < 32; ++i)
    if (blob->XCoordinate[i] || blob->YCoordinate[i]) return false;
  std::memcpy(pub, blob->XCoordinate + 32, 32);
  std::memcpy(pub + 32, blob->YCoordinate + 32, 32);
  return true;
}

bool fromCipherBlob(const ECCCIPHERBLOB* blob, Sm2Cipher& out) {
  // CipherLen must be between 1 and 1<<20 (1 MiB), and the leading halves of both coordinates must
  // be zero.
  if (!blob || blob->CipherLen == 0 || blob->CipherLen > (1u << 20)) return false;
  for (int i = 0; i < 32; ++i)
    if (blob->XCoordinate[i] || blob->YCoordinate[i]) return false;
  std::memcpy(out.x, blob->XCoordinate + 32, 32);
  std::memcpy(out.y, blob->YCoordinate + 32, 32);
  std::memcpy(out.hash, blob->HASH, 32);
  out.c2.assign(blob->Cipher, blob->Cipher + blob->CipherLen);
  return true;
}

void toCipherBlob(const Sm2Cipher& c, ECCCIPHERBLOB* blob) {
  // Only the header is cleared, so the caller's buffer must have room for the header plus
  // c2.size() bytes of Cipher.
  std::memset(blob, 0, SKF_ECCCIPHERBLOB_HEADER_SIZE);
  std::memcpy(blob->XCoordinate + 32, c.x, 32);
  std::memcpy(blob->YCoordinate + 32, c.y, 32);
  std::memcpy(blob->HASH, c.hash, 32);
  blob->CipherLen = static_cast<ULONG>(c.c2.size());
  std::memcpy(blob->Cipher, c.c2.data(), c.c2.size());
}

}  // namespace softskf
