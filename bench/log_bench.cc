// Lines per second of the logger to its file with 1 and 8 threads, beside fprintf to a file
// in the same run (buffered; flushed per line; and flushed with the file's size read per line,
// which makes the system calls the logger makes: one write and one fstat per line), and the
// nanoseconds of a statement whose level is not enabled. The last lines give the ratios and
// their targets: one thread at least 0.9 of fprintf + fflush + fstat, eight threads no slower in
// total than one, a disabled statement under 5 ns. Each case runs five times, interleaved with
// the others, and the ratios compare medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_runs.h"
#include "log/logger.h"
#include "root/text.h"

namespace {

using qel::log::Logger;
namespace level = qel::log::level;

constexpr qel::log::LogSite kSite = qel::log::make_site("bug_report", "60E7489C", 42);

const std::string& bench_folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel_log_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

Logger& file_logger() {
  static const std::shared_ptr<Logger> logger = [] {
    auto created = Logger::Create();
    const std::wstring path = qel::root::to_wide(bench_folder() + "/BugReport.log");
    created->SetLogFile(path.c_str(), std::int64_t{1} << 40, level::info);
    return created;
  }();
  return *logger;
}

std::FILE* plain_file() {
  static std::FILE* const file = std::fopen((bench_folder() + "/fprintf.log").c_str(), "ab");
  return file;
}

void BM_LoggerToFile(benchmark::State& state) {
  Logger& logger = file_logger();
  std::int64_t n = 0;
  for (auto _ : state) logger.MakeStream(level::info, kSite) << "Payload " << n++ << " checked: ready to send";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerToFile)->Threads(1)->Threads(8)->UseRealTime();

// The same line shape as the logger's, formatted by printf.
void print_line(std::FILE* file, std::int64_t n) {
  std::fprintf(file,
               "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%-7s] [%-11s] [%5d:%5d] [%-6.6s:%4d] Payload %lld checked: ready "
               "to send\r\n",
               2024, 5, 7, 9, 15, 2, 117, "info", "bug_report", 4312, 9876, "60E7489C", 42, static_cast<long long>(n));
}

void BM_FprintfToFile(benchmark::State& state) {
  std::FILE* file = plain_file();
  std::int64_t n = 0;
  for (auto _ : state) print_line(file, n++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfToFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_FprintfFlushedToFile(benchmark::State& state) {
  std::FILE* file = plain_file();
  std::int64_t n = 0;
  for (auto _ : state) {
    print_line(file, n++);
    std::fflush(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlushedToFile)->Threads(1)->Threads(8)->UseRealTime();

// What the logger's file sink does per line in system calls: the size check and one write.
void BM_FprintfFlushedStatToFile(benchmark::State& state) {
  std::FILE* file = plain_file();
  std::int64_t n = 0;
  for (auto _ : state) {
    print_line(file, n++);
    std::fflush(file);
    struct stat facts {};
    ::fstat(::fileno(file), &facts);
    benchmark::DoNotOptimize(facts.st_size);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlushedStatToFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledStatement(benchmark::State& state) {
  Logger& logger = file_logger();
  std::int64_t n = 0;
  for (auto _ : state) logger.MakeStream(level::debug, kSite) << "Payload " << n++ << " checked: ready to send";
}
BENCHMARK(BM_DisabledStatement);

void BM_DisabledLogCall(benchmark::State& state) {
  Logger& logger = file_logger();
  for (auto _ : state) logger.Log(level::debug, kSite, std::string_view("Payload checked: ready to send"));
}
BENCHMARK(BM_DisabledLogCall);

// Keeps every run's figures for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      results[run.benchmark_name()] = {items == run.counters.end() ? 0.0 : static_cast<double>(items->second),
                                       run.GetAdjustedRealTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figures {
    double items_per_second = 0;
    double real_time = 0;  // per iteration, in the run's unit (ns here)
  };
  std::map<std::string, Figures> results;
};

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  // The logger and its references run alternately, five times each, and the medians are
  // compared.
  RecordingReporter reporter;
  if (!qel::bench::run_interleaved(argc, argv, reporter)) return 1;
  // The median of the repetitions when there are several, else the one run.
  auto figures = [&](const std::string& name) {
    const auto median = reporter.results.find(name + "_median");
    return median != reporter.results.end() ? median->second : reporter.results[name];
  };
  auto lines = [&](const std::string& name, int threads) {
    return figures(name + "/real_time/threads:" + std::to_string(threads)).items_per_second;
  };
  const double one = lines("BM_LoggerToFile", 1);
  const double eight = lines("BM_LoggerToFile", 8);
  const double reference = lines("BM_FprintfFlushedStatToFile", 1);
  std::printf("\nlogger, one thread: %.0f lines/s, %.3f of fprintf+fflush+fstat (target >= 0.9)\n", one,
              ratio(one, reference));
  std::printf("logger, eight threads: %.0f lines/s in total, %.3f of one thread (target >= 1.0)\n", eight,
              ratio(eight, one));
  std::printf("disabled statement: %.2f ns (target < 5)\n", figures("BM_DisabledStatement").real_time);
  return 0;
}
