/*
 * Copies, frees, writes and reads a chain of exception records. Each of these walks the links in a
 * loop, with one pointer on the source level and, where a result is built, another on the target
 * level, so the functions here do not call themselves once per link.
 */
#include "event_routing/remote/remote_exception_data.h"

#include <utility>

#include "serialization/json_forms.h"

namespace qel::event_routing {
namespace {

namespace ser = qel::serialization;

void copy_fields(const remote_exception_data& from, remote_exception_data& to) {
  to.exceptionType = from.exceptionType;
  to.message = from.message;
  to.code = from.code;
}

}  // namespace

// Assignment can be used here because the default member initializers have already made this a
// valid, empty record.
remote_exception_data::remote_exception_data(const remote_exception_data& other) { *this = other; }

remote_exception_data& remote_exception_data::operator=(const remote_exception_data& other) {
  if (this == &other) return *this;
  remote_exception_data copy;  // built whole first, so that the source may lie inside this chain
  remote_exception_data* to = &copy;
  for (const remote_exception_data* from = &other; from != nullptr; from = from->nestedException.get()) {
    copy_fields(*from, *to);
    if (from->nestedException) {
      to->nestedException = std::make_unique<remote_exception_data>();
      to = to->nestedException.get();
    }
  }
  *this = std::move(copy);
  return *this;
}

remote_exception_data::~remote_exception_data() {
  // Moving the next link out before its owner is deleted leaves that owner with no nested record,
  // so each destructor call finds nothing further to free.
  std::unique_ptr<remote_exception_data> next = std::move(nestedException);
  while (next) next = std::move(next->nestedException);
}

Json::Value ToJson(const remote_exception_data& value) {
  Json::Value top;
  Json::Value* target = &top;
  for (const remote_exception_data* record = &value; record != nullptr; record = record->nestedException.get()) {
    Json::Value& object = *target;
    object = Json::Value(Json::objectValue);
    object["exceptionType"] = record->exceptionType;
    object["message"] = record->message;
    // The cast keeps the bits and drops the sign: -1 is written as 4294967295, and FromJson turns
    // that back into -1.
    object["code"] = Json::Value(static_cast<Json::UInt>(static_cast<std::uint32_t>(record->code)));
    // Null for now: it stays so at the last record, and otherwise the next pass replaces it with
    // an object through target.
    object["nestedException"] = Json::Value();
    target = &object["nestedException"];
  }
  return top;
}

void FromJson(const Json::Value& json, remote_exception_data& value) {
  const Json::Value* level = &json;
  remote_exception_data* record = &value;
  for (;;) {
    ser::FromJson(ser::detail::json_member_of(*level, "exceptionType"), record->exceptionType);
    ser::FromJson(ser::detail::json_member_of(*level, "message"), record->message);
    const Json::Value& code = ser::detail::json_member_of(*level, "code");
    if (code.isNull()) {
      record->code = -1;
    } else {
      std::uint32_t bits = 0;
      ser::FromJson(code, bits);
      record->code = static_cast<std::int32_t>(bits);
    }
    const Json::Value& nested = ser::detail::json_member_of(*level, "nestedException");
    if (nested.isNull()) {
      record->nestedException.reset();
      return;
    }
    // A link the target already has is reused and its fields overwritten; a new one is made only
    // where the JSON chain is longer.
    if (!record->nestedException) record->nestedException = std::make_unique<remote_exception_data>();
    record = record->nestedException.get();
    level = &nested;
  }
}

}  // namespace qel::event_routing
