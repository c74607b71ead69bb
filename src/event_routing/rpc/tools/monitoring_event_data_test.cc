// The monitoring records and the data of the monitoring and redirection requests: their fixed
// type names, their bytes against Python's struct module (testing/oracle.py), their JSON read with
// jq, and the readers' errors with their codes.
#include "event_routing/rpc/tools/monitoring_event_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "event_routing/rpc/serving/translation.h"
#include "event_routing/rpc/testing/jq.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/oracle.h"
#include "event_routing/rpc/tools/redirection.h"
#include "expect_error.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"

namespace qel::event_routing::rpc {
namespace {

using testing::as_vector;
using testing::jq;
using testing::ModuleFixture;

// This text ends in '>', which decides how tuple_of closes a tuple whose last member it is.
constexpr const char* kString =
    "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";

// Builds the expected name of a tuple from its members' names. Two members "struct std::_Ignore
// const " give "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >".
std::string tuple_of(std::vector<std::string> members) {
  std::string text = "class std::tuple<";
  for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
  // Two closing brackets are kept apart by a blank. A member ending in "const " already brings its
  // own blank, so it gets the bare bracket; adding one there would double the blank and the names
  // would no longer match.
  return text + (text.back() == '>' ? " >" : ">");
}

// The helpers go through holders and the two serialization modules instead of calling Serialize or
// ToJson directly, so each test also covers the type names and the registered creators. The
// writers are compared with the oracle's bytes, and the readers are fed those same bytes.
class RpcMonitoringRecords : public ModuleFixture {
 protected:
  // The value's bytes as its data object writes them.
  template <typename T>
  static std::vector<std::uint8_t> bytes_of(const T& value) {
    // make_data puts a new T into the holder, and the assignment fills it in place.
    serialization::holder_ptr holder;
    *serialization::make_data<T>(holder) = value;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    holder->GetData()->GetSerializedData(data, size);
    // The bytes are copied into the vector while the holder is still alive.
    return {data, data + size};
  }
  // The value that data of T's name makes of the bytes (the reader's errors pass).
  template <typename T>
  static T read_bytes(const std::vector<std::uint8_t>& bytes) {
    // The data is created from the type's name alone, as a receiver would do it, so a type that
    // was not registered fails here.
    const serialization::holder_ptr holder =
        serialization::GetBinSerializationModule()->CreateData(serialization::type_name<T>());
    EXPECT_NE(holder, nullptr);
    holder->GetData()->SetSerializedData(bytes.data(), bytes.size());
    // Both the handing over of the bytes and the access to the value happen inside this helper, so
    // an error from either one reaches error_of in the calling test.
    return *serialization::data_cast<T>(holder);
  }
  template <typename T>
  static Json::Value json_of(const T& value) {
    serialization::holder_ptr holder;
    *serialization::make_data<T>(holder) = value;
    return serialization::GetJsonConversionModule()->DataToJson(holder);
  }
  // The value read back from the JSON (an envelope) by the reader registered for its type.
  template <typename T>
  static T read_json(const Json::Value& json) {
    // The envelope's type name selects the reader, so T has to be the type the envelope names;
    // otherwise the cast below finds no T.
    const serialization::holder_ptr holder = serialization::GetJsonConversionModule()->DataFromJson(json, true);
    const T* value = serialization::data_cast<T>(holder);
    EXPECT_NE(value, nullptr);
    // The value is copied out before the holder goes. On null the expectation has already failed,
    // and a default T lets the test run on without reading through the null pointer.
    return value ? *value : T{};
  }
  // Wraps hand-made data under T's name, so that malformed data still reaches the reader of T.
  template <typename T>
  static Json::Value envelope(const Json::Value& data) {
    return serialization::WrapJsonData(serialization::type_name<T>(), data);
  }

  // The record tuples are registered here because read_bytes and read_json create their data by
  // type name. This runs anew for each test.
  void SetUp() override {
    ModuleFixture::SetUp();
    impl::RegisterEventRecordType();
    impl::RegisterRequestRecordType();
    impl::RegisterSnowballRecordType();
    oracle_ = testing::oracle_bytes("records");
  }

