#define ZVLOG_VARIANT Service
#include "keysession.h"

#include <cstdint>
#include <mutex>

#include "Fun_Init/Fun_Init.h"
#include "funcDeal.h"
#include "socketSrv.h"
#include "zvlog.h"

namespace sockvane {

namespace {
std::mutex g_keyTurn;
bool g_hasOwner = false;  // under g_keyTurn
uint64_t g_owner = 0;     // the connection that used the key last; its login may be open
}  // namespace

int ServeCommand(const Command& c, const char* name, const cJSON* req, ReplyBuffer& reply) {
  if (c.uses == Uses::kNothing) return c.routine(name, req, reply);
  std::lock_guard<std::mutex> turn(g_keyTurn);
  uint64_t me = CurrentConnection();
  if (g_hasOwner && g_owner != me) {
    // Every key and application: a login on any of them serves whoever asks
    // next. A middleware without that logout still has its first key's first
    // application logged out.
    uint32_t rv = BoundEntryPoint("ZVCtrl_ClearAllSecureState") ? mw::ZVCtrl_ClearAllSecureState()
                                                                 : mw::ZVCtrl_ClearSecureState();
    mw::ZVCtrl_ClearCachePin();
    ZVLOG(zvlog::I, rv, "connection %llu after %llu: secure state and cached PIN cleared",
          static_cast<unsigned long long>(me), static_cast<unsigned long long>(g_owner));
  }
  g_owner = me;
  g_hasOwner = true;
  return c.routine(name, req, reply);
}

int ServeRequest(const char* text, size_t len, ReplyBuffer& reply) { return Transform(text, len, reply, ServeCommand); }

}  // namespace sockvane
