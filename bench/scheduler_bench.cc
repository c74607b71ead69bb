// The task scheduler beside Boost.Asio's steady_timer, in the same run: N one-shot entries due
// at random points over a spread, and
// - lateness: when each entry was handed on (for the scheduler: submitted to its processor; for
//   Asio: its handler ran) minus when it was due (p50, p99, max);
// - CPU time of the thread that fires them (the scheduler thread; the io_context's one thread)
//   from a sentinel due just before the first entry until the last entry.
// Both read monotonic clocks that stand still in a suspend (the unbiased clock; steady_clock).
// Usage: scheduler_bench [entries, default 10000] [spread ms, default 2000] [seed, default 1].
// Targets: p99 lateness at most 2 ms above Asio's; with 100,000 entries p50 at most 10 times
// Asio's; CPU time at most 20 times Asio's.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/quiet_processor.h"
#include "tasklib/unbiased_clock.h"

namespace {

namespace t = qel::tasklib;
namespace p = qel::platform;

// The calling thread's kernel plus user time in microseconds.
double thread_cpu_us() {
  p::FILETIME creation{}, exit{}, kernel{}, user{};
  if (!p::GetThreadTimes(p::GetCurrentThread(), &creation, &exit, &kernel, &user)) return 0;
  return static_cast<double>(p::filetime_to_u64(kernel) + p::filetime_to_u64(user)) / 10.0;
}

struct result {
  std::vector<double> lateness_us;
  double cpu_us = 0;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// Records the time each task reaches it, instead of running it; on the last one the firing
// thread's CPU time since the sentinel.
class timing_processor final : public t::testing::quiet_processor {
 public:
  timing_processor(std::unordered_map<const t::task_ifc*, std::size_t> index, const t::task_ifc* sentinel)
      : index_(std::move(index)), sentinel_(sentinel), fired_(index_.size()) {}

  void Submit(std::shared_ptr<t::task_ifc> task, bool) override {
    const std::int64_t now = t::now_ticks();
    if (task.get() == sentinel_) {
      cpu_start_ = thread_cpu_us();
      return;
    }
    fired_[index_.at(task.get())] = now;
    if (++count_ == index_.size()) {
      cpu_ = thread_cpu_us() - cpu_start_;
      done_.set_value();
    }
  }

  std::future<void> done() { return done_.get_future(); }
  const std::vector<std::int64_t>& fired() const { return fired_; }
  double cpu_us() const { return cpu_; }

 private:
  const std::unordered_map<const t::task_ifc*, std::size_t> index_;
  const t::task_ifc* sentinel_;
  std::vector<std::int64_t> fired_;  // written by the scheduler thread only
  std::size_t count_ = 0;
  double cpu_start_ = 0;
  double cpu_ = 0;
  std::promise<void> done_;
};

std::shared_ptr<t::basic_task> empty_task() {
  auto body = [] {};
  return t::detail::make_task_object<t::detail::task_with_proc<void, decltype(body)>>("entry", body);
}

std::shared_ptr<t::basic_single_run_sch_params> at_ticks(std::int64_t ticks) {
  return std::make_shared<t::basic_single_run_sch_params>(
      t::unbiased_clock::time_point(t::unbiased_clock::duration(ticks)));
}

// The offsets (microseconds after the start) at which the entries fall due.
std::vector<std::int64_t> due_offsets(std::size_t count, std::int64_t spread_us, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> pick(0, spread_us);
  std::vector<std::int64_t> offsets(count);
  for (auto& offset : offsets) offset = pick(random);
  return offsets;
}

constexpr std::int64_t kLead = 500'000;  // microseconds from the end of scheduling to the first due entry

result run_scheduler(const std::vector<std::int64_t>& offsets) {
  std::vector<std::shared_ptr<t::basic_task>> tasks(offsets.size());
  std::unordered_map<const t::task_ifc*, std::size_t> index;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i] = empty_task();
    index.emplace(tasks[i].get(), i);
  }
  const auto sentinel = empty_task();
  const auto processor = std::make_shared<timing_processor>(std::move(index), sentinel.get());
  auto finished = processor->done();
  const auto scheduler = t::detail::create_task_scheduler();
  // Scheduling 10,000 entries takes a while (each wakes the thread, and a pass walks every entry):
  // the first entry falls due well after the last one was scheduled.
  const std::int64_t start = t::now_ticks() + t::microseconds_to_ticks(kLead) * 4;
  std::vector<std::int64_t> due(offsets.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    due[i] = start + t::microseconds_to_ticks(offsets[i]);
    scheduler->ScheduleTask(tasks[i], processor, at_ticks(due[i]), 0);
  }
  if (t::now_ticks() > start - t::microseconds_to_ticks(kLead))
    std::fprintf(stderr, "warning: scheduling ran into the firing phase\n");
  scheduler->ScheduleTask(sentinel, processor, at_ticks(start - t::microseconds_to_ticks(kLead / 2)), 0);
  finished.wait();
  result r;
  for (std::size_t i = 0; i < due.size(); ++i)
    r.lateness_us.push_back(static_cast<double>(processor->fired()[i] - due[i]) / 10.0);
  r.cpu_us = processor->cpu_us();
  scheduler->Shutdown();
  for (const auto& task : tasks) task->cancel();
  return r;
}

