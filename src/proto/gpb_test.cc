#include "proto/gpb.h"

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "RWSubmit.pb.h"
#include "VivideDerarived.pb.h"
#include "lifetime/at_exit.h"

namespace qel::gpb {
namespace {

// Builds what the shutdown frees: default instances, the generated pool and its descriptors.
void use_the_library() {
  // The message is destroyed on return, before the caller shuts the library down.
  RwRequest request;
  request.mutable_identity()->set_guid("g");
  // An abort ends the child by signal, so ExitedWithCode(0) fails the case.
  if (request.SerializeAsString().empty()) std::abort();
  if (com::bexal::vividederarived::proto::DownloadConfigRequest::descriptor() == nullptr) std::abort();
}

std::atomic<int> library_shutdowns{0};

void count_library_shutdown() { ++library_shutdowns; }

// The shutdown frees process-wide state, so each case runs in a child process; the child's exit
// also runs the at-exit list, which shuts the library down once more.
TEST(GpbShutdownDeathTest, SecondShutdownIsHarmless) {
  // The threadsafe style runs the test binary afresh for the child, so the once-only flags start
  // cleared and the at-exit registration takes place again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        use_the_library();
        shutdown();
        shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GpbShutdownDeathTest, OnlyTheFirstCallShutsTheLibraryDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means the hook did not hand back the real library function, 1 that the two calls
  // gave a count other than 1.
  EXPECT_EXIT(
      {
        const detail::library_shutdown_fn real = detail::replace_library_shutdown_for_testing(&count_library_shutdown);
        if (real != &google::protobuf::ShutdownProtobufLibrary) std::exit(2);
        shutdown();
        shutdown();
        std::exit(library_shutdowns == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

void report_library_shutdown() { std::fputs("library shut down\n", stderr); }

TEST(GpbShutdownDeathTest, AtExitListShutsDownAtLongevity10) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registration order is 10 (during static initialization), 11, 9, yet the expected text runs 11,
  // 10, 9, so longevity must decide. The anchors also rule out a second shutdown line.
  EXPECT_EXIT(
      {
        use_the_library();
        detail::replace_library_shutdown_for_testing(&report_library_shutdown);
        lifetime::create_at_exit_action_node(11, [] { std::fputs("longevity 11\n", stderr); });
        lifetime::create_at_exit_action_node(9, [] { std::fputs("longevity 9\n", stderr); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^longevity 11\nlibrary shut down\nlongevity 9\n$");
}

TEST(GpbShutdownDeathTest, AtExitShutdownAfterMainsOwnIsHarmless) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        detail::replace_library_shutdown_for_testing(&report_library_shutdown);
        shutdown();  // as main does before it returns
        std::fputs("main returned\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^library shut down\nmain returned\n$");
}

TEST(GpbShutdownDeathTest, ShutdownWithoutEarlierUseIsHarmless) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GpbShutdownConcurrencyDeathTest, ConcurrentCallsShutDownOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        detail::replace_library_shutdown_for_testing(&count_library_shutdown);
        constexpr int thread_count = 4;
        std::latch start(thread_count);
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
          threads.emplace_back([&start] {
            // Holds each thread until all four have arrived, so that their calls compete for the
            // flag instead of running one after another.
            start.arrive_and_wait();
            shutdown();
          });
        for (auto& t : threads) t.join();
        std::exit(library_shutdowns == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::gpb
