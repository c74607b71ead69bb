/*
 * Tests the life of a registration cookie and, at the end, the shared handle holder. The cookie
 * tests count how often an action runs and let actions throw inside the destructor while the log
 * is captured. The handle test uses the event's own handle to see whether the holder closed it.
 */
#include "tasklib/cancellation/keep_registered.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log/testing/log_capture.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "root/exceptions.h"
#include "tasklib/handle_holders.h"

namespace qel::tasklib {
namespace {

TEST(KeepRegistered, ActionRunsWhenTheLastReferenceGoes) {
  int runs = 0;
  auto cookie = make_reg_cookie([&] { ++runs; });
  auto copy = cookie;
  cookie.reset();
  EXPECT_EQ(runs, 0);
  copy.reset();
  EXPECT_EQ(runs, 1);
}

TEST(KeepRegistered, ReportsItsInterfaceVersion) {
  auto cookie = make_reg_cookie([] {});
  EXPECT_EQ(cookie->InterfaceVersion(mi::interface_tag<keep_registered>{}), 1u);
}

TEST(KeepRegistered, ThrowingActionIsLoggedAtTheTasksSiteAndSwallowed) {
  struct row {
    const char* name;
    // A plain function pointer: the lambdas capture nothing and convert to it, so one cookie type
    // serves all rows.
    void (*thrower)();
    const char* level;
    const char* text;
  };
  const row rows[] = {
      {"error", [] { throw exceptions::error(5, "cookie action failed"); }, "error", "cookie action failed"},
      {"fatal", [] { throw exceptions::fatal("broken invariant"); }, "fatal", "broken invariant"},
      {"std", [] { throw std::runtime_error("plain failure"); }, "error", "plain failure"},
      {"other", [] { throw 42; }, "error", "Unknown exception"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log::test::log_capture capture;
    // The temporary is the only reference, so reset runs the throwing action within this
    // expectation.
    EXPECT_NO_THROW(make_reg_cookie(r.thrower).reset());
    EXPECT_TRUE(capture.contains(r.level, r.text));
    // Exactly one message shows that a failure is not logged by both catch branches.
    EXPECT_EQ(capture.messages({}, "tasks").size(), 1u);
  }
}

TEST(HandleHolders, CloseTheirHandleOnce) {
  platform::HANDLE event = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto holder = wrappers::make_shared_handle(event);
  EXPECT_EQ(holder->get(), event);
  wrappers::reset_shared_handle(holder, nullptr);  // releases the old holder, which closes the event
  EXPECT_FALSE(*holder);
  EXPECT_EQ(platform::SetEvent(event), platform::FALSE);
  holder.reset();  // an empty holder closes nothing
}

}  // namespace
}  // namespace qel::tasklib
