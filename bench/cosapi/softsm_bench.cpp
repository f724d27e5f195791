// Throughput of the card layer's software SM3 and SM4 next to OpenSSL 3 on
// 16 B, 1 KiB and 1 MiB inputs, in the same run; prints our rate over
// OpenSSL's for each. Each SM4 operation includes its key schedule on both
// sides (ours makes it fresh for every call; OpenSSL's is set up by the init).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CosAPI/SoftSM.h"
#include "rate_reporter.h"

namespace {

// Measures SM3 digests and SM4 ECB and CBC encryption, once through the card layer's software
// functions and once through OpenSSL's EVP interface, at each size in kSizes. Both sides of a pair
// get the same bytes from input() and the same key. Each benchmark is registered under a name that
// differs from its partner only in "Our" or "OpenSsl". main runs them through RateReporter, then
// rebuilds each pair's names from the algorithm and size to print the two rates' ratio.
const int64_t kSizes[] = {16, 1024, 1 << 20};
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// The bytes are i * 31 + 7 modulo 256 (7, 38, 69, ..., with i = 9 giving 30), so every run and
// both sides work on identical data.
std::vector<uint8_t> input(int64_t n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_OurSm3(benchmark::State& state) {
  const auto in = input(state.range(0));
  uint8_t d[32];
  for (auto _ : state) {
    SoftSM3Digest(in.data(), static_cast<uint32_t>(in.size()), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslSm3(benchmark::State& state) {
  const auto in = input(state.range(0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sm3();
  uint8_t d[32];
  unsigned len = 0;
  for (auto _ : state) {
    // The digest is set up again each iteration, so every OpenSSL operation is a whole digest,
    // like our one-shot call.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, d, &len);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <bool Cbc>
void BM_OurSm4(benchmark::State& state) {
  const auto in = input(state.range(0));
  std::vector<uint8_t> out(in.size());
  uint32_t len = 0;
  for (auto _ : state) {
    if (Cbc) {
      // kKey doubles as the IV here, as it does on the OpenSSL side.
      SoftSM4CryptCBC(kKey, 16, kKey, 16, in.data(), static_cast<uint32_t>(in.size()), kSoftSM4Encrypt, out.data(),
                      &len);
    } else {
      SoftSM4CryptECB(kKey, 16, in.data(), static_cast<uint32_t>(in.size()), kSoftSM4Encrypt, out.data(), &len);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <bool Cbc>
void BM_OpenSslSm4(benchmark::State& state) {
  const auto in = input(state.range(0));
  // EVP_EncryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = Cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, Cbc ? kKey : nullptr);
    // Padding is off and no Final is called: every size is a multiple of 16, so the bytes
    // processed match ours.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_OurSm3)->Apply(sizes);
BENCHMARK(BM_OpenSslSm3)->Apply(sizes);
// The explicit names are the ones main rebuilds, such as "BM_OurSm4Ecb/1024".
BENCHMARK_TEMPLATE(BM_OurSm4, false)->Name("BM_OurSm4Ecb")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OpenSslSm4, false)->Name("BM_OpenSslSm4Ecb")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OurSm4, true)->Name("BM_OurSm4Cbc")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OpenSslSm4, true)->Name("BM_OpenSslSm4Cbc")->Apply(sizes);

int main(int argc, char** argv) {
  RateReporter reporter;
  reporter.run(&argc, argv);
  std::printf("\nours / OpenSSL 3 (operations per second, same run):\n");
  for (const char* alg : {"Sm3", "Sm4Ecb", "Sm4Cbc"}) {
    for (int64_t n : kSizes) {
      // Substring lookup stays unambiguous: no size's "/N" suffix is the start of another's.
      const std::string arg = "/" + std::to_string(n);
      const double ours = reporter.rateOf(std::string("BM_Our") + alg + arg);
      const double theirs = reporter.rateOf(std::string("BM_OpenSsl") + alg + arg);
      // A rate of 0 means that benchmark was filtered out or failed, so the pair is skipped rather
      // than divided.
      if (ours > 0 && theirs > 0)
        std::printf("  %-7s %8lld B: %.2f\n", alg, static_cast<long long>(n), ours / theirs);
    }
  }
  return 0;
}
