// Helpers shared by the exported functions: the views of application and
// container handles and the updates made through them.
#pragma once

#include <functional>

#include "runtime.h"

namespace softskf {

struct AppView {
  AppObj* h = nullptr;
  DevicePtr dev;
  const Application* app = nullptr;
};
uint32_t viewApp(HAPPLICATION handle, AppView& v);

struct ConView {
  ConObj* h = nullptr;
  DevicePtr dev;
  const Application* app = nullptr;
  const Container* con = nullptr;
};
uint32_t viewCon(HCONTAINER handle, ConView& v);

using AppChange = std::function<uint32_t(Device&, Application&, bool& changed)>;
using ConChange = std::function<uint32_t(Device&, Application&, Container&, bool& changed)>;
// Runs fn on the current state under the store's lock (handle still valid,
// device still plugged in, application and container still there).
uint32_t updateApp(HAPPLICATION handle, const AppChange& fn);
uint32_t updateCon(HCONTAINER handle, const ConChange& fn);

Login& loginOf(const AppObj& h);
Login& loginOf(const ConObj& h);
// Whether access rights (SECURE_*_ACCOUNT) are met by the login state.
bool rightsMet(uint32_t rights, const Login& l);

// Public keys in and out of the blobs of the interface.
void toEccBlob(const Bytes& pub, ECCPUBLICKEYBLOB& blob);
bool fromEccBlob(const ECCPUBLICKEYBLOB* blob, uint8_t pub[64]);
bool fromCipherBlob(const ECCCIPHERBLOB* blob, Sm2Cipher& out);
void toCipherBlob(const Sm2Cipher& c, ECCCIPHERBLOB* blob);

}  // namespace softskf
