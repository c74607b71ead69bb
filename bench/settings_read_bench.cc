// A cached settings read: GetProperty (32-bit integer, by property path) of a module that serves
// its stores (mode 13), over a "mem" store of 1,000 paths whose values are all in the read cache,
// beside std::unordered_map<std::wstring, std::int32_t>::find of the same path texts, in the same
// run; with 8 threads beside the same map behind one std::shared_mutex. The last lines give the
// ratios and their targets: one thread at most 5 times the map's time per read; 8 threads at
// least the reads per second of the locked map. Each case runs five times, interleaved with the
// others, and the ratios compare medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "interleaved_runs.h"
#include "root/text.h"
#include "settings/module/settings_module.h"
#include "settings/settings_config.h"

namespace {

namespace settings = qel::settings;

constexpr int kPaths = 1'000;

// The stores live under a QEL_ROOT of their own.
void make_sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel_settings_bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::setenv("QEL_ROOT", pattern.c_str(), 1);
  settings::SettingsConfig config = settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths);
  config.StorePathIni = qel::root::to_wide(pattern);
  config.StorePathDef = qel::root::to_wide(pattern);
  config.StorePaths();
}

std::vector<settings::PropertyPath> make_paths() {
  std::vector<settings::PropertyPath> paths;
  for (int i = 0; i < kPaths; ++i) paths.emplace_back(L"mem://bench/Section/Key" + std::to_wstring(i));
  return paths;
}

const std::vector<settings::PropertyPath>& paths() {
  static const std::vector<settings::PropertyPath> made = make_paths();
  return made;
}

// The module with every value written and read once, so that each is cached.
settings::SettingsModule& serving_module() {
  static const std::shared_ptr<settings::SettingsModule> module = [] {
    make_sandbox();
    auto made = std::make_shared<settings::SettingsModule>();
    made->SetIntegrationMode(settings::ModeService);
    for (int i = 0; i < kPaths; ++i) {
      if (made->SetProperty(paths()[i], std::int32_t{i}) != 0) std::abort();
      std::int32_t value = -1;
      if (made->GetProperty(paths()[i], value) != 0 || value != i) std::abort();
    }
    return made;
  }();
  return *module;
}

const std::unordered_map<std::wstring, std::int32_t>& plain_map() {
  static const auto map = [] {
    std::unordered_map<std::wstring, std::int32_t> made;
    for (int i = 0; i < kPaths; ++i) made.emplace(paths()[i].GetText(), i);
    return made;
  }();
  return map;
}

std::shared_mutex map_lock;

// Each thread starts at another path, so that the threads do not walk in step.
std::size_t first_index(const benchmark::State& state) {
  return static_cast<std::size_t>(state.thread_index()) * 127 % kPaths;
}

void BM_CachedGetProperty(benchmark::State& state) {
  settings::SettingsModule& module = serving_module();
  const auto& texts = paths();
  std::size_t i = first_index(state);
  for (auto _ : state) {
    std::int32_t value = 0;
    if (module.GetProperty(texts[i], value) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedGetProperty)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedMapFind(benchmark::State& state) {
  const auto& map = plain_map();
  const auto& texts = paths();
  std::size_t i = first_index(state);
  for (auto _ : state) {
    const auto found = map.find(texts[i].GetText());
    benchmark::DoNotOptimize(found->second);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFind)->Threads(1)->UseRealTime();

void BM_SharedMutexMapFind(benchmark::State& state) {
  const auto& map = plain_map();
  const auto& texts = paths();
  std::size_t i = first_index(state);
  for (auto _ : state) {
    std::shared_lock guard(map_lock);
    const auto found = map.find(texts[i].GetText());
    benchmark::DoNotOptimize(found->second);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMapFind)->Threads(8)->UseRealTime();

// Keeps every run's reads per second for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      results[run.benchmark_name()] = items == run.counters.end() ? 0.0 : static_cast<double>(items->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> results;
};

}  // namespace

int main(int argc, char** argv) {
  serving_module();  // made before any case is timed
  plain_map();
  RecordingReporter reporter;
  if (!qel::bench::run_interleaved(argc, argv, reporter)) return 1;
  // The median of the repetitions when there are several, else the one run.
  auto reads = [&](const std::string& name, int threads) {
    const std::string run = name + "/real_time/threads:" + std::to_string(threads);
    const auto median = reporter.results.find(run + "_median");
    return median != reporter.results.end() ? median->second : reporter.results[run];
  };
  const double cached_one = reads("BM_CachedGetProperty", 1);
  const double map_one = reads("BM_UnorderedMapFind", 1);
  const double cached_eight = reads("BM_CachedGetProperty", 8);
  const double locked_eight = reads("BM_SharedMutexMapFind", 8);
  std::printf("\ncached GetProperty, one thread: %.0f reads/s, %.2f times the map's time per read (target <= 5)\n",
              cached_one, cached_one > 0 ? map_one / cached_one : 0.0);
  std::printf(
      "cached GetProperty, eight threads: %.0f reads/s in total, %.2f of the map behind one shared_mutex "
      "(target >= 1)\n",
      cached_eight, locked_eight > 0 ? cached_eight / locked_eight : 0.0);
  return 0;
}
