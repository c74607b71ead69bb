/*
 * Races threads against the crash guard module: first uses of its handler against one another, and
 * callback registration against firing dumps. Neither test installs the guard. Both join their
 * threads before the final checks, so those checks read settled values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "settings/testing/settings_double.h"

namespace qel::crashguard {
namespace {

TEST(CrashGuardConcurrency, ConcurrentFirstUsesShareOneHandler) {
  // Settings that answer "not found" quietly: the handlers built by the losing threads read
  // them too, and this test is about the handler, not about logging.
  settings::testing::ScopedSettingsModule scope(std::make_shared<settings::testing::SettingsDouble>());
  // One try may miss a race, hence 20 rounds, each with a fresh module that has no handler yet.
  // The eight threads spin on go so that their calls come close together.
  for (int round = 0; round < 20; ++round) {
    CrashGuardModule module;
    std::atomic<bool> go{false};
    std::vector<detail::CrashHandler*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        seen[i] = &module.Handler();
      });
    go.store(true);
    for (auto& t : threads) t.join();
    for (detail::CrashHandler* handler : seen) EXPECT_EQ(handler, seen[0]);
    EXPECT_EQ(&module.Handler(), seen[0]);
  }
}

TEST(CrashGuardConcurrency, CallbacksConnectAndGoWhileDumpsFire) {
  CrashGuardModule module;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread firing([&] {
    while (!stop.load()) module.FireDumpWritten(true);
  });
  for (int i = 0; i < 200; ++i) {
    // Both owners die at the end of each pass, so disconnecting overlaps with the firing thread
    // too.
    auto callback = module.RegisterDumpCallback([&] { calls.fetch_add(1); });
    auto unhandled = module.RegisterUnhandledDumpCallback([&] { calls.fetch_add(1); });
  }
  stop.store(true);
  firing.join();
  const int after = calls.load();
  module.FireDumpWritten(true);
  EXPECT_EQ(calls.load(), after) << "every callback went with its owner";
}

}  // namespace
}  // namespace qel::crashguard
