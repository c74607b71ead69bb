// Payload bodies: the gzip stream over a 256 MiB log-like text and a 256 MiB binary, and the
// tar+gzip stream over a folder of 10,000 small files and one 256 MiB log, drained as the upload
// drains them. Beside each, in the same run: `gzip -6`, `pigz -p1 -6` and `tar -cf - | gzip -6`
// (and `| pigz -p1 -6`) on the same input. Reports MB/s (input bytes, 1e6), the ratio to
// `pigz -p1 -6` (target >= 0.95) and the stream's peak resident memory above the process
// baseline (target < 16 MiB). On a shared machine run with --benchmark_repetitions=3: the summary
// takes each case's best speed.
//
// Inputs come from the shared generators: QEL_BENCH_GENERATORS (default ../shared/bench beside
// the source tree) into QEL_BENCH_DATA (default ./pack_bench_data), made on first use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/packer/gzip_stream.h"
#include "app/packer/packer.h"
#include "app/payload_content.h"
#include "root/hashes/cpu_features.h"
#include "root/text.h"

namespace {

namespace fs = std::filesystem;
using qel::bugreport::FileInfo;
using qel::bugreport::PayloadFile;

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

const std::string& data_dir() {
  static const std::string dir = fs::absolute(env_or("QEL_BENCH_DATA", "pack_bench_data")).string();
  return dir;
}
std::string log_file() { return data_dir() + "/log.txt"; }
std::string bin_file() { return data_dir() + "/bin.dat"; }
std::string folder() { return data_dir() + "/folder"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void make_inputs() {
  const std::string generators = env_or("QEL_BENCH_GENERATORS", QEL_SOURCE_DIR "/../shared/bench");
  fs::create_directories(data_dir());
  if (!fs::exists(log_file())) run("python3 '" + generators + "/gen_log.py' '" + log_file() + "'");
  if (!fs::exists(bin_file())) run("sh '" + generators + "/gen_bin.sh' '" + bin_file() + "'");
  if (!fs::exists(folder())) {
    run("python3 '" + generators + "/gen_folder.py' '" + folder() + "' '" + log_file() + "' '" + bin_file() + "'");
  }
}

// Resident memory in KiB from /proc/self/status ("VmRSS" now, "VmHWM" the peak).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts a peak measurement: resets the high-water mark and returns the baseline.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

// The payload's own file content: opened when packed, as the program opens it.
std::shared_ptr<PayloadFile> file_content(const std::string& path) {
  return std::make_shared<PayloadFile>(1, qel::root::to_wide(path));
}

// Drains the body in 64 KiB reads, as the HTTP layer sends chunks.
class DrainClient : public qel::rw::Client {
 public:
  void SubmitData(const qel::rw::submit::Response&, std::shared_ptr<qel::net::IInputStream> body) override {
    std::vector<std::uint8_t> buffer(65536);
    while (const std::uint64_t n = body->Read(buffer.data(), buffer.size())) compressed += n;
  }
  std::uint64_t compressed = 0;
};

struct Result {
  double mb_per_s = 0;      // by wall time
  double cpu_mb_per_s = 0;  // by the CPU time of this process or of the tool's processes
  double peak_mib = -1;
};

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
std::map<std::string, Result> g_results;

// On a loaded machine the CPU figures compare better than the wall-clock ones.
template <typename Body>
void measure(benchmark::State& state, const std::string& key, std::uint64_t input_bytes, bool tool, Body body) {
  const int who = tool ? RUSAGE_CHILDREN : RUSAGE_SELF;
  for (auto _ : state) {
    const long baseline = reset_peak();
    const double cpu_start = cpu_seconds(who);
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_mb_per_s = static_cast<double>(input_bytes) / (cpu_seconds(who) - cpu_start) / 1e6;
    state.SetIterationTime(seconds);
    const double mb_per_s = static_cast<double>(input_bytes) / seconds / 1e6;
    const long peak = status_kib("VmHWM");
    const double peak_mib = baseline >= 0 && peak >= 0 ? static_cast<double>(peak - baseline) / 1024.0 : -1;
    // With --benchmark_repetitions the summary keeps the best speed and the worst memory.
    Result& result = g_results[key];
    result.mb_per_s = std::max(result.mb_per_s, mb_per_s);
    result.cpu_mb_per_s = std::max(result.cpu_mb_per_s, cpu_mb_per_s);
    result.peak_mib = std::max(result.peak_mib, peak_mib);
    state.counters["MB/s"] = mb_per_s;
    state.counters["CPU_MB/s"] = cpu_mb_per_s;
    if (peak_mib >= 0) state.counters["peak_MiB"] = peak_mib;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(input_bytes));
}

void GzipStream(benchmark::State& state, const std::string& key, const std::string& path) {
  const std::shared_ptr<PayloadFile> content = file_content(path);
  measure(state, key + "/stream", fs::file_size(path), false, [&] {
    DrainClient client;
    qel::bugreport::Packer::SendFileUsingGZip(client, {}, *content);
    benchmark::DoNotOptimize(client.compressed);
  });
}

// The tools run as child processes: the peak column is only the stream's.
void Tool(benchmark::State& state, const std::string& key, const std::string& command, std::uint64_t input_bytes) {
  measure(state, key, input_bytes, true, [&] { run(command); });
}

std::uint64_t folder_bytes() {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void TarGzip(benchmark::State& state) {
  std::vector<FileInfo> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.is_regular_file())
      files.push_back({file_content(entry.path().string()), L"", false});
  }
  measure(state, "folder/stream", folder_bytes(), false, [&] {
    DrainClient client;
    qel::bugreport::Packer::SendFilesUsingTarGzip(client, {}, L"logs", files);
    benchmark::DoNotOptimize(client.compressed);
  });
}

// Each case runs once: the inputs are large and the tools' runs take seconds.
void once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond); }

