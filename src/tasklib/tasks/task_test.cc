/*
 * Tests the life of a task from creation through run, cancellation or failure to its destruction,
 * along with what a run does to its thread. Tasks are run directly with execute, or queued on a
 * recording_processor that runs one when told to, so most orders of events are fixed without real
 * concurrency. Failures are observed through captured log records, and leftover impersonation
 * through a diagnostic_recorder. Log hook, breakpoint provider, thread token and thread
 * description outlast a single task, so tests that change them either put them back or use a
 * thread of their own.
 */
#include "tasklib/tasks/task.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/heapapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/winternl.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/holding_thread.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/threads/thread_description.h"

namespace qel::tasklib {
namespace {

using testing::recording_processor;

using testing::make_task;

// An ended state that counts what is done to it.
class counting_ended_state final : public ended_state_ifc {
 public:
  void signal() override { ++signals; }
  // Answers at once whatever the time given, so a test using this state cannot block.
  bool wait(std::int64_t) override { return signals > 0; }
  bool is_ended() override { return signals > 0; }
  bool thread_exited() override { return false; }
  void set_thread(std::uint32_t, wrappers::basic_shared_handle) override {}
  wrappers::basic_shared_handle get_thread_handle() override { return {}; }
  int signals = 0;
};

// A runnable of any kind whose body may throw; its name stays as given (even empty).
class plain_runnable final : public runnable {
 public:
  plain_runnable(runnable_kind kind, std::shared_ptr<ended_state_ifc> ended, std::string name, bool fail)
      : runnable(kind, std::move(ended), std::move(name)), fail_(fail) {}
  int bodies = 0;

 protected:
  void run_body() override {
    ++bodies;
    if (fail_) throw std::runtime_error("body failed");
  }
  // Does nothing, so an empty name stays empty and the report has to fall back to its unnamed
  // wording.
  void ensure_name() override {}

