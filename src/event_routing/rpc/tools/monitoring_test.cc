// Monitoring of this process's routing by a tool in a second process: which messages its masks
// report, starts and stops, events that are never reported, the record's sender, the
// disconnection of a tool, a start that names no endpoint here, and records received by this
// process when it is the tool. The records' JSON is read with jq.
#include "event_routing/rpc/tools/monitoring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/tool_fixture.h"
#include "event_routing/rpc/tools/monitoring_event_data.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc::monitoring_tests {
namespace {

using testing::disconnect_recorder;
using testing::event_recorder;
using testing::jq;
using testing::ModuleFixture;
using testing::peer_process;
using testing::tool_record;
using testing::ToolFixture;
using strings = std::vector<std::string>;

endpoint_descr named(const std::wstring& name) { return endpoint_descr{name, plain, {}}; }

// Sets the suppress parameter on its own copy of the parameters, so a path that nobody handles
// comes back as false instead of an exception. The tests can therefore send requests without
// registering handlers first.
bool LocalRequest(const std::string& path, routing_parameters parameters = {}) {
  parameters[parameter_names::suppress_not_processed_exception] = {1, {}};
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  return event_routing::detail::SendRequest(path, serialization::MakeWStringData(L"in"), output, error, parameters);
}

// An empty channel means the module's default event routing, any other name the routing of that
// channel. Monitors are started for one or the other, so the choice decides which of them can see
// the event.
void LocalEvent(const std::string& path, const routing_parameters& parameters = {}, const std::string& channel = {}) {
  const auto routing = channel.empty() ? GetModule()->GetEventRouting() : GetModule()->GetNamedEventRouting(channel);
  routing->BroadcastEvent(path, serialization::MakeWStringData(L"ev"), parameters, nullptr);
}

void LocalSnowball(const std::string& path, const routing_parameters& parameters = {}) {
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  SendSnowball(path, serialization::MakeWStringData(L"sb"), output, error, parameters);
}

// Expected paths in the form jq prints them, with their quotes, and sorted, so a test may list
// them in any order. Duplicates stay: {"s.x", "s.x"} demands two records.
std::vector<std::string> quoted(const std::vector<std::string>& paths) {
  std::vector<std::string> result;
  for (const std::string& path : paths) result.push_back("\"" + path + "\"");
  std::sort(result.begin(), result.end());
  return result;
}

class RpcMonitoringConcurrency : public ToolFixture {};

// Four monitors with different masks see the same six requests, and each has its own monitor path,
// so the records can be told apart afterwards.
TEST_F(RpcMonitoringConcurrency, TheMasksDecideWhichRequestsAreReported) {
  peer_process& tool = Tool("m_end");
  const struct {
    const char* mask;
    const char* monitor_path;
    strings reported;
  } cases[] = {
      {"a.b.*", "mon.1", {"a.b.c", "a.b.c.d"}},
      {"a.b", "mon.3", {"a.b"}},
      {"a.**", "mon.4", {"a.*x"}},  // the prefix "a.*", its star a plain character
      // Every path; its own start request too, which the monitor function (registered since the
      // first start) reports to the entries there are when it is done.
      {"*", "mon.2", {"a.b.c", "a.b.c.d", "a.b.", "a.b", "a.*x", "a.bx", impl::kStartRequestMonitorPath}},
  };
  // The "*" entry has to be started last. Once stored, it would also report the start requests
  // that follow it, and its expected list has room for just one.
  for (const auto& entry : cases)
    ASSERT_EQ(tool.ask(std::string("monitor start request x_end ") + entry.mask + " " + entry.monitor_path),
              "monitoring");
  for (const char* path : {"a.b.c", "a.b.c.d", "a.b.", "a.b", "a.*x", "a.bx"}) LocalRequest(path);
  Settle();
  const std::vector<tool_record> records = Records(tool);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.mask);
    EXPECT_EQ(PathsOn(records, entry.monitor_path), quoted(entry.reported));
  }
  // The mask "a.b" has no star and matches a single one of the requests, so the first record found
  // on mon.3 is also the only one.
  const auto exact = std::find_if(records.begin(), records.end(),
                                  [](const tool_record& record) { return record.monitor_path == "mon.3"; });
  ASSERT_NE(exact, records.end());
  EXPECT_EQ(Field(*exact, ".type"),
            "\"class std::tuple<struct qel::event_routing::rpc::RequestMonitoringEventData3>\"");
  // The input is the text LocalRequest sends. No handler took the request, so output, error and
  // exception are all null.
  EXPECT_EQ(Field(*exact, ".data[0] | [.path, .inData.type, .inData.data, .outData, .errData, .exception]"),
            "[\"a.b\",\"wstring\",\"in\",null,null,null]");
  // The phase is "finished" even for a request without any handler; handledBy is then null and
  // notHandledBy an empty list.
  EXPECT_EQ(Field(*exact, ".data[0].handlingInfo | [.phase.name, .handledBy, .notHandledBy]"),
            "[\"finished\",null,[]]");
  // The sender is the endpoint of this process that received the start, not the tool's m_end.
  EXPECT_EQ(Field(*exact, ".data[0].sender"), "\"x_end\"");
}

