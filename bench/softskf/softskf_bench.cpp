// SM2 signatures over a 32-byte digest: the software key (loaded with
// dlopen, through SKF_ECCSignData with the user logged in) next to
// OpenSSL's EVP SM2 on the same machine. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <skf.h>
#include <zvplat/modules.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "softskf_fixture.h"
#include "softskf_sign_loop.h"

namespace {

double gSoftRate = 0, gOpenSslRate = 0;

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

// Keeps the measured rates so that main can print their ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("sig/s");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      double seconds = r.real_accumulated_time;
      double rate = seconds > 0 ? static_cast<double>(r.iterations) / seconds : 0;
      if (r.benchmark_name().find("SoftKey") != std::string::npos) gSoftRate = rate;
      if (r.benchmark_name().find("OpenSsl") != std::string::npos) gOpenSslRate = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_SoftKeySm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslSm2Sign)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (gSoftRate > 0 && gOpenSslRate > 0)
    std::printf("SM2 signatures per second: software key %.0f, OpenSSL %.0f, ratio %.3f\n", gSoftRate, gOpenSslRate,
                gSoftRate / gOpenSslRate);
  return 0;
}
