// SM2 signatures per second: a whole ZVCtrl_SignDatByName_Pin call (bind,
// connect, open, PIN, public key, SM3 with Z on the key, sign, close,
// base64) next to the software key's bare SKF_ECCSignData over a digest and
// OpenSSL's SM2 over a digest. The ratios show what each signature costs
// the middleware on top of the key.
#include <benchmark/benchmark.h>

#include "rate_reporter.h"

#include <dlfcn.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "Midvale.h"
#include "midvale_env.h"
#include "skf.h"
#include "softskf_sign_loop.h"

namespace {

// One software key with an SM2 container, bound by the middleware.
midtest::MidEnv& env() {
  static midtest::MidEnv* e = [] {
    auto* m = new midtest::MidEnv();
    m->writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = " + midtest::binDir() +
                "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n");
    m->addKey("BENCH", 1);
    softskf::fixture::ContainerSpec c;
    c.device = "BENCH";
    c.app = "APP1";
    c.container = "SM2";
    std::string err;
    if (!softskf::fixture::createSm2Container(m->storeDir(), c, &err)) std::fprintf(stderr, "%s\n", err.c_str());
    return m;
  }();
  return *e;
}

void countRate(benchmark::State& state) {
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MiddlewareSignDatByNamePin(benchmark::State& state) {
  env();
  char sig[180];
  uint32_t retry = 0;
  for (auto _ : state) {
    if (ZVCtrl_SignDatByName_Pin("BENCH", 0x00020001, "123456", "a short message to sign", sig, &retry) != 0)
      state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  countRate(state);
}

void BM_SoftKeyEccSignData(benchmark::State& state) {
  env();
  void* lib = dlopen((midtest::binDir() + "/libsoftskf.so").c_str(), RTLD_NOW);
  SoftKeySignLoop(state, lib, "BENCH", "APP1", "SM2", "123456");
}

void BM_OpenSslSm2Sign(benchmark::State& state) { OpenSslSm2SignLoop(state); }

// The first key and keys - 1 more present (the 3 more made once, with an
// application each; those not wanted unplugged).
bool plugKeys(int keys) {
  env();  // the first key, also when a benchmark runs alone
  static bool made = false;
  for (int i = 1; i < 4; ++i) {
    if (!made) env().addKey("LIST" + std::to_string(i), 1);
    if (!env().plug("LIST" + std::to_string(i), i < keys)) return false;
  }
  made = true;
  return true;
}

// The middleware calls of the service's key listing ("WS_getKeySerial"): the
// number of keys, then each key's name and serial number; with 1 and 4 keys
// plugged.
void BM_KeyListing(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  if (!plugKeys(keys)) {
    state.SkipWithError("cannot plug the keys");
    return;
  }
  char name[ZVCTRL_DEVICE_NAME_SIZE], serial[64];
  for (auto _ : state) {
    uint32_t n = ZVCtrl_GetUserKeyNum();
    if (n != static_cast<uint32_t>(keys)) {
      state.SkipWithError("unexpected number of keys");
      break;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (ZVCtrl_GetDeviceName(static_cast<int>(i), name) != 0 || ZVCtrl_GetKeySerialByName(name, serial) != 0) {
        state.SkipWithError("listing failed");
        break;
      }
    }
  }
}

// The middleware calls of a change of hands between two of the service's
// connections: every application of every present key logged out, the cached
// PIN forgotten; with 1 and 4 keys plugged.
void BM_ChangeOfHands(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  if (!plugKeys(keys) || ZVCtrl_GetUserKeyNum() != static_cast<uint32_t>(keys)) {
    state.SkipWithError("cannot plug the keys");
    return;
  }
  for (auto _ : state) {
    if (ZVCtrl_ClearAllSecureState() != 0 || ZVCtrl_ClearCachePin() != 0) {
      state.SkipWithError("clearing failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_MiddlewareSignDatByNamePin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftKeyEccSignData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslSm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyListing)->ArgName("keys")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeOfHands)->ArgName("keys")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  RateReporter reporter;
  reporter.run(&argc, argv);
  double mid = reporter.rateOf("Middleware"), raw = reporter.rateOf("SoftKey"), ossl = reporter.rateOf("OpenSsl");
  if (mid > 0 && raw > 0 && ossl > 0)
    std::printf("SM2 signatures per second: middleware %.0f, software key %.0f, OpenSSL %.0f; "
                "middleware/software key %.3f, middleware/OpenSSL %.3f, software key/OpenSSL %.3f\n",
                mid, raw, ossl, mid / raw, mid / ossl, raw / ossl);
  double cmid = reporter.cpuRateOf("Middleware"), craw = reporter.cpuRateOf("SoftKey");
  if (cmid > 0 && craw > 0)
    std::printf("The same in processor time: middleware %.0f, software key %.0f per second, middleware/software key %.3f\n",
                cmid, craw, cmid / craw);
  double one = reporter.rateOf("KeyListing/keys:1"), four = reporter.rateOf("KeyListing/keys:4");
  double cone = reporter.cpuRateOf("KeyListing/keys:1"), cfour = reporter.cpuRateOf("KeyListing/keys:4");
  if (one > 0 && four > 0 && cone > 0 && cfour > 0)
    std::printf("Key listing (the calls of WS_getKeySerial): %.1f us with 1 key, %.1f us with 4 keys, %.2fx "
                "(processor time %.1f us and %.1f us, %.2fx)\n",
                1e6 / one, 1e6 / four, one / four, 1e6 / cone, 1e6 / cfour, cone / cfour);
  double hands1 = reporter.cpuRateOf("ChangeOfHands/keys:1"), hands4 = reporter.cpuRateOf("ChangeOfHands/keys:4");
  if (hands1 > 0 && hands4 > 0 && cmid > 0)
    std::printf("Change of hands between connections (every key logged out, the cached PIN forgotten), in "
                "processor time: %.1f us with 1 key, %.1f us with 4 keys (%.3f and %.3f of a signature's %.0f us)\n",
                1e6 / hands1, 1e6 / hands4, cmid / hands1, cmid / hands4, 1e6 / cmid);
  return 0;
}