// Equal starts are stored as separate entries and not merged, so a tool has to send as many stops
// as it sent starts.
TEST_F(RpcMonitoringConcurrency, TheSameStartTwiceReportsTwiceAndOneStopRemovesOne) {
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start snowball x_end s.* mon.s"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start snowball x_end s.* mon.s"), "monitoring");
  LocalSnowball("s.x");
  Settle();
  EXPECT_EQ(PathsOn(Records(tool), "mon.s"), quoted({"s.x", "s.x"}));
  ASSERT_EQ(tool.ask("monitor stop snowball x_end s.* mon.s"), "monitoring");
  LocalSnowball("s.y");
  Settle();
  // One record for s.y shows that a single entry is left. The two for s.x are gone from the list
  // because Records hands out just what arrived since it was last called.
  EXPECT_EQ(PathsOn(Records(tool), "mon.s"), quoted({"s.y"}));
  ASSERT_EQ(tool.ask("monitor stop snowball x_end s.* mon.s"), "monitoring");
  EXPECT_TRUE(impl::GetModuleState()->SnowballMonitors()->GetMonitors().empty()) << "the last entry took it along";
  LocalSnowball("s.z");
  Settle();
  EXPECT_TRUE(Records(tool).empty());
}

// Each stop differs from the start in one part of its key: the monitor path, the receiving
// endpoint, the mask or the sending tool endpoint. All are answered "monitoring", so that answer
// does not tell whether an entry was removed; the record at the end does.
TEST_F(RpcMonitoringConcurrency, AStopNamingAnotherMonitorPathOrEndpointRemovesNothing) {
  OpenSecond();
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start request x_end t.* mon.t"), "monitoring");
  ASSERT_EQ(tool.ask("monitor stop request x_end t.* mon.other"), "monitoring");
  ASSERT_EQ(tool.ask("monitor stop request x2_end t.* mon.t"), "monitoring") << "received by another endpoint";
  ASSERT_EQ(tool.ask("monitor stop request x_end t.x mon.t"), "monitoring") << "an exact mask of the same text";
  // Makes the tool send from m2_end, so the next stop has the same text as the start and differs
  // in its sender alone.
  ASSERT_EQ(tool.ask("endpoint m2_end"), "ok");
  ASSERT_EQ(tool.ask("monitor stop request x_end t.* mon.t"), "monitoring") << "sent by another tool endpoint";
  LocalRequest("t.x");
  Settle();
  EXPECT_EQ(PathsOn(Records(tool), "mon.t"), quoted({"t.x"}));
}

