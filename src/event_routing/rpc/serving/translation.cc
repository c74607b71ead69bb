/*
 * Turns a type name and a value's bytes into JSON: the binary module creates empty data of that
 * name, the bytes are loaded into it, and the JSON module converts the result.
 * RegisterTranslationTypes has to run before requests arrive, because the handler throws when its
 * answer type has no creator. An unknown type name still counts as handled and is answered with
 * null; false is returned only for input that ReadRequestInput does not take.
 */
#include "event_routing/rpc/serving/translation.h"

#include "event_routing/routing_errors.h"
#include "event_routing/rpc/serving/request_input.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_forms.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc::impl {
namespace {

// The JSON form of the bytes as the named type; null when no data of that name can be made.
Json::Value translate(const bin_to_json_input& value) {
  const auto& [type, bytes] = value;
  const serialization::holder_ptr made = serialization::GetBinSerializationModule()->CreateData(type);
  if (!made || made->GetData() == nullptr) return Json::Value();
  // With no bytes the new data goes to the converter just as it was created.
  if (!bytes.empty()) made->GetData()->SetSerializedData(bytes.data(), bytes.size());
  return serialization::GetJsonConversionModule()->DataToJson(made);
}

}  // namespace

void RegisterTranslationTypes() {
  serialization::register_type_for_run<bin_to_json_input>();
  serialization::register_type_for_run<json_value_answer>();
}

bool TranslateBinToJson(const std::string& path, const serialization::const_holder_ptr& input,
                        serialization::holder_ptr& output, serialization::holder_ptr&,
                        const routing_parameters& parameters) {
  bin_to_json_input value;
  if (!ReadRequestInput(input, value)) return false;
  serialization::holder_ptr answer_holder;
  json_value_answer* answer = serialization::make_data<json_value_answer>(answer_holder);
  if (answer == nullptr)
    throw data_type_not_registered("Request", path, parameters, serialization::type_name<json_value_answer>());
  answer->first = translate(value);
  // Set last, so an error thrown while translating leaves the caller's output untouched.
  output = answer_holder;
  return true;
}

}  // namespace qel::event_routing::rpc::impl
