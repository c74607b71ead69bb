// Task processors beside Boost.Asio's thread_pool and a plain pool (one mutex, one condition
// variable, a deque of functions) with the same number of workers, in the same run:
// - submit-to-start latency: each producer submits one task and waits until it has started,
//   over and over (p50, p99 over all producers of a round);
// - throughput: every producer submits its share as fast as it can; tasks per second until the
//   last one has run;
// five rounds of each, the pools taken in turn, medians of the rounds;
// with 1, 4 and 16 producers, tasks empty and with about 20 µs of work.
// Then cancel-and-wait of 10,000 and 20,000 tasks queued behind a blocked worker, through
// CancelAll and through a task container (seven rounds of each size taken in turn: medians, and
// the median of the rounds' ratios).
// Usage: tasklib_bench [workers, default 4] [tasks per throughput round, default 40000; 0: none]
// [tasks of the smaller cancellation, default 10000] [name of the processor, default bench_proc].
// A worker's kernel name is its description cut to 15 bytes; a worker sets its description only
// when a task's name differs from the one before (every task here has the same name).
// tasklib_bench --processor-only <producers> <work µs> <tasks> [workers, default 4] [name]: only
// the task processor's throughput round, with the process's CPU time per task (for profiling),
// then Asio's round with as many workers.
// tasklib_bench --empty-tasks [tasks per round, default 10000] [rounds, default 15] [core]
// [name]: one worker, empty tasks posted one after the other from one thread, beside Boost.Asio's
// thread_pool(1) with the same empty handler: time per task (wall time of a round over its tasks,
// until the last one has run) and the process's CPU time per task, rounds of both taken in turn,
// medians; the handler is the callable itself, then a std::function holding a callable of the
// size the other rounds post; first with every thread on one core (the one it starts on, or the
// one given), then unpinned. The rounds stay below the processor's soft limit of queued tasks.
// Targets: 20 µs tasks at least 0.8 of Asio's throughput; p50 latency at most 2 times the plain
// pool's; 20,000 tasks cancelled and waited for in at most 2.5 times the time of 10,000; an empty
// task on one worker at most 2 times Asio's time per task, on one core and unpinned.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "median.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/threads/thread_policy.h"

namespace {

using qel::bench::median;

namespace t = qel::tasklib;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void work(int microseconds) {
  if (microseconds == 0) return;
  const std::int64_t until = now_ns() + microseconds * 1000LL;
  while (now_ns() < until) {
  }
}

// A pool under test: runs a function on one of its workers.
struct contender {
  const char* name;
  std::function<void(std::function<void()>)> post;
};

class plain_pool {
 public:
  explicit plain_pool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~plain_pool() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void post(std::function<void()> function) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(function));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> function;
      {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        function = std::move(queue_.front());
        queue_.pop_front();
      }
      function();
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The standard policy's numbers with the given number of workers.
std::shared_ptr<t::task_processor_thread_policy_ifc> policy_of(std::uint32_t workers) {
  return std::make_shared<t::detail::thread_policy_base>(
      t::detail::thread_policy_numbers{workers, workers, 10'000'000, 0, 0, 0, 120'000'000, 60'000'000});
}

void submit_function(t::task_processor_ifc& processor, std::function<void()> function) {
  auto task =
      t::detail::make_task_object<t::detail::task_with_proc<void, std::function<void()>>>("bench", std::move(function));
  t::task_ifc* const view = task.get();
  processor.Submit(std::shared_ptr<t::task_ifc>(std::move(task), view), false);
}

struct latency {
  double p50_us;
  double p99_us;
};

latency measure_latency(const contender& pool, int producers, int work_us, int rounds) {
  std::vector<std::vector<std::int64_t>> samples(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < rounds; ++i) {
        std::atomic<std::int64_t> started{0};
        const std::int64_t submitted = now_ns();
        pool.post([&started, work_us] {
          started.store(now_ns());
          work(work_us);
        });
        while (started.load() == 0) std::this_thread::yield();
        samples[p].push_back(started.load() - submitted);
        while (started.load() != 0 && now_ns() - started.load() < work_us * 1000LL + 1000) std::this_thread::yield();
      }
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2] / 1000.0, all[all.size() * 99 / 100] / 1000.0};
}

