// Lines per second of the logger to its file with 1 and 8 threads, beside fprintf to a file
// in the same run (buffered, and flushed per line: the logger makes one write per line), and
// the nanoseconds of a statement whose level is not enabled.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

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
  std::fprintf(file, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%-7s] [%-11s] [%5d:%5d] [%-6.6s:%4d] Payload %lld checked: ready to send\r\n",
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

}  // namespace

BENCHMARK_MAIN();