  // Sets no data, no exception and no handling info, so the tests see the default values of all of
  // these. Each call builds an equal record, which lets a test use a second one as the expected
  // value.
  static RequestMonitoringEventData3 request_without_data() {
    RequestMonitoringEventData3 record;
    record.path = "a.b";
    record.routingParameters["x"] = {3, "t"};
    record.sender = L"x_end";
    return record;
  }
  // Fills the fields that the request above leaves out. The outData stays absent between two
  // present values, so a reader that mixed up the three would be noticed.
  static SnowballMonitoringEventData3 snowball_with_chain() {
    SnowballMonitoringEventData3 record;
    record.path = "s.n";
    record.inData = Json::Value(Json::objectValue);
    (*record.inData)["k"] = 1;
    record.errData = Json::Value(Json::arrayValue);
    record.errData->append(1);
    record.errData->append("two");
    // One character beyond ASCII and one beyond 16 bits: the last one takes two UTF-16 units, so
    // these four characters travel as five units.
    record.sender = L"m_\u00e9\U0001F600";
    record.handlingInfo.attributes["k"] = {1, ""};
    // The numbers of seconds are sums of powers of two, so they are exact as doubles and can be
    // compared as bytes and as text without rounding.
    record.handlingInfo.handledBy.push_back({2, "h", 0.5, 0.25});
    record.handlingInfo.durationSec = 1.5;
    record.handlingInfo.cpuSec = 0.75;
    // A chain of three exceptions with codes -1, 0 and 7. The innermost has no type name and
    // nothing nested, which ends the chain.
    remote_exception_data top;
    top.exceptionType = "class qel::exceptions::error";
    top.message = "top";
    top.code = -1;
    top.nestedException = std::make_unique<remote_exception_data>();
    top.nestedException->exceptionType = "class std::logic_error";
    top.nestedException->message = "mid";
    top.nestedException->code = 0;
    // Each level owns the next one through a unique_ptr, so the whole chain moves into the record
    // with the top.
    top.nestedException->nestedException = std::make_unique<remote_exception_data>();
    top.nestedException->nestedException->message = "inner";
    top.nestedException->nestedException->code = 7;
    record.exception = std::move(top);
    return record;
  }
  static EventMonitoringEventData2 event_with_data() {
    EventMonitoringEventData2 record;
    record.path = "e.v";
    // A bare number, since the data need not be an object.
    record.data = Json::Value(5);
    record.routingParameters["do_not_monitor"] = {1, ""};
    record.sender = L"x_end";
    record.handlingInfo.handlers.push_back({1, "Sync: h"});
    record.handlingInfo.cpuSec = 0.125;
    record.handlingInfo.durationSec = 2.0;
    return record;
  }

  // Expected bytes in text form by case name; the tests use "request", "snowball", "event" and
  // "three", and as_vector turns an entry into bytes.
  std::map<std::string, std::string> oracle_;
};

TEST_F(RpcMonitoringRecords, TheTypeNamesAreTheFixedTexts) {
  // The blank at the end belongs to the name and must stay.
  const std::string ignore = "struct std::_Ignore const ";
  const std::string bytes = "class std::vector<unsigned char,class std::allocator<unsigned char> >";
  // Used below as the last member of a pair, where its own closing bracket calls for " >" after
  // it.
  const std::string ignore_pair = tuple_of({ignore, ignore});
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {serialization::type_name<event_monitoring_record>(),
       "class std::tuple<struct qel::event_routing::rpc::EventMonitoringEventData2>"},
      {serialization::type_name<request_monitoring_record>(),
       "class std::tuple<struct qel::event_routing::rpc::RequestMonitoringEventData3>"},
      {serialization::type_name<snowball_monitoring_record>(),
       "class std::tuple<struct qel::event_routing::rpc::SnowballMonitoringEventData3>"},
      {serialization::type_name<channel_monitor_request>(), tuple_of({kString, kString, kString})},
      {serialization::type_name<message_monitor_request>(), tuple_of({kString, kString})},
      {serialization::type_name<channel_monitor_reply>(),
       "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const ,struct std::_Ignore const >"},
      {serialization::type_name<message_monitor_reply>(),
       "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >"},
      {serialization::type_name<redirect_request_input>(), tuple_of({kString, kString})},
      {serialization::type_name<redirect_answer>(),
       "struct std::pair<bool,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > >"},
      {serialization::type_name<clear_redirection_input>(),
       "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >"},
      {serialization::type_name<clear_redirection_answer>(), "class std::tuple<struct std::_Ignore const >"},
      {serialization::type_name<bin_to_json_input>(), tuple_of({kString, bytes})},
      {serialization::type_name<json_value_answer>(), "struct std::pair<class Json::Value," + ignore_pair + " >"},
  };
  // Looking up the creator by the literal text, not by type_name, shows that the text itself is
  // the key under which the type is registered.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.expected);
    EXPECT_EQ(entry.actual, entry.expected);
    // Every one has a creator while the module lives.
    EXPECT_NE(serialization::GetBinSerializationModule()->CreateData(entry.expected), nullptr);
  }
  // Checks tuple_of against a text written out in full, since several expected names above rest on
  // that helper.
  EXPECT_EQ(ignore_pair, "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >");
}