// Tasks per second until the last task has run; `submitted_share`, when given, receives the part
// of that time the producers took to submit everything.
double measure_throughput(const contender& pool, int producers, int work_us, int tasks,
                          double* submitted_share = nullptr) {
  std::atomic<int> left{tasks};
  std::mutex done_lock;
  std::condition_variable done;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      const int share = tasks / producers + (p < tasks % producers ? 1 : 0);
      for (int i = 0; i < share; ++i)
        pool.post([&, work_us] {
          work(work_us);
          if (left.fetch_sub(1) == 1) {
            std::lock_guard guard(done_lock);
            done.notify_all();
          }
        });
    });
  for (auto& thread : threads) thread.join();
  const auto submitted = Clock::now();
  {
    std::unique_lock guard(done_lock);
    done.wait(guard, [&] { return left.load() == 0; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (submitted_share) *submitted_share = std::chrono::duration<double>(submitted - start).count() / seconds;
  return tasks / seconds;
}

constexpr int kRounds = 5;
constexpr int kCancellationRounds = 7;

void run_pools(int workers, int tasks, const std::string& name) {
  const auto processor = std::make_shared<t::constructible_task_processor>(policy_of(workers), name);
  boost::asio::thread_pool asio(workers);
  plain_pool plain(workers);
  const contender pools[] = {
      {"task processor", [&](std::function<void()> f) { submit_function(*processor, std::move(f)); }},
      {"asio thread_pool", [&](std::function<void()> f) { boost::asio::post(asio, std::move(f)); }},
      {"plain pool", [&](std::function<void()> f) { plain.post(std::move(f)); }},
  };
  std::printf("workers: %d, processor \"%s\"\n\n", workers, name.c_str());
  std::printf("| work | producers | pool | p50 µs | p99 µs | tasks/s | tasks/s vs asio | p50 vs plain |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const int work_us : {0, 20}) {
    for (const int producers : {1, 4, 16}) {
      for (int i = 0; i < 3; ++i) measure_throughput(pools[i], producers, work_us, tasks / 10);  // workers started
      // The pools' rounds taken in turn, medians: one round lasts tens of milliseconds, and on a
      // shared machine the load changes between one pool's round and the next one's.
      std::vector<double> rates[3], p50s[3], p99s[3];
      for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < 3; ++i) {
          rates[i].push_back(measure_throughput(pools[i], producers, work_us, work_us == 0 ? tasks : tasks / 4));
          const latency measured = measure_latency(pools[i], producers, work_us, 2000 / producers + 200);
          p50s[i].push_back(measured.p50_us);
          p99s[i].push_back(measured.p99_us);
        }
      latency lat[3];
      double rate[3];
      for (int i = 0; i < 3; ++i) {
        rate[i] = median(rates[i]);
        lat[i] = {median(p50s[i]), median(p99s[i])};
      }
      for (int i = 0; i < 3; ++i)
        std::printf("| %s | %d | %s | %.1f | %.1f | %.0f | %.2f | %.2f |\n", work_us == 0 ? "empty" : "20 µs",
                    producers, pools[i].name, lat[i].p50_us, lat[i].p99_us, rate[i], rate[i] / rate[1],
                    lat[i].p50_us / lat[2].p50_us);
    }
  }
}

constexpr int kSoftLimit = 16'384;  // queued tasks above which Submit waits for room
constexpr int kFillers = 1024;

// Tasks queued behind one blocked worker, then cancelled and waited for; milliseconds.
double cancel_and_wait(int tasks, bool through_container) {
  const auto processor = std::make_shared<t::constructible_task_processor>(policy_of(1), "bench_cancel");
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  submit_function(*processor, [&] {
    held = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::yield();
  const auto container = std::make_shared<t::task_container>();
  // Every task is made here, so that both rounds' tasks come from the same thread's memory; only
  // the submissions above the limit are made elsewhere.
  std::vector<std::shared_ptr<t::basic_task>> queued;
  queued.reserve(tasks);
  for (int i = 0; i < tasks; ++i) {
    auto task = t::detail::make_task_object<t::detail::task_with_proc<void, std::function<void()>>>("queued", [] {});
    if (through_container) task->set_task_container(container->get_low_level_container());
    queued.push_back(std::move(task));
  }
  const auto submit_queued = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      processor->Submit(std::shared_ptr<t::task_ifc>(queued[i], static_cast<t::task_ifc*>(queued[i].get())), false);
  };
  // Above the processor's soft limit every Submit waits up to 1 s for room, which never comes
  // with the worker blocked; those submissions are made side by side so that their waits overlap.
  const int below_limit = std::min(tasks, kSoftLimit + 1);
  submit_queued(0, below_limit);
  const int above = tasks - below_limit;
  const int fillers = std::min(above, kFillers);
  std::vector<std::thread> threads;
  for (int f = 0, from = below_limit; f < fillers; ++f) {
    const int count = above / fillers + (f < above % fillers ? 1 : 0);
    threads.emplace_back([&submit_queued, from, count] { submit_queued(from, count); });
    from += count;
  }
  for (auto& thread : threads) thread.join();
  const auto start = Clock::now();
  if (through_container) {
    t::task_container::cancel_and_wait(container, t::no_timeout);
  } else {
    processor->CancelAll();
    for (const auto& task : queued) task->wait(t::no_timeout);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  release = true;
  processor->CancelAll();  // a kept worker that went idle ends only when cancelled
  processor->WaitForThreads(t::no_timeout);
  return ms;
}

void run_cancellation(int small_count) {
  std::printf("\n| path | %d tasks ms | %d tasks ms | ratio (target <= 2.5) |\n|---|---|---|---|\n", small_count,
              2 * small_count);
  for (const bool through_container : {false, true}) {
    // Rounds of both sizes taken in turn, and the median of each pair's ratio: on this shared
    // machine a round of either size takes up to half as long again now and then, in moments
    // short enough that the smaller round falls into a fast one more often than the larger.
    std::vector<double> small, large, ratios;
    for (int round = 0; round < kCancellationRounds; ++round) {
      small.push_back(cancel_and_wait(small_count, through_container));
      large.push_back(cancel_and_wait(2 * small_count, through_container));
      ratios.push_back(large.back() / small.back());
    }
    std::printf("| %s | %.1f | %.1f | %.2f |\n", through_container ? "task_container" : "CancelAll", median(small),
                median(large), median(ratios));
  }
}

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void run_processor_only(int producers, int work_us, int tasks, int workers, const std::string& name) {
  const auto processor = std::make_shared<t::constructible_task_processor>(policy_of(workers), name);
  const contender pool{"task processor", [&](std::function<void()> f) { submit_function(*processor, std::move(f)); }};
  measure_throughput(pool, producers, work_us, tasks / 10);
  const double cpu_before = process_cpu_us();
  double submitted_share = 0;
  const double rate = measure_throughput(pool, producers, work_us, tasks, &submitted_share);
  const double cpu = process_cpu_us() - cpu_before;
  std::printf("producers %d, work %d µs: %.0f tasks/s, CPU %.1f µs per task (work included), all submitted at %.0f%%\n",
              producers, work_us, rate, cpu / tasks, submitted_share * 100);
  // Asio's pool with as many workers, the same round just after.
  boost::asio::thread_pool asio(workers);
  const contender reference{"asio thread_pool",
                            [&](std::function<void()> f) { boost::asio::post(asio, std::move(f)); }};
  measure_throughput(reference, producers, work_us, tasks / 10);
  const double asio_rate = measure_throughput(reference, producers, work_us, tasks);
  std::printf("asio thread_pool: %.0f tasks/s; time per task %.2f times Asio's\n", asio_rate, asio_rate / rate);
}

// One worker, empty tasks: the per-task path itself, without the producers' contention.
class empty_rounds {
 public:
  explicit empty_rounds(int tasks) : tasks_(tasks) {}

  // One round through `post`: microseconds of wall time and of the process's CPU time per task.
  // The handler is the callable itself, or (`in_function`) a std::function holding a callable of
  // the size the other rounds of this benchmark post (five words, kept on the heap), as callers
  // that keep work in a std::function hand it on.
  template <typename Post>
  std::pair<double, double> round(Post&& post, bool in_function) {
    left_.store(tasks_);
    const double cpu_before = process_cpu_us();
    const auto start = Clock::now();
    if (in_function) {
      for (int i = 0; i < tasks_; ++i)
        post(std::function<void()>([this, unused = std::array<void*, 4>{}] { done_one(unused.data()); }));
    } else {
      for (int i = 0; i < tasks_; ++i) post([this] { done_one(nullptr); });
    }
    {
      std::unique_lock guard(done_lock_);
      done_.wait(guard, [this] { return left_.load() == 0; });
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return {wall / tasks_, (process_cpu_us() - cpu_before) / tasks_};
  }

 private:
  void done_one(void* const*) {
    if (left_.fetch_sub(1) != 1) return;
    std::lock_guard guard(done_lock_);
    done_.notify_all();
  }

  const int tasks_;
  std::atomic<int> left_{0};
  std::mutex done_lock_;
  std::condition_variable done_;
};

// The task processor's one allocation per task: the task with its function in place.
template <typename F>
void submit_empty(t::task_processor_ifc& processor, F function) {
  auto task = t::detail::make_task_object<t::detail::task_with_proc<void, F>>("bench", std::move(function));
  t::task_ifc* const view = task.get();
  processor.Submit(std::shared_ptr<t::task_ifc>(std::move(task), view), false);
}

bool pin_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Both pools are made after the placement is set, so that their workers inherit it.
void run_empty_placement(const char* placement, int tasks, int rounds, const std::string& name) {
  const auto processor = std::make_shared<t::constructible_task_processor>(policy_of(1), name);
  boost::asio::thread_pool asio(1);
  empty_rounds measure(tasks);
  for (const bool in_function : {false, true}) {
    const auto ours = [&] {
      return measure.round([&](auto f) { submit_empty(*processor, std::move(f)); }, in_function);
    };
    const auto theirs = [&] {
      return measure.round([&](auto f) { boost::asio::post(asio, std::move(f)); }, in_function);
    };
    ours();  // workers started, memory warm
    theirs();
    std::vector<double> our_wall, our_cpu, asio_wall, asio_cpu, ratios;
    for (int i = 0; i < rounds; ++i) {
      const auto [wall, cpu] = ours();
      const auto [reference_wall, reference_cpu] = theirs();
      our_wall.push_back(wall);
      our_cpu.push_back(cpu);
      asio_wall.push_back(reference_wall);
      asio_cpu.push_back(reference_cpu);
      ratios.push_back(wall / reference_wall);
    }
    std::printf("| %s | %s | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f |\n", placement,
                in_function ? "std::function" : "lambda", median(our_wall), median(asio_wall),
                median(our_wall) / median(asio_wall), median(ratios), median(our_cpu), median(asio_cpu));
  }
  processor->CancelAll();
  processor->WaitForThreads(t::no_timeout);
}

int run_empty_tasks(int tasks, int rounds, int core, const std::string& name) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return 1;
  if (core < 0) core = ::sched_getcpu();
  std::printf("empty tasks, one worker: %d tasks per round, %d rounds, processor \"%s\"\n\n", tasks, rounds,
              name.c_str());
  std::printf(
      "| placement | handler | ours µs/task | asio µs/task | ratio of medians (target <= 2) | median of round ratios | "
      "ours CPU µs/task | asio CPU µs/task |\n|---|---|---|---|---|---|---|---|\n");
  if (!pin_to(core)) return 1;
  const std::string one_core = "one core (" + std::to_string(core) + ")";
  run_empty_placement(one_core.c_str(), tasks, rounds, name);
  if (::sched_setaffinity(0, sizeof all, &all) != 0) return 1;
  run_empty_placement("unpinned", tasks, rounds, name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string(argv[1]) == "--empty-tasks") {
    // Below the processor's soft limit of queued tasks, where Submit would wait for room.
    const int tasks = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10'000, 1, 16'000);
    return run_empty_tasks(tasks, std::max(argc > 3 ? std::atoi(argv[3]) : 15, 1), argc > 4 ? std::atoi(argv[4]) : -1,
                           argc > 5 ? argv[5] : "bench_proc");
  }
  if (argc > 4 && std::string(argv[1]) == "--processor-only") {
    run_processor_only(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? std::atoi(argv[5]) : 4,
                       argc > 6 ? argv[6] : "bench_proc");
    return 0;
  }
  const int workers = argc > 1 ? std::atoi(argv[1]) : 4;
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 40'000;
  const int cancelled = argc > 3 ? std::atoi(argv[3]) : 10'000;
  const std::string name = argc > 4 ? argv[4] : "bench_proc";
  if (tasks > 0) run_pools(std::max(workers, 1), std::max(tasks, 100), name);
  run_cancellation(std::max(cancelled, 1));
  return 0;
}
