/*
 * Checks the message, code and stored members of the routing errors, then the outcomes of
 * CheckRequestProcessed. Messages are compared as whole strings, so a change of wording or
 * punctuation in a constructor fails here. Several tests also copy an exception and read the copy,
 * which shows that it keeps its own state. The dispatch check is covered by a table for the cases
 * that return and by a separate test for the one that throws.
 */
#include "event_routing/routing_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_routing/testing/test_holders.h"

namespace qel::event_routing {
namespace {

const routing_parameters sample_parameters = {{"a", {5, "x"}}};

TEST(RoutingErrors, MessagesAndMembers) {
  const data_type_not_registered not_registered("Event", "p.q", sample_parameters, "T");
  EXPECT_STREQ(not_registered.what(), "Event p.q: 'T' data type is not registered.");
  EXPECT_EQ(not_registered.type_name(), "T");

  const no_output_data no_output("Request", "p", sample_parameters, "B");
  EXPECT_STREQ(no_output.what(), "Request p: 'B' data type expected but no data returned.");
  EXPECT_EQ(no_output.expected_type_name(), "B");

  // The arguments are returned type "A", then expected type "B"; distinct values make a swap
  // visible in both the message and the accessors.
  const unexpected_data_type unexpected("Request", "P", sample_parameters, "A", "B");
  EXPECT_STREQ(unexpected.what(), "Request P: 'B' data type expected but 'A' returned.");
  EXPECT_EQ(unexpected.returned_type_name(), "A");
  EXPECT_EQ(unexpected.expected_type_name(), "B");

  const auto error_data = testing::holder_with(std::string("bad"));
  const request_error failed("r", sample_parameters, error_data);
  EXPECT_STREQ(failed.what(), "Request handler failed with error.");
  // Compares the pointers, so this passes only if the exception keeps the very holder it was
  // given.
  EXPECT_EQ(failed.error_data(), error_data);

  const request_was_not_processed unanswered("text", "r", sample_parameters);
  EXPECT_STREQ(unanswered.what(), "text");

  // Pointers to the common base let one loop check what the classes share, without slicing the
  // objects.
  const std::vector<const detail::routed_error*> all = {&not_registered, &no_output, &unexpected, &failed, &unanswered};
  for (const detail::routed_error* error : all) {
    SCOPED_TRACE(error->what());
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->parameters(), sample_parameters);
    // The errors were built with different paths, so the loop can only require that one was
    // stored.
    EXPECT_NE(error->path(), "");
    const exceptions::error* base = error;
    EXPECT_NE(base, nullptr);
  }
  const unexpected_data_type copy(unexpected);
  EXPECT_STREQ(copy.what(), unexpected.what());
  EXPECT_EQ(copy.returned_type_name(), "A");
}

TEST(RoutingErrors, RemoteExceptionTakesTheTopRecord) {
  remote_exception_data data;
  data.exceptionType = "class qel::exceptions::error";
  data.message = "far away";
  data.code = 5;
  // The inner record has a message of its own, so the checks below can tell the top record from
  // the nested one.
  data.nestedException = std::make_unique<remote_exception_data>();
  data.nestedException->message = "inner";
  const remote_exception error("p", L"local", L"other", "Request", data);
  EXPECT_STREQ(error.what(), "far away");
  EXPECT_EQ(error.code(), 5);
  EXPECT_EQ(error.path(), "p");
  EXPECT_EQ(error.endpoint(), L"local");
  EXPECT_EQ(error.other_endpoint(), L"other");
  EXPECT_EQ(error.kind(), "Request");
  ASSERT_NE(error.data().nestedException, nullptr);
  EXPECT_EQ(error.data().nestedException->message, "inner");
  const remote_exception copy(error);
  ASSERT_NE(copy.data().nestedException, nullptr);
  // Different addresses prove a deep copy: the copied exception owns its own nested record and can
  // outlive the first.
  EXPECT_NE(copy.data().nestedException.get(), error.data().nestedException.get());
}

TEST(RoutingErrors, SendTimedOutNamesKindPathAndTarget) {
  // The non-ASCII letter checks the conversion: U+00E9 becomes the two UTF-8 bytes C3 A9 in the
  // message, while the stored target stays wide.
  const send_timed_out error("Request", "a.b", L"binding_str=ncalrpc:[\u00e9]");
  EXPECT_STREQ(error.what(), "Request a.b sent to 'binding_str=ncalrpc:[\xc3\xa9]' timed out.");
  EXPECT_EQ(error.code(), 1460);
  const send_timed_out copy(error);
  EXPECT_EQ(copy.path(), "a.b");
  EXPECT_EQ(copy.target(), L"binding_str=ncalrpc:[\u00e9]");
  const exceptions::error& base = copy;
  EXPECT_STREQ(base.what(), error.what());
}

TEST(CheckRequestProcessed, HandledErrorDataAndSuppression) {
  // The key is written out instead of taken from parameter_names, so the test also pins the
  // constant's exact spelling.
  const routing_parameters suppressed = {{"supress_not_processed_exception", {0, ""}}};
  const auto error_data = testing::holder_with(std::string("e"));
  struct check_case {
    const char* name;
    bool handled;
    serialization::holder_ptr error;
    routing_parameters parameters;
    bool expected;
  };
  // The two rows with error data differ only in suppression, which turns the result from false to
  // true. The last row returns false where the same call without suppression would throw.
  const std::vector<check_case> cases = {
      {"handled, no error holder", true, nullptr, {}, true},
      {"handled, holder without data", true, testing::holder_without_data(), {}, true},
      {"handled, error data", true, error_data, {}, false},
      {"handled, error data, suppressed", true, error_data, suppressed, true},
      {"not handled, suppressed", false, nullptr, suppressed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckRequestProcessed("p", c.parameters, c.handled, c.error), c.expected);
  }
}

TEST(CheckRequestProcessed, UnansweredRequestThrowsWithParameters) {
  // A negative number with an empty text and a positive one with a text show that both fields are
  // printed even when the text is empty.
  const routing_parameters parameters = {{"target_session", {-3, ""}}, {"z", {1, "t"}}};
  try {
    CheckRequestProcessed("app.settings.GetPropertyOrDefaultInt32", parameters, false, nullptr);
    // Reached only if the call returns; without it a missing exception would let the test pass.
    FAIL() << "no exception";
  } catch (const request_was_not_processed& e) {
    EXPECT_STREQ(e.what(),
                 "Request 'app.settings.GetPropertyOrDefaultInt32' was not processed. Routing parameters: "
                 "target_session= text: '', number: -3; z= text: 't', number: 1");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.path(), "app.settings.GetPropertyOrDefaultInt32");
    EXPECT_EQ(e.parameters(), parameters);
  }
}

}  // namespace
}  // namespace qel::event_routing
