/*
 * Tests the thread's context through its public interface: nesting and popping, names that contain
 * the separator, a failed push, separation between threads, and the braces in a written log line.
 * Each expectation after an inner block checks what the destructor left behind.
 */
#include "log/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/logger.h"
#include "log/testing/test_support.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log::context {
namespace {

TEST(LogContext, ScopesNestAndPopInOrder) {
  EXPECT_EQ(current(), std::nullopt);
  {
    ContextScope a("a");
    EXPECT_EQ(current(), "a");
    {
      ContextScope b("b");
      EXPECT_EQ(current(), "a::b");
    }
    EXPECT_EQ(current(), "a");
  }
  EXPECT_EQ(current(), std::nullopt);
}

// Mended: the pop cuts back to what was there before, whatever the name holds.
TEST(LogContext, NamesWithColonsArePoppedWhole) {
  // These names hold the separator or end in half of it. "::" gives "PackageType_0::::", and the
  // pop must still cut back to the 13 characters of "PackageType_0".
  for (const char* name : {"payload::dump.dmp", "c:\\dumps\\x.dmp", "::", "a:", ":"}) {
    SCOPED_TRACE(name);
    ContextScope outer("PackageType_0");
    {
      ContextScope inner(name);
      EXPECT_EQ(current(), std::string("PackageType_0::") + name);
    }
    EXPECT_EQ(current(), "PackageType_0");
  }
  EXPECT_EQ(current(), std::nullopt);
}

TEST(LogContext, APushThatCannotAllocateLeavesTheContextAlone) {
  qel::platform::testing::failure_scope scope;
  ContextScope outer("outer");
  {
    // Set after the outer push, so that the inner one meets the fault. The inner scope's
    // destructor must then leave "outer" alone, which the last expectation checks.
    qel::platform::testing::inject_failure("LocalAlloc", qel::platform::ERROR_NOT_ENOUGH_MEMORY);
    ContextScope failed("inner");
    EXPECT_EQ(current(), "outer");
  }
  EXPECT_EQ(current(), "outer");
}

TEST(LogContextConcurrency, EachThreadHasItsOwnContext) {
  ContextScope mine("main");
  std::optional<std::string> seen_before, seen_inside;
  // A thread-local slot starts out null in a new thread, so the worker sees no context although
  // the main thread has pushed one.
  std::thread other([&] {
    seen_before = current();
    ContextScope theirs("worker");
    seen_inside = current();
  });
  other.join();
  EXPECT_EQ(seen_before, std::nullopt);
  EXPECT_EQ(seen_inside, "worker");
  EXPECT_EQ(current(), "main");
}

TEST(LogContext, MessagesCarryTheContextInBraces) {
  test::fixed_stamp_scope stamp;
  // The logger takes records from level info up, the level of both statements.
  const std::string path = qel::test::sandbox_path("c.log");
  auto logger = Logger::Create();
  logger->SetLogFile(root::to_wide(path).c_str(), 1 << 20, level::info);
  logger->Log(level::info, test::kSite, std::string_view("no context"));
  {
    ContextScope type("PackageType_2");
    ContextScope module("bug_report");
    logger->Log(level::info, test::kSite, std::string_view("T"));
  }
  const auto lines = test::file_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The message starts at column 78, after the fixed-width prefix.
  EXPECT_EQ(lines[0].substr(78), "no context");
  // The context is "PackageType_2::bug_report", but its last part equals the site's module name,
  // which the prefix already shows, so the braces leave it out.
  EXPECT_EQ(lines[1].substr(78), "{PackageType_2} T");
}

}  // namespace
}  // namespace qel::log::context
