#include "mi/interfaces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "mi/testing/count_hooks.h"

namespace qel::test_modules {
namespace {

class ICountedObject : public InterfaceBase {};
using counted_object = mi::Exportable<ICountedObject>;
using counted_objects = std::vector<std::unique_ptr<counted_object>>;

counted_objects make_counted(int count) {
  counted_objects made;
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<counted_object>());
  return made;
}

// Each thread counts what it makes and destroys: the sum holds across threads, also after the
// thread that made the objects has ended.
TEST(ObjectCountersConcurrency, ObjectsMadeOnOneThreadAndDestroyedOnOthersAreCountedOnce) {
  const std::uint32_t before = mi::detail::live_exportables();
  counted_objects made;
  std::thread([&made] { made = make_counted(1000); }).join();
  EXPECT_EQ(mi::detail::live_exportables(), before + 1000);
  made.resize(400);  // 600 destroyed here
  EXPECT_EQ(mi::detail::live_exportables(), before + 400);
  std::thread([&made, before] {
    made.resize(100);
    EXPECT_EQ(mi::detail::live_exportables(), before + 100);
  }).join();
  EXPECT_EQ(mi::detail::live_exportables(), before + 100);
  std::thread([&made] { made.clear(); }).join();
  EXPECT_EQ(mi::detail::live_exportables(), before);
}

// An object destroyed by a thread-local destructor after the thread's counts were given back is
// still counted.
TEST(ObjectCountersConcurrency, ObjectsDestroyedWhileTheirThreadEndsAreCounted) {
  const std::uint32_t before = mi::detail::live_exportables();
  std::thread([] {
    thread_local counted_objects kept;  // made after the thread's counts: destroyed after them
    (void)mi::detail::live_exportables();
    static_cast<void>(std::make_unique<counted_object>());  // the thread counts from here
    kept = make_counted(3);
  }).join();
  EXPECT_EQ(mi::detail::live_exportables(), before);
}

std::unique_ptr<counted_object>* g_made_between = nullptr;

// An object made and destroyed between the read's two passes: the read may count it, never
// count its destruction alone.
TEST(ObjectCountersConcurrency, AReadNeverCountsFewerThanWereAliveWhenItBegan) {
  std::unique_ptr<counted_object> slot = std::make_unique<counted_object>();
  slot.reset();  // this thread counts
  const std::uint32_t before = mi::detail::live_exportables();
  g_made_between = &slot;
  mi::testing::set_between_count_passes([] {
    *g_made_between = std::make_unique<counted_object>();
    g_made_between->reset();
  });
  const std::uint32_t during = mi::detail::live_exportables();
  mi::testing::set_between_count_passes(nullptr);
  EXPECT_GE(during, before);
  EXPECT_LE(during, before + 1);
  EXPECT_EQ(mi::detail::live_exportables(), before);
}

}  // namespace
}  // namespace qel::test_modules
