/*
 * Tests the on-exit store directly, then through the exported registration function, and finally
 * the look-up of the exports. The direct tests each build a store of their own, while those that
 * go through the export share the process's store and its start time, so they compare counts
 * relatively and restore what they change. The last test runs a separate program that has no
 * exports.
 */
#include "storage/on_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libloaderapi.h"
#include "sandbox.h"
#include "storage/connectors.h"

namespace qel::storage {
namespace {

namespace p = qel::platform;

// Serves as the module of most registrations here: the main executable stays loaded, so pinning it
// succeeds.
p::HMODULE this_executable() { return p::GetModuleHandleW(nullptr); }

TEST(OnExitStore, RunsHighestPriorityFirstAndNewestFirstAmongEquals) {
  auto store = std::make_shared<callback_store>();
  std::vector<std::string> order;
  // Keeps the cookies until the end of the test; a cookie dropped at once would unregister its
  // callback before the run.
  std::vector<callback_cookie> cookies;
  struct case_t {
    const char* name;
    std::uint32_t priority;
  };
  // Added in the order 999, 1014, 999, 0: 1014 runs first, then the second 999 before the first,
  // and 0 last.
  for (case_t c : {case_t{"999 older", 999}, case_t{"1014", 1014}, case_t{"999 newer", 999}, case_t{"0", 0}})
    cookies.push_back(store->add([&order, c] { order.push_back(c.name); }, this_executable(), c.priority));
  store->run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"1014", "999 newer", "999 older", "0"}));
  // Callbacks that have run stay counted as done while their cookies live.
  EXPECT_EQ(store->done_count(), 4u);
}

TEST(OnExitStore, CallbacksAddedDuringTheRunRunInTheSameRun) {
  auto store = std::make_shared<callback_store>();
  std::vector<std::string> order;
  // Declared outside the callback so that the registration made inside it survives the callback's
  // return.
  callback_cookie late;
  auto first = store->add(
      [&] {
        order.push_back("first");
        // Added while the entry of priority 10 is running; the loop in run_all takes it in its
        // next round.
        late = store->add([&] { order.push_back("added meanwhile"); }, this_executable(), 5);
      },
      this_executable(), 10);
  store->run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "added meanwhile"}));
}

TEST(OnExitStore, ReleasingACookieAfterItsRunRemovesTheDoneRecord) {
  auto store = std::make_shared<callback_store>();
  int runs = 0;
  auto cookie = store->add([&] { ++runs; }, this_executable(), 1);
  auto unrun = store->add([&] { ++runs; }, this_executable(), 0);
  unrun.reset();  // a pending entry goes without running
  store->run_all();
  EXPECT_EQ(runs, 1);
  // Only the callback that ran left a record; the one reset while pending left none.
  EXPECT_EQ(store->done_count(), 1u);
  cookie.reset();
  EXPECT_EQ(store->done_count(), 0u);
  EXPECT_EQ(cookie.id(), 0u);
  cookie.reset();  // an empty cookie does nothing
}

TEST(OnExitStore, ACallbackWhoseModuleIsGoneStopsTheRun) {
  auto store = std::make_shared<callback_store>();
  // An address inside no loaded object, as a module handle is after its library was unloaded.
  auto cookie = store->add([] {}, reinterpret_cast<p::HMODULE>(std::uintptr_t{0x10}), 1);
  try {
    store->run_all();
    // Reached only when run_all returns normally, which would mean the pin had succeeded.
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Provided module is invalid or already unloaded");
  }
}

TEST(OnExitStore, RegistrationThroughTheExportReachesTheProcessStore) {
  auto process_store = detail::get_on_exit_callback_store();
  ASSERT_TRUE(process_store);
  // Other code in this process may have registered callbacks too, so the test compares with this
  // count instead of zero.
  const std::size_t before = process_store->pending_count();
  bool ran = false;
  auto wrapper = register_on_exit_callback([&] { ran = true; }, this_executable(), 3);
  ASSERT_TRUE(wrapper);
  EXPECT_NE(wrapper->cookie(), 0u);
  EXPECT_EQ(process_store->pending_count(), before + 1);
  wrapper.reset();  // releasing the wrapper unregisters
  EXPECT_EQ(process_store->pending_count(), before);
  EXPECT_FALSE(ran);
  // Later requests return the same published store, not a new one.
  EXPECT_EQ(detail::get_on_exit_callback_store(), process_store);
}

TEST(OnExitStore, BeforeTheStartTimeThereIsNoStore) {
  // Saved because the start time is shared by the whole process; leaving it at zero would hide the
  // store from later tests.
  const std::uint64_t recorded = detail::start_time();
  ASSERT_NE(recorded, 0u);
  detail::set_start_time(0);
  callback_data data([] {});
  EXPECT_EQ(onexit_register_connector_bexal_2(&detail::invoke_callback, &data, this_executable(), 1), nullptr);
  // Unlike a missing export, a missing store gives an empty wrapper and no exception.
  EXPECT_EQ(register_on_exit_callback([] {}, this_executable(), 1), nullptr);
  // Holds even when an earlier test has already created the store, because the start time is
  // checked before the published pointer.
  EXPECT_FALSE(detail::get_on_exit_callback_store());
  detail::set_start_time(recorded);
}

TEST(Connectors, FoundAmongTheExportsOfThisExecutable) {
  const auto& connectors = process_storage::process_connectors();
  // Equal addresses show that the look-up by name ends at this executable's own definitions.
  EXPECT_EQ(connectors.allocate, &qel_process_storage_allocate_connector);
  EXPECT_EQ(connectors.deallocate, &qel_process_storage_deallocate_connector);
  EXPECT_NE(p::GetProcAddress(this_executable(), "on_bexal_dll_unload"), nullptr);
}

TEST(Connectors, NullInAnExecutableWithoutExports) {
  // Starts at a value other than the expected 0, so the check cannot pass on an untouched
  // variable.
  int status = -1;
  const std::string output = test::run_command(QEL_NO_EXPORTS_PROBE, &status);
  EXPECT_EQ(status, 0);
  // The whole output is compared, so the order of the lines counts as well: the missing exports
  // come first, and the destruction at exit comes last.
  EXPECT_EQ(output,
            "qel_process_storage_allocate_connector null\n"
            "qel_process_storage_deallocate_connector null\n"
            "onexit_register_connector_bexal_2 null\n"
            "on_bexal_dll_unload null\n"
            "connectors null\n"
            "storage 7\n"
            "onexit_register_connector_bexal_2 export not found\n"
            "levels pending: 201001\n"
            "destroyed at exit\n");
}

}  // namespace
}  // namespace qel::storage
