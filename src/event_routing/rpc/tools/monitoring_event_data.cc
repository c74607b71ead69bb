/*
 * Turns monitoring records into bytes and JSON and back, and registers the tuples that carry them.
 * Requests and snowballs go through one shared set of templates, while events, which have a single
 * data value and no exception, list their fields themselves. The byte form has no field names, so
 * a writer and its reader must handle the same fields in the same order. The JSON form finds
 * members by name, so there the spelling of the names is what both sides must agree on.
 */
#include "event_routing/rpc/tools/monitoring_event_data.h"

#include "event_routing/rpc/wire/remote_data.h"
#include "root/text.h"
#include "serialization/binary_layout.h"
#include "serialization/json_forms.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc {
namespace {

namespace ser = qel::serialization;

// An absent exception costs just the presence mark; the reader relies on that mark to know whether
// a record follows.
void write_exception(ser::out_stream_ifc& stream, const std::optional<remote_exception_data>& exception) {
  ser::Serialize(stream, exception.has_value());
  if (exception) WriteRemoteExceptionData(stream, *exception);
}

void read_exception(ser::in_stream_ifc& stream, std::optional<remote_exception_data>& exception) {
  bool present = false;
  ser::Deserialize(stream, present);
  if (!present) {
    // The target may hold an exception from earlier use, so absence has to clear it.
    exception.reset();
    return;
  }
  // Reading into a local first means that an error halfway leaves the caller's optional as it was.
  remote_exception_data record;
  ReadRemoteExceptionData(stream, record);
  exception = std::move(record);
}

// The fields that requests and snowballs share, around their handling info.
template <typename Record>
void write_call_record(ser::out_stream_ifc& stream, const Record& value) {
  ser::Serialize(stream, value.path);
  ser::Serialize(stream, value.inData);
  ser::Serialize(stream, value.outData);
  ser::Serialize(stream, value.errData);
  monitor::SerializeAttributes(stream, value.routingParameters);
  ser::Serialize(stream, value.sender);
  monitor::Serialize(stream, value.handlingInfo);
  write_exception(stream, value.exception);
}

// Mirrors write_call_record step by step. A field added, dropped or moved in just one of the two
// would make every later field read from the wrong bytes.
template <typename Record>
void read_call_record(ser::in_stream_ifc& stream, Record& value) {
  ser::Deserialize(stream, value.path);
  ser::Deserialize(stream, value.inData);
  ser::Deserialize(stream, value.outData);
  ser::Deserialize(stream, value.errData);
  monitor::DeserializeAttributes(stream, value.routingParameters);
  ser::Deserialize(stream, value.sender);
  monitor::Deserialize(stream, value.handlingInfo);
  read_exception(stream, value.exception);
}

// Absent data becomes JSON null, so an optional that holds a JSON null gives the same output as an
// empty one.
Json::Value json_of(const std::optional<Json::Value>& data) { return data ? *data : Json::Value(); }

Json::Value json_of(const std::optional<remote_exception_data>& exception) {
  return exception ? ToJson(*exception) : Json::Value();
}

// A missing name needs no check in the readers: they get null here, and each field's own reader
// decides whether null means absent or is an error.
const Json::Value& member(const Json::Value& object, const char* name) {
  return ser::detail::json_member_of(object, name);
}

// The JSON counterpart of the stream reader above: null takes the place of the presence mark.
void read_exception(const Json::Value& json, std::optional<remote_exception_data>& exception) {
  if (json.isNull()) {
    exception.reset();
    return;
  }
  remote_exception_data record;
  FromJson(json, record);
  exception = std::move(record);
}

// Absent values are written as null members instead of being left out, so each record has the same
// eight keys.
template <typename Record>
Json::Value call_record_json(const Record& value) {
  Json::Value json(Json::objectValue);
  json["path"] = value.path;
  json["inData"] = json_of(value.inData);
  json["outData"] = json_of(value.outData);
  json["errData"] = json_of(value.errData);
  json["routingParameters"] = monitor::AttributesToJson(value.routingParameters);
  // The sender is a wide string, which a JSON value cannot take directly, hence the conversion.
  json["sender"] = ser::ToJson(value.sender);
  json["handlingInfo"] = monitor::ToJson(value.handlingInfo);
  json["exception"] = json_of(value.exception);
  return json;
}

// Fields are filled in this order, so when "sender" is refused, the path, the data values and the
// routing parameters have already been overwritten.
template <typename Record>
void read_call_record(const Json::Value& json, Record& value) {
  ser::FromJson(member(json, "path"), value.path);
  ser::FromJson(member(json, "inData"), value.inData);
  ser::FromJson(member(json, "outData"), value.outData);
  ser::FromJson(member(json, "errData"), value.errData);
  monitor::AttributesFromJson(member(json, "routingParameters"), value.routingParameters);
  ser::FromJson(member(json, "sender"), value.sender);
  monitor::FromJson(member(json, "handlingInfo"), value.handlingInfo);
  read_exception(member(json, "exception"), value.exception);
}

}  // namespace

