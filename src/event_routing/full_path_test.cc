/*
 * Checks the splitting and extending of full paths with tables of inputs and expected texts. The
 * error for an unclosed bracket is tested twice, directly and through the function that adds an
 * item, since adding splits first and lets that error pass through.
 */
#include "event_routing/full_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_error.h"

namespace qel::event_routing {
namespace {

TEST(FullPath, SplitsPrefixAndPath) {
  struct parse_case {
    const char* full;
    const char* prefix;
    const char* path;
  };
  // A bracket counts only at the very start, so "x[a]b" is all path.
  const std::vector<parse_case> cases = {
      {"a.b", "", "a.b"},     {"[]a", "", "a"}, {"[x=1;y]a.b", "x=1;y", "a.b"}, {"[a]b]c", "a", "b]c"}, {"", "", ""},
      {"x[a]b", "", "x[a]b"}, {"[k]", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    // Old text in both outputs makes the cases with an empty result fail if an output is left
    // untouched.
    std::string prefix = "old";
    std::string path = "old";
    ParseFullPath(c.full, prefix, path);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(path, c.path);
  }
}

TEST(FullPath, MissingClosingBracketFails) {
  std::string prefix;
  std::string path;
  const auto error = qel::test::error_of([&] { ParseFullPath("[x", prefix, path); });
  EXPECT_STREQ(error.what(), "qel::event_routing::ParseFullPath: Invalid full path. Missing ']' character.");
  EXPECT_EQ(error.code(), -1);
}

TEST(FullPath, AddsItems) {
  struct add_case {
    const char* full;
    const char* key;
    const char* value;
    const char* expected;
  };
  // An empty value gives the bare key without '='.
  const std::vector<add_case> cases = {
      {"[x=1]p", "y", "", "[x=1;y]p"}, {"p", "k", "v", "[k=v]p"},          {"a.b", "request", "", "[request]a.b"},
      {"[]p", "k", "v", "[k=v]p"},     {"[k=v]p", "k", "v", "[k=v;k=v]p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(AddFullPathParameter(c.full, c.key, c.value), c.expected);
  }
  const auto error = qel::test::error_of([] { AddFullPathParameter("[open", "k", ""); });
  EXPECT_STREQ(error.what(), "qel::event_routing::ParseFullPath: Invalid full path. Missing ']' character.");
}

}  // namespace
}  // namespace qel::event_routing
