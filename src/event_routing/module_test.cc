/*
 * Tests the module through its public calls: named channels, the two requests that list handlers,
 * routing parameters as bytes, unique names and message numbers. The listing tests fill a module
 * of their own, send it a request and hand the answer's bytes or JSON to small Python scripts, so
 * that the written form is checked by a reader that shares no code with the writer. The last tests
 * read the listing types directly from JSON and from damaged bytes and compare the exact error
 * texts. Python 3 must be available to run the listing tests.
 */
#include "event_routing/module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "event_routing/monitor/message_counters.h"
#include "event_routing/testing/test_holders.h"
#include "root/exceptions.h"
#include "sandbox.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_text.h"

namespace qel::event_routing::impl {
namespace {

using enumerate_handlers::enumeration;
using enumerate_handlers::enumeration_2;
using enumerate_handlers::handler_type;
using serialization::const_holder_ptr;
using serialization::holder_ptr;

// A module of the test's own with a few handlers of each kind.
struct listed_module {
  // Declared before the cookies, and members are destroyed in reverse order, so the registrations
  // end while the module still exists.
  std::shared_ptr<ThisModule> module = std::make_shared<ThisModule>();
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;

  void add_handlers() {
    // The event handlers get null callbacks, which is enough here because the tests list them and
    // send no events to them.
    cookies.push_back(module->GetEventRouting()->RegisterEventHandler(nullptr, "ev.one", nullptr, nullptr, "event 1"));
    // "beta" is made before "alpha" on purpose: a listing sorted by name would then differ from
    // one in creation order.
    cookies.push_back(
        module->GetNamedEventRouting("beta")->RegisterEventHandler(nullptr, "ev.beta", nullptr, nullptr, "in beta"));
    cookies.push_back(
        module->GetNamedEventRouting("alpha")->RegisterEventHandler(nullptr, "ev.alpha", nullptr, nullptr, "in alpha"));
    cookies.push_back(module->GetRequestRouting()->RegisterRequestHandler(
        "rq.*", 0,
        [](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters&) {
          return false;
        },
        "request"));
    cookies.push_back(module->GetSnowballRouting()->RegisterSnowballHandler(
        "sb.x", [](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters&) {},
        "snowball"));
  }