 private:
  bool fail_;
};

std::vector<std::string> task_records(const log::test::log_capture& capture, const std::string& level) {
  return capture.messages(level, "tasks");
}

bool any_contains(const std::vector<std::string>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST(Runnable, SecondRunReturnsAtOnceAndLeavesTheEndedStateAlone) {
  auto ended = std::make_shared<counting_ended_state>();
  auto r = std::make_shared<plain_runnable>(runnable_kind::task, ended, "twice", false);
  r->run(true);
  // The second run must be turned away before the body, the signal and the run count, all of which
  // stay at 1.
  r->run(true);
  EXPECT_EQ(r->bodies, 1);
  EXPECT_EQ(ended->signals, 1);
  EXPECT_EQ(r->timing().run_count, 1u);
}

TEST(Runnable, FailureReportNamesTheKindAndTheName) {
  struct row {
    runnable_kind kind;
    const char* name;
    const char* text;
  };
  // An empty name puts "Unnamed" in front of the kind. The value 7 matches no enumerator and must
  // give "Unknown runnable", which differs from the text for the unspecified kind.
  const row rows[] = {
      {runnable_kind::task, "worker", "task worker: failed."},
      {runnable_kind::thread, "", "Unnamed thread: failed."},
      {runnable_kind::unspecified, "", "Unnamed Unspecified runnable: failed."},
      {static_cast<runnable_kind>(7), "x", "Unknown runnable x: failed."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // A fresh capture for each row, so that exactly one info record can be expected.
    log::test::log_capture capture;
    auto runnable = std::make_shared<plain_runnable>(r.kind, std::make_shared<counting_ended_state>(), r.name, true);
    runnable->run(true);
    const auto infos = task_records(capture, "info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find(r.text), std::string::npos) << infos[0];
    EXPECT_NE(infos[0].find("body failed"), std::string::npos) << "the exception is attached";
  }
}

TEST(Runnable, AHostHookTakesOverTheReport) {
  log::test::log_capture capture;
  // The hook is shared by the whole process and is read and changed under its own lock.
  auto& data = runnable::GetLogExceptionFunctionData();
  std::vector<std::string> seen;
  {
    std::lock_guard guard(data.lock);
    data.hook = [&](runnable& r, std::exception_ptr e) {
      try {
        // An exception_ptr gives no access to its exception, so the hook rethrows it to read the
        // message.
        std::rethrow_exception(e);
      } catch (const std::exception& caught) {
        seen.push_back(r.name() + ": " + caught.what());
      }
    };
  }
  auto r =
      std::make_shared<plain_runnable>(runnable_kind::task, std::make_shared<counting_ended_state>(), "hooked", true);
  r->run(true);
  {
    std::lock_guard guard(data.lock);
    // The hook refers to the local vector; left in place, it would be called by later failures
    // after that vector is gone.
    data.hook = nullptr;
  }
  EXPECT_EQ(seen, std::vector<std::string>{"hooked: body failed"});
  EXPECT_TRUE(task_records(capture, "info").empty());
}

class recording_provider final : public hw_breakpoints_provider_ifc {
 public:
  bool watch(const void* address, std::size_t size) override {
    watched = address;
    watched_size = size;
    return true;
  }
  void unwatch(const void* address) override { unwatched = address; }
  const void* watched = nullptr;
  std::size_t watched_size = 0;
  const void* unwatched = nullptr;
};

TEST(HwBreakpoints, NothingWithoutAProviderAndEightBytesWithOne) {
  const std::uint64_t guard = 123456789;
  // With no provider, watch reports false and unwatch simply returns.
  EXPECT_FALSE(hw_breakpoints::watch(&guard));
  hw_breakpoints::unwatch(&guard);
  auto provider = std::make_shared<recording_provider>();
  hw_breakpoints::provider().assign(provider);
  EXPECT_TRUE(hw_breakpoints::watch(&guard));
  hw_breakpoints::unwatch(&guard);
  // The provider is shared too, so it is taken out again before the checks. The caller passed no
  // size; the 8 bytes checked below come from hw_breakpoints.
  hw_breakpoints::provider().assign(nullptr);
  EXPECT_EQ(provider->watched, &guard);
  EXPECT_EQ(provider->watched_size, 8u);
  EXPECT_EQ(provider->unwatched, &guard);
}

TEST(Task, CancelBeforeRunRunsTheBodyOnTheCancellingThreadWithoutCallingTheFunction) {
  log::test::log_capture capture;
  auto processor = std::make_shared<recording_processor>();
  bool called = false;
  auto t = make_task<void>("queued", [&] { called = true; });
  processor->Submit(t, false);
  // The result tells whether the task was cancelled before this call: false here, true for the
  // second call below.
  EXPECT_FALSE(t->cancel()) << "the first cancellation";
  EXPECT_TRUE(t->is_ended()) << "ran on this thread, before cancel returned";
  EXPECT_EQ(t->get_timing().run_count, 1u);
  EXPECT_FALSE(called);
  EXPECT_EQ(processor->queued(), 0u) << "taken off its processor";
  EXPECT_TRUE(t->cancel()) << "already cancelled";
  EXPECT_THROW(task<void>(t).get(), canceled_exception);
  // The task is destroyed while the capture is still active, so a report made by its destructor
  // would be seen as well.
  t.reset();
  EXPECT_TRUE(task_records(capture, "").empty()) << "a cancellation is silent";
}

TEST(Task, FailureIsReportedOnceAndAgainAtDestructionUnlessAGetTookIt) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "get called" : "nobody looked");
    log::test::log_capture capture;
    auto t = make_task<unsigned long>("boom", []() -> unsigned long { throw std::runtime_error("it broke"); });
    t->execute();
    const auto infos = task_records(capture, "info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find("task boom: failed."), std::string::npos) << infos[0];
    if (taken) {
      // Fetching the result rethrows the stored exception, which counts as the caller's check and
      // silences the report at destruction.
      EXPECT_THROW(task<unsigned long>(t).get(), std::runtime_error);
    }
    // This is the last pointer to the task, so its destructor decides here whether to log the
    // unchecked failure.
    t.reset();
    const auto errors = task_records(capture, "error");
    if (taken) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("task boom: failed without a caller check."), std::string::npos) << errors[0];
    }
  }
}

TEST(Task, UnnamedTaskIsReportedByItsCleanedTypeName) {
  log::test::log_capture capture;
  auto t = make_task<void>("", [] { throw std::runtime_error("nameless"); });
  t->execute();
  const std::string name = t->get_name();
  // A lambda's type has no portable name, so just the beginning is compared; rfind with position 0
  // asks whether the text starts there. The scope marks have become dots.
  EXPECT_EQ(name.rfind("qel.tasklib.detail.task_with_proc<void, ", 0), 0u) << name;
  EXPECT_TRUE(any_contains(task_records(capture, "info"), "task " + name + ": failed.")) << name;
  EXPECT_THROW(task<void>(t).get(), std::runtime_error);
}

TEST(Task, ValuesAndTheirAbsence) {
  auto t = make_task<unsigned long>("value", [] { return 42ul; });
  t->execute();
  EXPECT_EQ(task<unsigned long>(t).get(), 42ul);
  auto ended = make_ended_task<unsigned long>(nullptr, 7);
  // The task ended when it was made, so even a wait of 0 succeeds.
  EXPECT_TRUE(ended.wait(0));
  EXPECT_EQ(ended.get(), 7ul);
  EXPECT_FALSE(ended->try_mark_executed()) << "an ended task counts as executed";
  // This task runs to its end without storing a value, so get has nothing to return and must throw
  // rather than yield a default.
  auto empty = std::make_shared<detail::task_of_value<unsigned long>>("empty", nullptr);
  empty->execute();
  try {
    task<unsigned long>(empty).get();
    ADD_FAILURE() << "no exception";
  } catch (const return_value_not_stored_yet& e) {
    EXPECT_STREQ(e.what(), "Return value of task has not been stored yet.");
  }
}

TEST(Task, SecondProcessorIsRefusedWhileTheFirstLives) {
  auto first = std::make_shared<recording_processor>();
  auto t = make_task<void>("submitted", [] {});
  t->attach_processor(first);
  // Attaching the same processor again is allowed; only a different one is refused.
  EXPECT_NO_THROW(t->attach_processor(first));
  auto second = std::make_shared<recording_processor>();
  try {
    t->attach_processor(second);
    ADD_FAILURE() << "no exception";
  } catch (const task_is_already_submitted& e) {
    EXPECT_STREQ(e.what(), "The task was already submitted.");
  }
  // The test held the only owning pointer: the task does not keep its processor alive, and the
  // place becomes free once the processor is gone.
  first.reset();
  EXPECT_NO_THROW(t->attach_processor(second)) << "a processor that died counts as none";
  EXPECT_EQ(t->detach_processor(), second);
  EXPECT_EQ(t->get_processor(), nullptr);
}

TEST(TaskThen, BeforeAndAfterCompletionWithAProcessor) {
  auto processor = std::make_shared<recording_processor>();
  auto container = std::make_shared<task_container>();
  auto first = task<unsigned long>(make_task<unsigned long>("first", [] { return 20ul; }));
  processor->Submit(first.object(), false);
  // The continuation gets the predecessor as a task, not its value, and calls get itself: 20 + 1
  // gives 21.
  auto before = first.then(container, [](task<unsigned long> p) { return p.get() + 1; });
  EXPECT_EQ(processor->queued(), 1u) << "queued behind its predecessor, not submitted";
  // Running the predecessor takes it off the queue and submits the continuation, so the queue goes
  // from 1 to 0 and back to 1.
  ASSERT_TRUE(processor->run_next());
  EXPECT_EQ(processor->queued(), 1u) << "handed on when the predecessor ran";
  ASSERT_TRUE(processor->run_next());
  EXPECT_EQ(before.get(), 21ul);
  // The predecessor has already ended but its processor is still known, so the continuation goes
  // to that processor without waiting for anything.
  auto after = first.then(container, "late", [](task<unsigned long> p) { return p.get() + 2; });
  EXPECT_EQ(after->get_name(), "late");
  EXPECT_EQ(processor->queued(), 1u) << "submitted at once";
  ASSERT_TRUE(processor->run_next());
  EXPECT_EQ(after.get(), 22ul);
}

TEST(TaskThen, WithoutAProcessorContinuationsAreCancelled) {
  auto container = std::make_shared<task_container>();
  int calls = 0;
  // Before completion: the predecessor runs through execute, with no processor.
  auto executed = task<void>(make_task<void>("executed", [] {}));
  auto queued = executed.then(container, [&](task<void>) { ++calls; });
  // The predecessor ends with no processor to hand the continuation to, so the continuation is
  // cancelled instead of staying pending for ever.
  executed->execute();
  EXPECT_TRUE(queued.wait(0));
  EXPECT_THROW(queued.get(), canceled_exception);
  // After completion.
  auto late = make_ended_task<void>(nullptr).then(container, [&](task<void>) { ++calls; });
  EXPECT_TRUE(late.wait(0));
  EXPECT_THROW(late.get(), canceled_exception);
  EXPECT_EQ(calls, 0);
}

TEST(Impersonation, TextOfTheReport) {
  struct row {
    bool self;
    const char* name;
    const char* text;
  };
  // The words "struct" and "class" are cut out but the space after them stays, and "::" becomes a
  // dot. So "struct qel::a::b" turns into " qel.a.b", which follows the dash directly.
  // "classstruct" leaves nothing, and then the dash is left out too.
  const row rows[] = {
      {false, "", "Still Impersonated"},
      {true, "", "Still Impersonated (self-impersonated)"},
      {false, "struct qel::a::b", "Still Impersonated- qel.a.b"},
      {true, "class x::y<struct z>", "Still Impersonated (self-impersonated)- x.y< z>"},
      {false, "classstruct", "Still Impersonated"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(detail::leftover_impersonation_text(r.self, r.name), r.text);
  }
}

// Once per process the leftover is reported, every time it is reverted.
TEST(Impersonation, LeftoverIsReportedOnceAndRevertedEveryTime) {
  testing::diagnostic_recorder recorder;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The body leaves the thread impersonating on purpose; execute has to notice that afterwards
    // and revert it.
    auto t = make_task<void>("qel::class leaky",
                             [] { ASSERT_TRUE(platform::ImpersonateSelf(platform::SecurityImpersonation)); });
    t->execute();
    EXPECT_FALSE(is_thread_impersonating());
  }
  // Two rounds, one report. An earlier test in the same process that left an impersonation behind
  // would use up that report and make this check fail. "class" is cut from the middle of the name
  // here, so no space follows the dash.
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{"Still Impersonated (self-impersonated)-qel. leaky"});
}