TEST_F(RpcMonitoringConcurrency, EventsOnTheTargetsMonitorPathOrMarkedDoNotMonitorAreNotReported) {
  peer_process& tool = Tool("m_end");
  // Two targets with the same mask but different monitor paths: an event on the path of the first
  // must be withheld from that one and still reach the second.
  ASSERT_EQ(tool.ask("monitor start event x_end * mon.e1"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start event x_end * mon.e2"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start event x_end * mon.c c1"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start request x_end * mon.r"), "monitoring");
  LocalEvent("mon.e1");
  // The number is 0 and the events still go unreported: what counts is that the parameter is
  // there, not its value.
  const routing_parameters unmonitored{{"do_not_monitor", {0, "any"}}};
  LocalEvent("ev.quiet", unmonitored);
  LocalEvent("ev.quiet", unmonitored, "c1");
  // Sent on channel c1, so the monitors of the default channel, mon.e1 and mon.e2, do not see it
  // although their mask is "*".
  LocalEvent("ev.named", {}, "c1");
  LocalRequest("rq.loud", unmonitored);
  Settle();
  const std::vector<tool_record> records = Records(tool);
  EXPECT_EQ(PathsOn(records, "mon.e1"), strings{}) << "not to the target whose monitor path it is";
  EXPECT_EQ(PathsOn(records, "mon.e2"), quoted({"mon.e1"}));
  EXPECT_EQ(PathsOn(records, "mon.c"), quoted({"ev.named"}));
  EXPECT_EQ(PathsOn(records, "mon.r"), quoted({"rq.loud"})) << "requests are reported whatever they carry";
  // Records are events sent through the bridge, whose sending side tells the event set the "*"
  // masks are registered in: they end at "do_not_monitor", so none is reported again.
  EXPECT_EQ(records.size(), 3u);
  for (const tool_record& record : records) {
    SCOPED_TRACE(record.json);
    // The parameters in a record are those of the monitored message. Only rq.loud carried the mark
    // and got reported, hence "true" for mon.r alone. The jq index is a position or null, and
    // comparing it with null turns it into the text checked here.
    EXPECT_EQ(Field(record, ".data[0].routingParameters | map(.[0]) | index(\"do_not_monitor\") != null"),
              record.monitor_path == "mon.r" ? "true" : "false");
  }
}

// One tool starts two monitors through two endpoints of this process. A single event then yields
// two records that differ in monitor path and sender.
TEST_F(RpcMonitoringConcurrency, EveryRecordNamesTheEndpointThatReceivedTheStart) {
  OpenSecond();
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start event x_end n.* mon.a"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start event x2_end n.* mon.b"), "monitoring");
  LocalEvent("n.e");
  Settle();
  const std::vector<tool_record> records = Records(tool);
  ASSERT_EQ(records.size(), 2u);
  for (const tool_record& record : records) {
    SCOPED_TRACE(record.monitor_path);
    EXPECT_EQ(Field(record, ".data[0].sender"), record.monitor_path == "mon.a" ? "\"x_end\"" : "\"x2_end\"");
    EXPECT_EQ(Field(record, ".data[0] | [.path, .data.type, .data.data]"), "[\"n.e\",\"wstring\",\"ev\"]");
    // No handler is registered for n.e, so the handler list is empty. A null handlerInfo marks the
    // routing's own notification, as opposed to one from a sending side.
    EXPECT_EQ(Field(record, ".data[0].handlingInfo | [.handlers, .handlerInfo]"), "[[],null]");
  }
}

