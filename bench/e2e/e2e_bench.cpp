// Signed requests per second over the WebSocket ("WS_SignData" with the PIN,
// one client, the real service, middleware and demo software key), with the
// service's and middleware's logging off and on, next to the software key's
// own SM2 signing rate (SKF_ECCSignData over a digest, the user logged in) on
// the same key in the same run. Prints the ratios. Then the listing of the
// keys ("WS_getKeySerial", names and serial numbers) with 1 and with 4 keys
// plugged in, logging off.
#include <benchmark/benchmark.h>

#include "rate_reporter.h"

#include <dlfcn.h>
#include <zvplat/modules.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_support.h"
#include "softskf_fixture.h"
#include "softskf_sign_loop.h"

namespace {

// The service and its demo key, for the whole run (made in main).
e2e::DemoService* gDemo = nullptr;
e2e::DemoService& demo() { return *gDemo; }


void BM_WebSocketSignData(benchmark::State& state) {
  demo().switchLogging(state.range(0) != 0);
  svtest::Client client;
  if (!client.open(demo().port())) {
    state.SkipWithError("no WebSocket connection");
    return;
  }
  const std::string request = R"({"FunName":"WS_SignData","DeviceName":"VorsanDemo","UserPin":")" + demo().pin() +
                              R"(","bHash":1,"bPaddingZ":1,"Data":"amount=100.00&payee=Vorsan"})";
  for (auto _ : state) {
    std::string reply = client.request(request);
    if (reply.find("\"Signature\"") == std::string::npos) {
      state.SkipWithError(("no signature: " + reply).c_str());
      break;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Plugs in more software keys beside the demo key, up to keys in all.
bool plugKeys(int keys, std::string* why) {
  static int plugged = 1;
  const std::string store = demo().keyFolder() + "/store", sys = demo().keyFolder() + "/sys";
  for (; plugged < keys; ++plugged) {
    const std::string name = "VorsanList" + std::to_string(plugged);
    if (!softskf::fixture::createAppKey(store, name, "VL000" + std::to_string(plugged), "123456", "12345678", "", "",
                                        why) ||
        !softskf::fixture::setPresent(store, name, true, sys, why))
      return false;
  }
  return true;
}

void BM_WebSocketKeyListing(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  demo().switchLogging(false);
  std::string why;
  if (!plugKeys(keys, &why)) {
    state.SkipWithError(("cannot plug in the keys: " + why).c_str());
    return;
  }
  svtest::Client client;
  if (!client.open(demo().port())) {
    state.SkipWithError("no WebSocket connection");
    return;
  }
  const std::string request = R"({"FunName":"WS_getKeySerial"})";
  const std::string last = "VL000" + std::to_string(keys - 1);
  for (auto _ : state) {
    std::string reply = client.request(request);
    if (reply.find(keys > 1 ? last : "VD0001") == std::string::npos) {
      state.SkipWithError(("not every key listed: " + reply).c_str());
      break;
    }
  }
}

// The software key itself, loaded as the middleware loads it, on the same store.
void BM_SoftKeyRawSign(benchmark::State& state) { DemoKeyRawSignLoop(state, demo().pin()); }

}  // namespace

BENCHMARK(BM_WebSocketSignData)->ArgName("logging")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SoftKeyRawSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
// After the signing: the keys it plugs in stay plugged in.
BENCHMARK(BM_WebSocketKeyListing)->ArgName("keys")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  e2e::DemoService service("none http://localhost");
  std::string why;
  if (!service.start(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  gDemo = &service;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double off = reporter.rateOf("WebSocketSignData/logging:0"), on = reporter.rateOf("WebSocketSignData/logging:1"),
               rawRate = reporter.rateOf("Raw");
  if (off > 0 && on > 0 && rawRate > 0)
    std::printf("SM2 signing: %.0f raw signatures/s of the software key; signed requests/s over the WebSocket "
                "%.0f with logging off (ratio %.3f), %.0f with logging on (ratio %.3f)\n",
                rawRate, off, off / rawRate, on, on / rawRate);
  const double one = reporter.rateOf("WebSocketKeyListing/keys:1"), four = reporter.rateOf("WebSocketKeyListing/keys:4");
  if (one > 0 && four > 0)
    std::printf("Key listing (WS_getKeySerial over the WebSocket): %.1f us with 1 key, %.1f us with 4 keys, %.2fx\n",
                1e6 / one, 1e6 / four, one / four);
  return 0;
}
