// One pass of the process watcher with every check on (memory, processor and disk samples,
// thread and handle counts, the deadlock scan over two watched threads, the GUI probe), read
// from this process and machine; beside it, one read of /proc/self/status, the cheapest fact a
// pass reads. Each sampler reads at every pass here (the 500 ms spacing is switched off), so a
// pass costs at least what a production pass costs.
// The memory check reads but never raises here (see below).
// Usage: process_watcher_bench [passes, default 100]. Prints the median of each and the ratio
// (target: a pass under 5 ms).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_guard_types.h"
#include "crashguard/crash_handler.h"
#include "crashguard/process_watcher.h"
#include "crashguard/watcher_run.h"
#include "median.h"
#include "platform/processthreadsapi.h"

namespace {

using qel::bench::median;

using Clock = std::chrono::steady_clock;
namespace cg = qel::crashguard;

double ThreadCpuMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Medians {
  double wall_us;
  double cpu_us;  // processor time of the calling thread: what a loaded machine does not inflate
};

template <typename Work>
Medians Measure(int rounds, Work work) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const double cpu_start = ThreadCpuMicroseconds();
    work();
    cpu.push_back(ThreadCpuMicroseconds() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return {median(wall), median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  cg::CrashGuardModule module;
  cg::detail::ProcessWatcherController& controller = module.Handler().Watcher().Controller();
  std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  controller.WatchThread(true, 0);
  controller.WatchDependency(true, static_cast<std::uint32_t>(qel::platform::thread_ids_of_current_process().back()),
                             0);
  const auto facts = cg::detail::MakeSystemWatcherFacts();
  cg::detail::WatcherTuning tuning;
  tuning.sample_min_interval_ms = 0;
  // A sanitizer's shadow memory counts as private data: no memory finding may interrupt the
  // reads with a dump.
  tuning.memory_passes = ~std::uint32_t{0};
  cg::detail::WatcherRun run(controller, *facts, tuning, cg::ResourceWatch | cg::GuiHangWatch);

  const Medians pass = Measure(passes, [&] { run.Pass(); });
  const Medians status = Measure(passes, [] {
    std::ifstream status("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    if (text.empty()) std::abort();
  });
  sleeper.join();
  std::printf("watcher pass (median of %d): %.1f us wall, %.1f us processor\n", passes, pass.wall_us, pass.cpu_us);
  std::printf("read /proc/self/status once (median of %d): %.1f us wall, %.1f us processor\n", passes, status.wall_us,
              status.cpu_us);
  std::printf("ratio pass / status read: %.1f wall, %.1f processor; target: pass under 5000 us wall: %s\n",
              pass.wall_us / status.wall_us, pass.cpu_us / status.cpu_us, pass.wall_us < 5000 ? "met" : "NOT met");
  std::printf("findings: %u (expected 0)\n", run.Findings());
  return 0;
}
