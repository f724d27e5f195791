// Signing loops shared by the benchmarks: the software key's bare
// SKF_ECCSignData (container of a loaded libsoftskf opened, user logged in)
// and OpenSSL's SM2, each over a 32-byte digest once per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <skf.h>
#include <zvplat/modules.h>

#include <openssl/evp.h>

#include <string>

// Opens the named device, application and container through the library's SKF entry points, logs
// in as user with pin, then signs the same digest once per iteration. Any nonzero return while
// opening skips the case. Handles are closed in reverse order of opening. Strings are taken by
// value because the SKF calls take non-const char pointers.
inline void SoftKeySignLoop(benchmark::State& state, void* lib, std::string device, std::string app,
                            std::string container, std::string pin) {
  // A null lib yields null pointers for every name, and the null sign pointer is then caught
  // before any call.
  auto sym = [lib](const char* n) { return lib ? dlsym(lib, n) : nullptr; };
  auto connect = reinterpret_cast<PFN_SKF_ConnectDev>(sym("SKF_ConnectDev"));
  auto openApp = reinterpret_cast<PFN_SKF_OpenApplication>(sym("SKF_OpenApplication"));
  auto openCon = reinterpret_cast<PFN_SKF_OpenContainer>(sym("SKF_OpenContainer"));
  auto verify = reinterpret_cast<PFN_SKF_VerifyPIN>(sym("SKF_VerifyPIN"));
  auto sign = reinterpret_cast<PFN_SKF_ECCSignData>(sym("SKF_ECCSignData"));
  auto closeCon = reinterpret_cast<PFN_SKF_CloseContainer>(sym("SKF_CloseContainer"));
  auto closeApp = reinterpret_cast<PFN_SKF_CloseApplication>(sym("SKF_CloseApplication"));
  auto disconnect = reinterpret_cast<PFN_SKF_DisConnectDev>(sym("SKF_DisConnectDev"));
  DEVHANDLE dev = nullptr;
  HAPPLICATION hApp = nullptr;
  HCONTAINER con = nullptr;
  ULONG retry = 0;
  if (!sign || connect(&device[0], &dev) || openApp(dev, &app[0], &hApp) || openCon(hApp, &container[0], &con) ||
      verify(hApp, USER_TYPE, &pin[0], &retry)) {
    state.SkipWithError("cannot open the key");
    return;
  }
  BYTE digest[32] = {1, 2, 3};
  ECCSIGNATUREBLOB sig;
  for (auto _ : state) {
    if (sign(con, digest, 32, &sig) != SAR_OK) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  // kIsRate divides the iteration count by the run's elapsed seconds, giving signatures per
  // second.
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  closeCon(con);
  closeApp(hApp);
  disconnect(dev);
}

// The demo key's SM2 signature through libsoftskf.so beside the benchmark,
// loaded as the middleware loads it, on the store the settings name.
inline void DemoKeyRawSignLoop(benchmark::State& state, const std::string& pin) {
  // Looked up beside the running executable, not on the library search path.
  void* lib = dlopen(zvplat::joinPath(zvplat::exeDir(), "libsoftskf.so").c_str(), RTLD_NOW);
  if (!lib) {
    state.SkipWithError("libsoftskf.so not found");
    return;
  }
  SoftKeySignLoop(state, lib, "VorsanDemo", "APP", "SM2", pin);
}

// A fresh SM2 key is generated once, before the loop. Each iteration creates and frees its own
// signing context, so that cost is inside the measured time.
inline void OpenSslSm2SignLoop(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  unsigned char digest[32] = {1, 2, 3}, sig[80];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Reset each time because EVP_PKEY_sign overwrites it with the signature's length.
    size_t len = sizeof sig;
    if (EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) <= 0)
      state.SkipWithError("sign failed");
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_PKEY_free(key);
}
