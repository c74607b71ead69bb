// Listing every value of a registry key of 20,000 values (RegEnumValueW index by index, a
// fresh handle per listing) beside the sqlite3 command's own listing of the same rows from the
// same database file, in the same run. The store lives under a QEL_ROOT of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform/winerror.h"
#include "platform/winreg.h"

namespace {

namespace p = qel::platform;

constexpr int kValues = 20'000;
constexpr const wchar_t* kKeyPath = L"SOFTWARE\\QelBench\\Listing";

const std::string& bench_root() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel_registry_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("QEL_ROOT", pattern.c_str(), 1);
    return pattern;
  }();
  return root;
}

// The key with its values, made once; one transaction per value, as a program would write them.
void fill_key() {
  static const bool filled = [] {
    bench_root();
    p::HKEY key = nullptr;
    if (p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, p::KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        0)
      std::abort();
    for (p::DWORD i = 0; i < kValues; ++i) {
      const std::wstring name = L"value" + std::to_wstring(i);
      p::RegSetValueExW(key, name.c_str(), 0, p::REG_DWORD, reinterpret_cast<const p::BYTE*>(&i), sizeof i);
    }
    p::RegCloseKey(key);
    return true;
  }();
  (void)filled;
}

void BM_RegEnumValueListing(benchmark::State& state) {
  fill_key();
  for (auto _ : state) {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kKeyPath, 0, p::KEY_READ, &key) != 0) std::abort();
    wchar_t name[64];
    p::BYTE data[16];
    p::DWORD listed = 0;
    for (;; ++listed) {
      p::DWORD name_size = 64, data_size = sizeof data, type = 0;
      if (p::RegEnumValueW(key, listed, name, &name_size, nullptr, &type, data, &data_size) != 0) break;
      benchmark::DoNotOptimize(data);
    }
    p::RegCloseKey(key);
    if (listed != kValues) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_RegEnumValueListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows through the sqlite3 command (its start-up included), read to the end.
void BM_Sqlite3Listing(benchmark::State& state) {
  fill_key();
  const std::string command =
      "sqlite3 '" + bench_root() +
      "/var/lib/qel/registry/machine.db' \"SELECT v.name, v.type, hex(v.data) FROM vals v JOIN keys k "
      "ON v.key = k.id WHERE k.folded = 'software\\qelbench\\listing' ORDER BY v.id\"";
  for (auto _ : state) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("sqlite3 did not start");
      return;
    }
    char buffer[1 << 16];
    std::size_t lines = 0;
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      for (std::size_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    if (::pclose(pipe) != 0 || lines != kValues) state.SkipWithError("sqlite3 failed or listed another count");
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_Sqlite3Listing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
