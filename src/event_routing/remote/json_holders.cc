/*
 * Converts payloads between typed data and JSON envelopes through the JSON conversion module. Each
 * conversion builds its result in a local holder and moves it to the output at the end, so a
 * failure or an exception on the way leaves the caller's holder as it was.
 */
#include "event_routing/remote/json_holders.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"

namespace qel::event_routing {

bool DataToJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output) {
  serialization::holder_ptr converted;
  // Made before the input is looked at, so even an empty input reports false when no "json" data
  // can be created.
  Json::Value* value = serialization::make_data<Json::Value>(converted);
  if (value == nullptr) return false;
  if (!input) {
    output.reset();
    return true;
  }
  *value = serialization::GetJsonConversionModule()->DataToJson(input);
  output = std::move(converted);
  return true;
}

bool TryDataToJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output) {
  serialization::holder_ptr result;
  if (!DataToJsonHolder(input, result)) return false;
  output = std::move(result);
  return true;
}

bool DataFromJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                        bool require_signature) {
  if (!input) {
    output.reset();
    return true;
  }
  const Json::Value* json = serialization::GetJsonValue(input);
  if (json == nullptr) return false;
  serialization::holder_ptr typed = serialization::GetJsonConversionModule()->DataFromJson(*json, require_signature);
  // The module signals an envelope it cannot read with an empty holder, which must not reach the
  // output as if it were an empty payload.
  if (!typed) return false;
  output = std::move(typed);
  return true;
}

bool NeedsCustomToJson(const serialization::const_holder_ptr& holder) {
  // A holder can exist without data, so both levels are checked before the type name is asked for.
  if (!holder || holder->GetData() == nullptr) return false;
  const std::string type = holder->GetData()->GetTypeName();
  return type != "json" && type != "string" && type != "wstring";
}

}  // namespace qel::event_routing