// The thread's look at its token from the task before does not stand for the impersonation
// begun since.
TEST(Impersonation, ABodyThatStartsImpersonatingIsLeftAlone) {
  // Running a task first makes the thread look at its token while it is not impersonating; a stale
  // answer from that look would make the next task revert too much.
  make_task<void>("before", [] {})->execute();
  ASSERT_TRUE(platform::ImpersonateSelf(platform::SecurityImpersonation));
  auto t = make_task<void>("inside", [] {});
  t->execute();
  EXPECT_TRUE(is_thread_impersonating());
  // Ends the impersonation that the test began itself, as later tests may run on this thread.
  platform::RevertToSelf();
}

std::wstring description_of_this_thread() {
  platform::LPWSTR text = nullptr;
  std::wstring copy;
  if (platform::GetThreadDescription(platform::GetCurrentThread(), &text) == platform::S_OK && text != nullptr)
    copy = text;
  // The system allocates the text, so it is freed here after the copy is made; freeing null does
  // nothing when the call failed.
  platform::LocalFree(text);
  return copy;
}

TEST(Task, ThreadDescriptionDuringTheRunAndRestoredAfter) {
  struct row {
    const wchar_t* before;
    const wchar_t* during;
  };
  // A description already present is kept in front, joined by " - ": "pool" becomes "pool -
  // described". With none, the task's name stands alone.
  const row rows[] = {{L"", L"described"}, {L"pool", L"pool - described"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.before, r.before + std::wcslen(r.before)));
    // A new thread for each row starts without a description, so the first row really tests that
    // case and the main thread's description is not touched.
    std::thread([&] {
      if (*r.before != L'\0') platform::SetThreadDescription(platform::GetCurrentThread(), r.before);
      std::wstring seen;
      auto t = make_task<void>("described", [&] { seen = description_of_this_thread(); });
      t->execute();
      EXPECT_EQ(seen, r.during);
      EXPECT_EQ(description_of_this_thread(), r.before);
    }).join();
  }
}

