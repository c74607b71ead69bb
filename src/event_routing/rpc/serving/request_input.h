// The input of the requests that the bridge serves for tools (translation, redirection,
// monitoring): the typed value, or the same value sent as JSON.
#pragma once

#include <json/value.h>

#include <string>

#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_forms.h"
#include "serialization/type_text.h"

namespace qel::event_routing::rpc::impl {

// The value when the input is data of T; when it is "json" data, T read from the envelope's data
// (an envelope of T's type) or from the whole value (no envelope), the reader's errors passing to
// the caller. False for anything else: no input, other data, an envelope of another type.
template <typename T>
bool ReadRequestInput(const serialization::const_holder_ptr& input, T& value) {
  if (const T* typed = serialization::data_cast<T>(input)) {
    value = *typed;
    return true;
  }
  const Json::Value* json = serialization::GetJsonValue(input);
  if (json == nullptr) return false;
  std::string type;
  Json::Value data;
  if (serialization::GetJsonConversionModule()->UnwrapJsonData(*json, type, data, true)) {
    if (type != serialization::type_name<T>()) return false;
    serialization::FromJson(data, value);
    return true;
  }
  serialization::FromJson(*json, value);
  return true;
}

}  // namespace qel::event_routing::rpc::impl
