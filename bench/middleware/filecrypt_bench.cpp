// File-encryption throughput: ZVCtrl_EncFile over the software key (file
// read, the key's SM4-CBC 1024 bytes at a time, temporary file written and
// put in place, the progress thread) next to OpenSSL's SM4-CBC over the same
// bytes in memory, in one run; prints both in MB/s and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Midvale.h"
#include "midvale_env.h"
#include "file_key.h"
#include "rate_reporter.h"

namespace {

constexpr size_t kFileSize = 16u << 20;
constexpr uint32_t kSm4Cbc = 0x402;

oracle::Bytes randomBytes(size_t n) {
  oracle::Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

struct Setup {
  midtest::MidEnv env;
  std::string dir, plain, cipher, wrapped;
  oracle::Bytes key, data;
};

Setup& setup() {
  static Setup* s = [] {
    auto* b = new Setup();
    b->env.writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = " + midtest::binDir() +
                    "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n");
    b->env.addKey("BENCH", 1);
    b->wrapped = midtest::fileKeyFor(b->env.storeDir(), "BENCH", &b->key);
    if (b->wrapped.empty()) std::fprintf(stderr, "no file key for the benchmark key\n");
    char tmpl[] = "/tmp/filecrypt-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    b->dir = tmpl;
    b->plain = b->dir + "/plain";
    b->cipher = b->dir + "/cipher";
    b->data = randomBytes(kFileSize);
    std::ofstream(b->plain, std::ios::binary).write(reinterpret_cast<const char*>(b->data.data()),
                                                    static_cast<std::streamsize>(b->data.size()));
    return b;
  }();
  return *s;
}

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_MiddlewareEncFile(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (ZVCtrl_EncFile("BENCH", kSm4Cbc, s.wrapped.c_str(), s.plain.c_str(), s.cipher.c_str()) != 0)
      state.SkipWithError("ZVCtrl_EncFile failed");
  }
  countBytes(state);
}

void BM_OpenSslSm4Cbc(benchmark::State& state) {
  Setup& s = setup();
  std::vector<unsigned char> out(kFileSize + 16);
  const unsigned char iv[16] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, m = 0;
    if (!EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, s.key.data(), iv) ||
        !EVP_EncryptUpdate(ctx, out.data(), &n, s.data.data(), static_cast<int>(s.data.size())) ||
        !EVP_EncryptFinal_ex(ctx, out.data() + n, &m))
      state.SkipWithError("OpenSSL SM4-CBC failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  countBytes(state);
}

}  // namespace

BENCHMARK(BM_MiddlewareEncFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslSm4Cbc)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  RateReporter reporter;
  reporter.run(&argc, argv);
  double mid = reporter.rateOf("Middleware") * kFileSize / 1e6;
  double ossl = reporter.rateOf("OpenSsl") * kFileSize / 1e6;
  if (mid > 0 && ossl > 0)
    std::printf("File encryption, SM4-CBC, %zu MB: middleware over the software key %.1f MB/s, OpenSSL %.1f MB/s; "
                "middleware/OpenSSL %.3f\n",
                kFileSize >> 20, mid, ossl, mid / ossl);
  // The calling thread's processor time: what the load of a shared machine
  // moves least (the wait for the disk's sync is not in it).
  double cmid = reporter.cpuRateOf("Middleware") * kFileSize / 1e6;
  double cossl = reporter.cpuRateOf("OpenSsl") * kFileSize / 1e6;
  if (cmid > 0 && cossl > 0)
    std::printf("The same in processor time: middleware %.1f MB/s, OpenSSL %.1f MB/s; middleware/OpenSSL %.3f\n", cmid,
                cossl, cmid / cossl);
  std::string cmd = "rm -rf '" + setup().dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