result run_asio(const std::vector<std::int64_t>& offsets) {
  using clock = std::chrono::steady_clock;
  boost::asio::io_context context;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  std::vector<clock::time_point> due(offsets.size());
  std::vector<clock::time_point> fired(offsets.size());
  std::size_t count = 0;
  double cpu_start = 0;
  double cpu = 0;
  const clock::time_point start = clock::now() + std::chrono::microseconds(kLead * 4);
  boost::asio::steady_timer sentinel(context, start - std::chrono::microseconds(kLead / 2));
  sentinel.async_wait([&](const boost::system::error_code&) { cpu_start = thread_cpu_us(); });
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    due[i] = start + std::chrono::microseconds(offsets[i]);
    timers.push_back(std::make_unique<boost::asio::steady_timer>(context, due[i]));
    timers.back()->async_wait([&, i](const boost::system::error_code&) {
      fired[i] = clock::now();
      if (++count == offsets.size()) cpu = thread_cpu_us() - cpu_start;
    });
  }
  std::thread runner([&] { context.run(); });
  runner.join();
  result r;
  for (std::size_t i = 0; i < due.size(); ++i)
    r.lateness_us.push_back(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(fired[i] - due[i]).count()) / 1000.0);
  r.cpu_us = cpu;
  return r;
}

void print(const char* name, const result& r, const result& asio) {
  const double p50 = percentile(r.lateness_us, 0.5);
  const double asio_p50 = percentile(asio.lateness_us, 0.5);
  std::printf("| %-16s | %8.1f | %7.2f | %8.1f | %8.1f | %10.0f | %6.2f | %8.1f |\n", name, p50,
              asio_p50 > 0 ? p50 / asio_p50 : 0.0, percentile(r.lateness_us, 0.99), percentile(r.lateness_us, 1.0),
              r.cpu_us, asio.cpu_us > 0 ? r.cpu_us / asio.cpu_us : 0.0,
              percentile(r.lateness_us, 0.99) - percentile(asio.lateness_us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const std::int64_t spread_ms = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 2'000;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
  if (entries == 0 || spread_ms <= 0) {
    std::fprintf(stderr, "usage: scheduler_bench [entries > 0] [spread ms > 0] [seed]\n");
    return 2;
  }
  const auto offsets = due_offsets(entries, spread_ms * 1000, seed);
  const result asio = run_asio(offsets);
  const result ours = run_scheduler(offsets);
  std::printf("%zu one-shot entries over %lld ms\n\n", entries, static_cast<long long>(spread_ms));
  std::printf("| %-16s | %8s | %7s | %8s | %8s | %10s | %6s | %8s |\n", "timers", "p50 µs", "p50 vs asio", "p99 µs",
              "max µs", "CPU µs", "CPU vs asio", "p99 - asio");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  print("task scheduler", ours, asio);
  print("asio steady_timer", asio, asio);
  return 0;
}
