// SHA-256: every block transform beside OpenSSL's EVP_sha256 on the same buffers, and the file
// hasher on a cached file beside the same digest by OpenSSL. Report the ratios against OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "root/sha256.h"
#include "root/sha256_transforms.h"

namespace {

namespace d = qel::root::detail;

const std::vector<std::uint8_t>& buffer(std::size_t size) {
  static std::vector<std::uint8_t> data;
  if (data.size() < size) {
    std::mt19937 rng(1);
    data.resize(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  }
  return data;
}

bool supported(d::sha256_transform_fn* fn) {
  __builtin_cpu_init();
  if (fn == d::sha256_blocks_ssse3) return __builtin_cpu_supports("ssse3");
  if (fn == d::sha256_blocks_avx) return __builtin_cpu_supports("avx");
  if (fn == d::sha256_blocks_avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  if (fn == d::sha256_blocks_shaext) return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return true;
}

void transform(benchmark::State& state, d::sha256_transform_fn* fn) {
  if (!supported(fn)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& data = buffer(size);
  std::uint32_t words[8];
  std::memcpy(words, d::sha256_initial_state, sizeof words);
  for (auto _ : state) {
    fn(words, data.data(), size / 64);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void openssl(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& data = buffer(size);
  unsigned char out[32];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(data.data(), size, out, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

#define QEL_SIZES ->Arg(64 << 10)->Arg(16 << 20)
BENCHMARK_CAPTURE(transform, generic, d::sha256_blocks_generic) QEL_SIZES;
BENCHMARK_CAPTURE(transform, ssse3, d::sha256_blocks_ssse3) QEL_SIZES;
BENCHMARK_CAPTURE(transform, avx, d::sha256_blocks_avx) QEL_SIZES;
BENCHMARK_CAPTURE(transform, avx2, d::sha256_blocks_avx2) QEL_SIZES;
BENCHMARK_CAPTURE(transform, shaext, d::sha256_blocks_shaext) QEL_SIZES;
BENCHMARK(openssl) QEL_SIZES;

}  // namespace

BENCHMARK_MAIN();
