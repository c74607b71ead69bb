/*
 * Pins down how the monitoring records travel as JSON text and as bytes, through the readers and
 * writers of monitoring_records.h. The JSON cases parse literal text or FastWriter output and
 * compare the resulting fields or the exact error message. The byte cases write a record to a
 * vector and read it back, or feed hand-built or Python-packed bytes to the reader, so that a
 * mistake made alike in writer and reader still shows. Several targets hold other values before a
 * read, which shows whether old contents are replaced or kept.
 */
#include "event_routing/monitor/monitoring_records.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "expect_error.h"
#include "sandbox.h"
#include "serialization/binary_layout.h"

namespace qel::event_routing::monitor {
namespace {

using record_bytes_t = std::vector<std::uint8_t>;

// A parse failure is recorded but does not stop the test, so the caller goes on with whatever the
// value then holds. Json::Reader's default features accept a bare scalar at the root, which cases
// such as 5 and null rely on.
Json::Value parsed_json(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

template <typename R>
record_bytes_t bytes_of(const R& record) {
  record_bytes_t bytes;
  serialization::out_blob_stream stream(bytes);
  Serialize(stream, record);
  // Called by hand because the stream's destructor would run only after the return value has been
  // formed.
  stream.finish();
  return bytes;
}

template <typename R>
void read_bytes(const record_bytes_t& bytes, R& record) {
  serialization::in_blob_ref_stream stream(bytes);
  Deserialize(stream, record);
}

// Python's struct module packs the bytes the record should have.
record_bytes_t python_pack(const std::string& arguments) {
  // The arguments end up inside a single-quoted shell word, so they may contain double quotes but
  // no single ones. sys.stdout.write adds no newline to the hex digits.
  const std::string hex =
      qel::test::run_command("python3 -c 'import struct,sys; sys.stdout.write(struct.pack(" + arguments + ").hex())'");
  record_bytes_t bytes;
  // Two digits make one byte: "0100" becomes 1, 0. Empty output gives an empty vector, which the
  // caller's size check catches.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The times need isnan because NaN compares unequal to itself, so EXPECT_EQ against NaN would fail
// even for a correct record.
void expect_default(const request_handling_info_3& record) {
  EXPECT_TRUE(record.attributes.empty());
  EXPECT_EQ(record.phase, request_handling_phase::before_handling);
  EXPECT_FALSE(record.activeHandler.has_value());
  EXPECT_FALSE(record.handledBy.has_value());
  EXPECT_TRUE(record.notHandledBy.empty());
  EXPECT_TRUE(std::isnan(record.durationSec));
  EXPECT_TRUE(std::isnan(record.cpuSec));
}

TEST(MonitoringRecords, DefaultRequestRecordJsonAndBack) {
  const request_handling_info_3 record;
  // FastWriter puts the members in key order on one line and ends with a newline, so the whole
  // text can be compared. Unset times are NaN in the record and null in JSON, the same form as an
  // absent optional.
  EXPECT_EQ(Json::FastWriter().write(ToJson(record)),
            "{\"activeHandler\":null,\"attributes\":[],\"cpuSec\":null,\"durationSec\":null,\"handledBy\":null,"
            "\"notHandledBy\":[],\"phase\":{\"name\":\"beforeHandling\",\"value\":0}}\n");
  request_handling_info_3 back;
  // These differ from the defaults on purpose: if FromJson skipped a null member instead of
  // resetting it, expect_default would fail.
  back.phase = request_handling_phase::rpc;
  back.handledBy.emplace();
  back.durationSec = 1;
  FromJson(parsed_json(Json::FastWriter().write(ToJson(record))), back);
  expect_default(back);
}

TEST(MonitoringRecords, LenientReadersGiveDefaults) {
  // None of these texts has a named member, so a number, an array and null read just like an empty
  // object. Leniency covers missing members only; a member that is present with the wrong type is
  // an error, as the tests below show.
  for (const char* text : {"5", "{}", "null", "[1,2]"}) {
    SCOPED_TRACE(text);
    snowball_handling_info_3 snowball;
    snowball.attributes["a"] = {1, "x"};
    snowball.activeHandler.emplace();
    snowball.handledBy.resize(2);
    snowball.cpuSec = 3;
    FromJson(parsed_json(text), snowball);
    EXPECT_TRUE(snowball.attributes.empty());
    EXPECT_FALSE(snowball.activeHandler.has_value());
    EXPECT_TRUE(snowball.handledBy.empty());
    EXPECT_TRUE(std::isnan(snowball.durationSec));
    EXPECT_TRUE(std::isnan(snowball.cpuSec));
    request_handling_info_3 request;
    FromJson(parsed_json(text), request);
    expect_default(request);
  }
}

// Of the members left out here, pathLevel comes out as -1 and cpuSec as NaN. The description has
// no such default, and its absence is an error.
TEST(MonitoringRecords, HandlerTimingInfoReading) {
  handler_timing_info info;
  FromJson(parsed_json(R"({"description":"d","durationSec":0.25})"), info);
  EXPECT_EQ(info.pathLevel, -1);
  EXPECT_EQ(info.description, "d");
  EXPECT_EQ(info.durationSec, 0.25);
  EXPECT_TRUE(std::isnan(info.cpuSec));
  struct failing_case {
    const char* json;
    const char* message;
  };
  // The first case fails for its missing description although its pathLevel is good. 4294967296 is
  // 2^32, one past the largest unsigned 32-bit value; that case has a valid description so that
  // the overflow is the only error.
  const std::vector<failing_case> cases = {
      {R"({"pathLevel":1})", "qel::serialization::FromJson: String value expected."},
      {R"({"pathLevel":4294967296,"description":"d"})", "qel::serialization::FromJson: Numeric value overflow."},
      {R"({"description":"d","cpuSec":"1"})", "qel::serialization::FromJson: Numeric value expected."},
      {R"({"description":5})", "qel::serialization::FromJson: String value expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    handler_timing_info target;
    const auto error = qel::test::error_of([&] { FromJson(parsed_json(c.json), target); });
    EXPECT_STREQ(error.what(), c.message);
  }
}

TEST(MonitoringRecords, PhaseForms) {
  const std::string unknown_name =
      "qel::serialization::impl::EnumConversionMaps<enum qel::event_routing::monitor::request_handling_phase>"
      "::FromString: unknown enum name.";
  struct phase_case {
    const char* json;
    std::int32_t expected;
  };
  // A name, a number and an object with either member all lead to the same value. With both
  // members "value" wins, so 4 beats "rpc", which would be 6; an unnamed 42 is kept, and null
  // gives 0.
  const std::vector<phase_case> cases = {
      {R"("finished")", 4},    {R"({"name":"finished"})", 4},      {"4", 4},    {R"({"value":4})", 4},
      {R"({"value":42})", 42}, {R"({"value":4,"name":"rpc"})", 4}, {"null", 0}, {R"("rpc")", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    request_handling_info_3 record;
    // Starts at 2, which no case expects, so a reader that leaves the field alone cannot pass, not
    // even for null.
    record.phase = request_handling_phase::all_handlers;
    FromJson(parsed_json(std::string(R"({"phase":)") + c.json + "}"), record);
    EXPECT_EQ(static_cast<std::int32_t>(record.phase), c.expected);
  }
  struct failing_case {
    const char* json;
    std::string message;
  };
  const std::string prefix =
      "qel::serialization::impl::EnumConversionMaps<enum qel::event_routing::monitor::request_handling_phase>";
  // Names are case-sensitive, and an empty object is an error although a null phase is not. Quoted
  // digits are not converted to a number.
  const std::vector<failing_case> failing = {
      {R"("Finished")", unknown_name},
      {"true", prefix + "::EnumFromJson: Object value expected."},
      {"{}", prefix + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"({"value":"4"})", prefix + "::FromNumber: numeric value expected."},
      {R"({"name":4})", prefix + "::FromString: string value expected."},
      {"4294967296", "qel::serialization::FromJson: Numeric value overflow."},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.json);
    request_handling_info_3 record;
    const auto error =
        qel::test::error_of([&] { FromJson(parsed_json(std::string(R"({"phase":)") + c.json + "}"), record); });
    EXPECT_EQ(error.what(), c.message);
  }
  EXPECT_EQ(Json::FastWriter().write(ToJson(request_handling_phase::rpc)), "{\"name\":\"rpc\",\"value\":6}\n");
  // 7 is one past rpc and has no name, so the "name" member is left out rather than written empty.
  EXPECT_EQ(Json::FastWriter().write(ToJson(static_cast<request_handling_phase>(7))), "{\"value\":7}\n");
}

// Attributes are an array of [key, object] pairs, so the same key can occur twice: the second "a"
// with 2 and "y" is dropped. A missing numValue reads as 0, but a missing textValue is an error.
TEST(MonitoringRecords, AttributesFirstOccurrenceWins) {
  routing_parameters attributes;
  AttributesFromJson(
      parsed_json(
          R"([["a",{"numValue":1,"textValue":"x"}],["a",{"numValue":2,"textValue":"y"}],["b",{"textValue":""}]])"),
      attributes);
  EXPECT_EQ(attributes, (routing_parameters{{"a", {1, "x"}}, {"b", {0, ""}}}));
  const auto error = qel::test::error_of([&] { AttributesFromJson(parsed_json(R"([["a",{}]])"), attributes); });
  EXPECT_STREQ(error.what(), "qel::serialization::FromJson: String value expected.");
  struct failing_case {
    const char* json;
    const char* message;
  };
  // Read directly, attributes are strict about their shape: the "{}" that the record readers
  // accept is rejected here, since an array is required at both levels and a pair must have
  // exactly two elements.
  const std::vector<failing_case> cases = {
      {"{}", "qel::serialization::FromJson: Array value expected."},
      {R"(["a"])", "qel::serialization::FromJson: Array value expected."},
      {R"([["a"]])", "qel::serialization::FromJson: Array size should be exactly 2."},
      {R"([[1,{"textValue":""}]])", "qel::serialization::FromJson: String value expected."},
      {R"([["a",{"numValue":"1","textValue":""}]])", "qel::serialization::FromJson: Numeric value expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto failure = qel::test::error_of([&] { AttributesFromJson(parsed_json(c.json), attributes); });
    EXPECT_STREQ(failure.what(), c.message);
  }
  EXPECT_EQ(Json::FastWriter().write(AttributesToJson({{"k", {-5, "t"}}})),
            "[[\"k\",{\"numValue\":-5,\"textValue\":\"t\"}]]\n");
}

TEST(MonitoringRecords, EventRecordJsonRoundTrip) {
  event_handling_info_2 record;
  record.attributes["monitoring_message_id"] = {3, ""};
  record.handlers = {{2, "a.b"}, {0, "*"}};
  record.handlerInfo = handler_info{1, "Async: h"};
  record.cpuSec = 0.5;
  event_handling_info_2 back;
  FromJson(parsed_json(Json::FastWriter().write(ToJson(record))), back);
  EXPECT_EQ(back.attributes, record.attributes);
  ASSERT_EQ(back.handlers.size(), 2u);
  EXPECT_EQ(back.handlers[1].description, "*");
  ASSERT_TRUE(back.handlerInfo.has_value());
  EXPECT_EQ(back.handlerInfo->pathLevel, 1);
  EXPECT_EQ(back.cpuSec, 0.5);
  // durationSec was never set, so this NaN has passed through a JSON null and back.
  EXPECT_TRUE(std::isnan(back.durationSec));
}

TEST(MonitoringRecords, EventRecordBytesAgainstPython) {
  event_handling_info_2 record;
  record.handlers = {{2, "d"}};
  record.cpuSec = 0.5;
  record.durationSec = 1.5;
  // The layout is little-endian without padding: attributes count 0, handlers count 1, then
  // pathLevel 2, text length 1 and "d", the presence byte 0 for handlerInfo, and cpuSec before
  // durationSec. That makes 4 + 4 + 4 + 4 + 1 + 1 + 8 + 8 = 34 bytes.
  const record_bytes_t expected = python_pack("\"<IIiIsBdd\", 0, 1, 2, 1, b\"d\", 0, 0.5, 1.5");
  ASSERT_EQ(expected.size(), 34u);
  EXPECT_EQ(bytes_of(record), expected);
  event_handling_info_2 back;
  // Reads Python's bytes, not the writer's, so the reader is checked on its own.
  read_bytes(expected, back);
  ASSERT_EQ(back.handlers.size(), 1u);
  EXPECT_EQ(back.handlers[0].pathLevel, 2);
  EXPECT_EQ(back.handlers[0].description, "d");
  EXPECT_FALSE(back.handlerInfo.has_value());
  EXPECT_EQ(back.cpuSec, 0.5);
  EXPECT_EQ(back.durationSec, 1.5);
}

TEST(MonitoringRecords, BinaryRoundTripOfEveryRecord) {
  request_handling_info_3 request;
  request.attributes = {{"b", {-1, "t"}}, {"a", {2, ""}}};
  // 99 has no name; the binary form must carry the number through unchanged.
  request.phase = static_cast<request_handling_phase>(99);
  request.activeHandler = handler_timing_info{1, "active", 0.1, 0.2};
  request.notHandledBy = {{0, "x", 1, 2}, {3, "y", 3, 4}};
  request_handling_info_3 request_back;
  read_bytes(bytes_of(request), request_back);
  EXPECT_EQ(request_back.attributes, request.attributes);
  EXPECT_EQ(static_cast<std::int32_t>(request_back.phase), 99);
  ASSERT_TRUE(request_back.activeHandler.has_value());
  EXPECT_EQ(request_back.activeHandler->description, "active");
  EXPECT_FALSE(request_back.handledBy.has_value());
  ASSERT_EQ(request_back.notHandledBy.size(), 2u);
  EXPECT_EQ(request_back.notHandledBy[1].cpuSec, 4);
  EXPECT_TRUE(std::isnan(request_back.durationSec));

  snowball_handling_info_3 snowball;
  snowball.handledBy = {{1, "s", 0.5, 0.25}};
  snowball.durationSec = 2;
  snowball_handling_info_3 snowball_back;
  // Filled beforehand because an absent optional in the bytes must clear the one in the target.
  snowball_back.activeHandler.emplace();
  read_bytes(bytes_of(snowball), snowball_back);
  EXPECT_FALSE(snowball_back.activeHandler.has_value());
  ASSERT_EQ(snowball_back.handledBy.size(), 1u);
  EXPECT_EQ(snowball_back.handledBy[0].cpuSec, 0.25);
  EXPECT_EQ(snowball_back.durationSec, 2);
}

TEST(MonitoringRecords, BinaryCountsAreCheckedAgainstTheWholeBlob) {
  // The first four bytes are the attributes count, so the handlers count starts at offset 4. Its
  // bytes E8 03 00 00 are 0x3E8 = 1000 in little-endian order, far more than the 20 bytes of the
  // blob.
  record_bytes_t bytes(20, 0);
  bytes[4] = 0xE8;  // handlers count 1000 after an empty attributes count
  bytes[5] = 0x03;
  event_handling_info_2 record;
  auto error = qel::test::error_of([&] { read_bytes(bytes, record); });
  EXPECT_STREQ(error.what(), "qel::serialization::DeserializeSeqContainer: Invalid container size: 1000");
  record_bytes_t attributes(20, 0);
  // 21 is one more than the size of the whole blob. Attributes have their own reader, hence the
  // different function name in the message.
  attributes[0] = 21;
  error = qel::test::error_of([&] { read_bytes(attributes, record); });
  EXPECT_STREQ(error.what(), "qel::serialization::Deserialize: Invalid container size: 21");
}

TEST(MonitoringRecords, BinaryAttributesFirstOccurrenceWinsAndShortInputFails) {
  record_bytes_t bytes;
  {
    serialization::out_blob_stream stream(bytes);
    serialization::detail::write_count(stream, 2);
    // The loop variable is declared as std::int64_t so that Serialize writes a 64-bit number;
    // deduced from the literals it would be an int.
    for (const std::int64_t number : {1, 2}) {
      serialization::Serialize(stream, std::string("a"));
      serialization::Serialize(stream, number);
      serialization::Serialize(stream, std::string("t"));
    }
  }
  // The "old" entry must be gone after the read: the result replaces the map instead of being
  // merged into it.
  routing_parameters attributes = {{"old", {0, ""}}};
  serialization::in_blob_ref_stream stream(bytes);
  DeserializeAttributes(stream, attributes);
  EXPECT_EQ(attributes, (routing_parameters{{"a", {1, "t"}}}));

  // Cuts off the last byte, the "t" of the second entry, so the failure comes after one entry has
  // been read completely.
  bytes.pop_back();
  routing_parameters kept = {{"old", {0, ""}}};
  serialization::in_blob_ref_stream short_stream(bytes);
  EXPECT_THROW(DeserializeAttributes(short_stream, kept), std::runtime_error);
  EXPECT_EQ(kept, (routing_parameters{{"old", {0, ""}}}));  // read into a new map first
}

TEST(MonitoringRecords, PresenceByteSevenMeansPresent) {
  handler_info info{4, "h"};
  record_bytes_t bytes = bytes_of(event_handling_info_2{});
  // Two empty four-byte counts, then the presence byte, here 7 instead of 1. The serialized
  // handler_info follows, and the 16 zero bytes added below are the two times, both 0.0.
  record_bytes_t with_info = {0, 0, 0, 0, 0, 0, 0, 0, 7};
  const record_bytes_t info_bytes = [&] {
    record_bytes_t b;
    serialization::out_blob_stream stream(b);
    Serialize(stream, info);
    stream.finish();
    return b;
  }();
  with_info.insert(with_info.end(), info_bytes.begin(), info_bytes.end());
  with_info.resize(with_info.size() + 16, 0);
  event_handling_info_2 record;
  read_bytes(with_info, record);
  ASSERT_TRUE(record.handlerInfo.has_value());
  EXPECT_EQ(record.handlerInfo->pathLevel, 4);
  EXPECT_EQ(record.handlerInfo->description, "h");
  // Confirms the layout assumed above: two counts, a presence byte and two doubles make 25 bytes
  // for a default record.
  EXPECT_EQ(bytes.size(), 4u + 4 + 1 + 16);
}

}  // namespace
}  // namespace qel::event_routing::monitor