TEST_F(RpcMonitoringConcurrency, AnEventRoutedHereAndSentAwayIsReportedByBothNotifications) {
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start event x_end fw.* mon.f"), "monitoring");
  // Makes x_end a handler of fw.* that passes the events on to m_end, which is what brings about
  // the second notification.
  x_->ResendEventsTo("fw.*", named(L"m_end"), {});
  LocalEvent("fw.a");
  // The routing's notification names the handlers that took part; the sending side's names the target.
  bool routed = false;
  bool sent = false;
  // The two records may come in either order and among other lines, so the loop reads on until it
  // has seen both.
  while (!routed || !sent) {
    const std::string line = tool.read_event();
    // Ends the test when a record stays away; without this check the loop would never finish.
    ASSERT_NE(line, "timed out");
    if (!line.starts_with("record ")) continue;
    // The line reads "record <monitor path> <json>". The word and its space take positions 0 to 6,
    // so the search from 7 finds the space behind the path: for mon.f that is position 12, and the
    // JSON starts at 13.
    const tool_record record{"mon.f", line.substr(line.find(' ', 7) + 1)};
    const std::string by_rpc =
        Field(record, ".data[0].handlingInfo.attributes | map(.[0]) | index(\"send_by_rpc\") != null");
    // The attribute send_by_rpc is on the sending side's record. The routing's record lacks it and
    // is recognised below by its null handlerInfo.
    if (by_rpc == "true") {
      sent = true;
      EXPECT_EQ(Field(record, ".data[0].handlingInfo.handlerInfo.description"), "\"m_end\"");
    } else if (Field(record, ".data[0].handlingInfo.handlerInfo") == "null") {
      routed = true;
      EXPECT_EQ(
          Field(record, ".data[0].handlingInfo.handlers | map(.description) | index(\"rpc endpoint: x_end\") != null"),
          "true");
    }
  }
}

TEST_F(RpcMonitoringConcurrency, ADisconnectClearsEveryKeyOfThatToolOnly) {
  disconnect_recorder disconnects;
  peer_process& first = Tool("m_end");
  peer_process& second = Tool("m2_end");
  // Both tools make the same three starts, so entries of different tools lie under equal masks and
  // paths, and only the tool's name can keep them apart when one disconnects.
  for (peer_process* tool : {&first, &second}) {
    ASSERT_EQ(tool->ask("monitor start event x_end d.* mon.d"), "monitoring");
    ASSERT_EQ(tool->ask("monitor start event x_end d.* mon.c c1"), "monitoring");
    ASSERT_EQ(tool->ask("monitor start request x_end d.* mon.r"), "monitoring");
  }
  // Only the connection between m_end and x_end is ended here; the process behind it goes on
  // running and can still be asked for its records.
  ASSERT_EQ(first.ask("drop x_end"), "ok");
  // The entries are cleared by handlers of the disconnect event, one for each kind of monitor.
  // Waiting for all three keeps the checks below from running ahead of the clearing. The snowball
  // handler reports too, although no snowball monitor was started.
  for (const char* object :
       {impl::kStartChannelEventMonitorPath, impl::kStartRequestMonitorPath, impl::kStartSnowballMonitorPath})
    ASSERT_TRUE(disconnects.wait_for(object, L"m_end")) << object;
  EXPECT_FALSE(impl::GetModuleState()->EventMonitors()->GetMonitors().empty()) << "the other tool's entries remain";
  LocalEvent("d.e");
  LocalEvent("d.e", {}, "c1");
  LocalRequest("d.r");
  Settle();
  EXPECT_TRUE(Records(first).empty());
  const std::vector<tool_record> records = Records(second);
  EXPECT_EQ(PathsOn(records, "mon.d"), quoted({"d.e"}));
  EXPECT_EQ(PathsOn(records, "mon.c"), quoted({"d.e"}));
  EXPECT_EQ(PathsOn(records, "mon.r"), quoted({"d.r"}));

  // This time the process itself dies without saying goodbye, and its entries have to go just as
  // they did after the orderly drop.
  second.kill();
  for (const char* object : {impl::kStartChannelEventMonitorPath, impl::kStartRequestMonitorPath})
    ASSERT_TRUE(disconnects.wait_for(object, L"m2_end")) << object;
  EXPECT_TRUE(impl::GetModuleState()->EventMonitors()->GetMonitors().empty());
  EXPECT_TRUE(impl::GetModuleState()->RequestMonitors()->GetMonitors().empty());
}

