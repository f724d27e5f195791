// SM2 signatures over a 32-byte digest: the software key (loaded with
// dlopen, through SKF_ECCSignData with the user logged in) next to
// OpenSSL's EVP SM2 on the same machine. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include "rate_reporter.h"

#include <dlfcn.h>
#include <skf.h>
#include <zvplat/modules.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "softskf_fixture.h"
#include "softskf_sign_loop.h"

namespace {

void BM_SoftKeySm2Sign(benchmark::State& state) {
  softskf::fixture::TempStore env;
  softskf::fixture::DeviceSpec d;
  d.name = "BENCH";
  d.devKey = "1234567812345678";
  d.app = "APP";
  d.userPin = d.soPin = "123456";
  softskf::fixture::ContainerSpec c;
  c.device = "BENCH";
  c.container = "SM2";
  std::string err;
  if (!softskf::fixture::createDevice(env.storeDir(), d, &err) ||
      !softskf::fixture::createSm2Container(env.storeDir(), c, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  void* lib = dlopen(zvplat::joinPath(zvplat::exeDir(), "libsoftskf.so").c_str(), RTLD_NOW);
  if (!lib) {
    state.SkipWithError("libsoftskf.so not found");
    return;
  }
  SoftKeySignLoop(state, lib, "BENCH", "APP", "SM2", "123456");
}

void BM_OpenSslSm2Sign(benchmark::State& state) { OpenSslSm2SignLoop(state); }

}  // namespace

BENCHMARK(BM_SoftKeySm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslSm2Sign)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  RateReporter reporter;
  reporter.run(&argc, argv);
  const double softRate = reporter.rateOf("SoftKey"), opensslRate = reporter.rateOf("OpenSsl");
  if (softRate > 0 && opensslRate > 0)
    std::printf("SM2 signatures per second: software key %.0f, OpenSSL %.0f, ratio %.3f\n", softRate, opensslRate,
                softRate / opensslRate);
  return 0;
}
