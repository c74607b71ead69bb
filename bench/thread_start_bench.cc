// A thread with an empty body started and joined, as std::thread starts it and as the project
// starts its own threads (platform::start_thread: an alternate signal stack with a guard page
// mapped before the body runs and unmapped after it), in alternating rounds of the same run.
// An empty body is the worst case: the stack's three mapping calls are all there is to add to.
// Usage: thread_start_bench [threads per round, default 2000]. Prints the median time per
// thread of each and their ratio (target: at most 1.5).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "median.h"
#include "platform/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds per thread of one round.
template <typename Start>
double MicrosecondsPerThread(int threads, Start start) {
  const auto begin = Clock::now();
  for (int i = 0; i < threads; ++i) start([] {}).join();
  const std::chrono::duration<double, std::micro> spent = Clock::now() - begin;
  return spent.count() / threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (threads <= 0) return 2;
  std::vector<double> plain;
  std::vector<double> project;
  for (int round = 0; round < 7; ++round) {
    plain.push_back(MicrosecondsPerThread(threads, [](auto body) { return std::thread(body); }));
    project.push_back(MicrosecondsPerThread(threads, [](auto body) { return qel::platform::start_thread(body); }));
  }
  const double std_thread = qel::bench::median(plain);
  const double start_thread = qel::bench::median(project);
  std::printf("std::thread start and join:            %.2f us\n", std_thread);
  std::printf("platform::start_thread start and join: %.2f us\n", start_thread);
  std::printf("ratio: %.3f (target <= 1.5)\n", start_thread / std_thread);
  return 0;
}