// A start whose receiver is no endpoint here is stored without an endpoint: its records cannot
// go, which is logged, and neither the monitored message nor the other tool's records suffer.
TEST_F(RpcMonitoringConcurrency, AMonitorThatCannotSendFailsNeitherTheMessageNorTheOtherMonitors) {
  log::test::log_capture log;
  const auto answer = testing::AnswerLocally("u.q", L"local");
  // Sets by hand the parameters that name the endpoints of a start. The receiver is an id that no
  // endpoint here has, the sender a real tool.
  const routing_parameters unknown_receiver{{"rpc_receiver_endpoint_id", {0, "ncalrpc:[nobody_here]"}},
                                            {"rpc_sender_endpoint_full_name", {0, "m_end"}}};
  // Sends a start through this process's own routing, with no connection involved. A failed ASSERT
  // inside the lambda leaves the lambda only, so the test would go on after it.
  const auto start_locally = [&](const char* path, const auto& value) {
    serialization::holder_ptr input;
    *serialization::make_data<std::decay_t<decltype(value)>>(input) = value;
    serialization::holder_ptr reply;
    serialization::holder_ptr error;
    ASSERT_TRUE(event_routing::detail::SendRequest(path, input, reply, error, unknown_receiver));
  };
  start_locally(impl::kStartRequestMonitorPath, message_monitor_request{"u.*", "mon.u"});
  start_locally(impl::kStartSnowballMonitorPath, message_monitor_request{"u.*", "mon.u"});
  start_locally(impl::kStartChannelEventMonitorPath, channel_monitor_request{"", "u.*", "mon.u"});
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start request x_end u.* mon.v"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start snowball x_end u.* mon.v"), "monitoring");
  ASSERT_EQ(tool.ask("monitor start event x_end u.* mon.v"), "monitoring");
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  EXPECT_TRUE(event_routing::detail::SendRequest("u.q", nullptr, output, error, {}));
  // The local handler's answer must reach the caller unchanged. The cast gives null for output of
  // another type, and the empty text then fails the comparison instead of dereferencing null.
  EXPECT_EQ(serialization::data_cast<std::wstring>(output) ? *serialization::data_cast<std::wstring>(output) : L"",
            L"local");
  EXPECT_NO_THROW(LocalSnowball("u.s"));
  EXPECT_NO_THROW(LocalEvent("u.e"));
  Settle();
  // One record for each kind of message, all on mon.v: the failed sends to mon.u cost the other
  // tool nothing.
  EXPECT_EQ(PathsOn(Records(tool), "mon.v"), quoted({"u.e", "u.q", "u.s"}));
  // One error for each of the three messages, from the mon.u entry of its kind.
  EXPECT_EQ(log.messages("error", "event_r_rpc").size(), 3u);
  EXPECT_TRUE(log.contains("error", "qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL."));
}

// Data that cannot be read, as the monitored request's input: its record cannot be built; that
// is logged and the request goes on.
TEST_F(RpcMonitoringConcurrency, ARecordThatCannotBeBuiltIsLoggedAndTheRequestGoesOn) {
  log::test::log_capture log;
  const auto answer = testing::AnswerLocally("b.*", L"local");
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor start request x_end b.* mon.b"), "monitoring");
  // Data that carries the type's name and raw bytes which are first decoded when someone asks for
  // the value. The failure thus comes up while the record is built, not here.
  const serialization::holder_ptr unreadable =
      serialization::GetBinSerializationModule()->CreateData(serialization::type_name<message_monitor_request>());
  // Read as a little-endian length, FF FF FF 00 is 0x00FFFFFF, or 16777215: a first string of that
  // size with no bytes behind it, the number the logged error names.
  const std::uint8_t too_long[] = {0xFF, 0xFF, 0xFF, 0x00};
  unreadable->GetData()->SetSerializedData(too_long, sizeof too_long);
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  EXPECT_TRUE(event_routing::detail::SendRequest("b.bad", unreadable, output, error, {}));
  // A readable request after the bad one shows that the monitor's entry survived the failure.
  EXPECT_TRUE(LocalRequest("b.good"));
  Settle();
  EXPECT_EQ(PathsOn(Records(tool), "mon.b"), quoted({"b.good"}));
  EXPECT_TRUE(log.contains("error", "qel::serialization::Deserialize: Invalid string size: 16777215"));
}

