// CRC-32 throughput of each routine and of zlib's crc32() on the same buffers, in one run.
// The routines run whether or not the dispatch would choose them; one this processor cannot
// execute is skipped.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "root/hashes/crc32.h"

namespace {

using qel::root::detail::crc32_routine;

// Filled on the first call and kept for the life of the process, so pointers into it stay valid.
// The fixed seed gives the same bytes in each run. The whole 16 MiB vector comes back whatever the
// size; callers read only its first size bytes.
const std::vector<std::uint8_t>& buffer(std::size_t size) {
  static std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(16u << 20);
    std::mt19937_64 random(42);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  if (size > data.size()) std::abort();
  return data;
}

// The table-driven routines fall through to true; pclmul_avx needs AVX on top of both pclmul
// features.
bool available(crc32_routine routine) {
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (routine == crc32_routine::pclmul) return pclmul;
  if (routine == crc32_routine::pclmul_avx) return pclmul && __builtin_cpu_supports("avx");
  return true;
}

void BM_Routine(benchmark::State& state, crc32_routine routine) {
  // Must precede the first call: an instruction the processor lacks would end the whole run.
  if (!available(routine)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::uint8_t* data = buffer(size).data();
  std::uint32_t reg = ~0u;
  for (auto _ : state) {
    // Feeding the register back makes each pass depend on the one before, so passes cannot be
    // overlapped or dropped.
    reg = qel::root::detail::run_crc32_routine(routine, data, size, reg);
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Zlib(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::uint8_t* data = buffer(size).data();
  uLong crc = 0;
  for (auto _ : state) {
    // Chained like the routines' register; the cast is lossless, as sizes stop at 16 MiB.
    crc = ::crc32(crc, data, static_cast<uInt>(size));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The largest size equals the buffer's length; a larger one would abort in buffer().
void sizes(benchmark::internal::Benchmark* b) { b->Arg(4 << 10)->Arg(64 << 10)->Arg(16 << 20); }

BENCHMARK(BM_Zlib)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Routine, slice8, crc32_routine::slice8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Routine, slice4, crc32_routine::slice4)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Routine, pclmul, crc32_routine::pclmul)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Routine, pclmul_avx, crc32_routine::pclmul_avx)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
