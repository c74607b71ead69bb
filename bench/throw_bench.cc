// C++ throw/catch per second without the crash guard and then with it installed (its
// vectored handler sees every throw at first chance), in the same run. A thrown
// std::runtime_error is what a program throws every day: the crash guard looks at it and
// writes nothing. Usage: throw_bench [throws per round, default 200000]. Prints both rates and
// their ratio (target: at least 0.9).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "crashguard/crash_guard_module.h"
#include "root/text.h"

namespace {

using Clock = std::chrono::steady_clock;

[[gnu::noinline]] void Thrower(int value) {
  if (value >= 0) throw std::runtime_error("everyday failure");
}

// Throws per second, the best of three rounds.
double ThrowsPerSecond(int throws) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    int caught = 0;
    const auto start = Clock::now();
    for (int i = 0; i < throws; ++i) {
      try {
        Thrower(i);
      } catch (const std::runtime_error&) {
        ++caught;
      }
    }
    const std::chrono::duration<double> seconds = Clock::now() - start;
    if (caught != throws) std::abort();
    best = std::max(best, throws / seconds.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int throws = argc > 1 ? std::atoi(argv[1]) : 200000;
  char folder_template[] = "/tmp/throw-bench-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (folder == nullptr) return 1;

  const double without = ThrowsPerSecond(throws);
  const auto result = qel::crashguard::GlobalModuleHolder::Get()->Install(qel::root::to_wide(std::string(folder)),
                                                                           0x101, 3);
  if (result > 1) {
    std::fprintf(stderr, "crash guard install answered %u\n", result);
    return 1;
  }
  const double with = ThrowsPerSecond(throws);
  std::filesystem::remove_all(folder);

  std::printf("throw/catch without crash guard: %.0f /s\n", without);
  std::printf("throw/catch with crash guard:    %.0f /s\n", with);
  std::printf("ratio: %.3f (target >= 0.9)\n", with / without);
  return 0;
}
