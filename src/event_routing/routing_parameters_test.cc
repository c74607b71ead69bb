/*
 * Fixes the byte and text forms of routing parameters, the meaning of the target session number,
 * and the splitting of dotted paths. Exact bytes are compared as well as round trips, because a
 * round trip alone would miss a layout change made equally in writer and reader. Damaged input is
 * built by cutting or joining valid bytes, or by writing an impossible length.
 */
#include "event_routing/routing_parameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expect_error.h"
#include "root/strings.h"

namespace qel::event_routing {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// The 17 bytes of {a: number 1, empty text}, written out.
const bytes_t single_entry_bytes = {0x01, 0x00, 0x00, 0x00, 0x61, 0x01, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

routing_parameters from_bytes(const bytes_t& bytes) {
  return detail::RoutingParametersFromBytes(bytes.data(), bytes.size());
}

TEST(RoutingParameters, EmptyMapIsNoBytes) {
  EXPECT_TRUE(detail::RoutingParametersToBytes({}).empty());
  // With size 0 the reader is at its end from the start, so the null pointer is never read.
  EXPECT_TRUE(detail::RoutingParametersFromBytes(nullptr, 0).empty());
}

TEST(RoutingParameters, SingleEntryBytes) {
  const routing_parameters parameters = {{"a", {1, ""}}};
  // 17 bytes: 4 for the name length, 1 for "a", 8 for the number, 4 for the text length and none
  // for the empty text.
  EXPECT_EQ(detail::RoutingParametersToBytes(parameters), single_entry_bytes);
  EXPECT_EQ(from_bytes(single_entry_bytes), parameters);
}

TEST(RoutingParameters, EntriesFollowInNameOrderAndReadBack) {
  // The entries are given out of order to show that the map sorts them. The number has eight
  // different bytes so that a wrong byte order would show, and the text holds bytes above 0x7F.
  const routing_parameters parameters = {{"zz", {-2, "t\xC3\xA9xt"}}, {"b", {0x0102030405060708, ""}}, {"", {0, ""}}};
  const bytes_t bytes = detail::RoutingParametersToBytes(parameters);
  // "" first: 4 + 0 + 8 + 4 bytes, then "b" at offset 16.
  ASSERT_GE(bytes.size(), 21u);
  EXPECT_EQ(bytes[16], 1);
  // The name follows its 4-byte length, so it is at 16 + 4 = 20 and the number starts at 21.
  EXPECT_EQ(bytes[20], 'b');
  EXPECT_EQ(bytes[21], 0x08);  // the number, little-endian
  EXPECT_EQ(from_bytes(bytes), parameters);
}

TEST(RoutingParameters, TruncationInsideEveryFieldFails) {
  const bytes_t whole = detail::RoutingParametersToBytes({{"ab", {7, "xyz"}}});
  // The fields end at offsets 4, 6, 14, 18 and 21, from which the cuts below are taken.
  ASSERT_EQ(whole.size(), 4u + 2 + 8 + 4 + 3);
  struct cut_case {
    const char* field;
    std::size_t size;
  };
  // Each cut ends one byte short of the field's end, and lies in a buffer of its own size.
  const std::vector<cut_case> cases = {
      {"name length", 3}, {"name", 5}, {"number", 13}, {"text length", 17}, {"text", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const bytes_t cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.size));
    const auto error = qel::test::error_of([&] { from_bytes(cut); });
    EXPECT_STREQ(error.what(), "Invalid binary event routing data");
  }
}

TEST(RoutingParameters, HugeLengthFailsWithoutAllocating) {
  // The length claims 4,294,967,295 bytes while one follows. The size check has to refuse it
  // before a string of that length is built.
  const bytes_t bytes = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
  const auto error = qel::test::error_of([&] { from_bytes(bytes); });
  EXPECT_STREQ(error.what(), "Invalid binary event routing data");
}

TEST(RoutingParameters, RepeatedNameKeepsLastValue) {
  bytes_t bytes = detail::RoutingParametersToBytes({{"a", {1, "first"}}});
  const bytes_t second = detail::RoutingParametersToBytes({{"a", {2, "last"}}});
  // The form has no entry count, so two encoded maps placed end to end are read as one, here with
  // "a" twice.
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(from_bytes(bytes), (routing_parameters{{"a", {2, "last"}}}));
}

TEST(RoutingParameters, TextForm) {
  EXPECT_EQ(detail::RoutingParametersToText({}), "");
  EXPECT_EQ(detail::RoutingParametersToText({{"target_session", {-3, ""}}}), "target_session= text: '', number: -3");
  EXPECT_EQ(detail::RoutingParametersToText({{"a", {5, "x"}}, {"b", {-1, ""}}}),
            "a= text: 'x', number: 5; b= text: '', number: -1");
}

TEST(RoutingParameters, MapOperations) {
  routing_parameters parameters;
  EXPECT_TRUE(parameters.insert({"a", {1, "x"}}).second);
  // insert() leaves an existing entry alone and reports false, so "a" still holds the first value;
  // assigning through [] further down does replace it.
  EXPECT_FALSE(parameters.insert({"a", {2, "y"}}).second);
  EXPECT_EQ(parameters["a"], (routing_parameter_value{1, "x"}));
  // Looking up a missing name with [] adds it with number 0 and empty text, so code that only
  // tests for presence should use find().
  EXPECT_EQ(parameters["new"], (routing_parameter_value{0, ""}));
  parameters["a"] = {3, "z"};
  EXPECT_EQ(parameters["a"].number, 3);
  EXPECT_EQ(parameters.erase("a"), 1u);
  EXPECT_EQ(parameters.erase("a"), 0u);
}

TEST(RoutingParameters, TargetSessionNoneIsMinusThreeOnly) {
  struct session_case {
    const char* name;
    routing_parameters parameters;
    bool none;
  };
  // Covers the neighbours of -3, the value given as text instead of number, and a name that
  // differs by one letter; none of these may count as "none".
  const std::vector<session_case> cases = {
      {"absent", {}, false},
      {"-3", {{"target_session", {-3, ""}}}, true},
      {"-4 is a session identifier", {{"target_session", {-4, ""}}}, false},
      {"-2 any", {{"target_session", {-2, ""}}}, false},
      {"-3 as text only", {{"target_session", {0, "-3"}}}, false},
      {"other name", {{"target_sessions", {-3, ""}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTargetSessionNone(c.parameters), c.none);
  }
}

TEST(RoutingParameters, NamesKeepTheirWireSpelling) {
  // The misspelled names are part of the exchanged data. Correcting them would make this side
  // write and look up different names from a peer that still uses these.
  EXPECT_STREQ(parameter_names::skip_request_fallbacks, "skip_request_fallbacsk");
  EXPECT_STREQ(parameter_names::suppress_not_processed_exception, "supress_not_processed_exception");
}

TEST(PathSplit, DotsWithAndWithoutEmptyPieces) {
  struct split_case {
    const char* text;
    bool keep_empty;
    std::vector<std::string> expected;
  };
  // Keeping empties turns "" into one empty piece and "a." into two pieces. Dropping them leaves
  // nothing of "" and joins "a..b" to the same result as "a.b".
  const std::vector<split_case> cases = {
      {"a..b", true, {"a", "", "b"}}, {"a..b", false, {"a", "b"}}, {"", true, {""}}, {"", false, {}},
      {"a.", true, {"a", ""}},        {"x.x", false, {"x", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.keep_empty ? " keeping empties" : ""));
    EXPECT_EQ(qel::string::split(c.text, ".", c.keep_empty), c.expected);
  }
}

}  // namespace
}  // namespace qel::event_routing
