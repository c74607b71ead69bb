#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/test_support.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

// Eight threads, 10,000 lines each, one file: every line whole, each once, and each thread's
// lines in its own order.
TEST(LoggerConcurrency, EightThreadsGiveEightyThousandWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10'000;
  const std::string path = qel::test::sandbox_path("many/BugReport.log");
  auto logger = Logger::Create();
  logger->SetLogFile(root::to_wide(path).c_str(), std::int64_t{1} << 40, level::info);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger->Log(level::info, test::kSite, std::string_view("thread " + std::to_string(t) + " line " + std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = test::file_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info   \] \[bug_report \] \[ *\d+: *\d+\] \[60E748:  42\] thread (\d) line (\d+))");
  std::map<int, int> next_of_thread;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    const int thread = std::stoi(match[1]);
    ASSERT_EQ(std::stoi(match[2]), next_of_thread[thread]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_of_thread[t], kLines);
}

}  // namespace
}  // namespace qel::log
