#include "serialization/data_creator_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gate.h"
#include "serialization/data_types.h"
#include "serialization/testing/use_ended_hook.h"

namespace qel::serialization {
namespace data_creator_map_test {

using namespace std::chrono_literals;

// Says on which thread the creator that holds it went, and whether that was before the release
// of its registration returned.
struct creator_probe {
  std::atomic<std::thread::id> destroyed_on{};
  std::atomic<bool> release_returned{false};
  std::atomic<bool> destroyed_after_release{false};
};

class probed_creator_state {
 public:
  explicit probed_creator_state(creator_probe& probe) : probe_(probe) {}
  ~probed_creator_state() {
    probe_.destroyed_on.store(std::this_thread::get_id());
    probe_.destroyed_after_release.store(probe_.release_returned.load());
  }
  probed_creator_state(const probed_creator_state&) = delete;
  probed_creator_state& operator=(const probed_creator_state&) = delete;

 private:
  creator_probe& probe_;
};

// Holds the thread whose use ends last at that point until the release has returned (or 30 s
// have passed: a waiter that never comes).
struct use_end_hold {
  static test::gate& release_returned() {
    static test::gate gate;
    return gate;
  }
  static std::atomic<std::thread::id>& held_thread() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  static void hold() {
    if (std::this_thread::get_id() == held_thread().load()) release_returned().pass_within(30s);
  }

  use_end_hold() {
    held_thread().store(std::this_thread::get_id());
    testing::set_use_ended_hook(&hold);
  }
  ~use_end_hold() {
    testing::set_use_ended_hook(nullptr);
    held_thread().store(std::thread::id{});
  }
  use_end_hold(const use_end_hold&) = delete;
  use_end_hold& operator=(const use_end_hold&) = delete;
};

// The last use of a registration lets its creator go before it ends: once the use has ended a
// release that waited for it holds the creator's last reference and destroys it before it
// returns, so the creator's code is never run (its destructor included) after the release.
// The hook holds the holder's thread just after its use ended, until the release returned.
TEST(DataCreatorMapConcurrency, AUseDropsItsCreatorBeforeItEnds) {
  impl::BinSerializationModule module;
  creator_probe probe;
  auto state = std::make_shared<probed_creator_state>(probe);
  auto cookie = module.RegisterCreator("test.probed", [state](const std::string&) -> std::shared_ptr<IData> {
    return std::make_shared<string_data_t>();
  });
  state.reset();
  holder_ptr holder = module.CreateData("test.probed");
  ASSERT_NE(holder, nullptr);
  std::thread::id releaser_id;
  const use_end_hold hold;
  std::thread releaser([&] {
    releaser_id = std::this_thread::get_id();
    cookie.reset();  // waits for the holder
    probe.release_returned.store(true);
    use_end_hold::release_returned().open();
  });
  holder.reset();  // ends the use; the hook holds this thread until the release returned
  releaser.join();
  EXPECT_NE(probe.destroyed_on.load(), std::thread::id{}) << "the creator is gone";
  EXPECT_EQ(probe.destroyed_on.load(), releaser_id) << "destroyed by the release";
  EXPECT_FALSE(probe.destroyed_after_release.load());
}

}  // namespace data_creator_map_test
}  // namespace qel::serialization
