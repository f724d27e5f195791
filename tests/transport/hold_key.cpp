// Another process holding the key: connects to the named key, begins a
// transaction, says "b" on standard output, keeps the transaction until a
// byte arrives on standard input, then ends it and disconnects.
// Usage: linkry_hold_key <key name> <named-object suffix>
#include <unistd.h>

#include "Linkry.h"
#include "ZVIPC/ZVIpc.h"
#include "ZVOSWin/LinkryMon.h"

namespace {
int hold(const char* name) {
  if (linkry::dmInit() != 0) return 1;
  void* c = nullptr;
  if (linkry::dmConnectDev(name, &c) != 0 || linkry::dmBeginTransaction(c) != 0) return 2;
  char b = 0;
  if (::write(1, "b", 1) != 1 || ::read(0, &b, 1) != 1) return 3;
  return linkry::dmEndTransaction(c) != 0 || linkry::dmDisconnectDev(c) != 0 ? 4 : 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  linkry::setObjectNameSuffix(argv[2]);
  int rc = hold(argv[1]);
  linkry::stopMonitor();
  return rc;
}
