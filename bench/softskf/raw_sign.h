// The software key's own SM2 signing loop, shared by the benchmarks that
// compare against it: libsoftskf.so from the program's folder (loaded as the
// middleware loads it), one container opened, the user logged in, then
// SKF_ECCSignData over a 32-byte digest per iteration ("sig/s" counter).
#pragma once

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <skf.h>
#include <zvplat/modules.h>

#include <string>

namespace softskf_bench {

inline void runRawSign(benchmark::State& state, std::string device, std::string app, std::string container,
                       std::string pin) {
  void* lib = dlopen(zvplat::joinPath(zvplat::exeDir(), "libsoftskf.so").c_str(), RTLD_NOW);
  if (!lib) {
    state.SkipWithError("libsoftskf.so not found");
    return;
  }
  auto sym = [lib](const char* n) { return dlsym(lib, n); };
  auto connect = reinterpret_cast<PFN_SKF_ConnectDev>(sym("SKF_ConnectDev"));
  auto openApp = reinterpret_cast<PFN_SKF_OpenApplication>(sym("SKF_OpenApplication"));
  auto openCon = reinterpret_cast<PFN_SKF_OpenContainer>(sym("SKF_OpenContainer"));
  auto verify = reinterpret_cast<PFN_SKF_VerifyPIN>(sym("SKF_VerifyPIN"));
  auto sign = reinterpret_cast<PFN_SKF_ECCSignData>(sym("SKF_ECCSignData"));
  DEVHANDLE dev = nullptr;
  HAPPLICATION happ = nullptr;
  HCONTAINER con = nullptr;
  ULONG retry = 0;
  if (connect(&device[0], &dev) || openApp(dev, &app[0], &happ) || openCon(happ, &container[0], &con) ||
      verify(happ, USER_TYPE, &pin[0], &retry)) {
    state.SkipWithError("cannot open the key");
    return;
  }
  BYTE digest[32] = {1, 2, 3};
  ECCSIGNATUREBLOB sig;
  for (auto _ : state) {
    if (sign(con, digest, 32, &sig) != SAR_OK) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  reinterpret_cast<PFN_SKF_CloseContainer>(sym("SKF_CloseContainer"))(con);
  reinterpret_cast<PFN_SKF_CloseApplication>(sym("SKF_CloseApplication"))(happ);
  reinterpret_cast<PFN_SKF_DisConnectDev>(sym("SKF_DisConnectDev"))(dev);
}

}  // namespace softskf_bench