TEST_F(RpcMonitoringRecords, ARequestWithoutDataHasThreeAbsentMarks) {
  const request_monitoring_record record{request_without_data()};
  const std::vector<std::uint8_t> expected = as_vector(oracle_.at("request"));
  EXPECT_EQ(bytes_of(record), expected);
  // Reads the oracle's bytes, not the writer's output, so a mistake made alike in writer and
  // reader could not cancel out.
  const RequestMonitoringEventData3 read = std::get<0>(read_bytes<request_monitoring_record>(expected));
  EXPECT_EQ(read.path, "a.b");
  EXPECT_FALSE(read.inData || read.outData || read.errData || read.exception);
  EXPECT_EQ(read.routingParameters, request_without_data().routingParameters);
  // The default duration is NaN, which is unequal even to itself, so a plain comparison would
  // fail.
  EXPECT_TRUE(std::isnan(read.handlingInfo.durationSec));

  const Json::Value json = json_of(record);
  // The expected text has quotes and a line end because jq prints a string as JSON and ends its
  // output with a newline.
  EXPECT_EQ(jq(json, ".type"), "\"" + serialization::type_name<request_monitoring_record>() + "\"\n");
  EXPECT_EQ(jq(json, ".data | length"), "1\n");
  EXPECT_EQ(jq(json, ".data[0] | [.inData, .outData, .errData, .exception]"), "[null,null,null,null]\n");
  // The parameters become an array of pairs, each a name and its object, not an object keyed by
  // name.
  EXPECT_EQ(jq(json, ".data[0].routingParameters"), "[[\"x\",{\"numValue\":3,\"textValue\":\"t\"}]]\n");
  // JSON has no NaN, so the two unset times show up as null.
  EXPECT_EQ(jq(json, ".data[0].handlingInfo | [.phase, .durationSec, .cpuSec]"),
            "[{\"name\":\"beforeHandling\",\"value\":0},null,null]\n");
  // Closes the circle: the nulls written above must come back as absent values, not as present
  // nulls.
  const RequestMonitoringEventData3 from_json = std::get<0>(read_json<request_monitoring_record>(json));
  EXPECT_FALSE(from_json.inData || from_json.outData || from_json.errData || from_json.exception);
  EXPECT_EQ(from_json.sender, L"x_end");
}

TEST_F(RpcMonitoringRecords, AnExceptionChainAndANonAsciiSenderCrossBothForms) {
  const snowball_monitoring_record record{snowball_with_chain()};
  const std::vector<std::uint8_t> expected = as_vector(oracle_.at("snowball"));
  EXPECT_EQ(bytes_of(record), expected);
  // Run on both the byte form and the JSON form, so the two are held to the same result.
  const auto check = [](const SnowballMonitoringEventData3& read) {
    EXPECT_EQ(read.sender, L"m_\u00e9\U0001F600");
    EXPECT_EQ(read.inData, snowball_with_chain().inData);
    EXPECT_FALSE(read.outData);
    EXPECT_EQ(read.errData, snowball_with_chain().errData);
    // Guards the accesses below. A failed ASSERT leaves just this lambda, which is possible
    // because it returns nothing; the test itself goes on.
    ASSERT_TRUE(read.exception);
    EXPECT_EQ(read.exception->code, -1);
    ASSERT_TRUE(read.exception->nestedException && read.exception->nestedException->nestedException);
    EXPECT_EQ(read.exception->nestedException->nestedException->message, "inner");
    EXPECT_EQ(read.exception->nestedException->nestedException->code, 7);
    // The innermost exception must come back with no further one, not with an empty one.
    EXPECT_FALSE(read.exception->nestedException->nestedException->nestedException);
    ASSERT_EQ(read.handlingInfo.handledBy.size(), 1u);
    EXPECT_EQ(read.handlingInfo.handledBy[0].description, "h");
  };
  check(std::get<0>(read_bytes<snowball_monitoring_record>(expected)));

  const Json::Value json = json_of(record);
  EXPECT_EQ(jq(json, ".data[0].sender"), "\"m_\u00e9\U0001F600\"\n");
  // JSON shows the code as an unsigned 32-bit number: -1 becomes 4294967296 - 1 = 4294967295. The
  // check at the end of this test expects -1 again after reading, so the reader has to undo this.
  EXPECT_EQ(jq(json, ".data[0].exception | [.code, .nestedException.code, .nestedException.nestedException.code]"),
            "[4294967295,0,7]\n");
  EXPECT_EQ(jq(json, ".data[0].exception.nestedException.nestedException.nestedException"), "null\n");
  EXPECT_EQ(jq(json, ".data[0] | [.inData, .outData, .errData]"), "[{\"k\":1},null,[1,\"two\"]]\n");
  // The members appear in alphabetical order, not in the order the fixture gives them: from {2,
  // "h", 0.5, 0.25}, the last value, cpuSec, comes first.
  EXPECT_EQ(jq(json, ".data[0].handlingInfo.handledBy"),
            "[{\"cpuSec\":0.25,\"description\":\"h\",\"durationSec\":0.5,\"pathLevel\":2}]\n");
  check(std::get<0>(read_json<snowball_monitoring_record>(json)));
}

