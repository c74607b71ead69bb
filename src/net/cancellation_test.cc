// Cancellation of requests from another thread, and requests of several threads at once.
#include "tasklib/cancellation/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "net/message_handler.h"
#include "net/testing/loopback_fixture.h"
#include "net/winhttp_exception.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;
using testing::CollectingSink;
using testing::LoopbackTest;
using testing::PatternStream;

// Cancels `source` after `delay` on another thread and records when.
class DelayedCancel {
 public:
  // The source is held by reference and must outlive the thread. The thread starts in the
  // initializer list and writes cancelled_at_, which is why that member is declared before
  // thread_.
  DelayedCancel(tasklib::cancellation_ifc& source, std::chrono::milliseconds delay)
      : thread_([this, &source, delay] {
          std::this_thread::sleep_for(delay);
          // Taken before cancel is called, so the measured time also covers the cancel call
          // itself.
          cancelled_at_ = Clock::now();
          source.cancel();
        }) {}
  ~DelayedCancel() {
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point cancelled_at() {
    // Joining first guarantees that the time has been written and that reading it does not race
    // with the thread.
    if (thread_.joinable()) thread_.join();
    return cancelled_at_;
  }

 private:
  Clock::time_point cancelled_at_;
  std::thread thread_;
};

using MessageHandlerConcurrency = LoopbackTest;

TEST_F(MessageHandlerConcurrency, RequestCancellationEndsABlockedReceiveAtOnce) {
  // The server holds back the response head, so the request is waiting in its receive when the
  // cancel arrives after 500 ms.
  server_->set_script(R"({"responses": [{"stall_before_head": 20}]})");
  auto source = std::make_shared<tasklib::cancellation_base>();
  HttpRequest request = Post("/V1/MD", std::make_shared<PatternStream>(10, 10));
  request.cancellation = source;
  DelayedCancel cancel(*source, std::chrono::milliseconds(500));
  try {
    Send(request);
    ADD_FAILURE() << "the request was not cancelled";
  } catch (const WinHttpException& e) {
    // 12017 is WinHTTP's code for a cancelled operation, which separates this ending from a
    // timeout or a lost connection.
    EXPECT_EQ(e.code(), 12017) << e.what();
  }
  EXPECT_LT(Clock::now() - cancel.cancelled_at(), std::chrono::seconds(1));
}

TEST_F(MessageHandlerConcurrency, TaskCancellationEndsABlockedSendAtOnce) {
  // The server reads nothing for a long time, so the upload fills the socket buffers and blocks.
  server_->set_script(R"({"responses": [{"stall_before_reading": 20}]})");
  tasklib::cancellation_base task;
  auto* registry = tasklib::get_this_task_cancellation();
  // Registers the task with the current thread's cancellation registry; the request itself carries
  // no cancellation source here. The registry gets a pointer to a local object, so the matching
  // pop must come before the test returns.
  registry->push(&task);
  auto body = std::make_shared<PatternStream>(std::uint64_t{1} << 30, IInputStream::unknown);
  DelayedCancel cancel(task, std::chrono::milliseconds(800));
  EXPECT_THROW(Send(Post("/V1/PD/1", body)), WinHttpException);
  // Recorded right after Send ends, so that the pop does not count towards the one-second limit.
  const auto ended = Clock::now();
  registry->pop(&task);
  EXPECT_LT(ended - cancel.cancelled_at(), std::chrono::seconds(1));
  // The body is 1 GiB of undeclared length. A position short of its end shows that the upload was
  // stopped midway and did not simply finish.
  EXPECT_LT(body->position(), std::uint64_t{1} << 30);
}

TEST_F(MessageHandlerConcurrency, CancelledTaskFailsRightAfterConnecting) {
  tasklib::cancellation_base task;
  task.cancel();
  auto* registry = tasklib::get_this_task_cancellation();
  registry->push(&task);
  auto body = std::make_shared<PatternStream>(10, 10);
  // A task cancelled beforehand surfaces as canceled_exception, unlike the blocked send above,
  // which ends in a WinHttpException. The checks below show that the body was never read and that
  // the server recorded no request head.
  EXPECT_THROW(Send(Post("/V1/MD", body)), tasklib::canceled_exception);
  registry->pop(&task);
  EXPECT_EQ(body->reads, 0);
  EXPECT_FALSE(std::filesystem::exists(server_->record_dir() + "/0000.head"));
}

TEST_F(MessageHandlerConcurrency, CancelledRequestIsAbortedBeforeSending) {
  auto source = std::make_shared<tasklib::cancellation_base>();
  // Cancelled before Send, so the request's own source is already set when the handler first looks
  // at it. This ends with 1223, not with the 12017 of a receive interrupted midway.
  source->cancel();
  HttpRequest request = Post("/V1/MD", std::make_shared<PatternStream>(10, 10));
  request.cancellation = source;
  try {
    Send(request);
    ADD_FAILURE() << "the request was not aborted";
  } catch (const WinHttpException& e) {
    EXPECT_EQ(e.code(), 1223);
    // rfind with position 0 can match only at the start, so this tests the prefix and allows
    // further text after it.
    EXPECT_EQ(std::string(e.what()).rfind("Aborted by cancellation callback WinHTTP error code: 1223.", 0), 0u) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(server_->record_dir() + "/0000.head"));
}

TEST_F(MessageHandlerConcurrency, SeveralThreadsSendThroughOneHandler) {
  server_->set_script(R"({"responses": [{"body_size": 100000, "framing": "chunked"}]})");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest request = Post("/V1/MD", std::make_shared<PatternStream>(20000, IInputStream::unknown));
        auto sink = std::make_shared<CollectingSink>();
        request.responseSink = sink;
        HttpResult result;
        // The handler is the only request object the threads share. Each pass has its own request,
        // sink and result, so a short or mixed-up body shows as a wrong size in that pass.
        handler_.Send(result, request);
        if (result.status == 200 && sink->data.size() == 100000) ok++;
      }
    });
  // All threads must end before the count is read and before the locals they capture by reference
  // go away. Four threads with five requests each give 20.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
}  // namespace qel::net
