#include "proto/gpb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "RWSubmit.pb.h"
#include "VivideDerarived.pb.h"

namespace qel::gpb {
namespace {

// Builds what the shutdown frees: default instances, the generated pool and its descriptors.
void use_the_library() {
  RwRequest request;
  request.mutable_identity()->set_guid("g");
  if (request.SerializeAsString().empty()) std::abort();
  if (com::bexal::vividederarived::proto::DownloadConfigRequest::descriptor() == nullptr) std::abort();
}

// The shutdown frees process-wide state, so each case runs in a child process; the child's exit
// also runs the at-exit list, which shuts the library down once more.
TEST(GpbShutdownDeathTest, SecondShutdownIsHarmless) {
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
        use_the_library();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(shutdown);
        for (auto& t : threads) t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::gpb
