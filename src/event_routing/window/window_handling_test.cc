// Window handling on a window of the test's own thread: cookies, discarded items, the manager's
// end and the process-wide values.
#include "event_routing/window/window_handling.h"

#include <gtest/gtest.h>

#include <memory>

#include "event_routing/testing/window_pump.h"
#include "platform/winuser.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing {
namespace {

namespace p = qel::platform;
using impl::InWndProcHandlingManager;

// A maker may return null; the object then simply has no task queue, which these tests do not use.
std::shared_ptr<tasklib::task_queue_ifc> NoQueue() { return nullptr; }

// A window of this thread, destroyed (with WM_DESTROY) at the end of the scope.
struct own_window {
  p::HWND window = testing::create_test_window();
  // DestroyWindow sends WM_DESTROY through the manager's procedure, which takes the window's
  // object out of the map.
  ~own_window() { p::DestroyWindow(window); }
};

TEST(InWndProcHandling, ProcessValuesAreMadeOnceAndTheMessageIsTheRegisteredName) {
  detail::register_window_message();
  detail::draw_window_process_key();
  const p::UINT message = detail::window_message();
  const std::uint64_t key = detail::window_process_key();
  EXPECT_EQ(message, p::RegisterWindowMessageW(L"InWndProcHandlingManager-F11114B9-D845-458F-828D-30B1800AA4EA"));
  // Windows gives registered messages numbers from 0xC000 to 0xFFFF, and the same name yields the
  // same number throughout a session.
  EXPECT_GE(message, 0xC000u);
  detail::register_window_message();
  detail::draw_window_process_key();
  EXPECT_EQ(detail::window_message(), message);
  EXPECT_EQ(detail::window_process_key(), key);
}

TEST(InWndProcHandling, ReleasingTheReturnedCookieReleasesTheKeptOneEarly) {
  own_window own;
  const auto handling = InWndProcHandlingManager::Global()->GetOrCreate(own.window, &NoQueue);
  int released = 0;
  auto returned = handling->StoreHandlerCookie(tasklib::make_reg_cookie([&] { ++released; }));
  // Adding 10 rather than 1 tells the two cookies apart: the count goes 0, 1, 11 as each is
  // released in turn.
  auto other = handling->StoreHandlerCookie(tasklib::make_reg_cookie([&] { released += 10; }));
  EXPECT_EQ(released, 0);
  returned.reset();
  EXPECT_EQ(released, 1);
  other.reset();
  EXPECT_EQ(released, 11);
}

TEST(InWndProcHandling, TheObjectsEndReleasesKeptCookiesAndALaterReleaseDoesNothing) {
  int released = 0;
  std::shared_ptr<tasklib::keep_registered> returned;
  {
    // Leaving the scope drops handling first, then destroys the window, and with the map's
    // reference the object and its kept cookie go.
    own_window own;
    auto handling = InWndProcHandlingManager::Global()->GetOrCreate(own.window, &NoQueue);
    returned = handling->StoreHandlerCookie(tasklib::make_reg_cookie([&] { ++released; }));
  }
  EXPECT_EQ(released, 1);
  // Its callback finds both weak references expired, so the count stays 1.
  returned.reset();
  EXPECT_EQ(released, 1);
}

TEST(InWndProcHandling, ItemsStillQueuedWhenTheWindowGoesAreDiscardedUnrun) {
  bool ran = false;
  std::weak_ptr<IInWndProcWorkItem> watch;
  std::shared_ptr<impl::InWndProcHandling> handling;
  {
    own_window own;
    handling = InWndProcHandlingManager::Global()->GetOrCreate(own.window, &NoQueue);
    auto item = testing::make_item([&] { ran = true; });
    watch = item;
    // This thread never pumps messages, so both items stay queued and DestroyWindow runs neither.
    EXPECT_NE(handling->PostToWindow(std::move(item)), 0);
    EXPECT_NE(handling->PostToWindow(testing::make_item([&] { ran = true; })), 0);
  }
  EXPECT_FALSE(watch.expired());  // the caller's reference keeps the object and its queue
  handling.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

TEST(InWndProcHandling, TheManagersEndGivesEveryWindowItsPreviousProcedureBack) {
  own_window first;
  own_window second;
  {
    // A manager of the test's own, not the global one, so that its end can be watched inside the
    // test.
    InWndProcHandlingManager manager;
    manager.GetOrCreate(first.window, &NoQueue);
    manager.GetOrCreate(second.window, &NoQueue);
    EXPECT_EQ(p::GetWindowLongPtrW(second.window, p::GWLP_WNDPROC),
              reinterpret_cast<p::LONG_PTR>(&InWndProcHandlingManager::WindowProcedure));
  }
  for (const p::HWND window : {first.window, second.window})
    EXPECT_EQ(p::GetWindowLongPtrW(window, p::GWLP_WNDPROC),
              reinterpret_cast<p::LONG_PTR>(&testing::pump_class_procedure));
}

TEST(InWndProcHandling, AWindowThatCannotBeSubclassedStillGetsAnObject) {
  // 1 is no window handle, so SetWindowLongPtrW fails and returns 0; the object is made all the
  // same, but PostMessageW then fails too and PostToWindow returns 0.
  const auto handling = InWndProcHandlingManager::Global()->GetOrCreate(reinterpret_cast<p::HWND>(1), &NoQueue);
  ASSERT_NE(handling, nullptr);
  EXPECT_EQ(handling->PostToWindow(testing::make_item([] {})), 0);
}

}  // namespace
}  // namespace qel::event_routing
