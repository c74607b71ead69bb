// The check that the fuzz targets of serializable data types share: bytes or JSON text from
// another process are read by the data object and the JSON reader registered for the type, as
// the receiving process reads them. Reading never crashes and fails only with the readers' own
// errors; a value read once writes a form that reads back to the same form.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "root/exceptions.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_text.h"

namespace fuzz {

namespace serialization = qel::serialization;

inline std::string written_bytes(const serialization::holder_ptr& holder) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(data, size);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Data of T made from the bytes, as a value; null when the readers refuse them.
template <typename T>
serialization::holder_ptr value_from_bytes(const std::uint8_t* bytes, std::size_t size) {
  const serialization::holder_ptr read =
      serialization::GetBinSerializationModule()->CreateData(serialization::type_name<T>());
  if (!read) std::abort();  // the type must be registered
  read->GetData()->SetSerializedData(bytes, size);
  serialization::holder_ptr copy;
  try {
    const T* value = serialization::data_cast<T>(read);
    if (value == nullptr) std::abort();
    *serialization::make_data<T>(copy) = *value;
  } catch (const qel::exceptions::error&) {
    return nullptr;  // a count beyond the bytes, JSON text that does not parse
  } catch (const std::runtime_error&) {
    return nullptr;  // the bytes end early
  }
  return copy;
}

template <typename T>
void binary_round_trip(const std::uint8_t* bytes, std::size_t size) {
  const serialization::holder_ptr first = value_from_bytes<T>(bytes, size);
  if (!first) return;
  const std::string written = written_bytes(first);
  const serialization::holder_ptr again =
      value_from_bytes<T>(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
  if (!again || written_bytes(again) != written) std::abort();
}

inline std::string compact(const Json::Value& json) { return Json::FastWriter().write(json); }

// The JSON text as the data of T's envelope, read by T's registered reader.
template <typename T>
void json_round_trip(const std::uint8_t* bytes, std::size_t size) {
  const auto module = serialization::GetJsonConversionModule();
  Json::Value json;
  serialization::holder_ptr read;
  try {
    const char* text = reinterpret_cast<const char*>(bytes);
    serialization::detail::read_json_text(text, text + size, json);
    read = module->DataFromJson(serialization::WrapJsonData(serialization::type_name<T>(), json), true);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::Exception&) {
    return;  // a number outside the library's conversions
  }
  if (!read) {
    if (!json.isNull()) std::abort();  // only null gives no data
    return;
  }
  const std::string first = compact(module->DataToJson(read));
  Json::Value reparsed;
  serialization::detail::read_json_text(first.data(), first.data() + first.size(), reparsed);
  const serialization::holder_ptr again = module->DataFromJson(reparsed, true);
  if (!again || compact(module->DataToJson(again)) != first) std::abort();
}

// JSON text, or else bytes.
template <typename T>
void either_form(bool json, const std::uint8_t* bytes, std::size_t size) {
  if (json) {
    json_round_trip<T>(bytes, size);
  } else {
    binary_round_trip<T>(bytes, size);
  }
}

// The input's first byte picks one of the types (byte / 2, modulo their number) and the form (its
// low bit); the rest is the input.
template <typename... Ts>
void round_trip_one_of(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const bool json = (data[0] & 1) != 0;
  const std::size_t pick = (data[0] >> 1) % sizeof...(Ts);
  std::size_t index = 0;
  ((index++ == pick ? either_form<Ts>(json, data + 1, size - 1) : void()), ...);
}

}  // namespace fuzz