// Runs inside runs restore each level, and tasks run one after another on one thread each show
// their own name (a thread keeps the texts of its runs for the next one).
TEST(Task, ThreadDescriptionsOfNestedAndSuccessiveRuns) {
  std::thread([] {
    platform::SetThreadDescription(platform::GetCurrentThread(), L"pool");
    std::vector<std::wstring> seen;
    const auto record = [&seen] { seen.push_back(description_of_this_thread()); };
    // Recording before and after the inner run shows that the inner one restores "pool - outer"
    // and not the thread's first text.
    auto outer = make_task<void>("outer", [&] {
      record();
      make_task<void>("inner", record)->execute();
      record();
    });
    outer->execute();
    make_task<void>("outer", record)->execute();
    make_task<void>("other", record)->execute();
    // It is made with the name of the run just before and renamed afterwards, so a text the thread
    // kept for "other" must not be used again.
    auto renamed = make_task<void>("other", record);
    renamed->set_name("renamed");
    renamed->execute();
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"pool - outer", L"pool - outer - inner", L"pool - outer",
                                               L"pool - outer", L"pool - other", L"pool - renamed"}));
    EXPECT_EQ(description_of_this_thread(), L"pool");
  }).join();
}

// The ended state lives in the task's own block and outlives the task: a worker signals it
// after the task is gone, and whoever waits holds it.
TEST(Task, EndedStateInTheTasksOwnMemoryOutlivesTheTask) {
  auto task = make_task<void>("owned", [] {});
  std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
  const auto* begin = reinterpret_cast<const std::byte*>(task.get());
  const auto* state = reinterpret_cast<const std::byte*>(ended.get());
  // The state's address lies within the bytes of the task object, which rules out a separate
  // allocation.
  EXPECT_TRUE(state >= begin && state < begin + sizeof(*task)) << "one allocation for the task and its ended state";
  EXPECT_EQ(task->get_ended_state(), ended) << "made once";
  std::weak_ptr<basic_task> gone = task;
  task.reset();
  // The pointer to the state does not count as an owner of the task: the task is destroyed here,
  // while the memory that holds the state remains.
  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(ended->is_ended());
  ended->signal();
  EXPECT_TRUE(ended->wait(0));
  EXPECT_TRUE(ended->is_ended());
}

