// The monitoring records a monitored process sends to a monitoring one, one per reported event,
// request or snowball, each travelling as a one-element tuple (its type name with its bytes, or
// JSON in the envelope); and the data of the start and stop requests of the monitoring. The
// version digit of a record's name (2 for events, 3 for requests and snowballs) is also the
// last word of the request paths that ask for it.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <tuple>

#include "event_routing/monitor/monitoring_records.h"
#include "event_routing/remote/remote_exception_data.h"
#include "event_routing/routing_parameters.h"
#include "serialization/streams.h"

namespace qel::event_routing::rpc {

struct EventMonitoringEventData2 {
  static constexpr const char* serialization_type_text = "struct qel::event_routing::rpc::EventMonitoringEventData2";

  std::string path;
  std::optional<Json::Value> data;  // the event's data as JSON; absent when it had none
  routing_parameters routingParameters;
  std::wstring sender;  // connection name of the monitored process's endpoint that serves the monitor
  monitor::event_handling_info_2 handlingInfo;
};

struct RequestMonitoringEventData3 {
  static constexpr const char* serialization_type_text = "struct qel::event_routing::rpc::RequestMonitoringEventData3";

  std::string path;
  std::optional<Json::Value> inData;
  std::optional<Json::Value> outData;
  std::optional<Json::Value> errData;
  routing_parameters routingParameters;
  std::wstring sender;
  monitor::request_handling_info_3 handlingInfo;
  std::optional<remote_exception_data> exception;  // what ended the handling; absent when nothing did
};

struct SnowballMonitoringEventData3 {
  static constexpr const char* serialization_type_text = "struct qel::event_routing::rpc::SnowballMonitoringEventData3";

  std::string path;
  std::optional<Json::Value> inData;
  std::optional<Json::Value> outData;
  std::optional<Json::Value> errData;
  routing_parameters routingParameters;
  std::wstring sender;
  monitor::snowball_handling_info_3 handlingInfo;
  std::optional<remote_exception_data> exception;
};

// What travels: the record inside a one-element tuple.
using event_monitoring_record = std::tuple<EventMonitoringEventData2>;
using request_monitoring_record = std::tuple<RequestMonitoringEventData3>;
using snowball_monitoring_record = std::tuple<SnowballMonitoringEventData3>;

// The start and stop requests of channel events: channel (empty: the default channel), path
// mask, monitor path; of requests and snowballs: path mask, monitor path. Their replies hold
// nothing.
using channel_monitor_request = std::tuple<std::string, std::string, std::string>;
using message_monitor_request = std::tuple<std::string, std::string>;
using channel_monitor_reply = std::tuple<decltype(std::ignore), decltype(std::ignore), decltype(std::ignore)>;
using message_monitor_reply = std::tuple<decltype(std::ignore), decltype(std::ignore)>;

// Byte forms: the fields in order (strings as u32 count and bytes, the sender as UTF-16 units, an
// optional as a presence byte and the value, JSON as its compact text in string form). A presence
// byte other than 0 reads as present; a short input is the input stream's error.
void Serialize(serialization::out_stream_ifc& stream, const EventMonitoringEventData2& value);
void Deserialize(serialization::in_stream_ifc& stream, EventMonitoringEventData2& value);
void Serialize(serialization::out_stream_ifc& stream, const RequestMonitoringEventData3& value);
void Deserialize(serialization::in_stream_ifc& stream, RequestMonitoringEventData3& value);
void Serialize(serialization::out_stream_ifc& stream, const SnowballMonitoringEventData3& value);
void Deserialize(serialization::in_stream_ifc& stream, SnowballMonitoringEventData3& value);

// JSON: an object of the fields by name; absent data and exceptions are null. Reading takes a
// missing member (every member of a value that is no object) as null; "path" and "sender" must be
// strings. A failed read leaves the target partly filled.
Json::Value ToJson(const EventMonitoringEventData2& value);
void FromJson(const Json::Value& json, EventMonitoringEventData2& value);
Json::Value ToJson(const RequestMonitoringEventData3& value);
void FromJson(const Json::Value& json, RequestMonitoringEventData3& value);
Json::Value ToJson(const SnowballMonitoringEventData3& value);
void FromJson(const Json::Value& json, SnowballMonitoringEventData3& value);

namespace impl {
// Each registers its types with both serialization modules once per process.
void RegisterChannelMonitorRequestTypes();
void RegisterMessageMonitorRequestTypes();
void RegisterEventRecordType();
void RegisterRequestRecordType();
void RegisterSnowballRecordType();
}  // namespace impl

}  // namespace qel::event_routing::rpc
