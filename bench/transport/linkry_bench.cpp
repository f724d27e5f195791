// APDU round trips per second: DMTransmit (implicit transaction, T=1 framing,
// status query) against SCardTransmit on a connection of its own, both to
// simcardd in a private pcscd that this program starts and stops.
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Linkry.h"
#include "LinkryKinds.h"
#include "ZVDev/LinkryDeviceMutex.h"
#include "ZVIPC/ZVIpc.h"
#include "ZVOSWin/LinkryMon.h"
#include "rate_reporter.h"

namespace {

constexpr uint8_t kCommand[] = {0x80, 0xCA, 0x00, 0x0B, 0x02};  // GET DATA: buffer length

// Set in main before the benchmarks run and released after them; both benchmarks use these shared
// handles, so the benchmarks run only on main's success branch.
void* g_dev = nullptr;
SCARDCONTEXT g_ctx = 0;
SCARDHANDLE g_card = 0;

void BM_DMTransmit(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    int len = sizeof out, sw = 0;
    // Fails on a nonzero return or on any status word other than 0x9000; break ends the loop after
    // the skip.
    if (linkry::dmTransmit(g_dev, kCommand, sizeof kCommand, out, &len, &sw) || sw != 0x9000) {
      state.SkipWithError("DMTransmit failed");
      break;
    }
  }
}
// Real time, since each round trip waits on other processes; each case runs for at least 2
// seconds.
BENCHMARK(BM_DMTransmit)->UseRealTime()->MinTime(2.0);

void BM_SCardTransmit(benchmark::State& state) {
  // The same bytes as the transport puts on the wire under T=1.
  const uint8_t framed[] = {0x00, 0x80, 0xCA, 0x00, 0x0B, 0x02};
  uint8_t out[64];
  for (auto _ : state) {
    DWORD len = sizeof out;
    // SCARD_PCI_T1 matches the T=1 protocol asked for in SCardConnect.
    if (SCardTransmit(g_card, SCARD_PCI_T1, framed, sizeof framed, nullptr, out, &len) != SCARD_S_SUCCESS) {
      state.SkipWithError("SCardTransmit failed");
      break;
    }
  }
}
BENCHMARK(BM_SCardTransmit)->UseRealTime()->MinTime(2.0);

// Polls the device state up to 200 times, 50 ms apart, about 10 s in all, for the simulated key to
// appear.
bool waitPresent() {
  for (int i = 0; i < 200; ++i) {
    int st = 0;
    if (linkry::dmGetDevState("Vorsan Demlon 0", &st) == 0 && st == linkry::KX_STATE_PRESENT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs the fixture script as "script cmd dir", and start also passes the simcardd path and
// --t1-frame. Returns the std::system status, 0 on success.
int fixture(const char* cmd) {
  std::string line = std::string(PCSCD_FIXTURE) + " " + cmd + " " + PCSCD_DIR;
  if (std::string(cmd) == "start") line += std::string(" ") + SIMCARDD + " --t1-frame";
  return std::system(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The private pcscd must run before anything connects; PCSCLITE_CSOCK_NAME, set next, points
  // PC/SC clients at its socket.
  if (fixture("start") != 0) {
    std::fprintf(stderr, "linkry_bench: private pcscd did not start\n");
    return 1;
  }
  ::setenv("PCSCLITE_CSOCK_NAME", PCSCD_DIR "/run/pcscd.comm", 1);
  // A per-process suffix on the transport's named objects keeps them apart from any other running
  // instance; the same names are unlinked before exit.
  linkry::setObjectNameSuffix(".bench" + std::to_string(::getpid()));
  int rc = 1;
  DWORD proto = 0;
  if (!waitPresent() || linkry::dmConnectDev("Vorsan Demlon 0", &g_dev)) {
    std::fprintf(stderr, "linkry_bench: the simulated key is not there\n");
  } else if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_ctx) ||
             SCardConnect(g_ctx, "Vorsan Demlon 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &g_card, &proto)) {
    std::fprintf(stderr, "linkry_bench: no PC/SC connection\n");
  } else {
    RateReporter reporter;
    reporter.run(&argc, argv);
    const double dm = reporter.rateOf("DMTransmit"), raw = reporter.rateOf("SCardTransmit");
    if (dm > 0 && raw > 0)
      std::printf("APDU round trips per second: DMTransmit %.0f, SCardTransmit %.0f, ratio %.3f\n", dm, raw, dm / raw);
    // rc stays 1 on either setup failure, but the cleanup below runs on every path.
    rc = 0;
  }
  // Each handle is released only if it was obtained, in reverse order of setup.
  if (g_card) SCardDisconnect(g_card, SCARD_LEAVE_CARD);
  if (g_ctx) SCardReleaseContext(g_ctx);
  if (g_dev) linkry::dmDisconnectDev(g_dev);
  linkry::stopMonitor();
  // The shared memory, mutex and event names go through objectName, so they carry the pid suffix
  // set above.
  for (const char* n : {"DMCOMMAND_SHARE_MEM_V2_x64", "DMCOMMAND_SHARE_MEM_V2_x64_SYNC"})
    zvplat::unlinkNamedObject("shm", linkry::objectName(n));
  for (std::string n : {std::string("DMCOMMAND_SHARE_MEM_MUTEX_V2"), std::string("DMCOMMAND_INIT_MEM"),
                        linkry::GetDeviceMutexName("Vorsan Demlon 00 00")})
    zvplat::unlinkNamedObject("mutex", linkry::objectName(n));
  zvplat::unlinkNamedObject("event", linkry::objectName("DMCOMMAND_SHARE_EVENT60006"));
  // Stops the private pcscd last, after every client has let go.
  fixture("stop");
  return rc;
}