// This process as the tool: the monitored process's records arrive as typed records.
TEST_F(RpcMonitoringConcurrency, RecordsArriveAsTypedDataInTheMonitoringProcess) {
  // The record type has to be known here before the first record arrives, since the test casts the
  // received data to it.
  impl::RegisterRequestRecordType();
  // Records come in as events on the monitor path, so the endpoint must accept mon.* from outside,
  // and the recorder must listen, before the start is sent.
  x_->AddAcceptedEventMask("mon.*");
  event_recorder records(DefaultChannel(), "mon.q");
  peer_process& monitored = Peer("p_end");
  ASSERT_EQ(monitored.ask("answer q.* throw"), "ok");
  serialization::holder_ptr input;
  *serialization::make_data<message_monitor_request>(input) = {"q.*", "mon.q"};
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  // The start goes from x_end to the peer's p_end, so the peer stores this process as the target
  // of its records.
  ASSERT_TRUE(x_->SendRequest(named(L"p_end"), 0, impl::kStartRequestMonitorPath, input, output, error, {}));
  EXPECT_NE(serialization::data_cast<message_monitor_reply>(output), nullptr);
  // The request is made and handled wholly inside the peer. The handler throws code 5 with text
  // "x", and both have to turn up in the record's exception.
  EXPECT_EQ(monitored.ask("request q.a hi"), "error 5 x");
  ASSERT_TRUE(records.wait_for(1));
  const auto* record = serialization::data_cast<request_monitoring_record>(records.events()[0].data);
  ASSERT_NE(record, nullptr);
  const RequestMonitoringEventData3& seen = std::get<0>(*record);
  EXPECT_EQ(seen.path, "q.a");
  EXPECT_EQ(seen.sender, L"p_end");
  ASSERT_TRUE(seen.exception);
  EXPECT_EQ(seen.exception->message, "x");
  EXPECT_EQ(seen.exception->code, 5);
  // The record carries the mark that keeps event monitors from reporting it, so monitoring does
  // not feed on its own records.
  EXPECT_EQ(records.events()[0].parameters.at("do_not_monitor").number, 1);
  const Json::Value json = serialization::GetJsonConversionModule()->DataToJson(records.events()[0].data);
  EXPECT_EQ(jq(json, ".data[0] | [.inData.data, .exception.message, .exception.code, .sender]"),
            "[\"hi\",\"x\",5,\"p_end\"]\n");
}

// The requests as a tool may send them inside a process (no endpoints named) or as JSON.
class RpcMonitoringRequests : public ModuleFixture {
 protected:
  // Returns whether the start was handled; false means the handler declined the input. Exceptions
  // pass through to the caller, which the test of the short array relies on.
  static bool Start(const serialization::const_holder_ptr& input, serialization::holder_ptr& output) {
    serialization::holder_ptr error;
    return event_routing::detail::SendRequest(impl::kStartChannelEventMonitorPath, input, output, error,
                                              {{"supress_not_processed_exception", {1, ""}}});
  }
  static serialization::holder_ptr JsonData(const Json::Value& value) {
    serialization::holder_ptr holder;
    *serialization::make_data<Json::Value>(holder) = value;
    return holder;
  }
};