void register_all() {
  for (const auto& [key, path] : {std::pair<std::string, std::string>{"log", log_file()}, {"bin", bin_file()}}) {
    const std::uint64_t bytes = fs::file_size(path);
    once(benchmark::RegisterBenchmark((key + "/stream").c_str(), GzipStream, key, path));
    once(benchmark::RegisterBenchmark((key + "/pigz -p1 -6").c_str(), Tool, key + "/pigz -p1 -6",
                                      "pigz -p1 -6 -c '" + path + "' > /dev/null", bytes));
    once(benchmark::RegisterBenchmark((key + "/gzip -6").c_str(), Tool, key + "/gzip -6",
                                      "gzip -6 -c '" + path + "' > /dev/null", bytes));
  }
  const std::uint64_t bytes = folder_bytes();
  once(benchmark::RegisterBenchmark("folder/stream", TarGzip));
  once(benchmark::RegisterBenchmark("folder/tar | pigz -p1 -6", Tool, "folder/pigz -p1 -6",
                                    "tar -cf - -C '" + folder() + "' . | pigz -p1 -6 > /dev/null", bytes));
  once(benchmark::RegisterBenchmark("folder/tar | gzip -6", Tool, "folder/gzip -6",
                                    "tar -cf - -C '" + folder() + "' . | gzip -6 > /dev/null", bytes));
}

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; }

void print_summary() {
  std::printf("\ntargets: ratio >= 0.95 of pigz -p1 -6; peak < 16 MiB above the baseline\n");
  std::printf("MB/s of input (wall clock | CPU time)\n%-7s %15s %15s %15s %15s %9s\n", "input", "stream",
              "pigz -p1 -6", "gzip -6", "ratio to pigz", "peak MiB");
  for (const char* key : {"log", "bin", "folder"}) {
    const std::string k = key;
    const Result ours = g_results[k + "/stream"];
    const Result pigz = g_results[k + "/pigz -p1 -6"];
    const Result gzip = g_results[k + "/gzip -6"];
    std::printf("%-7s %7.1f|%7.1f %7.1f|%7.1f %7.1f|%7.1f %7.3f|%7.3f %9.2f\n", key, ours.mb_per_s, ours.cpu_mb_per_s,
                pigz.mb_per_s, pigz.cpu_mb_per_s, gzip.mb_per_s, gzip.cpu_mb_per_s, ratio(ours.mb_per_s, pigz.mb_per_s),
                ratio(ours.cpu_mb_per_s, pigz.cpu_mb_per_s), ours.peak_mib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's start-up does: the CRC-32 then takes its processor-specific routine.
  qel::root::cpu_info cpu{};
  qel::root::detect_cpu_features(&cpu);
  qel::root::cpu_feature_word = cpu.features;
  make_inputs();
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