TEST_F(RpcMonitoringRecords, AnEventRecordCarriesItsDataAndHandlers) {
  const event_monitoring_record record{event_with_data()};
  const std::vector<std::uint8_t> expected = as_vector(oracle_.at("event"));
  EXPECT_EQ(bytes_of(record), expected);
  const EventMonitoringEventData2 read = std::get<0>(read_bytes<event_monitoring_record>(expected));
  EXPECT_EQ(read.data, Json::Value(5));
  EXPECT_EQ(read.handlingInfo.handlers.size(), 1u);
  const Json::Value json = json_of(record);
  EXPECT_EQ(jq(json, ".data[0] | [.path, .data, .sender]"), "[\"e.v\",5,\"x_end\"]\n");
  // The handlerInfo was never set and so is null, and the duration 2.0 is printed as 2.
  EXPECT_EQ(jq(json, ".data[0].handlingInfo | [.handlers, .handlerInfo, .cpuSec, .durationSec]"),
            "[[{\"description\":\"Sync: h\",\"pathLevel\":1}],null,0.125,2]\n");
  // The jq keys function lists every member, so this also fails when the record gains a member or
  // loses one.
  EXPECT_EQ(jq(json, ".data[0] | keys"), "[\"data\",\"handlingInfo\",\"path\",\"routingParameters\",\"sender\"]\n");
  EXPECT_EQ(std::get<0>(read_json<event_monitoring_record>(json)).data, Json::Value(5));
}

// A null data member is absent; any other value is kept as it is; "path" and "sender" must be
// strings, and a missing one counts as null.
TEST_F(RpcMonitoringRecords, RecordMembersReadFromJson) {
  // Leaves out the routing parameters and the handling info; the read below must still succeed,
  // which shows that null is accepted for both.
  Json::Value object(Json::objectValue);
  object["path"] = "p";
  object["sender"] = "s";
  // An empty array is still a value, so it must not be taken for absent data.
  object["data"] = Json::Value(Json::arrayValue);
  Json::Value array(Json::arrayValue);
  array.append(object);
  EXPECT_EQ(std::get<0>(read_json<event_monitoring_record>(envelope<event_monitoring_record>(array))).data,
            Json::Value(Json::arrayValue));
  // A null path stands for a missing one, as both reach the string reader as null; the other two
  // are values of the wrong type.
  const struct {
    const char* name;
    Json::Value value;
  } wrong[] = {{"path", Json::Value()}, {"path", Json::Value(1)}, {"sender", Json::Value(true)}};
  for (const auto& entry : wrong) {
    SCOPED_TRACE(entry.name);
    // A fresh copy for each case, so that one broken member does not carry over into the next.
    Json::Value broken = array;
    broken[0][entry.name] = entry.value;
    const auto error = qel::test::error_of([&] {
      // The object was built for events but is read as a request. That works because path and
      // sender have the same names in both; for the wrong sender, the path "p" and the missing
      // data values are passed first.
      serialization::GetJsonConversionModule()->DataFromJson(envelope<request_monitoring_record>(broken), true);
    });
    EXPECT_STREQ(error.what(), "qel::serialization::FromJson: String value expected.");
    EXPECT_EQ(error.code(), -1);
  }
  // An element that is no object has every member missing.
  Json::Value number(Json::arrayValue);
  // One element fits the one-element tuple, so the size check passes and the error comes from the
  // members: the path is read first and is null.
  number.append(3);
  EXPECT_THROW(
      serialization::GetJsonConversionModule()->DataFromJson(envelope<snowball_monitoring_record>(number), true),
      exceptions::error);
}

