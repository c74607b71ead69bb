// Typed access to the data in a holder, and making new data of a value type.
#pragma once

#include <memory>
#include <string>

#include "serialization/bin_serialization_module.h"
#include "serialization/data.h"
#include "serialization/data_types.h"

namespace qel::serialization {

// The value, or null when the holder is empty or its data is not the data class of T.
template <typename T>
const T* data_cast(const const_holder_ptr& holder) {
  if (!holder) return nullptr;
  const auto* data = dynamic_cast<const data_class_t<T>*>(holder->GetData());
  return data ? &data->Value() : nullptr;
}

// New data of T (its built-in name or its type text), made through the binary serialization module into `holder`; the
// value, current and writable, or null when no data of T's class comes back.
template <typename T>
T* make_data(holder_ptr& holder) {
  holder = GetBinSerializationModule()->CreateData(data_type_name<T>());
  if (!holder) return nullptr;
  auto* data = dynamic_cast<data_class_t<T>*>(holder->GetData());
  return data ? &data->MakeWritable() : nullptr;
}

// The text of "wstring" data; of "string" data converted from UTF-8 into `buffer`; null for
// anything else.
const std::wstring* wstring_value_cast(const const_holder_ptr& holder, std::wstring& buffer);

// The JSON value of "json" data; null for any other data or an empty holder.
const Json::Value* GetJsonValue(const const_holder_ptr& holder);

// New "wstring" data holding `text`; an empty holder when the module gives none.
holder_ptr MakeWStringData(const std::wstring& text);

}  // namespace qel::serialization