  // Hands back only the output. What a handler puts into error is dropped, so a test that cares
  // about it has to call HandleRequest itself.
  holder_ptr ask(const std::string& path, const holder_ptr& input) {
    holder_ptr output;
    holder_ptr error;
    module->GetRequestRouting()->HandleRequest(path, input, output, error, {});
    return output;
  }
};

holder_ptr empty_tuple_input() { return testing::holder_with(std::tuple<>()); }

std::string blob_of(const holder_ptr& holder) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(data, size);
  // Copies the bytes, so the result stays valid after the holder is gone. The explicit size keeps
  // zero bytes, which the little-endian counts are full of.
  return std::string(reinterpret_cast<const char*>(data), size);
}

// An independent reader of the byte form: Python's struct module.
std::string python_read_blob(const std::string& blob, bool with_channel) {
  // Numbers, counts and text lengths are read as little-endian u32. Each list becomes one line
  // with its kind, its handlers as path=description and, if asked for, its channel, so kind 1 with
  // one handler prints "1|ev.one=event 1". The last line tells how many bytes were not read: "rest
  // 0" means that the layout accounts for the whole blob.
  const std::string script = test::write_file(test::sandbox_path("read_lists.py"),
                                              "import struct, sys\n"
                                              "b = open(sys.argv[1], 'rb').read()\n"
                                              "with_channel = sys.argv[2] == '1'\n"
                                              "pos = 0\n"
                                              "def u32():\n"
                                              "    global pos\n"
                                              "    (v,) = struct.unpack_from('<I', b, pos); pos += 4; return v\n"
                                              "def text():\n"
                                              "    global pos\n"
                                              "    n = u32(); t = b[pos:pos + n].decode(); pos += n; return t\n"
                                              "for _ in range(u32()):\n"
                                              "    kind = u32(); line = [str(kind)]\n"
                                              "    for _ in range(u32()):\n"
                                              "        line.append(text() + '=' + text())\n"
                                              "    if with_channel: line.append('channel=' + text())\n"
                                              "    print('|'.join(line))\n"
                                              "print('rest', len(b) - pos)\n");
  // Starts as a failure, so the check below cannot pass on a status that was never set.
  int status = -1;
  const std::string output =
      test::run_command("python3 " + script + " " + test::write_file(test::sandbox_path("lists.bin"), blob) + " " +
                            (with_channel ? "1" : "0"),
                        &status);
  EXPECT_EQ(status, 0);
  return output;
}

// An independent reader of the JSON form: Python's json module, printing with sorted keys.
std::string python_read_json(const Json::Value& json) {
  // Sorted keys give one fixed text for equal data, so the tests can compare whole strings
  // whatever order the writer chose for the members.
  const std::string script = test::write_file(test::sandbox_path("read_json.py"),
                                              "import json, sys\n"
                                              "v = json.load(open(sys.argv[1]))\n"
                                              "print(json.dumps(v, sort_keys=True))\n");
  int status = -1;
  const std::string output = test::run_command(
      "python3 " + script + " " +
          test::write_file(test::sandbox_path("lists.json"), serialization::detail::write_json_text(json)),
      &status);
  EXPECT_EQ(status, 0);
  return output;
}

TEST(EventRoutingModule, OneChannelPerNameAndCaseMatters) {
  ThisModule module;
  const auto first = module.GetNamedEventRouting("rpc_adhoc");
  EXPECT_EQ(module.GetNamedEventRouting("rpc_adhoc"), first);
  EXPECT_NE(module.GetNamedEventRouting("RPC_adhoc"), first);
  // The default channel is not an entry in the list of names, so no name can lead to it.
  EXPECT_NE(first, module.GetEventRouting());
  EXPECT_EQ(module.GetNamedEventRouting("RPC_adhoc"), module.GetNamedEventRouting("RPC_adhoc"));
}

TEST(EventRoutingModule, FindingANamedChannelMakesNone) {
  ThisModule module;
  // No named channel exists yet, so this search ends at the null list pointer.
  EXPECT_EQ(module.FindNamedEventRouting("found_later"), nullptr);
  EXPECT_EQ(module.FindNamedEventRouting("found_later"), nullptr) << "the first look made nothing";
  const auto made = module.GetNamedEventRouting("found_later");
  EXPECT_EQ(module.FindNamedEventRouting("found_later"), made);
  // This miss differs from the first ones: now there is a list, and the search goes through it
  // without a match.
  EXPECT_EQ(module.FindNamedEventRouting("FOUND_later"), nullptr);
  // The process's module, through the client helper.
  const std::string unique = GetModule()->MakeUniqueName("find_test");
  EXPECT_EQ(FindNamedEventRouting(unique), nullptr);
  EXPECT_EQ(FindNamedEventRouting(unique), nullptr);
  const auto process_channel = GetModule()->GetNamedEventRouting(unique);
  EXPECT_EQ(FindNamedEventRouting(unique), process_channel);
}

TEST(EventRoutingModule, EnumerationHasThreeListsEvenWhenEmpty) {
  listed_module m;
  const holder_ptr output = m.ask("event_routing.enumerate_handlers", empty_tuple_input());
  EXPECT_EQ(output->GetData()->GetTypeName(), serialization::type_name<enumeration>());
  // The kinds are 1 for event, 2 for request and 3 for snowball, each with no handlers. The
  // module's own two fallback handlers do not show up in the request list.
  EXPECT_EQ(python_read_blob(blob_of(output), false), "1\n2\n3\nrest 0\n");
  const Json::Value json = serialization::GetJsonConversionModule()->DataToJson(output);
  // The enumeration is written as an array of two: the lists, then an empty array as its second
  // part.
  EXPECT_EQ(python_read_json(json["data"]),
            "[[{\"handlers\": [], \"type\": {\"name\": \"event\", \"value\": 1}}, "
            "{\"handlers\": [], \"type\": {\"name\": \"request\", \"value\": 2}}, "
            "{\"handlers\": [], \"type\": {\"name\": \"snowball\", \"value\": 3}}], []]\n");
}

TEST(EventRoutingModule, EnumerationListsEveryKind) {
  listed_module m;
  m.add_handlers();
  const holder_ptr output = m.ask("event_routing.enumerate_handlers", empty_tuple_input());
  // The handlers in "beta" and "alpha" are missing here because this request covers only the
  // default channel's events.
  EXPECT_EQ(python_read_blob(blob_of(output), false), "1|ev.one=event 1\n2|rq.*=request\n3|sb.x=snowball\nrest 0\n");
}

TEST(EventRoutingModule, SecondEnumerationListsNamedChannelsInCreationOrder) {
  listed_module m;
  m.add_handlers();
  const holder_ptr output = m.ask("event_routing.enumerate_handlers2", empty_tuple_input());
  EXPECT_EQ(output->GetData()->GetTypeName(), serialization::type_name<enumeration_2>());
  // The default channel comes first with an empty channel name, then the named ones as they were
  // made, then requests and snowballs, whose channel name is empty as well.
  EXPECT_EQ(python_read_blob(blob_of(output), true),
            "1|ev.one=event 1|channel=\n1|ev.beta=in beta|channel=beta\n1|ev.alpha=in alpha|channel=alpha\n"
            "2|rq.*=request|channel=\n3|sb.x=snowball|channel=\nrest 0\n");
  const Json::Value json = serialization::GetJsonConversionModule()->DataToJson(output);
  EXPECT_EQ(python_read_json(json["data"]),
            "[[{\"channelId\": \"\", \"handlers\": [{\"description\": \"event 1\", \"path\": \"ev.one\"}], "
            "\"type\": {\"name\": \"event\", \"value\": 1}}, "
            "{\"channelId\": \"beta\", \"handlers\": [{\"description\": \"in beta\", \"path\": \"ev.beta\"}], "
            "\"type\": {\"name\": \"event\", \"value\": 1}}, "
            "{\"channelId\": \"alpha\", \"handlers\": [{\"description\": \"in alpha\", \"path\": \"ev.alpha\"}], "
            "\"type\": {\"name\": \"event\", \"value\": 1}}, "
            "{\"channelId\": \"\", \"handlers\": [{\"description\": \"request\", \"path\": \"rq.*\"}], "
            "\"type\": {\"name\": \"request\", \"value\": 2}}, "
            "{\"channelId\": \"\", \"handlers\": [{\"description\": \"snowball\", \"path\": \"sb.x\"}], "
            "\"type\": {\"name\": \"snowball\", \"value\": 3}}], []]\n");
}

TEST(EventRoutingModule, EnumerationAcceptsJsonInputAndDeclinesOtherInput) {
  listed_module m;
  // An empty JSON array is the JSON form of the empty tuple, so the handler takes it as the same
  // input.
  const holder_ptr json_input = testing::holder_with(Json::Value(Json::arrayValue));
  EXPECT_NE(m.ask("event_routing.enumerate_handlers", json_input), nullptr);
  const holder_ptr foreign[] = {testing::holder_with<std::string>("list"), testing::holder_with(std::int32_t{1}),
                                nullptr};
  // Input of another type, or none, must make the handler decline, not fail.
  for (const holder_ptr& input : foreign) {
    SCOPED_TRACE(input ? input->GetData()->GetTypeName() : "no input");
    holder_ptr output;
    holder_ptr error;
    // The extra parameter makes a request that nobody processed return false, where the router
    // would otherwise throw request_was_not_processed. A declined request must also leave the
    // output unset.
    EXPECT_FALSE(m.module->GetRequestRouting()->HandleRequest("event_routing.enumerate_handlers", input, output, error,
                                                              {{"supress_not_processed_exception", {}}}));
    EXPECT_EQ(output, nullptr);
  }
}

TEST(EventRoutingModule, OwnHandlersGiveWayToRegularOnes) {
  listed_module m;
  bool regular_asked = false;
  // Uses the path of one of the module's own handlers, which is registered as a fallback and so
  // must not answer once this one has.
  const auto cookie = m.module->GetRequestRouting()->RegisterRequestHandler(
      "event_routing.enumerate_handlers", 0,
      [&](const std::string&, const const_holder_ptr&, holder_ptr& output, holder_ptr&, const routing_parameters&) {
        regular_asked = true;
        output = testing::holder_with<std::string>("regular");
        return true;
      },
      "regular");
  const holder_ptr output = m.ask("event_routing.enumerate_handlers", empty_tuple_input());
  EXPECT_TRUE(regular_asked);
  // A string can only come from the handler above, since the module's own would have answered with
  // an enumeration.
  EXPECT_NE(serialization::data_cast<std::string>(output), nullptr);
}

TEST(EventRoutingModule, ParameterBytes) {
  ThisModule module;
  // An entry begins with a four-byte length, so three bytes cannot hold even that.
  const std::uint8_t three[] = {1, 0, 0};
  try {
    module.RoutingParametersFromBytes(three, sizeof three);
    ADD_FAILURE() << "three bytes were read";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Invalid binary event routing data");
  }
  // An empty set of parameters is zero bytes long, with no count in front, and reading zero bytes
  // works with a null pointer.
  EXPECT_TRUE(module.RoutingParametersFromBytes(nullptr, 0).empty());
  EXPECT_TRUE(module.RoutingParametersToBytes({}).empty());
  // Without a leading count, two results put end to end are again valid input. The name "n" then
  // occurs twice and the later entry wins: 2 and "second" replace 1 and "first".
  std::vector<std::uint8_t> twice = module.RoutingParametersToBytes({{"n", {1, "first"}}});
  const std::vector<std::uint8_t> second = module.RoutingParametersToBytes({{"n", {2, "second"}}});
  twice.insert(twice.end(), second.begin(), second.end());
  EXPECT_EQ(module.RoutingParametersFromBytes(twice.data(), twice.size()), (routing_parameters{{"n", {2, "second"}}}));
  // Written out: u32 name length, name, i64 number, u32 text length, text.
  EXPECT_EQ(module.RoutingParametersToBytes({{"ab", {-2, "t"}}}),
            (std::vector<std::uint8_t>{2, 0, 0, 0, 'a', 'b', 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0,
                                       't'}));
}

TEST(EventRoutingModule, UniqueNamesCountPerModule) {
  // The counter belongs to the module, so a new one starts at 1 whatever other tests have done.
  // That allows exact names here.
  ThisModule module;
  EXPECT_EQ(module.MakeUniqueName("x"), "xADD3D808-347A-4DF5-B2E8-C234DA07DCEC-1");
  EXPECT_EQ(module.MakeUniqueName("x"), "xADD3D808-347A-4DF5-B2E8-C234DA07DCEC-2");
}

TEST(EventRoutingModule, MessageCountersAreIndependent) {
  ThisModule module;
  // The message counters outlive the module, so the test compares with these first values and not
  // with constants.
  const std::uint32_t request = module.NextRequestMessageId();
  const std::uint32_t snowball = module.NextSnowballMessageId();
  // Two event numbers are drawn in between to show that they move neither of the other two
  // counters.
  module.NextEventMessageId();
  module.NextEventMessageId();
  EXPECT_EQ(module.NextRequestMessageId(), request + 1);
  EXPECT_EQ(module.NextSnowballMessageId(), snowball + 1);
  // The module has drawn two request numbers so far, so the free function must give the third of
  // the same sequence.
  EXPECT_EQ(event_routing::detail::NextRequestMessageId(), request + 2);  // one counter per kind and process
}

TEST(EnumerateHandlersJson, HandlerTypeForms) {
  struct type_case {
    const char* json;
    std::int32_t value;
    const char* written;
  };
  // The type can be read from a number, a name or an object with either member. "value" wins over
  // "name", so 0 with "event" is read as 0 and written as "undefined". The number 7 has no name,
  // yet it is kept and written back without one.
  const type_case cases[] = {
      {"{\"value\":7}", 7, "{\"value\":7}"},
      {"2", 2, "{\"name\":\"request\",\"value\":2}"},
      {"\"snowball\"", 3, "{\"name\":\"snowball\",\"value\":3}"},
      {"{\"name\":\"event\"}", 1, "{\"name\":\"event\",\"value\":1}"},
      {"{\"value\":0,\"name\":\"event\"}", 0, "{\"name\":\"undefined\",\"value\":0}"},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value json;
    // The parser takes the begin and end of the text, so the length must not count the terminating
    // zero.
    serialization::detail::read_json_text(c.json, c.json + std::char_traits<char>::length(c.json), json);
    handler_type type = handler_type::undefined;
    serialization::FromJson(json, type);
    EXPECT_EQ(static_cast<std::int32_t>(type), c.value);
    std::string written = serialization::detail::write_json_text(serialization::ToJson(type));
    // A newline at the end of the written text is cut off, as the expected texts have none.
    if (!written.empty() && written.back() == '\n') written.pop_back();
    EXPECT_EQ(written, c.written);
  }
}

TEST(EnumerateHandlersJson, Errors) {
  struct error_case {
    const char* json;
    const char* message;
  };
  // The cases go wrong at deeper and deeper levels: the outer pair, its size, the list, the type's
  // name, an object with neither member, and a handler without a description. The last number,
  // 4294967296, is 2^32 and must be refused, because cut down to 32 bits it would pass as 0.
  const error_case cases[] = {
      {"{}", "qel::serialization::FromJson: Array value expected."},
      {"[[], [], []]", "qel::serialization::FromJson: Array size should be exactly 2."},
      {"[{}, []]", "qel::serialization::SeqContainerFromJson: Array value expected."},
      {"[[{\"type\":\"bogus\"}], []]",
       "qel::serialization::impl::EnumConversionMaps<enum qel::event_routing::enumerate_handlers::handler_type>::"
       "FromString: unknown enum name."},
      {"[[{\"type\":{}}], []]",
       "qel::serialization::impl::EnumConversionMaps<enum qel::event_routing::enumerate_handlers::handler_type>::"
       "EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {"[[{\"type\":1,\"handlers\":[{\"path\":\"p\"}]}], []]", "qel::serialization::FromJson: String value expected."},
      {"[[{\"type\":4294967296}], []]", "qel::serialization::FromJson: Numeric value overflow."},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value json;
    serialization::detail::read_json_text(c.json, c.json + std::char_traits<char>::length(c.json), json);
    enumeration value;
    try {
      serialization::FromJson(json, value);
      // Reached only when the reader accepts the bad text without throwing.
      ADD_FAILURE() << "read";
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A list without "handlers" is no error and reads as an empty list, in contrast to a handler
  // without its description.
  Json::Value missing_handlers;
  const char* text = "[[{\"type\":1}], []]";
  serialization::detail::read_json_text(text, text + std::char_traits<char>::length(text), missing_handlers);
  enumeration value;
  serialization::FromJson(missing_handlers, value);
  ASSERT_EQ(value.first.size(), 1u);
  EXPECT_TRUE(value.first[0].handlers.empty());
}

TEST(EnumerateHandlersBinary, CountsAreCheckedAgainstTheWholeBlob) {
  // This test builds no module, whose constructor would otherwise register the types. Repeating
  // the call after another test has made a module does no harm.
  event_routing::detail::RegisterEnumerationTypes();
  struct blob_case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The first blob claims 9 lists although it is only 4 bytes long, so the count itself is
  // refused. In the second a count of 1 is plausible and the kind, 1, can be read, but the bytes
  // end where the number of handlers should follow.
  const blob_case cases[] = {
      {{9, 0, 0, 0}, "qel::serialization::DeserializeSeqContainer: Invalid container size: 9"},
      {{1, 0, 0, 0, 1, 0, 0, 0}, "qel::serialization::in_blob_stream_base::get_impl: Missing data"},
  };
  for (const blob_case& c : cases) {
    SCOPED_TRACE(c.message);
    holder_ptr holder;
    serialization::make_data<enumeration>(holder);
    // Only stores the bytes. They are parsed by the cast below, which is why the try block can
    // begin after this line.
    holder->GetData()->SetSerializedData(c.bytes.data(), c.bytes.size());
    try {
      serialization::data_cast<enumeration>(holder);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qel::event_routing::impl
