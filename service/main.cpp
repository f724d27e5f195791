// Entry point of the service: single-instance guard, settings, middleware
// binding, listener; then it waits for SIGTERM or SIGINT. It has no window:
// failures go to the log and to standard error.
#define ZVLOG_VARIANT Service
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Fun_Init/Fun_Init.h"
#include "socketSrv.h"
#include "util/util.h"
#include "zvlog.h"

namespace {
int startFailed(const char* text, const std::string& detail = "") {
  ZVLOG(zvlog::E, 0, "%s", text);
  std::fprintf(stderr, "%s%s%s\n", text, detail.empty() ? "" : " ", detail.c_str());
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
  if (running < 0) return startFailed("invalid port setting", "[" + g_szPort + "]");
  if (uint32_t err = Function_Init()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", err);
    return startFailed("Function_Init ERR!", "(" + g_szSecMidddle + ", error " + code + ")");
  }
  if (int err = startServer()) return startFailed("startServer ERR!", "(" + g_szListenAddress + ":" + g_szPort + ", errno " + std::to_string(err) + ")");
  ZVLOG(zvlog::I, 0, "%s [%s] running", g_szTitle.c_str(), g_szClassName.c_str());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  ZVLOG(zvlog::I, 0, "signal %d, stopping", sig);
  stopServer();
  return 0;
}
