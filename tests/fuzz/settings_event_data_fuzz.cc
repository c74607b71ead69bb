// Settings event payloads as another process might send them. The first byte picks the payload
// (its upper bits, modulo nine) and the form (its lowest bit: 0 the binary form, whose bytes
// follow, 1 a JSON text, bare or in an envelope). Nothing crashes; reading fails only with the
// readers' own errors (the layout's, the JSON readers', the JSON library's conversions); a value
// read once writes bytes and JSON that read back to the same value.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "root/exceptions.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_converters.h"
#include "serialization/json_text.h"
#include "settings/messages/settings_event_data.h"

namespace {

namespace ser = qel::serialization;
namespace set = qel::settings;

ser::holder_ptr json_holder(const Json::Value& json) {
  ser::holder_ptr holder;
  *ser::make_data<Json::Value>(holder) = json;
  return holder;
}

// The value written as new data and read back from its bytes is the same value.
template <typename T>
void expect_binary_round_trip(const T& value) {
  ser::holder_ptr written;
  *ser::make_data<T>(written) = value;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  written->GetData()->GetSerializedData(bytes, size);
  const ser::holder_ptr reread = ser::GetBinSerializationModule()->CreateData(set::settings_event_data<T>::type_text);
  reread->GetData()->SetSerializedData(bytes, size);
  if (!(*ser::data_cast<T>(reread) == value)) std::abort();
}

template <typename T>
void binary(const std::uint8_t* bytes, std::size_t size) {
  const ser::holder_ptr holder = ser::GetBinSerializationModule()->CreateData(set::settings_event_data<T>::type_text);
  if (!holder) std::abort();
  holder->GetData()->SetSerializedData(bytes, size);
  T value;
  try {
    value = *ser::data_cast<T>(holder);
  } catch (const std::runtime_error&) {  // the stream's "Missing data"
    return;
  } catch (const qel::exceptions::error&) {  // a count beyond the bytes
    return;
  }
  expect_binary_round_trip(value);
}

// As a handler reads it: DataFromJson swallows every reading error.
template <typename T>
void handler_read(const Json::Value& json) {
  const char* const type_text = set::settings_event_data<T>::type_text;
  T value;
  if (!ser::DataFromJson(json_holder(json), type_text, value)) return;
  T again;
  if (!ser::DataFromJson(json_holder(ser::WrapJsonData(type_text, ser::ToJson(value))), type_text, again)) {
    std::abort();
  }
  if (!(again == value)) std::abort();
  expect_binary_round_trip(value);
}

// As the JSON module reads an envelope: the readers' errors pass to the caller.
template <typename T>
void module_read(const Json::Value& json, bool require_signature) {
  const std::shared_ptr<ser::IJsonConversionModule> module = ser::GetJsonConversionModule();
  ser::holder_ptr holder;
  try {
    holder = module->DataFromJson(json, require_signature);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::LogicError&) {
    return;  // a number beyond the library's 64-bit conversions
  }
  const T* value = ser::data_cast<T>(holder);
  if (value == nullptr) return;  // another type, or JSON null
  const ser::holder_ptr again = module->DataFromJson(module->DataToJson(holder), true);
  if (again == nullptr || !(*ser::data_cast<T>(again) == *value)) std::abort();
}

template <typename T>
void json(const std::uint8_t* bytes, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(bytes);
  Json::Value parsed;
  try {
    ser::detail::read_json_text(text, text + size, parsed);
  } catch (const qel::exceptions::error&) {
    return;
  }
  handler_read<T>(parsed);
  module_read<T>(parsed, false);
  module_read<T>(parsed, true);
}

struct payload_readers {
  void (*binary)(const std::uint8_t*, std::size_t);
  void (*json)(const std::uint8_t*, std::size_t);
};

template <typename T>
payload_readers readers_of() {
  set::RegisterSettingsEventData<T>();
  return {&binary<T>, &json<T>};
}

const std::vector<payload_readers>& payloads() {
  static const std::vector<payload_readers> table = {
      readers_of<set::PropertyChangedNullData>(),   readers_of<set::PropertyChangedBoolData>(),
      readers_of<set::PropertyChangedInt32Data>(),  readers_of<set::PropertyChangedInt64Data>(),
      readers_of<set::PropertyChangedStringData>(), readers_of<set::PropertyChangedStringVectorData>(),
      readers_of<set::PropertyChangedBlobData>(),   readers_of<set::ServerReadyData>(),
      readers_of<set::AnnouncedPathsData>(),
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const payload_readers& readers = payloads()[(data[0] >> 1) % payloads().size()];
  if (data[0] % 2 == 0) {
    readers.binary(data + 1, size - 1);
  } else {
    readers.json(data + 1, size - 1);
  }
  return 0;
}
