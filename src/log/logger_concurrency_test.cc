/*
 * Several threads share one Logger, and the finished file is then parsed back to judge the result.
 * The threads only write; the checks run on the main thread after the joins. Each check on a line
 * prepares the next: fixed columns, then the message, then its number in the sequence.
 */
#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/testing/test_support.h"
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
  std::map<int, int> next_of_thread;
  for (const auto& line : lines) {
    // The time before column 25 and the process and thread numbers from column 51 vary between
    // runs, so they are skipped. A line of 78 characters or fewer is compared whole, which shows
    // it in the failure before substr(64) could throw.
    ASSERT_EQ(line.size() > 78 ? line.substr(25, 26) : line, " [info   ] [bug_report ] [");
    ASSERT_EQ(line.substr(64, 14), "[60E748:  42] ") << line;
    int thread = -1, number = -1, consumed = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 78, " thread %d line %d%n", &thread, &number, &consumed), 2) << line;
    // %n does not count towards sscanf's result of 2; its value shows that nothing follows the
    // number.
    ASSERT_EQ(static_cast<std::size_t>(consumed), line.size() - 78) << line;
    // The map starts a thread at 0, so a lost, doubled or swapped line breaks the match.
    ASSERT_EQ(number, next_of_thread[thread]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_of_thread[t], kLines);
}

}  // namespace
}  // namespace qel::log
