// Entry point of the service: single-instance guard, settings, middleware
// binding, listener; then it waits for SIGTERM or SIGINT. It has no window:
// failures go to the log and to standard error.
#define ZVLOG_VARIANT Service
#include <signal.h>

#include <cstdio>

#include "Fun_Init/Fun_Init.h"
#include "socketSrv.h"
#include "util/util.h"
#include "zvlog.h"

namespace {
int startFailed(const char* text) {
  ZVLOG(zvlog::E, 0, "%s", text);
  std::fprintf(stderr, "%s\n", text);
  return -1;
}
}  // namespace

int main() {
  using namespace sockvane;
  // Every thread inherits this mask, so the signals reach sigwait below only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int running = isAlReadyRun();
  if (running == 1) return 0;
  if (running < 0) return startFailed("invalid port setting");
  if (Function_Init() != 0) return startFailed("Function_Init ERR!");
  if (startServer() != 0) return startFailed("startServer ERR!");
  ZVLOG(zvlog::I, 0, "%s [%s] running", g_szTitle.c_str(), g_szClassName.c_str());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  ZVLOG(zvlog::I, 0, "signal %d, stopping", sig);
  stopServer();
  return 0;
}