TEST(Task, EndedStateOfATaskNotOwnedBySharedPointersHasItsOwnBlock) {
  std::shared_ptr<ended_state_ifc> ended;
  {
    auto body = [] {};
    // No shared pointer owns this task, so nothing could keep its memory past the end of the
    // block. The state must have an allocation of its own for the signal below to be valid.
    detail::task_with_proc<void, decltype(body)> task("on the stack", body);
    ended = task.get_ended_state();
  }
  ended->signal();
  EXPECT_TRUE(ended->is_ended());
}

TEST(ThreadDescriptionLookUp, StartUpFindsTheKernel32FunctionsAndKeepsThem) {
  // The look-ups run first; the getters then have to return the addresses of the platform's own
  // functions.
  detail::look_up_set_thread_description();
  detail::look_up_get_thread_description();
  EXPECT_EQ(detail::set_thread_description(), &platform::SetThreadDescription);
  EXPECT_EQ(detail::get_thread_description(), &platform::GetThreadDescription);
}

TEST(TaskConcurrency, CancellingLiftsABelowNormalHoldingThreadToNormal) {
  struct row {
    int priority;
    int after;
  };
  // Priorities below normal are raised to normal, and one above it is left as it is, so cancelling
  // never lowers a thread.
  const row rows[] = {{platform::THREAD_PRIORITY_BELOW_NORMAL, platform::THREAD_PRIORITY_NORMAL},
                      {platform::THREAD_PRIORITY_IDLE, platform::THREAD_PRIORITY_NORMAL},
                      {platform::THREAD_PRIORITY_ABOVE_NORMAL, platform::THREAD_PRIORITY_ABOVE_NORMAL}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.priority);
    // A new holding thread for each row, so a priority raised in one row does not carry over to
    // the next.
    testing::holding_thread holder;
    ASSERT_TRUE(platform::SetThreadPriority(holder.handle()->get(), r.priority));
    auto t = make_task<void>("held", [] {});
    // Records the holder as the task's thread although the task has not run; cancel finds the
    // thread to lift through the ended state.
    t->get_ended_state()->set_thread(holder.id(), holder.handle());
    EXPECT_FALSE(t->cancel());
    EXPECT_EQ(platform::GetThreadPriority(holder.handle()->get()), r.after);
  }
}

}  // namespace
}  // namespace qel::tasklib