TEST_F(RpcMonitoringRequests, InputsAsTheTupleOrItsJson) {
  Json::Value bare(Json::arrayValue);
  // The order is that of the request tuple: channel, mask, monitor path. The empty channel stands
  // for the default one.
  for (const char* text : {"", "a.*", "mon.path"}) bare.append(text);
  serialization::holder_ptr output;
  EXPECT_TRUE(Start(JsonData(bare), output));
  EXPECT_NE(serialization::data_cast<channel_monitor_reply>(output), nullptr);
  // The same array in an envelope that names its type is accepted as well; an envelope naming
  // another type is declined like a typed int or no input at all.
  EXPECT_TRUE(
      Start(JsonData(serialization::WrapJsonData(serialization::type_name<channel_monitor_request>(), bare)), output));
  EXPECT_FALSE(Start(JsonData(serialization::WrapJsonData("int32", Json::Value(1))), output)) << "another type";
  serialization::holder_ptr number;
  *serialization::make_data<int>(number) = 1;
  EXPECT_FALSE(Start(number, output));
  EXPECT_FALSE(Start(nullptr, output));
  Json::Value two(Json::arrayValue);
  two.append("a");
  two.append("b");
  // Two elements for a tuple of three are an error, not a declined input: the JSON conversion
  // throws, and the exception reaches the sender.
  const auto error = qel::test::error_of([&] { Start(JsonData(two), output); });
  EXPECT_STREQ(error.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  EXPECT_EQ(error.code(), 2);
  // Sent inside the process, the starts named no endpoints: nothing was stored or registered.
  EXPECT_TRUE(impl::GetModuleState()->EventMonitors()->GetMonitors().empty());
}

// A value of a type without a JSON form.
struct opaque_value {
  static constexpr const char* serialization_type_text = "struct qel::test::opaque_value";
  // Self is deduced as const or not, so this one member list serves for both writing and reading a
  // value.
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.number);
  }
  std::uint32_t number = 0;
};

TEST_F(RpcMonitoringRequests, DataWithoutAJsonFormTravelsAsItsTypeNameAndBytes) {
  tasklib::registrations binary_only;
  serialization::register_type<opaque_value, 0>(binary_only);
  serialization::holder_ptr opaque;
  // 0x0102 fills four bytes with the lowest first, which gives the [2,1,0,0] expected below.
  serialization::make_data<opaque_value>(opaque)->number = 0x0102;
  serialization::holder_ptr unknown;
  *serialization::make_data<serialization::unknown_data>(unknown) = {"struct elsewhere::only", {9, 8}};
  const struct {
    const char* what;
    serialization::const_holder_ptr data;
    const char* expected;
  } cases[] = {
      {"a type without converter", opaque, "[\"struct qel::test::opaque_value\",[2,1,0,0]]\n"},
      {"data of a type this process does not know", unknown, "[\"struct elsewhere::only\",[9,8]]\n"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    const Json::Value json = impl::MonitorDataToJson(entry.data);
    // The outer type is unknown_data in both cases; the real type name and the bytes sit one level
    // deeper, under .data.
    EXPECT_EQ(jq(json, ".type"), "\"struct qel::serialization::unknown_data\"\n");
    EXPECT_EQ(jq(json, "[.data.type, .data.data]"), entry.expected);
  }
  serialization::holder_ptr number;
  *serialization::make_data<int>(number) = 5;
  EXPECT_EQ(jq(impl::MonitorDataToJson(number), "[.type, .data]"), "[\"int32\",5]\n") << "the envelope of its JSON";
}

// For monitors a star at the end makes the text before it a prefix, and at least one character
// must follow: "a.b.*" takes "a.b.c" but not "a.b.", and "*" does not take the empty path. A star
// further inside is a plain character. The last column pins where endpoint masks decide otherwise.
TEST(RpcMonitorMasks, TheMonitorsRuleIsTheirOwn) {
  const struct {
    const char* mask;
    const char* path;
    bool monitored;
    bool endpoint_accepts;  // the endpoints' masks read the same text otherwise
  } cases[] = {
      {"a.b.*", "a.b.c", true, true}, {"a.b.*", "a.b.", false, true}, {"a.b.*", "a.b", false, false},
      {"a.b*", "a.bc", true, false},  {"*", "x", true, true},         {"*", "", false, true},
      {"a.b", "a.b", true, true},     {"a.b", "a.b.c", false, false}, {"a.**", "a.*x", true, false},
      {"a.**", "a.b", false, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(entry.mask) + " " + entry.path);
    // The mask is split into its text and an exact flag, and matching works on these two parts
    // rather than on the mask as written.
    const impl::monitor_mask split = impl::SplitMonitorMask(entry.mask);
    EXPECT_EQ(impl::MonitorMaskMatches(split.path, split.exact, entry.path), entry.monitored);
    EXPECT_EQ(impl::PathMatches({impl::MaskRecordOf(entry.mask)}, entry.path), entry.endpoint_accepts);
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc::monitoring_tests
