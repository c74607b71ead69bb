// Window handling on a window that a test thread owns and pumps.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/testing/window_pump.h"
#include "event_routing/window/window_handling.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "platform/winuser.h"
#include "tasklib/processors/task_queue.h"

namespace qel::event_routing {
namespace {

namespace p = qel::platform;
using impl::InWndProcHandlingManager;
using testing::make_item;
using testing::pumped_test_window;

// The maker runs only when the manager has no object for the window yet, so *queues_made counts
// subclassings as well as queues.
std::shared_ptr<impl::InWndProcHandling> HandlingOf(p::HWND window, int* queues_made = nullptr) {
  return InWndProcHandlingManager::Global()->GetOrCreate(window, [queues_made] {
    if (queues_made != nullptr) ++*queues_made;
    return std::make_shared<tasklib::task_queue>(1);
  });
}

p::LONG_PTR ManagerProcedure() { return reinterpret_cast<p::LONG_PTR>(&InWndProcHandlingManager::WindowProcedure); }

TEST(InWndProcHandlingConcurrency, OneObjectAndOneSubclassingForTwoRequests) {
  pumped_test_window pumped;
  int queues_made = 0;
  const auto first = HandlingOf(pumped.window(), &queues_made);
  // The second request finds the map entry and never reaches the maker. Subclassing again would
  // record the manager's own procedure as the previous one, and passing a message on would then
  // call itself without end.
  const auto second = HandlingOf(pumped.window(), &queues_made);
  EXPECT_EQ(first, second);
  EXPECT_EQ(queues_made, 1);
  ASSERT_NE(first->GetTaskQueue(), nullptr);
  EXPECT_EQ(p::GetWindowLongPtrW(pumped.window(), p::GWLP_WNDPROC), ManagerProcedure());
  EXPECT_EQ(first->PreviousWindowProcedure(), &testing::pump_class_procedure);
}

TEST(InWndProcHandlingConcurrency, PostedItemsRunInOrderOnTheWindowsThread) {
  pumped_test_window pumped;
  const auto handling = HandlingOf(pumped.window());
  std::mutex lock;
  std::vector<std::pair<std::string, p::DWORD>> runs;
  // The items run on the pump's thread; the latch keeps the locals they capture in scope until the
  // last has recorded its run.
  std::latch all_ran(3);
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_NE(handling->PostToWindow(make_item([&, name] {
      {
        std::lock_guard guard(lock);
        runs.emplace_back(name, p::GetCurrentThreadId());
      }
      all_ran.count_down();
    })),
              0);
  }
  all_ran.wait();
  std::lock_guard guard(lock);
  const p::DWORD owner = pumped.thread_id();
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, p::DWORD>>{{"A", owner}, {"B", owner}, {"C", owner}}));
}

TEST(InWndProcHandlingConcurrency, SentItemRunsOnTheWindowsThreadBeforeSendReturns) {
  pumped_test_window pumped;
  const auto handling = HandlingOf(pumped.window());
  p::DWORD ran_on = 0;
  // ran_on needs no lock: the send returns only after the item has written it on the other thread.
  EXPECT_EQ(handling->SendToWindow(make_item([&] { ran_on = p::GetCurrentThreadId(); })), 0);
  EXPECT_EQ(ran_on, pumped.thread_id());
}

TEST(InWndProcHandlingConcurrency, OtherMessagesAndAForeignKeyGoToThePreviousProcedure) {
  pumped_test_window pumped;
  const auto handling = HandlingOf(pumped.window());
  // Empties the record, which is shared by every test window and has already seen the messages of
  // window creation.
  testing::previous_procedure_record::instance().take();
  const p::UINT message = detail::window_message();
  // Flipping the lowest bit always gives a key other than this process's.
  const p::WPARAM foreign = detail::window_process_key() ^ 1;
  bool ran = false;
  const auto item = make_item([&] { ran = true; });
  // With the key not matching, the address in the last parameter is passed on unread, so the item
  // stays unrun and the answer is the previous procedure's 55.
  EXPECT_EQ(p::SendMessageW(pumped.window(), message, foreign, reinterpret_cast<p::LPARAM>(item.get())),
            testing::kPreviousAnswer);
  // This number must differ from kRunOnThread (WM_USER + 7), for which the class procedure would
  // call the function at address 0.
  EXPECT_EQ(p::SendMessageW(pumped.window(), p::WM_USER + 3, 9, 0), testing::kPreviousAnswer);
  EXPECT_FALSE(ran);
  EXPECT_EQ(testing::previous_procedure_record::instance().take(),
            (std::vector<std::pair<p::UINT, p::WPARAM>>{{message, foreign}, {p::WM_USER + 3, 9}}));
}

TEST(InWndProcHandlingConcurrency, WmDestroyRestoresTheProcedureAndANewRequestSubclassesAnew) {
  pumped_test_window pumped;
  const auto first = HandlingOf(pumped.window());
  // The message alone, so that the window outlives it.
  EXPECT_EQ(p::SendMessageW(pumped.window(), p::WM_DESTROY, 0, 0), testing::kPreviousAnswer);
  EXPECT_EQ(p::GetWindowLongPtrW(pumped.window(), p::GWLP_WNDPROC),
            reinterpret_cast<p::LONG_PTR>(&testing::pump_class_procedure));
  const auto second = HandlingOf(pumped.window());
  // first still holds the old object, so the new one cannot happen to reuse its address.
  EXPECT_NE(second, first);
  EXPECT_EQ(p::GetWindowLongPtrW(pumped.window(), p::GWLP_WNDPROC), ManagerProcedure());
  p::DWORD ran_on = 0;
  EXPECT_EQ(second->SendToWindow(make_item([&] { ran_on = p::GetCurrentThreadId(); })), 0);
  EXPECT_EQ(ran_on, pumped.thread_id());
}

TEST(InWndProcHandlingConcurrency, ThrowingItemIsLoggedAndTheWindowStillServed) {
  log::test::log_capture capture;
  pumped_test_window pumped;
  const auto handling = HandlingOf(pumped.window());
  EXPECT_EQ(handling->SendToWindow(make_item([] { throw std::runtime_error("sent item failed"); })), 0);
  std::latch posted_ran(1);
  handling->PostToWindow(make_item([] { throw std::runtime_error("posted item failed"); }));
  // Posted items run oldest first, so once this one has counted down, the throwing one before it
  // has been logged.
  handling->PostToWindow(make_item([&] { posted_ran.count_down(); }));
  posted_ran.wait();
  bool ran = false;
  EXPECT_EQ(handling->SendToWindow(make_item([&] { ran = true; })), 0);
  EXPECT_TRUE(ran);
  const auto errors = capture.messages("error", "event_rout");
  // One entry for each throwing item, the sent one first because its send returned before anything
  // was posted.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("sent item failed"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("posted item failed"), std::string::npos) << errors[1];
}

}  // namespace
}  // namespace qel::event_routing
