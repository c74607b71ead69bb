/*
 * Checks the registry's two halves: module registration with factories, and destruction callbacks.
 * The callback tests share a fixture whose callbacks append their names to a vector, so the vector
 * shows both which callbacks ran and in what order. They then drive the registry through Shutdown
 * or through unregistering, with and without the terminating flag, and compare the names and the
 * emptied cookies.
 */
#include "mi/module_lifetime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/exceptions.h"

namespace qel::mi {
namespace {

TEST(ModuleRegistry, SecondRegistrationOfAModuleIsFatal) {
  ModuleLifetimeLib registry;
  int module_a = 0, module_b = 0, never_registered = 0;
  // The registry compares addresses and does not look behind them, so the addresses of plain ints
  // can serve as modules here.
  const auto* a = reinterpret_cast<const IModule*>(&module_a);
  const auto* b = reinterpret_cast<const IModule*>(&module_b);
  registry.RegisterModule(a);
  registry.RegisterModule(b);
  EXPECT_TRUE(registry.IsModuleRegistered(a));
  EXPECT_FALSE(registry.IsModuleRegistered(&never_registered));
  try {
    registry.RegisterModule(a);
    FAIL();
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Module is being registered for the second time");
  }
  EXPECT_FALSE(registry.IsModuleInUse(a));
}

TEST(ModuleRegistry, RunsFactoriesAndReleasesThemUncalled) {
  ModuleLifetimeLib registry;
  bool called = false;
  EXPECT_EQ(registry.RunFactory([&] {
    called = true;
    return std::shared_ptr<IModule>();
  }),
            nullptr);
  EXPECT_TRUE(called);
  // Reset because RunFactory has just set it; otherwise the check below could not show that
  // releasing leaves the factory uncalled.
  called = false;
  registry.ReleaseFactory([&] {
    called = true;
    return std::shared_ptr<IModule>();
  });
  EXPECT_FALSE(called);
}

class DestructionCallbacks : public ::testing::Test {
 protected:
  destruction_cookie add(const std::string& name, std::uint32_t priority) {
    return registry.RegisterDestruction([this, name] { order.push_back(name); }, 0, priority);
  }
  std::vector<std::string> order;
  ModuleLifetimeLib registry;  // destroyed first: its destructor runs what is still pending
};

TEST_F(DestructionCallbacks, ShutdownRunsByPriorityNewestFirstAmongEquals) {
  add("older 5", 5);
  add("10", 10);
  add("newer 5", 5);
  registry.Shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"10", "newer 5", "older 5"}));
  registry.Shutdown();  // the store is gone: nothing more
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(DestructionCallbacks, UnregisteringTheOlderWhileTerminatingRunsBoth) {
  auto older = add("older", 7);
  add("newer", 7);
  add("lower", 1);
  registry.SetTerminating();
  // Both entries have priority 7 and the newer is first in line, so reaching the older means
  // calling the newer before it. The entry with priority 1 stays pending until the fixture's
  // registry is destroyed, after the checks.
  registry.UnregisterDestruction(older);
  EXPECT_EQ(order, (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(older.id, 0u);
}

TEST_F(DestructionCallbacks, UnregisteringWhileNotTerminatingCancelsWithoutCalling) {
  auto cookie = add("cancelled", 3);
  add("kept", 2);
  registry.UnregisterDestruction(cookie);
  EXPECT_EQ(cookie.id, 0u);
  registry.Shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"kept"}));
}

TEST_F(DestructionCallbacks, DoneCookiesAreForgottenAndUnknownOnesAreAnError) {
  auto cookie = add("ran", 3);
  // UnregisterDestruction empties the cookie it is given, so a copy is needed to present the same
  // id a second time.
  auto copy = cookie;
  registry.SetTerminating();
  registry.UnregisterDestruction(cookie);  // runs it
  registry.UnregisterDestruction(copy);    // found among the done entries: forgotten
  EXPECT_EQ(order, (std::vector<std::string>{"ran"}));
  // The call above has emptied copy, so stale has no owner. Its made-up id is therefore looked up
  // in the registry's own store, where it is neither pending nor done.
  auto stale = destruction_cookie{copy.id, copy.owner};
  stale.id = 4242;
  try {
    registry.UnregisterDestruction(stale);
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Callback not found");
  }
  destruction_cookie empty;
  EXPECT_NO_THROW(registry.UnregisterDestruction(empty));
}

TEST(ModuleRegistry, OneRegistryPerBinary) {
  EXPECT_EQ(detail::GetModuleLifetimeObject(), detail::GetModuleLifetimeObject());
}

}  // namespace
}  // namespace qel::mi
