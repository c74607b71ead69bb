// The converter pair of a data type for the JSON conversion module, and the reading of a typed
// value out of data that carries JSON instead.
#pragma once

#include <json/value.h>

#include <exception>
#include <string>

#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_forms.h"

namespace qel::serialization {

namespace impl {

// JSON null when the holder holds no T.
template <typename T>
data_to_json DataToJsonLambda() {
  return [](const const_holder_ptr& holder) -> Json::Value {
    const T* value = data_cast<T>(holder);
    return value ? ToJson(*value) : Json::Value();
  };
}

// An empty holder for JSON null; the readers' errors pass to the caller.
template <typename T>
data_from_json DataFromJsonLambda() {
  return [](const Json::Value& json) -> holder_ptr {
    if (json.isNull()) return nullptr;
    holder_ptr holder;
    T* value = make_data<T>(holder);
    if (value == nullptr) return nullptr;
    FromJson(json, *value);
    return holder;
  };
}

// The pair of the "json" type, which keeps JSON null as a value: its reader gives a holder of null.
struct reg_json_impl {
  // A copy of the held JSON; null for data of another type.
  static Json::Value ToJson(const const_holder_ptr& holder);
  static holder_ptr FromJson(const Json::Value& json);
};

}  // namespace impl

namespace detail {
// What DataFromJson reads: the "data" of an envelope naming exactly `type_name` (copied into
// `unwrapped`) or the whole value of the "json" data; false for other data or another type.
bool json_source(const const_holder_ptr& holder, const std::string& type_name, Json::Value& unwrapped,
                 const Json::Value*& json);
}  // namespace detail

// T's value from "json" data; false where the data holds no value of T. Errors while getting the
// module pass.
template <typename T>
bool DataFromJson(const const_holder_ptr& holder, const std::string& type_name, T& value) {
  const Json::Value* json = nullptr;
  Json::Value unwrapped;
  if (!detail::json_source(holder, type_name, unwrapped, json)) return false;
  try {
    FromJson(*json, value);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace qel::serialization
