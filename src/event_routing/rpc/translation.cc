/*
 * Answers a request that turns a value's binary form, given as a type name and bytes, into JSON.
 * The input may be the typed tuple or JSON, and both are brought to the same tuple before an
 * object of the named type is made, filled from the bytes and converted. An input of another kind
 * leaves the request unhandled, while a type name that yields no object is handled with a null
 * JSON value. The answer type must be registered beforehand, or the request throws.
 */
#include "event_routing/rpc/translation.h"

#include <atomic>

#include "event_routing/routing_errors.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_forms.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc::impl {
namespace {

std::atomic<bool> g_input_registered{false};
std::atomic<bool> g_answer_registered{false};

template <typename T>
void register_once(std::atomic<bool>& registered) {
  // The flag is set only after the registration has returned, so one that throws is tried again on
  // the next call.
  if (registered.load(std::memory_order_acquire)) return;
  serialization::register_type<T>(serialization::ModuleTypeRegistrations());
  registered.store(true, std::memory_order_release);
}

// The input as the typed tuple, or read from JSON; false for anything else.
bool read_input(const serialization::const_holder_ptr& input, bin_to_json_input& value) {
  if (const bin_to_json_input* typed = serialization::data_cast<bin_to_json_input>(input)) {
    value = *typed;
    return true;
  }
  const Json::Value* json = serialization::GetJsonValue(input);
  if (json == nullptr) return false;
  std::string type;
  Json::Value data;
  if (serialization::GetJsonConversionModule()->UnwrapJsonData(*json, type, data, true)) {
    // Wrapped JSON names its own type, and another type is refused here. JSON without a wrapper
    // has no name to check and is read directly as the tuple.
    if (type != serialization::type_name<bin_to_json_input>()) return false;
    serialization::FromJson(data, value);
    return true;
  }
  serialization::FromJson(*json, value);
  return true;
}

// The JSON form of the bytes as the named type; null when no data of that name can be made.
Json::Value translate(const bin_to_json_input& value) {
  const auto& [type, bytes] = value;
  const serialization::holder_ptr made = serialization::GetBinSerializationModule()->CreateData(type);
  if (!made || made->GetData() == nullptr) return Json::Value();
  // With no bytes the object keeps the state it was created in.
  if (!bytes.empty()) made->GetData()->SetSerializedData(bytes.data(), bytes.size());
  return serialization::GetJsonConversionModule()->DataToJson(made);
}

}  // namespace

void RegisterTranslationTypes() {
  register_once<bin_to_json_input>(g_input_registered);
  register_once<json_value_answer>(g_answer_registered);
}

bool TranslateBinToJson(const std::string& path, const serialization::const_holder_ptr& input,
                        serialization::holder_ptr& output, serialization::holder_ptr&,
                        const routing_parameters& parameters) {
  bin_to_json_input value;
  if (!read_input(input, value)) return false;
  serialization::holder_ptr answer_holder;
  json_value_answer* answer = serialization::make_data<json_value_answer>(answer_holder);
  if (answer == nullptr)
    throw data_type_not_registered("Request", path, parameters, serialization::type_name<json_value_answer>());
  answer->first = translate(value);
  // Assigned last, so that an exception during the translation leaves the caller's output
  // untouched.
  output = answer_holder;
  return true;
}

}  // namespace qel::event_routing::rpc::impl
