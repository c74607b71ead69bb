/*
 * Checks how a chain of exception records is copied, freed and turned into JSON and back. Two
 * helpers convert between a list of messages and a linked chain, so a test can state and compare a
 * whole chain as one vector. The JSON tests cover both directions and the reader's error texts,
 * and the last test uses a chain long enough to expose recursion per record.
 */
#include "event_routing/remote/remote_exception_data.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "expect_error.h"

namespace qel::event_routing {
namespace {

Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Record i gets message i, code i and the type "type" followed by i, so {"top", "inner"} gives
// type0 with code 0 owning type1 with code 1. An empty list gives a single default record.
remote_exception_data chain_of(const std::vector<std::string>& messages) {
  remote_exception_data top;
  remote_exception_data* record = &top;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    record->exceptionType = "type" + std::to_string(i);
    record->message = messages[i];
    record->code = static_cast<std::int32_t>(i);
    if (i + 1 < messages.size()) {
      record->nestedException = std::make_unique<remote_exception_data>();
      record = record->nestedException.get();
    }
  }
  return top;
}

std::vector<std::string> messages_of(const remote_exception_data& data) {
  std::vector<std::string> messages;
  for (const remote_exception_data* r = &data; r != nullptr; r = r->nestedException.get())
    messages.push_back(r->message);
  return messages;
}

TEST(RemoteExceptionData, DefaultRecord) {
  const remote_exception_data data;
  EXPECT_EQ(data.code, -1);
  EXPECT_TRUE(data.exceptionType.empty());
  EXPECT_EQ(data.nestedException, nullptr);
}

TEST(RemoteExceptionData, CopyIsDeep) {
  const remote_exception_data original = chain_of({"a", "b", "c"});
  remote_exception_data copy = original;
  EXPECT_EQ(messages_of(copy), (std::vector<std::string>{"a", "b", "c"}));
  copy.nestedException->message = "changed";
  EXPECT_EQ(original.nestedException->message, "b");
  // The source is owned by the target here, so the assignment must secure the rest of the chain
  // before it frees the old one.
  copy = *copy.nestedException;  // from inside its own chain
  EXPECT_EQ(messages_of(copy), (std::vector<std::string>{"changed", "c"}));
}

TEST(RemoteExceptionData, JsonFormWritesCodeUnsigned) {
  remote_exception_data data = chain_of({"top", "inner"});
  data.code = -1;
  // The code -1 is written as its 32-bit unsigned pattern, 2^32 - 1 = 4294967295, and must read
  // back as -1.
  EXPECT_EQ(Json::FastWriter().write(ToJson(data)),
            "{\"code\":4294967295,\"exceptionType\":\"type0\",\"message\":\"top\",\"nestedException\":"
            "{\"code\":1,\"exceptionType\":\"type1\",\"message\":\"inner\",\"nestedException\":null}}\n");
  remote_exception_data back;
  FromJson(ToJson(data), back);
  EXPECT_EQ(back.code, -1);
  EXPECT_EQ(messages_of(back), (std::vector<std::string>{"top", "inner"}));
  EXPECT_EQ(back.nestedException->code, 1);
}

TEST(RemoteExceptionData, JsonReadingRules) {
  // Starts with code 0 and three records, so anything the reader leaves in place would show below.
  remote_exception_data target = chain_of({"x", "y", "z"});
  FromJson(parsed(R"({"exceptionType":"t","message":"m","nestedException":null})"), target);
  EXPECT_EQ(target.code, -1);  // missing code
  EXPECT_EQ(messages_of(target), (std::vector<std::string>{"m"}));

  struct failing_case {
    const char* name;
    const char* json;
    const char* message;
  };
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value. The broken nested record
  // has a message but no type, and its error has the same text as one at the top level.
  const std::vector<failing_case> cases = {
      {"not an object", "5", "qel::serialization::FromJson: String value expected."},
      {"message missing", R"({"exceptionType":"t"})", "qel::serialization::FromJson: String value expected."},
      {"code a string", R"({"exceptionType":"t","message":"m","code":"1"})",
       "qel::serialization::FromJson: Numeric value expected."},
      {"code above 32 bits", R"({"exceptionType":"t","message":"m","code":4294967296})",
       "qel::serialization::FromJson: Numeric value overflow."},
      {"nested record broken", R"({"exceptionType":"t","message":"m","nestedException":{"message":"n"}})",
       "qel::serialization::FromJson: String value expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_exception_data data;
    const auto error = qel::test::error_of([&] { FromJson(parsed(c.json), data); });
    EXPECT_STREQ(error.what(), c.message);
  }
}

TEST(RemoteExceptionData, LongChainIsCopiedAndFreedWithoutDeepRecursion) {
  remote_exception_data top;
  remote_exception_data* record = &top;
  // With one stack frame per record, a copy or a destructor would need 200000 nested calls, which
  // can overflow the stack.
  for (int i = 0; i < 200000; ++i) {
    record->nestedException = std::make_unique<remote_exception_data>();
    record = record->nestedException.get();
  }
  record->message = "bottom";
  const remote_exception_data copy = top;
  const remote_exception_data* last = &copy;
  while (last->nestedException) last = last->nestedException.get();
  EXPECT_EQ(last->message, "bottom");
}

}  // namespace
}  // namespace qel::event_routing