void Serialize(ser::out_stream_ifc& stream, const EventMonitoringEventData2& value) {
  ser::Serialize(stream, value.path);
  ser::Serialize(stream, value.data);
  monitor::SerializeAttributes(stream, value.routingParameters);
  ser::Serialize(stream, value.sender);
  monitor::Serialize(stream, value.handlingInfo);
}

// Must keep the order of the writer above, handling info last.
void Deserialize(ser::in_stream_ifc& stream, EventMonitoringEventData2& value) {
  ser::Deserialize(stream, value.path);
  ser::Deserialize(stream, value.data);
  monitor::DeserializeAttributes(stream, value.routingParameters);
  ser::Deserialize(stream, value.sender);
  monitor::Deserialize(stream, value.handlingInfo);
}

// The record types differ in their handling info; the template picks the matching monitor overload
// from the type of that field.
void Serialize(ser::out_stream_ifc& stream, const RequestMonitoringEventData3& value) {
  write_call_record(stream, value);
}
void Deserialize(ser::in_stream_ifc& stream, RequestMonitoringEventData3& value) { read_call_record(stream, value); }
void Serialize(ser::out_stream_ifc& stream, const SnowballMonitoringEventData3& value) {
  write_call_record(stream, value);
}
void Deserialize(ser::in_stream_ifc& stream, SnowballMonitoringEventData3& value) { read_call_record(stream, value); }

Json::Value ToJson(const EventMonitoringEventData2& value) {
  Json::Value json(Json::objectValue);
  json["path"] = value.path;
  json["data"] = json_of(value.data);
  json["routingParameters"] = monitor::AttributesToJson(value.routingParameters);
  json["sender"] = ser::ToJson(value.sender);
  json["handlingInfo"] = monitor::ToJson(value.handlingInfo);
  return json;
}

void FromJson(const Json::Value& json, EventMonitoringEventData2& value) {
  ser::FromJson(member(json, "path"), value.path);
  ser::FromJson(member(json, "data"), value.data);
  monitor::AttributesFromJson(member(json, "routingParameters"), value.routingParameters);
  ser::FromJson(member(json, "sender"), value.sender);
  monitor::FromJson(member(json, "handlingInfo"), value.handlingInfo);
}

Json::Value ToJson(const RequestMonitoringEventData3& value) { return call_record_json(value); }
void FromJson(const Json::Value& json, RequestMonitoringEventData3& value) { read_call_record(json, value); }
Json::Value ToJson(const SnowballMonitoringEventData3& value) { return call_record_json(value); }
void FromJson(const Json::Value& json, SnowballMonitoringEventData3& value) { read_call_record(json, value); }

namespace impl {

// Request and reply are registered as a pair, as a call needs both to be created by type name.
void RegisterChannelMonitorRequestTypes() {
  ser::register_type_for_run<channel_monitor_request>();
  ser::register_type_for_run<channel_monitor_reply>();
}

void RegisterMessageMonitorRequestTypes() {
  ser::register_type_for_run<message_monitor_request>();
  ser::register_type_for_run<message_monitor_reply>();
}

// The registered type is the one-element tuple, not the bare struct, because the tuple is what
// travels.
void RegisterEventRecordType() { ser::register_type_for_run<event_monitoring_record>(); }
void RegisterRequestRecordType() { ser::register_type_for_run<request_monitoring_record>(); }
void RegisterSnowballRecordType() { ser::register_type_for_run<snowball_monitoring_record>(); }

}  // namespace impl
}  // namespace qel::event_routing::rpc