TEST_F(RpcMonitoringRecords, SizeErrorsCarryTheirCodes) {
  // Two objects for a tuple of one: the size is refused, with code 2, where a wrong member type
  // gives -1.
  Json::Value two(Json::arrayValue);
  two.append(Json::Value(Json::objectValue));
  two.append(Json::Value(Json::objectValue));
  const auto record_error =
      qel::test::error_of([&] { read_json<event_monitoring_record>(envelope<event_monitoring_record>(two)); });
  // The whole message is compared, so its exact spelling is part of what is fixed here.
  EXPECT_STREQ(record_error.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  EXPECT_EQ(record_error.code(), 2);

  // The members of a reply are ignored on reading, so nulls and, further down, a number, a string
  // and an object are all accepted.
  Json::Value three_nulls(Json::arrayValue);
  for (int i = 0; i < 3; ++i) three_nulls.append(Json::Value());
  read_json<channel_monitor_reply>(envelope<channel_monitor_reply>(three_nulls));
  Json::Value any_three(Json::arrayValue);
  any_three.append(1);
  any_three.append("x");
  any_three.append(Json::Value(Json::objectValue));
  read_json<channel_monitor_reply>(envelope<channel_monitor_reply>(any_three));
  // The values do not matter but their number does: two elements for a reply of three are refused.
  Json::Value two_nulls(Json::arrayValue);
  two_nulls.append(Json::Value());
  two_nulls.append(Json::Value());
  const auto reply_error =
      qel::test::error_of([&] { read_json<channel_monitor_reply>(envelope<channel_monitor_reply>(two_nulls)); });
  EXPECT_STREQ(reply_error.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  EXPECT_EQ(reply_error.code(), 2);
  EXPECT_EQ(jq(json_of(message_monitor_reply{}), ".data"), "[null,null]\n");
  // Ignored members write no bytes at all, so the byte form of a reply is empty, while its JSON
  // keeps one null for each member.
  EXPECT_TRUE(bytes_of(channel_monitor_reply{}).empty());

  // Counts beyond the bytes that follow, and bytes that end early.
  std::vector<std::uint8_t> long_path = as_vector(oracle_.at("request"));
  // The record begins with the path's length as four bytes, lowest first. For "a.b" that is 3;
  // changing the first byte to 0xFF makes it 255, more than the bytes that follow, and the message
  // names that count.
  long_path[0] = 0xFF;
  const auto count_error = qel::test::error_of([&] { read_bytes<request_monitoring_record>(long_path); });
  EXPECT_STREQ(count_error.what(), "qel::serialization::Deserialize: Invalid string size: 255");
  std::vector<std::uint8_t> short_record = as_vector(oracle_.at("event"));
  // Takes the last byte from the handling info, which an event writes last, so all the fields
  // before it still read well and the input ends inside the final one.
  short_record.pop_back();
  EXPECT_THROW(read_bytes<event_monitoring_record>(short_record), std::runtime_error);
}

TEST_F(RpcMonitoringRecords, TheRequestTuplesReadAndWriteTheirStrings) {
  Json::Value strings(Json::arrayValue);
  // The empty string comes first, where a channel request has its channel; it must survive as a
  // string and not turn into null.
  for (const char* text : {"", "a.*", "mon.path"}) strings.append(text);
  const channel_monitor_request read = read_json<channel_monitor_request>(envelope<channel_monitor_request>(strings));
  EXPECT_EQ(read, (channel_monitor_request{"", "a.*", "mon.path"}));
  EXPECT_EQ(jq(json_of(read), ".data"), "[\"\",\"a.*\",\"mon.path\"]\n");
  EXPECT_EQ(bytes_of(read), as_vector(oracle_.at("three")));
  // The byte form is checked in both directions against the same oracle entry.
  EXPECT_EQ(read_bytes<channel_monitor_request>(as_vector(oracle_.at("three"))), read);
  Json::Value not_string = strings;
  // Only the path mask in the middle is wrong, so the size fits and the first string reads well
  // before the error is raised.
  not_string[1] = 4;
  const auto error =
      qel::test::error_of([&] { read_json<channel_monitor_request>(envelope<channel_monitor_request>(not_string)); });
  EXPECT_STREQ(error.what(), "qel::serialization::FromJson: String value expected.");
  EXPECT_EQ(jq(json_of(message_monitor_request{"m.*", "mon"}), ".data"), "[\"m.*\",\"mon\"]\n");
}

}  // namespace
}  // namespace qel::event_routing::rpc
