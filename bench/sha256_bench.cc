// SHA-256: every block transform beside OpenSSL's EVP_sha256 on the same buffers, and the file
// hasher on a cached file beside the same digest by OpenSSL. Report the ratios against OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "root/hashes/sha256.h"
#include "root/hashes/sha256_transforms.h"
#include "root/hashes/testing/processor_extensions.h"
#include "root/legacy/legacy_runtime.h"
#include "root/text.h"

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
  if (fn == d::sha256_blocks_shaext) return qel::root::testing::processor_has_sha() && __builtin_cpu_supports("sse4.1");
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

// hash_file over a cached 1 GiB file beside `openssl dgst -sha256` on the same file (wall time,
// the command's start-up included, as a user would compare them).
const std::string& big_file() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp ? tmp : "/tmp") + "/qel_sha256_bench.bin";
    std::FILE* out = std::fopen(name.c_str(), "wb");
    const auto& chunk = buffer(16 << 20);
    for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), out);
    std::fclose(out);
    return name;
  }();
  return path;
}

void hash_file_1gib(benchmark::State& state) {
  qel::root::init_runtime(true);  // the older layer's start-up publishes the dispatch word
  const std::wstring path = qel::root::to_wide(big_file());
  std::uint8_t out[32];
  for (auto _ : state) {
    qel::platform::HANDLE file = qel::platform::CreateFileW(path.c_str(), qel::platform::GENERIC_READ,
                                                            qel::platform::FILE_SHARE_READ, nullptr,
                                                            qel::platform::OPEN_EXISTING, 0, nullptr);
    qel::root::sha256 hasher;
    qel::root::hash_file(hasher, file, out);
    qel::platform::CloseHandle(file);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 30);
}

void openssl_dgst_1gib(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 " + big_file() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 30);
}

BENCHMARK(hash_file_1gib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openssl_dgst_1gib)->Unit(benchmark::kMillisecond)->UseRealTime();

#define QEL_SIZES ->Arg(64 << 10)->Arg(16 << 20)
BENCHMARK_CAPTURE(transform, generic, d::sha256_blocks_generic) QEL_SIZES;
BENCHMARK_CAPTURE(transform, ssse3, d::sha256_blocks_ssse3) QEL_SIZES;
BENCHMARK_CAPTURE(transform, avx, d::sha256_blocks_avx) QEL_SIZES;
BENCHMARK_CAPTURE(transform, avx2, d::sha256_blocks_avx2) QEL_SIZES;
BENCHMARK_CAPTURE(transform, shaext, d::sha256_blocks_shaext) QEL_SIZES;
BENCHMARK(openssl) QEL_SIZES;

}  // namespace

BENCHMARK_MAIN();
